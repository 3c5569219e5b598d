"""The command line shared by the transfer benchmarks: `SCRIPT FIGURE [AMOUNT]`.

With BENCH_KEEP_FOLDER set, a run leaves its folder for the caller to remove (see bench_busy_pairs.py).
"""
import os
import shutil
import sys
import tempfile


def run_figure(usage, figures, make_bench, prefix):
    """Runs the figure named on the command line: figures maps a name to (function, default amount); the function
    gets the bench made by make_bench(root folder) and the amount. A failed run keeps its folder for a look."""
    if len(sys.argv) not in (2, 3) or sys.argv[1] not in figures:
        raise SystemExit(usage)
    figure, default = figures[sys.argv[1]]
    amount = int(sys.argv[2]) if len(sys.argv) == 3 else default
    root = tempfile.mkdtemp(prefix=prefix)
    bench = make_bench(root)
    try:
        figure(bench, amount)
    except BaseException:
        sys.stderr.write("kept %s for a look (the engine's transfer.log is below engine/appdata)\n" % root)
        raise
    finally:
        bench.close()
    if not os.environ.get("BENCH_KEEP_FOLDER"):
        shutil.rmtree(root, ignore_errors=True)
