"""Runs the engine (libtransfer.so through ctypes) against a fake farm. One engine per process, hence a process.

    engine_driver.py LIBRARY APP_NAME REST_PREFIX DOWNLOAD_PREFIX TOKEN UID BEATS
    engine_driver.py LIBRARY APP_NAME REST_PREFIX DOWNLOAD_PREFIX TOKEN UID busy FILE...
    engine_driver.py LIBRARY APP_NAME REST_PREFIX DOWNLOAD_PREFIX TOKEN UID hold [FILE...]

Both start the engine (APPDATA and the interval setting come from the environment), point it at the farm and log
in with UID 0 and then with UID. The first waits (at most 60 s) until the farm has received BEATS heartbeats and
one log upload, then shuts the engine down. The second ("busy") uploads the FILEs as job 31, adds download job 32
and a folder download of job 33, writes "started" on standard output, and shuts the engine down when a line
arrives on standard input, whatever is in flight then. The third ("hold") uploads the FILEs, if any, as job 31 and
adds download job 32 with them, writes "started" and shuts down at a line on standard input; without FILEs it only
runs what the work directory's job store holds (a restart). Exits 0 when all of that worked.
"""
import ctypes
import json
import os
import subprocess
import sys
import time
import urllib.request


class TransParas(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("max_upload_files", ctypes.c_uint32), ("max_download_files", ctypes.c_uint32),
                ("file_max_upload_speed", ctypes.c_uint32), ("file_max_download_speed", ctypes.c_uint32),
                ("hash_type", ctypes.c_uint8), ("restapi_prefix", ctypes.c_char * 512),
                ("dlapi_prefix", ctypes.c_char * 512), ("reserved_tail", ctypes.c_uint8 * 3)]


class UploadEntry(ctypes.Structure):
    _fields_ = [("file_type", ctypes.c_int32), ("local_path", ctypes.c_char * 512),
                ("remote_path", ctypes.c_char * 512)]


class DownloadEntry(ctypes.Structure):
    _fields_ = [("remote_path", ctypes.c_char * 512), ("file_size", ctypes.c_uint64),
                ("modify_time", ctypes.c_uint64), ("is_dir", ctypes.c_int32)]


def farm_view(rest_prefix, name):
    base = rest_prefix.rsplit("/", 1)[0]
    with urllib.request.urlopen("%s/_ctl/%s" % (base, name), timeout=30) as reply:
        return json.loads(reply.read().decode("utf-8"))


def start(library, app_name, rest_prefix, download_prefix, token, uid):
    """The started and logged-in engine, or the text of what failed."""
    engine = ctypes.CDLL(library)
    engine.Vostrel_InitTransfer.argtypes = [ctypes.c_char_p]
    engine.Vostrel_UserLogin.argtypes = [ctypes.c_char_p, ctypes.c_int32]
    engine.Vostrel_GetTransParas.argtypes = [ctypes.POINTER(TransParas)]
    engine.Vostrel_SetTransParas.argtypes = [ctypes.POINTER(TransParas)]
    for name in ("Vostrel_InitTransfer", "Vostrel_UserLogin", "Vostrel_GetTransParas", "Vostrel_SetTransParas"):
        getattr(engine, name).restype = ctypes.c_int32

    if engine.Vostrel_InitTransfer(app_name.encode()) != 0:
        return "start-up failed"
    paras = TransParas()
    if engine.Vostrel_GetTransParas(ctypes.byref(paras)) != 0:
        return "reading the parameters failed"
    paras.restapi_prefix = rest_prefix.encode()
    paras.dlapi_prefix = download_prefix.encode()
    if engine.Vostrel_SetTransParas(ctypes.byref(paras)) != 0:
        return "setting the parameters failed"
    if engine.Vostrel_UserLogin(token.encode(), 0) != 0 or engine.Vostrel_UserLogin(token.encode(), uid) != 0:
        return "login failed"
    return engine


def wait_for_beats(engine, rest_prefix, beats):
    end = time.monotonic() + 60
    while len(farm_view(rest_prefix, "requests?method=hb")) < beats or not farm_view(rest_prefix, "logs"):
        if time.monotonic() > end:
            return "the farm did not see %d heartbeats and a log upload" % beats
        time.sleep(0.02)
    engine.Vostrel_CleanupTransfer()
    return None


def add_jobs(engine, token, uid, files, folder):
    """Upload job 31 of the files (remote names below `folder`) and download job 32; the text of what failed."""
    entries = (UploadEntry * len(files))()
    for entry, path in zip(entries, files):
        entry.file_type = 2
        entry.local_path = path.encode()
        entry.remote_path = (folder + "/" + path.rsplit("/", 1)[-1]).encode()
    if engine.Vostrel_Upload(token, uid, 31, 0, len(files), entries) != 0:
        return "adding the upload job failed"
    downloads = os.path.join(os.environ["APPDATA"], "downloads").encode()
    if engine.Vostrel_Download(token, uid, 32, 0, downloads) != 0:
        return "adding the download job failed"
    return None


def stay_busy(engine, token, uid, files):
    token = token.encode()
    downloads = os.path.join(os.environ["APPDATA"], "downloads").encode()
    failure = add_jobs(engine, token, uid, files, "busy")
    if failure:
        return failure
    folder = DownloadEntry(remote_path=b"/33/out", is_dir=1)
    if engine.Vostrel_DownloadTheFile(token, uid, 33, 0, 1, ctypes.byref(folder), downloads) != 0:
        return "adding the folder download failed"
    sys.stdout.write("started\n")
    sys.stdout.flush()
    sys.stdin.readline()
    engine.Vostrel_CleanupTransfer()
    return None


def hold(engine, token, uid, files):
    if files:
        failure = add_jobs(engine, token.encode(), uid, files, "held")
        if failure:
            return failure
    sys.stdout.write("started\n")
    sys.stdout.flush()
    sys.stdin.readline()
    engine.Vostrel_CleanupTransfer()
    return None


def launch(library, app_name, farm, mode, files, environment, errors):
    """For a test: this driver as a child process in `mode` ("busy" or "hold") with the files, its standard error
    appended to the file `errors`, once it wrote "started"."""
    with open(str(errors), "ab") as errors_file:
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), library, app_name, farm.rest_prefix,
                                  farm.download_prefix, "tok", "42", mode] + list(files),
                                 env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors_file)
    if child.stdout.readline() != b"started\n":
        end(child, 0)
        raise AssertionError(errors.read_text(errors="replace"))
    return child


def end(child, timeout):
    """For a test: asks a launched child to shut down and waits at most `timeout` seconds for it, then kills it;
    returns its exit code."""
    try:
        child.stdin.write(b"stop\n")
        child.stdin.close()
        child.wait(timeout=timeout)
    except (OSError, subprocess.TimeoutExpired):
        pass
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
    return child.returncode


def main(arguments):
    engine = start(*arguments[:5], uid=int(arguments[5]))
    if isinstance(engine, str):
        return engine
    if arguments[6] == "busy":
        return stay_busy(engine, arguments[4], int(arguments[5]), arguments[7:])
    if arguments[6] == "hold":
        return hold(engine, arguments[4], int(arguments[5]), arguments[7:])
    return wait_for_beats(engine, arguments[2], int(arguments[6]))


if __name__ == "__main__":
    failure = main(sys.argv[1:])
    if failure:
        sys.stderr.write(failure + "\n")
    sys.exit(1 if failure else 0)
