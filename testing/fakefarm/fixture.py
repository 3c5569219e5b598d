"""Starts the fake farm for Python tests and talks to its control API.

    from testing.fakefarm.fixture import fakefarm  # noqa: F401  (the pytest fixture)

    def test_something(fakefarm):
        fakefarm.define_job({"job_id": 7, "uid": 42, "status": 2, "files": [{"path": "a.exr", "size": 10}]})
        ... engine work against fakefarm.rest_prefix / fakefarm.download_prefix ...
        assert fakefarm.requests("query_download_files")
"""
import json
import os
import subprocess
import sys
import urllib.error
import urllib.request
from urllib.parse import urlencode

import pytest

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")


class FakeFarm(object):
    """One fake farm process; stop() (or leaving the `with` block) ends it and removes its files."""

    def __init__(self, root=None):
        command = [sys.executable, SERVER, "--until-stdin-closes"]
        if root:
            command += ["--root", root]
        # Its standard input is our pipe: the farm ends by itself when this process dies.
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.process.stdout.readline().decode("ascii")
        fields = dict(part.split("=", 1) for part in line.split())
        if "rest" not in fields:
            self.process.kill()
            raise RuntimeError("fake farm did not start: %r" % line)
        self.rest_port = int(fields["rest"])
        self.download_port = int(fields["download"])
        self.base = "http://127.0.0.1:%d" % self.rest_port
        self.rest_prefix = self.base + "/api"
        self.download_prefix = "http://127.0.0.1:%d/dl" % self.download_port

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # -- control API --------------------------------------------------------------------------------------

    def control(self, name, body=None, query=""):
        """Calls /_ctl/<name>; returns the decoded JSON reply (or the raw bytes of a non-JSON reply)."""
        url = "%s/_ctl/%s%s" % (self.base, name, "?" + query if query else "")
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request(url, data=data, method="POST" if data is not None else "GET")
        try:
            with urllib.request.urlopen(request, timeout=30) as reply:
                raw = reply.read()
                if reply.headers.get("Content-Type") == "application/json":
                    return json.loads(raw.decode("utf-8"))
                return raw
        except urllib.error.HTTPError as error:
            raise RuntimeError("control %s failed: %s %s" % (name, error.code, error.read()))

    def reset(self):
        self.control("reset", {})

    def configure(self, **values):
        return self.control("config", values)

    def fault(self, method, **rule):
        """Adds a fault rule for the request name (e.g. "hb", "download"); see README.md for the knobs."""
        rule["method"] = method
        self.control("fault", rule)

    def define_job(self, job):
        self.control("job", job)

    def set_job(self, job_id, **values):
        values["job_id"] = job_id
        self.control("job_status", values)

    def define_walk(self, folder):
        self.control("walk", folder)

    def requests(self, method=None):
        return self.control("requests", query="method=" + method if method else "")

    def logs(self):
        return self.control("logs")

    def objects(self):
        return self.control("objects")

    def object_bytes(self, uid, path):
        return self.control("object", query=urlencode({"uid": uid, "path": path}))

    def put_object(self, uid, path, **content):
        content.update({"uid": uid, "path": path})
        self.control("put_object", content)

    def sessions(self):
        return self.control("sessions")


@pytest.fixture
def fakefarm(tmp_path):
    farm = FakeFarm(str(tmp_path / "farm"))
    try:
        yield farm
    finally:
        farm.stop()
