import json
import logging
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from houdini import scenescan  # noqa: E402


def _is_pytest_handler(handler):
    return type(handler).__module__.startswith("_pytest.")


def _drop_root_handlers():
    root = logging.getLogger()
    for handler in list(root.handlers):
        if not _is_pytest_handler(handler):
            root.removeHandler(handler)
            handler.close()


# The analyser sets up the process-wide logging itself, and only when nothing else has: pytest's own log capture
# (its handlers on the root logger) would take that place. They are set aside while each test of this folder runs,
# by the innermost wrapper of each phase, which runs after pytest has put them in place.
def _without_pytest_log_capture():
    root = logging.getLogger()
    capture = [handler for handler in root.handlers if _is_pytest_handler(handler)]
    for handler in capture:
        root.removeHandler(handler)
    try:
        yield
    finally:
        for handler in capture:
            root.addHandler(handler)


@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_setup():
    yield from _without_pytest_log_capture()


@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_call():
    yield from _without_pytest_log_capture()


@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_teardown():
    yield from _without_pytest_log_capture()


@pytest.fixture(autouse=True)
def fresh_logging():
    """Each analysis configures the process-wide logging once; every test starts without it."""
    _drop_root_handlers()
    yield
    _drop_root_handlers()


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """Data path D:\\proj\\a.exr is the file <workdir>/D:/proj/a.exr."""
    folder = tmp_path / "work"
    folder.mkdir()
    monkeypatch.chdir(folder)
    return folder


@pytest.fixture(autouse=True)
def module_dir(tmp_path, monkeypatch):
    """The analyser's own folder (where "client_setting.json" is looked for) and /opt, both kept apart."""
    folder = tmp_path / "plugin"
    folder.mkdir()
    monkeypatch.setattr(scenescan, "MODULE_DIR", str(folder))
    monkeypatch.setattr(scenescan, "LINUX_HYTHON_PATTERN", str(tmp_path / "opt" / "hfs%s" / "bin" / "hython-bin"))
    return folder


class Plan(object):
    """What the fake interpreter does on its next start, and what it received."""

    def __init__(self, folder, monkeypatch):
        self.path = folder / "plan.json"
        self.record = folder / "argv.json"
        self.data = {"record": str(self.record)}
        monkeypatch.setenv("FAKE_HYTHON_PLAN", str(self.path))
        self.save()

    def set(self, **members):
        self.data.update(members)
        self.save()

    def save(self):
        self.path.write_text(json.dumps(self.data), encoding="utf-8")

    def argv(self):
        return json.loads(self.record.read_text(encoding="utf-8")) if self.record.exists() else None


@pytest.fixture
def plan(tmp_path, monkeypatch):
    folder = tmp_path / "fake"
    folder.mkdir()
    return Plan(folder, monkeypatch)


@pytest.fixture
def analyser(workdir):
    """Builds a `Houdini` for settings (see houdini_support.settings) whose project folder exists."""
    from .houdini_support import settings

    def build(**overrides):
        arg = settings(**overrides)
        (workdir / scenescan.winpath.dirname(arg["json_file"].replace("\\", "/"))).mkdir(parents=True, exist_ok=True)
        return scenescan.Houdini(arg=arg)
    return build


@pytest.fixture
def windows(monkeypatch):
    """Takes the Windows branch with an in-memory registry that a normal user reads."""
    from houdini.registry import MemoryRegistry
    reg = MemoryRegistry()
    monkeypatch.setattr(scenescan, "PLATFORM_NAME", "win32")
    monkeypatch.setattr(scenescan, "registry", reg)
    return reg


@pytest.fixture
def houdini(analyser):
    """An analyser object with the default settings, for its single operations."""
    return analyser()
