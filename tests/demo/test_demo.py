"""The main job: the demo runs the whole road of one job against the local doubles and succeeds."""
import os
import subprocess
import sys

import pytest

SOURCE = os.environ.get("TRANSFER_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
BUILD = os.environ.get("TRANSFER_BUILD_DIR", "")


def test_demo_runs_every_step():
    if not BUILD or not os.path.isfile(os.path.join(BUILD, "install", "transfer", "libtransfer.so")):
        pytest.skip("TRANSFER_BUILD_DIR names no build with its installed deliverable")
    done = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "demo.py"), BUILD],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=600)
    assert done.returncode == 0, done.stdout
    assert "every step of the job's road worked" in done.stdout
