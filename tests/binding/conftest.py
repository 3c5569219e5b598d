"""Fixtures of the binding's tests.

The binding loads the engine from its own folder, as in the shipped plug-in folder. Each test builds such a folder
in a temporary place: the module, its template files, and either the built engine (tests that run it, each in a
child process of its own because the engine is one context per process) or a stub library compiled from
stub_transfer.c against the engine's header, which records what the binding hands over.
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
ENGINE_LIB = os.environ.get("TRANSFER_LIB", "")
LIBRARY_NAME = "libtransfer.so"

_module_names = itertools.count()


def make_plugin_folder(folder, library, store_template):
    """A plug-in folder: the binding, its template files and `library` under the engine's file name."""
    os.makedirs(folder)
    for name in ("TransferControl.py", "id.dat", "trscfg.json"):
        shutil.copy(os.path.join(BINDING_DIR, name), folder)
    shutil.copy(store_template, os.path.join(folder, "storage.dat"))
    shutil.copy(library, os.path.join(folder, LIBRARY_NAME))
    return folder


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
    template = tmp_path / "template-store"
    template.write_bytes(b"template job store")
    log_path = str(tmp_path / "calls.log")
    monkeypatch.setenv("STUB_LOG", log_path)
    folder = make_plugin_folder(str(tmp_path / "plugin"), stub_library, str(template))
    return StubPlugin(folder, log_path)


class EngineRun(object):
    """Runs scripts against the built engine through the binding, one child process each."""

    def __init__(self, tmp_path):
        if not ENGINE_LIB or not os.path.isfile(ENGINE_LIB):
            pytest.skip("TRANSFER_LIB names no built engine")
        self.appdata = str(tmp_path / "appdata")
        os.makedirs(self.appdata)
        self.plugin = make_plugin_folder(str(tmp_path / "plugin"), ENGINE_LIB,
                                         os.path.join(os.path.dirname(ENGINE_LIB), "storage.dat"))

    def env(self, **extra):
        env = dict(os.environ, APPDATA=self.appdata)
        env.pop("STUB_LOG", None)
        env.update(extra)
        return env

    def __call__(self, body):
        """Runs `body` with `TransferControl` imported; returns what it stores in `out`, read as JSON."""
        script = "import json, sys\nsys.path.insert(0, %r)\nfrom TransferControl import TransferControl\n" \
                 "out = {}\n%s\nprint(json.dumps(out))\n" % (self.plugin, textwrap.dedent(body))
        done = subprocess.run([sys.executable, "-c", script], env=self.env(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.splitlines()[-1])


@pytest.fixture
def engine(tmp_path):
    return EngineRun(tmp_path)
