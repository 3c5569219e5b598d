"""The busy-disk figure of two engines in turn: `bench_download.py busy` run ROUNDS times with each library, the order
turned each round, so that the machine's load in those minutes falls on both alike. Prints each run's figures and,
for each engine, the distribution of the idle and busy job times and of the ratio busy/idle (min, median, p90, max)
and how many runs stayed at or below 1.2 × idle; last, round by round, A's job times over B's.

    /usr/bin/python3 bench/download/bench_busy_pairs.py ROUNDS LIB_A LIB_B [COUNT]     (COUNT files of 4 KiB, 10000)

LIB_A and LIB_B are paths to libtransfer.so builds (each run sets $TRANSFER_LIB).
"""
import math
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TIMES = re.compile(r"add to done: idle ([0-9.]+) s, .*: ([0-9.]+) s, longest of \d+ polls ([0-9.]+) ms")
LOG_PEAK = re.compile(r"store log peak ([0-9.]+) MiB")
GOAL = 1.2


def run(library, count):
    """(idle s, busy s, longest busy poll ms, store log peak MiB) of one run of the busy figure with `library`."""
    environment = dict(os.environ, TRANSFER_LIB=library)
    output = subprocess.run([sys.executable, os.path.join(HERE, "bench_download.py"), "busy", str(count)],
                            env=environment, stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
    times = TIMES.search(output)
    peak = LOG_PEAK.search(output)
    if not times or not peak:
        raise SystemExit("no figure in:\n" + output)
    return tuple(float(value) for value in times.groups() + peak.groups())


def spread(values):
    """min, median, p90 (nearest rank) and max."""
    ordered = sorted(values)
    p90 = ordered[int(math.ceil(0.9 * len(ordered))) - 1]
    return "min %.2f, median %.2f, p90 %.2f, max %.2f" % (ordered[0], statistics.median(ordered), p90, ordered[-1])


def main():
    if len(sys.argv) not in (4, 5):
        raise SystemExit(__doc__)
    rounds = int(sys.argv[1])
    libraries = {"A": os.path.abspath(sys.argv[2]), "B": os.path.abspath(sys.argv[3])}
    count = int(sys.argv[4]) if len(sys.argv) == 5 else 10000
    figures = {"A": [], "B": []}
    for round_number in range(rounds):
        for name in ("AB" if round_number % 2 == 0 else "BA"):
            idle, busy, poll, peak = run(libraries[name], count)
            figures[name].append((idle, busy))
            print("round %d %s: idle %.2f s, busy %.2f s, busy/idle %.2f, longest busy poll %.1f ms, store log peak "
                  "%.1f MiB" % (round_number + 1, name, idle, busy, busy / idle, poll, peak))
            sys.stdout.flush()
    for name in "AB":
        runs = figures[name]
        ratios = [busy / idle for idle, busy in runs]
        print("%s %s, %d runs: idle s %s; busy s %s; busy/idle %s; %d of %d at or below %.1f"
              % (name, libraries[name], len(runs), spread([idle for idle, _ in runs]),
                 spread([busy for _, busy in runs]), spread(ratios), sum(1 for ratio in ratios if ratio <= GOAL),
                 len(runs), GOAL))
    pairs = list(zip(figures["A"], figures["B"]))
    print("A/B round by round: idle %s; busy %s" % (spread([a[0] / b[0] for a, b in pairs]),
                                                     spread([a[1] / b[1] for a, b in pairs])))


if __name__ == "__main__":
    main()
