"""Cost of one progress poll (Vostrel_GetAllDownloadTaskProgress) over a store of many download jobs.

Builds a store of JOBS download jobs with FILES files each (the job rows' byte totals kept as the store's own writes
keep them), polls it through the engine's C interface with 0 %, 50 % and 100 % of the files finished and with a
tenth of the files, checks every job's reported percentage, and runs the same statements through the sqlite3 shell
on the same store. The poll must cost the same whatever the share of finished files and the number of files, and
stay within a few milliseconds.

    /usr/bin/python3 bench/progress/bench_progress.py [JOBS FILES POLLS]

The engine is build-rel/lib/libtransfer.so or $TRANSFER_LIB.

The last line holds the figures.
"""
import ctypes
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

# The binding's record layout, so the benchmark reads the arrays exactly as the client does.
BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [BENCH, os.path.join(os.path.dirname(BENCH), "binding")]
from support.engine import library_path  # noqa: E402
from TransferControl import TAG_JOB_TRANS_PROGRESS as Progress  # noqa: E402

UID = 1


FILE_SIZE = 1000


def build_store(path, jobs, files):
    db = sqlite3.connect(path)
    db.execute("BEGIN")
    db.execute("DELETE FROM download_files")
    db.execute("DELETE FROM download_jobs")
    db.executemany(
        "INSERT INTO download_jobs (job_id, uid, download_dir, total_bytes) VALUES (?, ?, '/tmp/out/', ?)",
        ((job, UID, files * FILE_SIZE) for job in range(1, jobs + 1)))
    db.executemany(
        "INSERT INTO download_files (id, uid, job_id, file_size, url, path) VALUES (?, ?, ?, ?, ?, ?)",
        ((job * files + i, UID, job, FILE_SIZE, "u/%d" % i, "p/%d" % i)
         for job in range(1, jobs + 1) for i in range(files)))
    db.commit()
    db.close()


def set_finished(path, files, share):
    finished = int(files * share)
    db = sqlite3.connect(path)
    db.execute("UPDATE download_files SET is_downloaded = CASE WHEN id %% %d < %d THEN 1 ELSE 0 END"
               % (files, finished))
    db.execute("UPDATE download_jobs SET download_bytes = ?", (finished * FILE_SIZE,))
    db.commit()
    db.close()
    return finished * 100 // files


def engine_poll_ms(lib, polls, jobs, percent):
    """Milliseconds of one poll; every job must be listed once with `percent`."""
    speed = ctypes.c_uint64()
    total = ctypes.c_uint32()
    count = ctypes.c_uint32()
    array = ctypes.POINTER(Progress)()
    elapsed = 0.0
    for _ in range(polls):
        start = time.perf_counter()
        rc = lib.Vostrel_GetAllDownloadTaskProgress(b"t", UID, ctypes.byref(speed), ctypes.byref(total),
                                                    ctypes.byref(count), ctypes.byref(array))
        elapsed += time.perf_counter() - start
        if rc != 0:
            raise SystemExit("poll failed: %d" % rc)
        listed = sorted((array[i].job_id, array[i].progress) for i in range(count.value))
        lib.Vostrel_FreeProgressList(array)
        if listed != [(job, percent) for job in range(1, jobs + 1)]:
            raise SystemExit("poll listed %d jobs, first %r; expected %d jobs at %d %%"
                             % (len(listed), listed[:1], jobs, percent))
    return elapsed * 1000.0 / polls


def shell_poll_ms(path, jobs, polls):
    """The statements one poll runs, through the sqlite3 shell (its start-up included)."""
    lines = ["SELECT job_id FROM download_jobs WHERE uid = %d;" % UID]
    for job in range(1, jobs + 1):
        lines.append("SELECT download_status, render_status FROM download_jobs WHERE job_id = %d LIMIT 1;" % job)
        lines.append("SELECT IFNULL(SUM(file_size), 0), IFNULL(SUM(CASE WHEN is_downloaded = 1 THEN file_size "
                     "ELSE 0 END), 0), IFNULL(SUM(CASE WHEN is_downloaded = 0 THEN 1 ELSE 0 END), 0) "
                     "FROM download_files WHERE job_id = %d;" % job)
    script = "\n".join(lines) + "\n"
    start = time.perf_counter()
    for _ in range(polls):
        subprocess.run(["sqlite3", path], input=script.encode(), stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - start) * 1000.0 / polls


def main():
    jobs, files, polls = 1000, 1000, 5
    if len(sys.argv) == 4:
        jobs, files, polls = (int(value) for value in sys.argv[1:])
    library = library_path()
    root = tempfile.mkdtemp(prefix="bench_progress_")
    try:
        work_dir = os.path.join(root, "bench")
        os.makedirs(work_dir)
        store = os.path.join(work_dir, "storage.dat")
        shutil.copyfile(os.path.join(os.path.dirname(library), "storage.dat"), store)
        # The engine adds its indexes when it opens the store: open it once before filling it.
        os.environ["APPDATA"] = root
        lib = ctypes.CDLL(library)
        lib.Vostrel_InitTransfer.argtypes = [ctypes.c_char_p]
        lib.Vostrel_GetAllDownloadTaskProgress.argtypes = [
            ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_uint32),
            ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(ctypes.POINTER(Progress))]
        lib.Vostrel_FreeProgressList.argtypes = [ctypes.c_void_p]
        if lib.Vostrel_InitTransfer(b"bench") != 0:
            raise SystemExit("Vostrel_InitTransfer failed")
        figures = []
        build_store(store, jobs, files)
        for share in (0.0, 0.5, 1.0):
            percent = set_finished(store, files, share)
            engine_poll_ms(lib, 1, jobs, percent)  # warm the page cache
            figures.append(engine_poll_ms(lib, polls, jobs, percent))
        shell_ms = shell_poll_ms(store, jobs, polls)
        build_store(store, jobs, files // 10)
        percent = set_finished(store, files // 10, 0.5)
        engine_poll_ms(lib, 1, jobs, percent)
        figures.append(engine_poll_ms(lib, polls, jobs, percent))
        lib.Vostrel_CleanupTransfer()
        print("progress poll of %d jobs x %d files: engine %.1f / %.1f / %.1f ms at 0 / 50 / 100 %% finished, "
              "%.1f ms with %d files a job; sqlite3 shell %.1f ms" % (jobs, files, figures[0], figures[1],
                                                                      figures[2], figures[3], files // 10, shell_ms))
        print("progress poll %d x %d: engine %.1f ms (goal <= 5), growth 0->100 %% finished %.2f, growth x10 files "
              "%.2f (goal about 1)" % (jobs, files, max(figures[:3]), figures[2] / figures[0],
                                       figures[1] / figures[3]))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
