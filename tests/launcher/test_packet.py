"""The launcher as a user starts it: a child process in the unpack folder, with a script standing in for the
client's installer."""
import ast
import importlib.util
import os
import stat
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKET = os.path.join(ROOT, "launcher", "packet.py")

# Writes what the installer sees: its working folder, its arguments and the record as it stands when it runs.
INSTALLER = """#!{python}
import os, sys
with open(os.path.join(os.environ["APPDATA"], "DAVizidi", "tmp.txt"), encoding="utf-8") as record:
    seen = record.read()
with open(os.environ["INSTALLER_TRACE"], "a", encoding="utf-8") as trace:
    trace.write(repr((os.getcwd(), sys.argv[1:], seen)) + "\\n")
sys.exit(3)
"""


def unpack(folder, with_installer=True):
    """An unpacked bundle: the client folder, with the stand-in installer unless told otherwise."""
    client = os.path.join(str(folder), "DAVizidi")
    os.makedirs(client)
    if with_installer:
        installer = os.path.join(client, "InstallSetup.exe")
        with open(installer, "w") as script:
            script.write(INSTALLER.format(python=sys.executable))
        os.chmod(installer, os.stat(installer).st_mode | stat.S_IXUSR)
    return client


class Launcher(object):
    def __init__(self, tmp_path):
        self.appdata = str(tmp_path / "roaming" / "user")
        self.trace = str(tmp_path / "trace.txt")
        self.env = dict(os.environ, APPDATA=self.appdata, INSTALLER_TRACE=self.trace)

    def run(self, cwd, **env):
        environment = dict(self.env)
        for name, value in env.items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        return subprocess.run([sys.executable, PACKET], cwd=str(cwd), env=environment, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=120)

    def record(self):
        with open(os.path.join(self.appdata, "DAVizidi", "tmp.txt"), "rb") as record:
            return record.read().decode("utf-8")

    def installer_runs(self):
        if not os.path.exists(self.trace):
            return []
        with open(self.trace, encoding="utf-8") as trace:
            return [ast.literal_eval(line) for line in trace.read().splitlines()]


@pytest.fixture
def launcher(tmp_path):
    return Launcher(tmp_path)


def test_records_the_client_folder_then_runs_the_installer_there(launcher, tmp_path):
    client = unpack(tmp_path / "unpack ü")
    done = launcher.run(tmp_path / "unpack ü")
    # The installer's own status (3) is not the launcher's.
    assert done.returncode == 0, done.stderr
    assert launcher.record() == client
    assert launcher.installer_runs() == [(client, [], client)]


def test_a_second_run_overwrites_the_record_in_the_existing_folder(launcher, tmp_path):
    first = unpack(tmp_path / "first")
    second = unpack(tmp_path / "second-longer-name")
    assert launcher.run(tmp_path / "second-longer-name").returncode == 0
    assert launcher.run(tmp_path / "first").returncode == 0
    assert launcher.record() == first
    assert [seen for _, _, seen in launcher.installer_runs()] == [second, first]


def test_an_installer_that_cannot_start_is_a_failed_launch(launcher, tmp_path):
    client = unpack(tmp_path / "unpack", with_installer=False)
    done = launcher.run(tmp_path / "unpack")
    assert done.returncode != 0
    assert "cannot run %s" % os.path.join(client, "InstallSetup.exe") in done.stderr
    assert launcher.record() == client


def test_the_unpack_folder_name_is_never_read_as_a_command(launcher, tmp_path):
    name = "x; touch hacked; $(touch hacked2) `touch hacked3`"
    client = unpack(tmp_path / name)
    assert launcher.run(tmp_path / name).returncode == 0
    assert launcher.installer_runs() == [(client, [], client)]
    assert not [entry for entry in os.listdir(str(tmp_path)) if entry.startswith("hacked")]
    assert not [entry for entry in os.listdir(os.path.join(str(tmp_path), name)) if entry.startswith("hacked")]


@pytest.mark.parametrize("env", [
    {"APPDATA": None, "XDG_DATA_HOME": None, "HOME": None},
    {"APPDATA": "{tmp}/a-file"},
])
def test_no_record_no_installer(launcher, tmp_path, env):
    (tmp_path / "a-file").write_text("in the way")
    unpack(tmp_path / "unpack")
    done = launcher.run(tmp_path / "unpack",
                        **dict((name, value and value.format(tmp=tmp_path)) for name, value in env.items()))
    assert done.returncode != 0
    assert "cannot record the client folder" in done.stderr
    assert launcher.installer_runs() == []


@pytest.mark.skipif(os.name == "nt", reason="the fallbacks of the work directory are POSIX ones")
def test_without_appdata_the_record_goes_where_the_engine_works(launcher, tmp_path):
    client = unpack(tmp_path / "unpack")
    done = launcher.run(tmp_path / "unpack", APPDATA=None, XDG_DATA_HOME=str(tmp_path / "xdg"))
    assert done.returncode == 0, done.stderr
    with open(str(tmp_path / "xdg" / "DAVizidi" / "tmp.txt"), encoding="utf-8") as record:
        assert record.read() == client


def test_from_a_bundle_the_base_is_the_unpack_folder(monkeypatch, tmp_path):
    spec = importlib.util.spec_from_file_location("packet", PACKET)
    packet = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(packet)
    monkeypatch.chdir(str(tmp_path))
    assert packet.resource_path() == str(tmp_path)
    monkeypatch.setattr(sys, "frozen", True, raising=False)
    monkeypatch.setattr(sys, "_MEIPASS", str(tmp_path / "bundle"), raising=False)
    assert packet.resource_path() == str(tmp_path / "bundle")
