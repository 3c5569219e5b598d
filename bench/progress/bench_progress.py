"""Cost of one progress poll (Vostrel_GetAllDownloadTaskProgress) over a store of many download jobs.

Builds a store of JOBS download jobs with FILES files each, polls it through the engine's C interface with 0 %,
50 % and 100 % of the files finished (checking every job's reported percentage), then with one file per job, and
runs the same statement through the sqlite3 shell on the same store. The poll reads one row per job: it must cost
the same whatever the share of finished files and the number of files, and stay within 5 ms for 1,000 jobs.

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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "binding"))
from TransferControl import TAG_JOB_TRANS_PROGRESS as Progress  # noqa: E402

UID = 1


def build_store(path, jobs, files):
    db = sqlite3.connect(path)
    db.execute("BEGIN")
    db.executemany(
        "INSERT INTO download_jobs (job_id, uid, download_dir) VALUES (?, ?, '/tmp/out/')",
        ((job, UID) for job in range(1, jobs + 1)))
    db.executemany(
        "INSERT INTO download_files (id, uid, job_id, file_size, url, path) VALUES (?, ?, ?, 1000, ?, ?)",
        ((job * files + i, UID, job, "u/%d" % i, "p/%d" % i)
         for job in range(1, jobs + 1) for i in range(files)))
    db.commit()
    db.close()


def set_finished(path, files, share):
    db = sqlite3.connect(path)
    db.execute("UPDATE download_files SET is_downloaded = CASE WHEN id %% %d < %d THEN 1 ELSE 0 END"
               % (files, int(files * share)))
    db.commit()
    db.close()


def keep_one_file_per_job(path, files):
    db = sqlite3.connect(path)
    db.execute("DELETE FROM download_files WHERE id %% %d <> 0" % files)
    db.commit()
    db.close()


def check_poll(lib, jobs, expected):
    """One poll whose every record must report job 1..jobs downloading at the expected percentage."""
    speed = ctypes.c_uint64()
    total = ctypes.c_uint32()
    count = ctypes.c_uint32()
    array = ctypes.POINTER(Progress)()
    if lib.Vostrel_GetAllDownloadTaskProgress(b"t", UID, ctypes.byref(speed), ctypes.byref(total),
                                              ctypes.byref(count), ctypes.byref(array)) != 0:
        raise SystemExit("poll failed")
    try:
        seen = sorted((array[i].job_id, array[i].progress, array[i].status) for i in range(count.value))
    finally:
        lib.Vostrel_FreeProgressList(array)
    wanted = [(job, expected, 1) for job in range(1, jobs + 1)]
    if seen != wanted:
        raise SystemExit("poll reported %s..., expected %s..." % (seen[:3], wanted[:3]))


def engine_poll_ms(lib, polls):
    speed = ctypes.c_uint64()
    total = ctypes.c_uint32()
    count = ctypes.c_uint32()
    array = ctypes.POINTER(Progress)()
    start = time.perf_counter()
    for _ in range(polls):
        rc = lib.Vostrel_GetAllDownloadTaskProgress(b"t", UID, ctypes.byref(speed), ctypes.byref(total),
                                                    ctypes.byref(count), ctypes.byref(array))
        if rc != 0:
            raise SystemExit("poll failed: %d" % rc)
        lib.Vostrel_FreeProgressList(array)
    return (time.perf_counter() - start) * 1000.0 / polls, count.value


def shell_poll_ms(path, jobs, polls):
    """The statement one poll runs, through the sqlite3 shell (its start-up included)."""
    script = ("SELECT job_id, download_status, render_status = 2 AND dir_count = 0 AND file_count > 0 AND "
              "done_file_count = file_count, total_bytes, download_bytes FROM download_jobs WHERE uid = %d;\n" % UID)
    start = time.perf_counter()
    for _ in range(polls):
        subprocess.run(["sqlite3", path], input=script.encode(), stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - start) * 1000.0 / polls


def main():
    jobs, files, polls = 1000, 1000, 5
    if len(sys.argv) == 4:
        jobs, files, polls = (int(value) for value in sys.argv[1:])
    library = os.path.abspath(os.environ.get("TRANSFER_LIB") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "build-rel", "lib", "libtransfer.so"))
    if not os.path.isfile(library):
        raise SystemExit("no engine at %s: build build-rel or set TRANSFER_LIB" % library)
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
        build_store(store, jobs, files)

        figures = []
        for share in (0.0, 0.5, 1.0):
            set_finished(store, files, share)
            check_poll(lib, jobs, int(share * 100))  # 100 % once every listed file is finished, rendering or not
            ms, count = engine_poll_ms(lib, polls)
            if count != jobs:
                raise SystemExit("poll listed %d jobs, expected %d" % (count, jobs))
            figures.append(ms)
        shell_ms = shell_poll_ms(store, jobs, polls)
        keep_one_file_per_job(store, files)
        check_poll(lib, jobs, 100)
        one_file_ms, _ = engine_poll_ms(lib, polls)
        lib.Vostrel_CleanupTransfer()
        print("progress poll of %d jobs x %d files: engine %.2f / %.2f / %.2f ms at 0 / 50 / 100 %% finished, "
              "%.2f ms with 1 file per job (files %d/1: %.2f), sqlite3 shell %.1f ms, engine/shell %.3f, "
              "growth 0->100 %% %.2f, goal <= 5 ms %s"
              % (jobs, files, figures[0], figures[1], figures[2], one_file_ms, files, figures[2] / one_file_ms,
                 shell_ms, figures[2] / shell_ms, figures[2] / figures[0],
                 "met" if max(figures) <= 5.0 else "NOT met"))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
