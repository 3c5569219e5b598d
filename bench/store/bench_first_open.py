"""The first start on an older job store: a store of the template's tables (schema version 0) holding JOBS download
jobs of FILES files each, opened by Vostrel_InitTransfer, against a second start on the same store.

    /usr/bin/python3 bench/store/bench_first_open.py [JOBS [FILES]]     (2000 x 100)

The engine is build-rel/lib/libtransfer.so or $TRANSFER_LIB. Every job's totals are checked after the first start.
The last line holds the figure.
"""
import ctypes
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [BENCH]
from support.engine import library_path  # noqa: E402

APP = "BenchOpen"
SIZE = 4096

# Run in a child process per start: the engine starts once per process.
CHILD = """
import ctypes, sys, time
lib = ctypes.CDLL(sys.argv[1])
lib.Vostrel_InitTransfer.argtypes = [ctypes.c_char_p]
started = time.perf_counter()
result = lib.Vostrel_InitTransfer(sys.argv[2].encode())
took = time.perf_counter() - started
lib.Vostrel_CleanupTransfer()
print("%d %.6f" % (result, took))
"""


def fill(path, jobs, files):
    """Rows of the template's tables only, half of each job's files finished, every stored total 0."""
    db = sqlite3.connect(path)
    db.executemany("INSERT INTO download_jobs (job_id, uid, download_dir, render_status) VALUES (?, 1, '/d/', 2)",
                   [(job,) for job in range(1, jobs + 1)])
    db.executemany("INSERT INTO download_files (id, uid, job_id, file_size, path, is_downloaded) "
                   "VALUES (?, 1, ?, ?, ?, ?)",
                   [(job * files + i, job, SIZE, "f%d" % i, i % 2) for job in range(1, jobs + 1)
                    for i in range(files)])
    db.commit()
    db.close()


def start(library, appdata):
    env = dict(os.environ, APPDATA=appdata)
    out = subprocess.check_output([sys.executable, "-c", CHILD, library, APP], env=env).decode().split()
    if out[0] != "0":
        raise SystemExit("start failed: %s" % out[0])
    return float(out[1])


def main():
    jobs = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    library = library_path()
    root = tempfile.mkdtemp(prefix="bench_first_open_")
    work = os.path.join(root, APP)
    os.makedirs(work)
    store = os.path.join(work, "storage.dat")
    shutil.copy(os.path.join(os.path.dirname(library), "storage.dat"), store)
    fill(store, jobs, files)
    first = start(library, root)
    second = start(library, root)
    db = sqlite3.connect(store)
    wrong = db.execute("SELECT COUNT(*) FROM download_jobs WHERE total_bytes <> ? OR download_bytes <> ?",
                       (files * SIZE, (files // 2) * SIZE)).fetchone()[0]
    db.close()
    if wrong:
        raise SystemExit("%d jobs with wrong totals; kept %s" % (wrong, root))
    shutil.rmtree(root, ignore_errors=True)
    print("first start on a version-0 store of %d jobs x %d files: %.3f s; second start %.3f s" % (
        jobs, files, first, second))


if __name__ == "__main__":
    main()
