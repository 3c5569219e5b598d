"""Upload benchmarks: what a user gets from adding an upload job until the engine reports it done.

The engine (over the binding, see bench/support/engine.py) uploads to the fake farm; curl uploads the same files to
the same farm in the same run, each file in one PUT to "/simple_upload". Every object the farm ends up holding is
checked against the SHA-1 of the local file.

    /usr/bin/python3 bench/upload/bench_upload.py large [MIB]     one file (1024 MiB), block-wise, vs curl -T
    /usr/bin/python3 bench/upload/bench_upload.py small [COUNT]   COUNT files of 4 KiB (10000) vs curl --parallel 6,
                                                                   four rounds each, taking turns (E C C E E C C E)
    /usr/bin/python3 bench/upload/bench_upload.py limit [MIB]     one file (12 MiB), block-wise at 1 MiB/s, vs curl
                                                                   --limit-rate
    /usr/bin/python3 bench/upload/bench_upload.py line [COUNT]    COUNT files of 2 MiB (60) on a line of 25 ms each
                                                                   way (bench/support/proxy.py) vs curl --parallel 6
                                                                   without "Expect:", four rounds each, taking turns

The last line holds the figure and its ratio.

The small-file and line figures take turns because the fake farm, one Python process, serves at a pace that drifts
over a run (its interpreter lock and the machine's other work): one engine run followed by one curl run measured the
drift as much as the two clients. Each round is a whole job, add to done, of the same files under new remote names; the
figure is curl's summed time over the engine's.
"""
import os
import sys
from urllib.parse import urlencode

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [BENCH, os.path.dirname(BENCH)]
from support.engine import TOKEN, UID, Engine  # noqa: E402
from support.figures import run_figure  # noqa: E402
from support.files import write_random  # noqa: E402
from support.peers import config_quote, run_curl  # noqa: E402
from support.proxy import DelayProxy  # noqa: E402
from testing.fakefarm.fixture import FakeFarm  # noqa: E402

MIB = 1 << 20
LIMIT = MIB
WORKERS = 6
JOB_ID = 5
ROUNDS = 4  # of the figures that take turns
LINE_MS = 25


class Bench(object):
    """The fake farm (receives) and the engine (sends) around one temporary folder."""

    def __init__(self, root):
        self.root = root
        self.farm = FakeFarm(os.path.join(root, "farm"))
        self.proxy = None
        self.rest_prefix = self.farm.rest_prefix
        self.engine = None

    def put_on_line(self, delay_ms):
        """Puts the farm's REST server behind a proxy of `delay_ms` each way, for the engine and curl alike. Before
        the engine starts."""
        self.proxy = DelayProxy(self.farm.rest_port, delay_ms)
        self.rest_prefix = self.proxy.url("/api")

    def start_engine(self, upload_limit=0):
        self.engine = Engine(os.path.join(self.root, "engine"), self.rest_prefix, self.farm.download_prefix,
                             WORKERS, upload_limit=upload_limit)

    def make_files(self, count, size):
        """`count` local files of random bytes; returns {local path: sha1}."""
        folder = os.path.join(self.root, "local")
        return dict((path, write_random(path, size))
                    for path in (os.path.join(folder, "f%d.bin" % i) for i in range(count)))

    def check_farm(self, prefix, files):
        """Raises SystemExit unless the farm holds every file under "<prefix>/<name>" with its bytes."""
        held = dict((item["path"], item) for item in self.farm.objects())
        wrong = [path for path, digest in sorted(files.items())
                 if held.get(remote_name(prefix, path), {}).get("sha1") != digest]
        if wrong:
            raise SystemExit("%d of %d files missing or wrong at the farm, first %s"
                             % (len(wrong), len(files), remote_name(prefix, wrong[0])))

    def engine_run(self, files, prefix="engine", job_id=JOB_ID):
        """Seconds from the add to done; the objects checked at the farm."""
        took = self.engine.upload(job_id, [(path, remote_name(prefix, path)) for path in sorted(files)])
        self.check_farm(prefix, files)
        return took

    def curl_run(self, files, *options, **where):
        """Seconds curl takes to PUT the files to "/simple_upload" (one -K file, `options` first); checked too.
        `where` may give the remote folder (prefix) and the job id."""
        prefix = where.get("prefix", "curl")
        lines = []
        for path, digest in sorted(files.items()):
            query = urlencode([("path", remote_name(prefix, path)), ("size", os.path.getsize(path)),
                               ("digest", digest), ("jobid", where.get("job_id", JOB_ID + 1)), ("uid", UID),
                               ("file_type", 2), ("token", TOKEN), ("hash_type", 4)])
            lines += ["upload-file = %s" % config_quote(path),
                      "url = %s" % config_quote("%s/simple_upload?%s" % (self.rest_prefix, query))]
        took = run_curl(options, lines, os.path.join(self.root, "curl.cfg")).seconds
        self.check_farm(prefix, files)
        return took

    def close(self):
        if self.engine:
            self.engine.close()
        if self.proxy:
            self.proxy.stop()
        self.farm.stop()


def remote_name(prefix, path):
    return "%s/%s" % (prefix, os.path.basename(path))


def large(bench, mib):
    files = bench.make_files(1, mib * MIB)
    bench.start_engine()
    engine = bench.engine_run(files)
    curl = bench.curl_run(files)
    print("one file of %d MiB, add to done: engine (block-wise) %.2f s (%.0f MiB/s); curl -T %.2f s (%.0f MiB/s)"
          % (mib, engine, mib / engine, curl, mib / curl))
    print("upload %d MiB block-wise: engine/curl %.2f (kept)" % (mib, curl / engine))


def take_turns(bench, files, curl_options, what):
    """ROUNDS whole jobs of the engine and of curl on `files`, each under new remote names, the order turned each
    round (E C C E E C C E); returns the summed seconds (engine, curl)."""
    engine = curl = 0.0
    for turn in range(ROUNDS):
        runs = [("engine", lambda: bench.engine_run(files, "engine%d" % turn, JOB_ID + 2 * turn)),
                ("curl", lambda: bench.curl_run(files, *curl_options, prefix="curl%d" % turn,
                                                job_id=JOB_ID + 2 * turn + 1))]
        took = {}
        for name, run in runs if turn % 2 == 0 else reversed(runs):
            took[name] = run()
        engine += took["engine"]
        curl += took["curl"]
        print("round %d: %s, add to done: engine %.2f s; curl %.2f s" % (turn + 1, what, took["engine"], took["curl"]))
    return engine, curl


def small(bench, count):
    files = bench.make_files(count, 4096)
    bench.start_engine()
    engine, curl = take_turns(bench, files, ["--parallel", "--parallel-max", str(WORKERS)],
                              "%d files of 4 KiB, curl --parallel %d" % (count, WORKERS))
    print("upload %d x 4 KiB to the fake farm, %d rounds: engine %.0f files/s, curl %.0f files/s, engine/curl %.2f "
          "(goal >= 0.9), store log peak %.1f MiB" % (count, ROUNDS, ROUNDS * count / engine, ROUNDS * count / curl,
                                                      curl / engine, bench.engine.log_peak_mib()))


def line(bench, count):
    bench.put_on_line(LINE_MS)
    files = bench.make_files(count, 2 * MIB)
    bench.start_engine()
    # Without "Expect:" curl sends each body at once instead of waiting a round trip for a 100-continue.
    engine, curl = take_turns(bench, files, ["--parallel", "--parallel-max", str(WORKERS), "-H", "Expect:"],
                              "%d files of 2 MiB at %d ms each way, curl --parallel %d -H Expect:"
                              % (count, LINE_MS, WORKERS))
    print("upload %d x 2 MiB at %d ms each way, %d rounds: engine %.2f s a round, curl without Expect: %.2f s, "
          "engine/curl %.2f (goal >= 0.95)" % (count, LINE_MS, ROUNDS, engine / ROUNDS, curl / ROUNDS, curl / engine))


def limit(bench, mib):
    files = bench.make_files(1, mib * MIB)
    bench.start_engine(upload_limit=LIMIT)
    engine = bench.engine_run(files)
    curl = bench.curl_run(files, "--limit-rate", str(LIMIT))
    print("one file of %d MiB at a limit of 1 MiB/s, add to done: engine (block-wise) %.2f s; curl --limit-rate "
          "%.2f s" % (mib, engine, curl))
    print("upload limit 1 MiB/s: rate/limit engine %.3f (goal 0.95-1.05), curl %.3f"
          % (mib * MIB / engine / LIMIT, mib * MIB / curl / LIMIT))


FIGURES = {"large": (large, 1024), "small": (small, 10000), "limit": (limit, 12), "line": (line, 60)}


def main():
    run_figure(__doc__, FIGURES, Bench, "bench_upload_")


if __name__ == "__main__":
    main()
