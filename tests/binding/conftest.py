"""Fixtures of the binding's tests.

The binding loads the engine from its own folder: the plug-in folder "transfer" of the deliverable as the build
installs it (build/install, named by TRANSFER_INSTALL_DIR). Tests that run the engine use that folder as it
stands, each in a child process of its own because the engine is one context per process; tests of what the
binding hands over use a copy of it whose engine is a stub library compiled from stub_transfer.c against the
engine's header, which records the calls that reach it.
"""
import importlib.util
import itertools
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINDING_DIR = os.path.join(ROOT, "binding")
HEADER_DIR = os.path.join(ROOT, "engine", "include")
HERE = os.path.dirname(os.path.abspath(__file__))
INSTALL_DIR = os.environ.get("TRANSFER_INSTALL_DIR", "")
PLUGIN_DIR = os.path.join(INSTALL_DIR, "transfer")
LIBRARY_NAME = "libtransfer.so"

_module_names = itertools.count()


def installed_plugin():
    """The installed plug-in folder; the tests skip without a build that made it."""
    if not INSTALL_DIR or not os.path.isfile(os.path.join(PLUGIN_DIR, LIBRARY_NAME)):
        pytest.skip("TRANSFER_INSTALL_DIR names no installed deliverable")
    return PLUGIN_DIR


def compile_c(source, output, shared):
    command = ["cc", "-Wall", "-Wextra", "-I", HEADER_DIR, source, "-o", output]
    if shared:
        command[1:1] = ["-shared", "-fPIC"]
        command.append("-lpthread")
    subprocess.run(command, check=True)
    return output


@pytest.fixture(scope="session")
def stub_library(tmp_path_factory):
    folder = tmp_path_factory.mktemp("stub")
    return compile_c(os.path.join(HERE, "stub_transfer.c"), str(folder / LIBRARY_NAME), shared=True)


@pytest.fixture
def appdata(tmp_path, monkeypatch):
    folder = tmp_path / "appdata"
    folder.mkdir()
    monkeypatch.setenv("APPDATA", str(folder))
    # The binding puts its folder on PATH; each test gets the old value back.
    monkeypatch.setenv("PATH", os.environ.get("PATH", ""))
    return folder


class StubPlugin(object):
    """A plug-in folder around the stub library, with the binding imported from it in this process."""

    def __init__(self, folder, log_path):
        self.folder = folder
        self.log_path = log_path
        spec = importlib.util.spec_from_file_location("TransferControl_%d" % next(_module_names),
                                                      os.path.join(folder, "TransferControl.py"))
        self.module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(self.module)

    def calls(self):
        """The calls that reached the library, one line each."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as log:
            return log.read().splitlines()

    def clear(self):
        if os.path.exists(self.log_path):
            os.remove(self.log_path)


@pytest.fixture
def stub(tmp_path, stub_library, appdata, monkeypatch):
    log_path = str(tmp_path / "calls.log")
    monkeypatch.setenv("STUB_LOG", log_path)
    folder = str(tmp_path / "plugin")
    shutil.copytree(installed_plugin(), folder)
    shutil.copy(stub_library, os.path.join(folder, LIBRARY_NAME))
    return StubPlugin(folder, log_path)


class EngineRun(object):
    """Runs scripts against the built engine through the binding, one child process each."""

    def __init__(self, tmp_path):
        self.plugin = installed_plugin()
        self.appdata = str(tmp_path / "appdata")
        os.makedirs(self.appdata)

    def env(self, **extra):
        # No byte code: the installed folder stays as the install left it.
        env = dict(os.environ, APPDATA=self.appdata, PYTHONDONTWRITEBYTECODE="1")
        env.pop("STUB_LOG", None)
        env.update(extra)
        return env

    def run(self, body, **env):
        """Runs `body` with `TransferControl` imported in a child interpreter; returns the finished process."""
        script = "import json, sys\nsys.path.insert(0, %r)\nfrom TransferControl import TransferControl\n" \
                 "out = {}\n%s\nprint(json.dumps(out))\n" % (self.plugin, textwrap.dedent(body))
        return subprocess.run([sys.executable, "-c", script], env=self.env(**env), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=300)

    def __call__(self, body):
        """Runs `body`; returns what it stores in `out`, read as JSON."""
        done = self.run(body)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.splitlines()[-1])


@pytest.fixture
def engine(tmp_path):
    return EngineRun(tmp_path)
