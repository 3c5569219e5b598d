"""Download benchmarks: what a user gets from adding a download job until the engine reports it done.

The engine (over the binding, see bench/support/engine.py) lists the job on the fake farm's REST API and fetches
the files from nginx, which serves them at the farm's download URLs; curl (and aria2c where a figure names it)
fetches the same URLs from the same nginx in the same run. Every file that arrives is checked against the SHA-1 of
the bytes served. The line figures put the farm and nginx behind delaying proxies (bench/support/proxy.py): the
engine and its peers reach them over the same line.

    /usr/bin/python3 bench/download/bench_download.py large [MIB]     one file (1024 MiB) vs curl -o
    /usr/bin/python3 bench/download/bench_download.py small [COUNT]   COUNT files of 4 KiB (10000) vs curl --parallel 6,
                                                                       time and CPU time a file
    /usr/bin/python3 bench/download/bench_download.py limit [MIB]     one file (12 MiB) at 1 MiB/s vs curl --limit-rate
    /usr/bin/python3 bench/download/bench_download.py flaky [COUNT]   COUNT files of 64 KiB (2000) on a line of 25 ms
                                                                       each way that cuts every 20th reply mid-body, vs
                                                                       curl --retry and aria2c, 6 at a time
    /usr/bin/python3 bench/download/bench_download.py lostlist        a 12-file job whose first list reply is cut, on a
                                                                       line of 25 ms each way
    /usr/bin/python3 bench/download/bench_download.py jobstart        a login and two 12-file jobs one after the other
                                                                       on a line of 50 ms each way: the connections of
                                                                       the REST requests, each job vs aria2c and curl
    /usr/bin/python3 bench/download/bench_download.py busy [COUNT]    COUNT files of 4 KiB (10000) idle, then beside a
                                                                       process that writes and syncs to the same disk:
                                                                       job time and the longest progress poll; curl
                                                                       --parallel 6 idle and beside the writer

The last line holds the figure and its ratio.
"""
import os
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [BENCH, os.path.dirname(BENCH)]
from support.busydisk import BusyDisk  # noqa: E402
from support.engine import TOKEN, UID, Engine, PollWatch  # noqa: E402
from support.figures import run_figure  # noqa: E402
from support.files import check_files, write_random, wrong_files  # noqa: E402
from support.nginx import Nginx  # noqa: E402
from support.peers import config_quote, run_aria2c, run_curl  # noqa: E402
from support.processes import Run, own_cpu  # noqa: E402
from support.proxy import DelayProxy  # noqa: E402
from testing.fakefarm.fixture import FakeFarm  # noqa: E402

MIB = 1 << 20
LIMIT = MIB
MODIFY_TIME = 1700000000
WORKERS = 6
SMALL_FILE = 4096
LINE_FILE = 64 << 10
LINE_MS = 25
FAR_LINE_MS = 50
CUT_EVERY = 20  # about 5 % of the replies
JOB_START_FILES = 12
LIST_CUT_AFTER = 64  # body bytes of the lost list reply that arrive
LOST_LIST_GOAL_SECONDS = 10
LOST_LIST_TIMEOUT = 400  # the re-check that rescues such a job today comes two minutes after the login
PEER_RUNS = 3  # a job start is a few round trips: the fastest of these runs is a peer's figure


class Bench(object):
    """The fake farm (lists), nginx (serves) and the engine (fetches) around one temporary folder."""

    def __init__(self, root):
        self.root = root
        self.served = os.path.join(root, "served")
        self.farm = FakeFarm(os.path.join(root, "farm"))
        self.nginx = Nginx(self.served, os.path.join(root, "nginx"))
        self.proxies = []
        self.rest_prefix = self.farm.rest_prefix
        self.download_prefix = self.nginx.prefix
        self.engine = None

    def put_on_line(self, delay_ms, cut_every=0, cut_after=0):
        """Puts the farm's REST server and nginx behind proxies of `delay_ms` each way, nginx's replies cut at the
        given pattern; returns (the REST proxy, the download proxy). Before the engine starts."""
        rest = DelayProxy(self.farm.rest_port, delay_ms)
        self.proxies.append(rest)
        downloads = DelayProxy(self.nginx.port, delay_ms, cut_every, cut_after)
        self.proxies.append(downloads)
        self.rest_prefix = rest.url("/api")
        self.download_prefix = downloads.url("/dl")
        return rest, downloads

    def start_engine(self, download_limit=0):
        self.engine = Engine(os.path.join(self.root, "engine"), self.rest_prefix, self.download_prefix,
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
        return "%s?token=%s&path=%%2F%d%%2F%s&ts=%d&sign=1" % (self.download_prefix, TOKEN, job_id, name,
                                                             int(time.time()))

    def engine_run(self, job_id, files, timeout=1800):
        """The engine's Run from the add to done (its CPU time is this process's); the files checked where the
        engine put them."""
        target = os.path.join(self.root, "engine-out-%d" % job_id)
        cpu = own_cpu()
        took = self.engine.download(job_id, target, timeout)
        cpu = own_cpu() - cpu
        check_files(dict((os.path.join(target, name), digest) for name, digest in files.items()))
        return Run(took, cpu, 0, "")

    def _peer_target(self, peer, job_id, files):
        target = tempfile.mkdtemp(prefix="%s-out-%d-" % (peer, job_id), dir=self.root)
        return target, dict((os.path.join(target, name), digest) for name, digest in files.items())

    def curl_run(self, job_id, files, options, whole=True):
        """(curl's Run for the same URLs, one -K file with `options` first; how many of its files are wrong or
        missing). With `whole`, a failed curl or a wrong file ends the benchmark."""
        target, expected = self._peer_target("curl", job_id, files)
        lines = []
        for name in sorted(files):
            lines += ["url = %s" % config_quote(self.url(job_id, name)),
                      "output = %s" % config_quote(os.path.join(target, name))]
        run = run_curl(options, lines, os.path.join(self.root, "curl-%d.cfg" % job_id), check=whole)
        if whole:
            check_files(expected)
            return run, 0
        return run, len(wrong_files(expected))

    def aria2c_run(self, job_id, files):
        """(aria2c's Run for the same URLs, WORKERS files at a time; how many of its files are wrong or missing), or
        (None, None) when aria2c cannot be had."""
        target, expected = self._peer_target("aria2c", job_id, files)
        run = run_aria2c([(self.url(job_id, name), os.path.join(target, name)) for name in sorted(files)], WORKERS,
                         os.path.join(self.root, "aria2c-%d.txt" % job_id))
        if run is None:
            return None, None
        return run, len(wrong_files(expected))

    def close(self):
        if self.engine:
            self.engine.close()
        for proxy in self.proxies:
            proxy.stop()
        self.nginx.stop()
        self.farm.stop()


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit("%s did not happen within %d s" % (what, timeout))
        time.sleep(0.05)


def cut_share(proxy, before):
    """The cuts over the replies ("5/100") that `proxy` made since its counts `before`."""
    now = proxy.counts()
    return "%d/%d" % (now["cuts"] - before["cuts"], now["replies"] - before["replies"])


def large(bench, mib):
    files = bench.define_job(1, 1, mib * MIB)
    bench.start_engine()
    engine = bench.engine_run(1, files).seconds
    curl = bench.curl_run(1, files, [])[0].seconds
    print("one file of %d MiB, add to done: engine %.2f s (%.0f MiB/s); curl -o %.2f s (%.0f MiB/s)"
          % (mib, engine, mib / engine, curl, mib / curl))
    print("download %d MiB end to end: engine/curl %.2f (goal >= 0.9)" % (mib, curl / engine))


def small(bench, count):
    files = bench.define_job(2, count, SMALL_FILE)
    bench.start_engine()
    engine = bench.engine_run(2, files)
    curl = bench.curl_run(2, files, ["--parallel", "--parallel-max", str(WORKERS)])[0]
    print("%d files of 4 KiB, add to done: engine %.2f s, CPU %.3f ms a file; curl --parallel %d %.2f s, CPU %.3f ms "
          "a file" % (count, engine.seconds, engine.cpu * 1000 / count, WORKERS, curl.seconds, curl.cpu * 1000 / count))
    print("download %d x 4 KiB from nginx: engine %.0f files/s, curl %.0f files/s, engine/curl %.2f (goal >= 0.9), "
          "CPU a file engine/curl %.2f (goal <= 2.5), store log peak %.1f MiB"
          % (count, count / engine.seconds, count / curl.seconds, curl.seconds / engine.seconds, engine.cpu / curl.cpu,
             bench.engine.log_peak_mib()))


def limit(bench, mib):
    files = bench.define_job(3, 1, mib * MIB)
    bench.start_engine(download_limit=LIMIT)
    engine = bench.engine_run(3, files).seconds
    curl = bench.curl_run(3, files, ["--limit-rate", str(LIMIT)])[0].seconds
    engine_rate = mib * MIB / engine / LIMIT
    curl_rate = mib * MIB / curl / LIMIT
    print("one file of %d MiB at a limit of 1 MiB/s, add to done: engine %.2f s; curl --limit-rate %.2f s"
          % (mib, engine, curl))
    print("download limit 1 MiB/s: rate/limit engine %.3f (goal 0.95-1.05), curl %.3f" % (engine_rate, curl_rate))


def flaky(bench, count):
    """A flaky line: the engine against curl and aria2c, each retrying what was cut as it does by itself."""
    _, line = bench.put_on_line(LINE_MS, CUT_EVERY, LINE_FILE // 2)
    files = bench.define_job(4, count, LINE_FILE)
    bench.start_engine()
    before = line.counts()
    engine = bench.engine_run(4, files)
    print("engine: %d files of 64 KiB, add to done %.2f s, cut %s" % (count, engine.seconds, cut_share(line, before)))
    peers = []
    before = line.counts()
    # A cut reply is a transfer error, which curl retries only with --retry-all-errors.
    curl, wrong = bench.curl_run(4, files, ["--parallel", "--parallel-max", str(WORKERS), "--retry", "5",
                                            "--retry-all-errors"], whole=False)
    print("curl --parallel %d --retry 5 --retry-all-errors: %.2f s, exit %d, cut %s, %d files wrong or missing"
          % (WORKERS, curl.seconds, curl.returncode, cut_share(line, before), wrong))
    peers.append(("curl", curl.seconds, wrong))
    before = line.counts()
    aria2c, wrong = bench.aria2c_run(4, files)
    if aria2c is not None:
        print("aria2c -j %d: %.2f s, exit %d, cut %s, %d files wrong or missing"
              % (WORKERS, aria2c.seconds, aria2c.returncode, cut_share(line, before), wrong))
        peers.append(("aria2c", aria2c.seconds, wrong))
    name, fastest, _ = min(peers, key=lambda peer: peer[1])
    print("flaky line (%d ms each way, every %dth reply cut mid-body), %d x 64 KiB, %d at a time: engine %.2f s, %s; "
          "engine/fastest (%s) %.2f (goal >= 0.9)"
          % (LINE_MS, CUT_EVERY, count, WORKERS, engine.seconds,
             ", ".join("%s %.2f s (%d wrong)" % peer for peer in peers), name, fastest / engine.seconds))


def lostlist(bench, _):
    """A job whose first list reply is cut mid-body, beside one listed at once, on a line."""
    bench.put_on_line(LINE_MS)
    listed = bench.define_job(5, JOB_START_FILES, LINE_FILE)
    lost = bench.define_job(6, JOB_START_FILES, LINE_FILE)
    bench.farm.fault("query_download_files", match={"jobid": 6}, drop_after=LIST_CUT_AFTER)
    bench.start_engine()
    whole = bench.engine_run(5, listed).seconds
    took = bench.engine_run(6, lost, LOST_LIST_TIMEOUT).seconds
    curl = bench.curl_run(6, lost, ["--parallel", "--parallel-max", str(WORKERS)])[0].seconds
    asked = [request for request in bench.farm.requests("query_download_files")
             if request["params"].get("jobid") == "6"]
    print("%d files of 64 KiB at %d ms each way: listed at once, add to done %.2f s; first list reply cut, %.2f s "
          "(%d list requests); curl --parallel %d %.2f s" % (JOB_START_FILES, LINE_MS, whole, took, len(asked),
                                                             WORKERS, curl))
    print("lost first list reply: %d-file job done in %.1f s (goal <= %d s, %s); listed at once %.2f s"
          % (JOB_START_FILES, took, LOST_LIST_GOAL_SECONDS, "met" if took <= LOST_LIST_GOAL_SECONDS else "NOT met",
             whole))


def jobstart(bench, _):
    """A login's heartbeat, then two jobs one after the other: the REST connections, and each job against aria2c."""
    rest, _ = bench.put_on_line(FAR_LINE_MS)
    round_trip = 2 * FAR_LINE_MS / 1000.0
    jobs = [(7, bench.define_job(7, JOB_START_FILES, LINE_FILE)), (8, bench.define_job(8, JOB_START_FILES, LINE_FILE))]
    bench.start_engine()
    wait_until(lambda: bench.farm.requests("hb"), 30, "the login's heartbeat")
    # The context thread sends one request at a time, so a job added while the heartbeat's reply is on its way starts
    # once it is back: the jobs are added after that (one way after the farm saw it, with as much again to spare).
    time.sleep(round_trip)
    engine = [bench.engine_run(job_id, files).seconds for job_id, files in jobs]
    requests = bench.farm.requests()
    connections = rest.counts()["connections"]
    print("REST over a line of %d ms each way: %s over %d connections"
          % (FAR_LINE_MS, ", ".join(request["method"] for request in requests), connections))
    job_id, files = jobs[0]
    # Without --parallel-immediate curl opens one connection first, to see whether the server multiplexes.
    curl_options = ["--parallel", "--parallel-immediate", "--parallel-max", str(WORKERS)]
    peers = [("aria2c", lambda: bench.aria2c_run(job_id, files)),
             ("curl", lambda: bench.curl_run(job_id, files, curl_options))]
    fastest = {}
    for name, run_peer in peers:
        runs = []
        for _ in range(PEER_RUNS):
            run, wrong = run_peer()
            if run is None:
                break
            if wrong:
                raise SystemExit("%s left %d files wrong or missing" % (name, wrong))
            runs.append(run.seconds)
        if runs:
            fastest[name] = min(runs)
            print("%s, %d at a time, the same files: %s s" % (name, WORKERS, ", ".join("%.3f" % took for took in runs)))
    gaps = dict((name, " and ".join("%.2f" % ((took - peer) / round_trip) for took in engine))
                for name, peer in fastest.items())
    print("job start at %d ms each way: %d REST requests over %d connections (goal <= 2 for the login and two jobs); "
          "%d files, engine %s s, minus the fastest aria2c %s round trips for the first and the second job (goal "
          "<= 1), minus curl's %s" % (FAR_LINE_MS, len(requests), connections, JOB_START_FILES,
                                      " and ".join("%.3f" % took for took in engine),
                                      gaps.get("aria2c", "(no aria2c)"), gaps["curl"]))


def busy(bench, count):
    """The same job idle and beside another process that writes and syncs to the engine's disk, polled throughout;
    then curl --parallel fetches the same files idle and beside the writer, which tells what the writer costs any
    client on this machine."""
    idle_files = bench.define_job(9, count, SMALL_FILE)
    busy_files = bench.define_job(10, count, SMALL_FILE)
    bench.start_engine()
    with PollWatch(bench.engine) as idle_polls:
        idle = bench.engine_run(9, idle_files).seconds
    # The writer's folder is beside the engine's store, on the same disk.
    with BusyDisk(os.path.join(bench.root, "busy")) as disk:
        with PollWatch(bench.engine) as busy_polls:
            busy = bench.engine_run(10, busy_files).seconds
    curl_options = ["--parallel", "--parallel-max", str(WORKERS)]
    curl_idle = bench.curl_run(9, idle_files, curl_options)[0].seconds
    with BusyDisk(os.path.join(bench.root, "busy")):
        curl_busy = bench.curl_run(10, busy_files, curl_options)[0].seconds
    print("%d files of 4 KiB, add to done: idle %.2f s, longest of %d polls %.1f ms; beside a writer that %s: %.2f s, "
          "longest of %d polls %.1f ms" % (count, idle, idle_polls.polls, idle_polls.longest * 1000, disk.describe(),
                                          busy, busy_polls.polls, busy_polls.longest * 1000))
    print("the same files by curl --parallel %d: idle %.2f s, beside the writer %.2f s" % (WORKERS, curl_idle,
                                                                                           curl_busy))
    print("busy disk, %d x 4 KiB: job time busy/idle %.2f (goal <= 1.2 in nine runs of ten), curl's %.2f, longest "
          "poll %.1f ms (goal <= 50), store log peak %.1f MiB" % (count, busy / idle, curl_busy / curl_idle,
                                                                  busy_polls.longest * 1000,
                                                                  bench.engine.log_peak_mib()))


FIGURES = {"large": (large, 1024), "small": (small, 10000), "limit": (limit, 12), "flaky": (flaky, 2000),
           "lostlist": (lostlist, 0), "jobstart": (jobstart, 0), "busy": (busy, 10000)}


def main():
    run_figure(__doc__, FIGURES, Bench, "bench_download_")


if __name__ == "__main__":
    main()
