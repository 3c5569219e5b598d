"""The busy-disk figure of two engines in turn: `bench_download.py busy` run ROUNDS times with each library, the order
turned each round, so that the machine's load in those minutes falls on both alike. Prints each run's figures and,
for each engine, the distribution of the idle and busy job times and of the ratio busy/idle (min, median, p90, max)
and how many runs stayed at or below 1.2 × idle; then curl's ratio over all runs (the same files fetched by curl
--parallel idle and beside the writer, in each run); last, round by round, A's job times over B's.

    /usr/bin/python3 bench/download/bench_busy_pairs.py [--clean-each] ROUNDS LIB_A LIB_B [COUNT]
                                                                        (COUNT files of 4 KiB, 10000)

LIB_A and LIB_B are paths to libtransfer.so builds (each run sets $TRANSFER_LIB).

Every run leaves its folder (60,000 files) until the last round is over, then all go at once. On ext4 without a
journal the kernel gives a new file no inode freed in the last minutes: it looks past each such inode, one buffer
look-up each, for every file it makes, and beside the writer those look-ups contend for the disk's buffer lock. A run
right after another's clean-up would measure that look past its predecessor's files rather than the engine (so let a
few minutes pass after a run of this script, or any mass removal on the disk, before the next). With --clean-each
each run removes its folder as it ends, as `bench_download.py busy` does alone.
"""
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TIMES = re.compile(r"add to done: idle ([0-9.]+) s, .*: ([0-9.]+) s, longest of \d+ polls ([0-9.]+) ms")
CURL = re.compile(r"curl --parallel \d+: idle ([0-9.]+) s, beside the writer ([0-9.]+) s")
LOG_PEAK = re.compile(r"store log peak ([0-9.]+) MiB")
GOAL = 1.2


def run(library, count, keep_in):
    """(idle s, busy s, longest busy poll ms, store log peak MiB, curl's idle s, curl's busy s) of one run of the
    busy figure with `library`; its folder is left in `keep_in` unless that is None."""
    environment = dict(os.environ, TRANSFER_LIB=library)
    if keep_in is not None:
        environment.update(TMPDIR=keep_in, BENCH_KEEP_FOLDER="1")
    output = subprocess.run([sys.executable, os.path.join(HERE, "bench_download.py"), "busy", str(count)],
                            env=environment, stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
    times = TIMES.search(output)
    peak = LOG_PEAK.search(output)
    curl = CURL.search(output)
    if not times or not peak or not curl:
        raise SystemExit("no figure in:\n" + output)
    return tuple(float(value) for value in times.groups() + peak.groups() + curl.groups())


def spread(values):
    """min, median, p90 (nearest rank) and max."""
    ordered = sorted(values)
    p90 = ordered[int(math.ceil(0.9 * len(ordered))) - 1]
    return "min %.2f, median %.2f, p90 %.2f, max %.2f" % (ordered[0], statistics.median(ordered), p90, ordered[-1])


def main():
    arguments = sys.argv[1:]
    clean_each = arguments[:1] == ["--clean-each"]
    if clean_each:
        arguments = arguments[1:]
    if len(arguments) not in (3, 4):
        raise SystemExit(__doc__)
    rounds = int(arguments[0])
    libraries = {"A": os.path.abspath(arguments[1]), "B": os.path.abspath(arguments[2])}
    count = int(arguments[3]) if len(arguments) == 4 else 10000
    keep_in = None if clean_each else tempfile.mkdtemp(prefix="bench_busy_pairs_")
    try:
        compare(rounds, libraries, count, keep_in)
    finally:
        if keep_in is not None:
            shutil.rmtree(keep_in, ignore_errors=True)


def compare(rounds, libraries, count, keep_in):
    figures = {"A": [], "B": []}
    curl_ratios = []
    for round_number in range(rounds):
        for name in ("AB" if round_number % 2 == 0 else "BA"):
            idle, busy, poll, peak, curl_idle, curl_busy = run(libraries[name], count, keep_in)
            figures[name].append((idle, busy))
            curl_ratios.append(curl_busy / curl_idle)
            print("round %d %s: idle %.2f s, busy %.2f s, busy/idle %.2f, longest busy poll %.1f ms, store log peak "
                  "%.1f MiB; curl idle %.2f s, busy %.2f s, busy/idle %.2f"
                  % (round_number + 1, name, idle, busy, busy / idle, poll, peak, curl_idle, curl_busy,
                     curl_ratios[-1]))
            sys.stdout.flush()
    for name in "AB":
        runs = figures[name]
        ratios = [busy / idle for idle, busy in runs]
        print("%s %s, %d runs: idle s %s; busy s %s; busy/idle %s; %d of %d at or below %.1f"
              % (name, libraries[name], len(runs), spread([idle for idle, _ in runs]),
                 spread([busy for _, busy in runs]), spread(ratios), sum(1 for ratio in ratios if ratio <= GOAL),
                 len(runs), GOAL))
    print("curl --parallel, %d runs: busy/idle %s; %d at or below %.1f"
          % (len(curl_ratios), spread(curl_ratios), sum(1 for ratio in curl_ratios if ratio <= GOAL), GOAL))
    pairs = list(zip(figures["A"], figures["B"]))
    print("A/B round by round: idle %s; busy %s" % (spread([a[0] / b[0] for a, b in pairs]),
                                                     spread([a[1] / b[1] for a, b in pairs])))


if __name__ == "__main__":
    main()
