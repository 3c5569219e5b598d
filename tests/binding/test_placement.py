"""Construction: the data files placed in the work directory, the library made loadable and loaded."""
import importlib.util
import os
import sys

import pytest

from .conftest import BINDING_DIR

DATA_FILES = ("id.dat", "storage.dat", "trscfg.json")


def read(path):
    with open(path, "rb") as data:
        return data.read()


def test_empty_name_places_the_templates_under_the_default_name(stub, appdata):
    control = stub.module.TransferControl()
    work = appdata / "KQTransfer"
    assert sorted(os.listdir(str(work))) == sorted(DATA_FILES)
    for name in DATA_FILES:
        assert read(str(work / name)) == read(os.path.join(stub.folder, name))
    control.init_transfer()
    assert stub.calls() == ["InitTransfer KQTransfer"]


def test_only_missing_files_are_copied(stub, appdata):
    work = appdata / "App"
    work.mkdir()
    (work / "id.dat").write_bytes(b"0123456789abcdef0123456789abcdef")
    (work / "trscfg.json").write_bytes(b"{}")
    stub.module.TransferControl("App")
    assert read(str(work / "id.dat")) == b"0123456789abcdef0123456789abcdef"
    assert read(str(work / "trscfg.json")) == b"{}"
    assert read(str(work / "storage.dat")) == read(os.path.join(stub.folder, "storage.dat"))


def test_a_missing_template_is_reported_before_anything_is_copied(stub, appdata):
    os.remove(os.path.join(stub.folder, "storage.dat"))
    with pytest.raises(FileNotFoundError, match="storage.dat"):
        stub.module.TransferControl("App")
    assert not (appdata / "App").exists()
    assert stub.calls() == []


def test_the_sources_binding_folder_reports_its_missing_template_before_copying(appdata, monkeypatch):
    # The sources hold the module and two templates, not the built store: only an installed folder is complete.
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    spec = importlib.util.spec_from_file_location("TransferControl_sources",
                                                  os.path.join(BINDING_DIR, "TransferControl.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    with pytest.raises(FileNotFoundError, match="lacks storage.dat: use the installed folder"):
        module.TransferControl("App")
    assert list(appdata.iterdir()) == []


def test_a_template_missing_where_the_work_directory_has_the_file_is_not_needed(stub, appdata):
    work = appdata / "App"
    work.mkdir()
    (work / "storage.dat").write_bytes(b"the user's job store")
    os.remove(os.path.join(stub.folder, "storage.dat"))
    stub.module.TransferControl("App")
    assert read(str(work / "storage.dat")) == b"the user's job store"
    assert sorted(os.listdir(str(work))) == sorted(DATA_FILES)


@pytest.mark.skipif(os.name == "nt", reason="the engine's lock is tested where it is an advisory file lock")
@pytest.mark.parametrize("holder, locked, placed", [
    ("4242\n", True, False),  # an engine holds the folder
    ("4242\n", False, True),  # its engine was killed: the kernel let the lock go, the id stayed
    ("", False, True),  # its engine ended and emptied the file
])
def test_a_folder_that_an_engine_holds_is_left_as_it_is(stub, appdata, holder, locked, placed):
    import fcntl
    work = appdata / "App"
    work.mkdir()
    lock = work / "transfer.lock"
    lock.write_text(holder)
    with open(str(lock)) as held:
        if locked:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        stub.module.TransferControl("App")
    assert sorted(os.listdir(str(work))) == sorted(DATA_FILES + ("transfer.lock",) if placed else ("transfer.lock",))
    assert lock.read_text() == holder


def test_a_failed_copy_raises_and_leaves_no_partial_file(stub, appdata, monkeypatch):
    copy = stub.module.shutil.copyfile

    def copy_that_breaks_off(source, target):
        if source.endswith("storage.dat"):
            with open(target, "wb") as partial:
                partial.write(b"half a job st")
            raise OSError(28, "No space left on device")
        return copy(source, target)

    monkeypatch.setattr(stub.module.shutil, "copyfile", copy_that_breaks_off)
    with pytest.raises(EnvironmentError):
        stub.module.TransferControl("App")
    # The copy before it stands; nothing half-written does.
    assert sorted(os.listdir(str(appdata / "App"))) == ["id.dat"]


@pytest.mark.skipif(os.name == "nt", reason="the fallbacks of the work directory are POSIX ones")
@pytest.mark.parametrize("env, expected", [
    ({"XDG_DATA_HOME": "{tmp}/xdg", "HOME": "{tmp}/home"}, "{tmp}/xdg/App"),
    ({"APPDATA": "", "HOME": "{tmp}/home"}, "{tmp}/home/.local/share/App"),
    ({}, None),
])
def test_work_directory_falls_back_like_the_engine(stub, tmp_path, monkeypatch, env, expected):
    for name in ("APPDATA", "XDG_DATA_HOME", "HOME"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value.format(tmp=tmp_path))
    if expected is None:
        with pytest.raises(EnvironmentError):
            stub.module.TransferControl("App")
    else:
        stub.module.TransferControl("App")
        assert sorted(os.listdir(expected.format(tmp=tmp_path))) == sorted(DATA_FILES)


@pytest.mark.parametrize("path, prepended", [
    ("", True),
    ("/usr/bin", True),
    ("{plugin}x:/usr/bin", True),  # a longer folder is not this one
    ("/usr/bin:{plugin}/", False),
])
def test_module_folder_is_put_on_path_once(stub, monkeypatch, path, prepended):
    folder = stub.folder
    path = path.format(plugin=folder)
    monkeypatch.setenv("PATH", path)
    stub.module.TransferControl("App")
    stub.module.TransferControl("App")
    if prepended:
        assert os.environ["PATH"] == (folder + os.pathsep + path if path else folder)
    else:
        assert os.environ["PATH"] == path


def test_a_library_that_cannot_load_raises(stub):
    with open(os.path.join(stub.folder, "libtransfer.so"), "wb") as library:
        library.write(b"not a library")
    with pytest.raises(OSError):
        stub.module.TransferControl("App")
