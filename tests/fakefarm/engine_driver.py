"""Runs the engine (libtransfer.so through ctypes) against a fake farm until the farm has seen enough.

    engine_driver.py LIBRARY APP_NAME REST_PREFIX DOWNLOAD_PREFIX TOKEN UID BEATS

Starts the engine (APPDATA and the interval setting come from the environment), points it at the farm, logs in
with UID 0 and then with UID, waits (at most 60 s) until the farm has received BEATS heartbeats and one log
upload, and shuts the engine down. Exits 0 when all of that worked. One engine per process, hence a process.
"""
import ctypes
import json
import sys
import time
import urllib.request


class TransParas(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("max_upload_files", ctypes.c_uint32), ("max_download_files", ctypes.c_uint32),
                ("file_max_upload_speed", ctypes.c_uint32), ("file_max_download_speed", ctypes.c_uint32),
                ("hash_type", ctypes.c_uint8), ("restapi_prefix", ctypes.c_char * 512),
                ("dlapi_prefix", ctypes.c_char * 512), ("reserved_tail", ctypes.c_uint8 * 3)]


def farm_view(rest_prefix, name):
    base = rest_prefix.rsplit("/", 1)[0]
    with urllib.request.urlopen("%s/_ctl/%s" % (base, name), timeout=30) as reply:
        return json.loads(reply.read().decode("utf-8"))


def main(library, app_name, rest_prefix, download_prefix, token, uid, beats):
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
    end = time.monotonic() + 60
    while len(farm_view(rest_prefix, "requests?method=hb")) < beats or not farm_view(rest_prefix, "logs"):
        if time.monotonic() > end:
            return "the farm did not see %d heartbeats and a log upload" % beats
        time.sleep(0.02)
    engine.Vostrel_CleanupTransfer()
    return None


if __name__ == "__main__":
    arguments = sys.argv[1:]
    failure = main(*arguments[:5], uid=int(arguments[5]), beats=int(arguments[6]))
    if failure:
        sys.stderr.write(failure + "\n")
    sys.exit(1 if failure else 0)
