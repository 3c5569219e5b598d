"""A host process killed outright (SIGKILL) in the middle of an upload job and a download job loses nothing that
the job store committed: started again on the same work directory, the engine finishes both jobs, every file
arrives once and whole, and no file whose completion was committed before the kill is transferred again. The test
reads the job store through a connection of its own while the engine runs."""
import hashlib
import os
import sqlite3
import time

from . import engine_driver

FILES = 40
DONE_BEFORE_KILL = 6
BOUND_SECONDS = 180  # a bound for a job of a few seconds, far above it even under load
THROTTLE = 13000     # bytes per second per request: each file takes about a second, so the kill meets work


def content(kind, index):
    return ("%s file %02d|" % (kind, index) * 1000).encode()


def query(store, sql):
    connection = sqlite3.connect(store, timeout=30)
    try:
        return connection.execute(sql).fetchall()
    finally:
        connection.close()


def wait_until(check, what):
    deadline = time.monotonic() + BOUND_SECONDS
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def test_a_killed_host_loses_nothing_committed_and_finishes_after_a_restart(fakefarm, library, tmp_path):
    # Rendered and final: the engine's re-check after a heartbeat (every 1.2 s at this interval scale) takes the
    # final list and marks the job's render complete, long before its files are through.
    fakefarm.define_job({"job_id": 32, "uid": 42, "status": 2, "is_heartbeat_tick": False, "files": [
        {"path": "out/f%02d.bin" % i, "content": content("down", i).decode()} for i in range(FILES)]})
    fakefarm.fault("download", throttle=THROTTLE, times=-1)
    fakefarm.fault("simple_upload", throttle=THROTTLE, times=-1)
    sources = tmp_path / "sources"
    sources.mkdir()
    uploads = []
    for i in range(FILES):
        path = sources / ("u%02d.bin" % i)
        path.write_bytes(content("up", i))
        uploads.append(str(path))
    environment = dict(os.environ, APPDATA=str(tmp_path), TRANSFER_TEST_INTERVAL_SCALE="0.01")
    store = str(tmp_path / "kill" / "storage.dat")
    errors = tmp_path / "stderr.txt"

    def start(files):
        return engine_driver.launch(library, "kill", fakefarm, "hold", files, environment, errors)

    def downloaded():
        return {row[0] for row in query(store, "SELECT path FROM download_files WHERE is_downloaded = 1 AND "
                                               "error = 0 AND downloading = 0")}

    def uploaded():
        return {os.path.basename(row[0]) for row in query(
            store, "SELECT local_path FROM upload_files WHERE status = 2 AND error = 0")}

    first = start(uploads)
    try:
        wait_until(lambda: len(downloaded()) >= DONE_BEFORE_KILL and len(uploaded()) >= DONE_BEFORE_KILL and
                   query(store, "SELECT render_status FROM download_jobs WHERE job_id = 32") == [(2,)],
                   "files completing before the kill")
    finally:
        first.kill()
        first.wait()
        first.stdout.close()
    # What the store had committed when the process died, and what the farm had been asked for by then.
    committed_downloads = downloaded()
    committed_uploads = uploaded()
    assert len(committed_downloads) < FILES and len(committed_uploads) < FILES
    asked_downloads = len(fakefarm.requests("download"))
    asked_uploads = len(fakefarm.requests("simple_upload"))

    second = start([])
    try:
        wait_until(lambda: query(store, "SELECT download_status FROM download_jobs WHERE job_id = 32") == [(3,)]
                   and query(store, "SELECT status FROM upload_jobs WHERE job_id = 31") == [(3,)],
                   "both jobs done after the restart")
    finally:
        exit_code = engine_driver.end(second, BOUND_SECONDS)
    assert exit_code == 0, errors.read_text(errors="replace")

    # Every file once and whole: the downloads folder holds exactly the job's files, the farm exactly the uploads.
    folder = tmp_path / "downloads"
    arrived = sorted(str(path.relative_to(folder)) for path in folder.rglob("*") if path.is_file())
    assert arrived == ["out/f%02d.bin" % i for i in range(FILES)]
    for i in range(FILES):
        assert (folder / "out" / ("f%02d.bin" % i)).read_bytes() == content("down", i)
    objects = {os.path.basename(item["path"]): item for item in fakefarm.objects() if str(item["uid"]) == "42"}
    assert sorted(objects) == ["u%02d.bin" % i for i in range(FILES)]
    for i in range(FILES):
        assert objects["u%02d.bin" % i]["sha1"] == hashlib.sha1(content("up", i)).hexdigest()

    # Nothing committed before the kill was transferred again.
    again = {request["params"]["path"].split("/", 2)[2] for request in fakefarm.requests("download")[asked_downloads:]}
    assert not again & committed_downloads
    again = {os.path.basename(request["params"]["path"])
             for request in fakefarm.requests("simple_upload")[asked_uploads:]}
    assert not again & committed_uploads
