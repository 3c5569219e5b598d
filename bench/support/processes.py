"""Child processes of the benchmarks: the servers and the peers, with the wall time and CPU time they take."""
import collections
import ctypes
import os
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time

PEER_TIMEOUT_SECONDS = 1800

# What one side of a figure took: wall seconds, CPU seconds (user and system) and, for a peer, its exit status and
# the tail of its error output.
Run = collections.namedtuple("Run", "seconds cpu returncode error")


def end_with_parent():
    """Run in the child before its program starts: a benchmark killed outright takes the child along."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def stop_process(process):
    """Ends a child that serves until told: SIGTERM, then SIGKILL after 30 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def debian_program(name, packages):
    """The path of program `name`, after `apt-get install -y` of the first of `packages` that installs when it is
    missing; None when none does."""
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/bin")
    if found:
        return found
    for package in packages:
        if subprocess.call(["apt-get", "install", "-y", package], stdout=sys.stderr) == 0:
            found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/bin")
            if found:
                return found
    return None


def own_cpu():
    """CPU seconds this process (the engine's threads and ours) has used so far."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def run_measured(command, timeout=PEER_TIMEOUT_SECONDS):
    """Runs `command` to its end, killed after `timeout` seconds; its Run, the CPU time read from the child's own
    resource usage."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, preexec_fn=end_with_parent)
    killer = threading.Timer(timeout, process.kill)
    killer.start()
    try:
        # Read while it runs, so that a chatty peer never blocks on a full pipe.
        error = process.stderr.read()
        _, status, usage = os.wait4(process.pid, 0)
    finally:
        killer.cancel()
    took = time.perf_counter() - start
    process.returncode = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
    process.stderr.close()
    return Run(took, usage.ru_utime + usage.ru_stime, process.returncode, error.decode(errors="replace")[-2000:])
