"""The engine hosted as a client hosts it: the binding's TransferControl loaded from a plug-in folder, a fresh work
folder, the engine's own intervals (the test interval scale is cleared), six workers each way by default.

Jobs are timed from the add call until the engine reports them done: the job-state callback with the status done,
or the client's progress poll (once a second) with the status done.
"""
import ctypes
import importlib
import os
import shutil
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UID = 1
TOKEN = "bench-token"
STATUS_DONE = 3
KIND_UPLOAD = 1
KIND_DOWNLOAD = 2
# Jobs report done through the callback; the poll is the client's, once a second.
CLIENT_POLL_SECONDS = 1.0
# How often the store's write-ahead log is measured while the engine runs.
LOG_SAMPLE_SECONDS = 0.005
# How often a PollWatch polls: far more often than a client, to catch every stall.
POLL_SECONDS = 0.01


def library_path():
    """The engine under test: $TRANSFER_LIB, else the Release build in build-rel/."""
    path = os.environ.get("TRANSFER_LIB") or os.path.join(REPO, "build-rel", "lib", "libtransfer.so")
    if not os.path.isfile(path):
        raise SystemExit("no engine at %s: build it (see bench/README.md) or set TRANSFER_LIB" % path)
    return os.path.abspath(path)


def make_plugin_folder(folder, library):
    """The shipped plug-in folder: the binding, its template files, the engine and its template store."""
    os.makedirs(folder)
    for name in ("TransferControl.py", "id.dat", "trscfg.json"):
        shutil.copy(os.path.join(REPO, "binding", name), folder)
    shutil.copy(os.path.join(os.path.dirname(library), "storage.dat"), folder)
    shutil.copy(library, os.path.join(folder, "libtransfer.so"))


class Engine(object):
    """One started, logged-in engine in this process (the engine is one context per process)."""

    def __init__(self, root, rest_prefix, download_prefix, workers=6, upload_limit=0, download_limit=0):
        plugin = os.path.join(root, "plugin")
        make_plugin_folder(plugin, library_path())
        os.environ["APPDATA"] = os.path.join(root, "appdata")
        os.environ.pop("TRANSFER_TEST_INTERVAL_SCALE", None)
        sys.path.insert(0, plugin)
        binding = importlib.import_module("TransferControl")
        self._record_type = binding.TAG_JOB_TRANS_PROGRESS
        self.control = binding.TransferControl("Bench", UID, TOKEN)
        self.work_dir = binding.work_directory("Bench")
        self._check("start-up", self.control.init_transfer())
        self._check("parameters", self.control.set_trans_paras(workers, workers, upload_limit, download_limit, 4,
                                                               rest_prefix, download_prefix))
        self._check("login", self.control.user_login())
        self._done = {}
        self._finished = threading.Condition()
        # Kept on the object: the engine calls it until clean-up.
        self._callback = binding.JobStateChangedCallback(self._on_state_changed)
        self.control.lib.Vostrel_SetJobStateChangedCallback(self.control.token, self.control.user_id,
                                                            self._callback)
        self._log_peak = 0
        self._closed = threading.Event()
        self._log_watch = threading.Thread(target=self._watch_log)
        self._log_watch.daemon = True
        self._log_watch.start()

    def _watch_log(self):
        log = os.path.join(self.work_dir, "storage.dat-wal")
        while not self._closed.wait(LOG_SAMPLE_SECONDS):
            try:
                self._log_peak = max(self._log_peak, os.stat(log).st_size)
            except OSError:
                pass

    def log_peak_mib(self):
        """The largest size of the store's write-ahead log seen so far, in MiB."""
        return self._log_peak / float(1 << 20)

    @staticmethod
    def _check(what, result):
        if result != 0:
            raise SystemExit("engine %s failed: %d" % (what, result))

    def _on_state_changed(self, job_id, kind, status):
        if status == STATUS_DONE:
            with self._finished:
                self._done.setdefault((job_id, kind), time.perf_counter())
                self._finished.notify_all()

    def _wait_done(self, job_id, kind, started, timeout):
        """Seconds from `started` until the job was reported done."""
        progress = (self.control.get_upload_task_progress if kind == KIND_UPLOAD
                    else self.control.get_download_task_progress)
        deadline = time.monotonic() + timeout
        while True:
            with self._finished:
                self._finished.wait_for(lambda: (job_id, kind) in self._done, timeout=CLIENT_POLL_SECONDS)
                done = self._done.get((job_id, kind))
            if done is not None:
                return done - started
            record = progress(job_id)
            if record["status"] == STATUS_DONE:
                return time.perf_counter() - started
            if time.monotonic() > deadline:
                raise SystemExit("job %d not done after %d s; see %s/transfer.log" % (job_id, timeout, self.work_dir))

    def download(self, job_id, folder, timeout=1800):
        """Seconds from adding farm job `job_id` (into `folder`) until it is done."""
        started = time.perf_counter()
        self._check("download add", self.control.download(job_id, self.control.CONTROL_TYPE_DOWNLOAD, folder))
        return self._wait_done(job_id, KIND_DOWNLOAD, started, timeout)

    def upload(self, job_id, files, timeout=1800):
        """Seconds from adding upload job `job_id` of `files` ([(local path, remote name)]) until it is done."""
        assets = [{"FileType": 2, "FullPath": local, "RemoteName": remote} for local, remote in files]
        started = time.perf_counter()
        self._check("upload add", self.control.upload(job_id, assets))
        return self._wait_done(job_id, KIND_UPLOAD, started, timeout)

    def poll_downloads(self):
        """Seconds one poll of every download job's progress takes (the client's poll, without its printing)."""
        lib = self.control.lib
        speed = ctypes.c_uint64()
        progress = ctypes.c_uint32()
        count = ctypes.c_uint32()
        array = ctypes.POINTER(self._record_type)()
        start = time.perf_counter()
        result = lib.Vostrel_GetAllDownloadTaskProgress(self.control.token, self.control.user_id, ctypes.byref(speed),
                                                        ctypes.byref(progress), ctypes.byref(count),
                                                        ctypes.byref(array))
        took = time.perf_counter() - start
        lib.Vostrel_FreeProgressList(ctypes.cast(array, ctypes.c_void_p))
        self._check("progress poll", result)
        return took

    def close(self):
        self._closed.set()
        self._log_watch.join()
        self.control.clean_up_transfer()


class PollWatch(object):
    """Polls every download job's progress every POLL_SECONDS on a thread of its own while in its `with` block, and
    keeps the longest poll and the number of polls."""

    def __init__(self, engine):
        self.engine = engine
        self.longest = 0.0
        self.polls = 0
        self._failure = None
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.daemon = True

    def _run(self):
        try:
            while not self._done.wait(POLL_SECONDS):
                self.longest = max(self.longest, self.engine.poll_downloads())
                self.polls += 1
        except SystemExit as failure:  # a failed poll: raised again on the benchmark's thread
            self._failure = failure

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()
        if self._failure is not None:
            raise self._failure
