"""Download benchmarks: what a user gets from adding a download job until the engine reports it done.

The engine (over the binding, see bench/support/engine.py) lists the job on the fake farm's REST API and fetches
the files from nginx, which serves them at the farm's download URLs; curl fetches the same URLs from the same nginx
in the same run. Every file that arrives is checked against the SHA-1 of the bytes served.

    /usr/bin/python3 bench/download/bench_download.py large [MIB]     one file (1024 MiB) vs curl -o
    /usr/bin/python3 bench/download/bench_download.py small [COUNT]   COUNT files of 4 KiB (10000) vs curl --parallel 6
    /usr/bin/python3 bench/download/bench_download.py limit [MIB]     one file (12 MiB) at 1 MiB/s vs curl --limit-rate

The last line holds the figure and its ratio.
"""
import os
import sys
import time

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [BENCH, os.path.dirname(BENCH)]
from support.curl import config_quote, run_curl  # noqa: E402
from support.engine import TOKEN, UID, Engine  # noqa: E402
from support.figures import run_figure  # noqa: E402
from support.files import check_files, write_random  # noqa: E402
from support.nginx import Nginx  # noqa: E402
from testing.fakefarm.fixture import FakeFarm  # noqa: E402

MIB = 1 << 20
LIMIT = MIB
MODIFY_TIME = 1700000000
WORKERS = 6


class Bench(object):
    """The fake farm (lists), nginx (serves) and the engine (fetches) around one temporary folder."""

    def __init__(self, root):
        self.root = root
        self.served = os.path.join(root, "served")
        self.farm = FakeFarm(os.path.join(root, "farm"))
        self.nginx = Nginx(self.served, os.path.join(root, "nginx"))
        self.engine = None

    def start_engine(self, download_limit=0):
        self.engine = Engine(os.path.join(self.root, "engine"), self.farm.rest_prefix, self.nginx.prefix,
                             WORKERS, download_limit=download_limit)

    def define_job(self, job_id, count, size):
        """Farm job `job_id` of `count` files of random bytes, served by nginx; returns {name: sha1}."""
        files = {}
        records = []
        for i in range(count):
            name = "f%d.bin" % i
            path = os.path.join(self.served, str(job_id), name)
            files[name] = write_random(path, size)
            os.utime(path, (MODIFY_TIME, MODIFY_TIME))
            # Listed only: nginx serves the bytes, the farm never stores them.
            records.append({"path": name, "file_size": size, "digest": files[name], "stored": False,
                            "modify_time": MODIFY_TIME, "update_time": i + 1})
        # A job whose rendering is over: status 2 and no heartbeat tick, so the first listing is the final one.
        self.farm.define_job({"job_id": job_id, "uid": UID, "status": 2, "is_heartbeat_tick": False,
                              "files": records})
        return files

    def url(self, job_id, name):
        return "%s?token=%s&path=%%2F%d%%2F%s&ts=%d&sign=1" % (self.nginx.prefix, TOKEN, job_id, name,
                                                             int(time.time()))

    def engine_run(self, job_id, files):
        """Seconds from the add to done; the files checked where the engine put them."""
        target = os.path.join(self.root, "engine-out-%d" % job_id)
        took = self.engine.download(job_id, target)
        check_files(dict((os.path.join(target, name), digest) for name, digest in files.items()))
        return took

    def curl_run(self, job_id, files, *options):
        """Seconds curl takes for the same URLs (one -K file, `options` first); its files checked too."""
        target = os.path.join(self.root, "curl-out-%d" % job_id)
        os.makedirs(target)
        lines = []
        for name in sorted(files):
            lines += ["url = %s" % config_quote(self.url(job_id, name)),
                      "output = %s" % config_quote(os.path.join(target, name))]
        took = run_curl(options, lines, os.path.join(self.root, "curl-%d.cfg" % job_id))
        check_files(dict((os.path.join(target, name), digest) for name, digest in files.items()))
        return took

    def close(self):
        if self.engine:
            self.engine.close()
        self.nginx.stop()
        self.farm.stop()


def large(bench, mib):
    files = bench.define_job(1, 1, mib * MIB)
    bench.start_engine()
    engine = bench.engine_run(1, files)
    curl = bench.curl_run(1, files)
    print("one file of %d MiB, add to done: engine %.2f s (%.0f MiB/s); curl -o %.2f s (%.0f MiB/s)"
          % (mib, engine, mib / engine, curl, mib / curl))
    print("download %d MiB end to end: engine/curl %.2f (goal >= 0.9)" % (mib, curl / engine))


def small(bench, count):
    files = bench.define_job(2, count, 4096)
    bench.start_engine()
    engine = bench.engine_run(2, files)
    curl = bench.curl_run(2, files, "--parallel", "--parallel-max", str(WORKERS))
    print("%d files of 4 KiB, add to done: engine %.2f s; curl --parallel %d %.2f s" % (count, engine, WORKERS, curl))
    print("download %d x 4 KiB from nginx: engine %.0f files/s, curl %.0f files/s, engine/curl %.2f (goal >= 0.6), "
          "store log peak %.1f MiB" % (count, count / engine, count / curl, curl / engine,
                                       bench.engine.log_peak_mib()))


def limit(bench, mib):
    files = bench.define_job(3, 1, mib * MIB)
    bench.start_engine(download_limit=LIMIT)
    engine = bench.engine_run(3, files)
    curl = bench.curl_run(3, files, "--limit-rate", str(LIMIT))
    engine_rate = mib * MIB / engine / LIMIT
    curl_rate = mib * MIB / curl / LIMIT
    print("one file of %d MiB at a limit of 1 MiB/s, add to done: engine %.2f s; curl --limit-rate %.2f s"
          % (mib, engine, curl))
    print("download limit 1 MiB/s: rate/limit engine %.3f (goal 0.95-1.05), curl %.3f" % (engine_rate, curl_rate))


FIGURES = {"large": (large, 1024), "small": (small, 10000), "limit": (limit, 12)}


def main():
    run_figure(__doc__, FIGURES, Bench, "bench_download_")


if __name__ == "__main__":
    main()
