"""The fake farm as its README starts it: a background job with nothing on its standard input, ended by a signal."""
import json
import os
import signal
import subprocess
import sys
import urllib.request

import pytest

from testing.fakefarm.fixture import SERVER


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT])
def test_a_background_farm_serves_until_a_signal_ends_it(tmp_path, number):
    # stdin at its end at once, as a script's "server.py &" has it; the farm must not take that for its end.
    farm = subprocess.Popen([sys.executable, SERVER, "--root", str(tmp_path / "farm")], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, universal_newlines=True)
    try:
        ports = dict(field.split("=", 1) for field in farm.stdout.readline().split())
        ready = farm.stdout.readline()
        assert ready.startswith("ready: ") and "http://127.0.0.1:%s/api" % ports["rest"] in ready
        with urllib.request.urlopen("http://127.0.0.1:%s/api/hb" % ports["rest"], timeout=30) as reply:
            assert json.loads(reply.read().decode()) == {"code": 0, "log": False}
        assert farm.poll() is None
        os.kill(farm.pid, number)
        assert farm.wait(timeout=60) == 0
    finally:
        if farm.poll() is None:
            farm.kill()
            farm.wait()
        farm.stdout.close()
