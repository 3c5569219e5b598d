"""The installed deliverable: what `cmake --install` lays out, under any prefix."""
import filecmp
import os
import sqlite3
import subprocess

import pytest

from .conftest import INSTALL_DIR, ROOT, installed_plugin

BUILD_DIR = os.environ.get("TRANSFER_BUILD_DIR", "")


def listing(prefix):
    """Every file below `prefix`, relative to it."""
    found = set()
    for folder, _, files in os.walk(prefix):
        for name in files:
            found.add(os.path.relpath(os.path.join(folder, name), prefix))
    return found


def source_files(package):
    return set(name for name in listing(os.path.join(ROOT, package)) if name.endswith(".py"))


@pytest.fixture(scope="module")
def tree():
    installed_plugin()
    return listing(INSTALL_DIR)


def test_each_plug_in_folder_holds_what_ships_in_it(tree):
    assert set(name for name in tree if name.startswith("transfer/")) == {
        "transfer/TransferControl.py", "transfer/libtransfer.so", "transfer/storage.dat", "transfer/trscfg.json",
        "transfer/id.dat"}
    assert set(name for name in tree if name.startswith("launcher/")) == {"launcher/packet.py"}
    for package in ("maxscan", "houdini"):
        shipped = set(name for name in tree if name.startswith(package + "/"))
        assert shipped == set(os.path.join(package, name) for name in source_files(package)), package
    assert "bin/tools" in tree and os.access(os.path.join(INSTALL_DIR, "bin", "tools"), os.X_OK)
    assert set(name for name in tree if name.startswith("include/")) == {"include/transfer.h"}
    assert set(name.split("/")[0] for name in tree) == {"transfer", "launcher", "maxscan", "houdini", "bin",
                                                        "include"}


@pytest.mark.parametrize("installed, source", [
    ("transfer/TransferControl.py", "binding/TransferControl.py"),
    ("transfer/trscfg.json", "binding/trscfg.json"),
    ("transfer/id.dat", "binding/id.dat"),
    ("launcher/packet.py", "launcher/packet.py"),
    ("houdini/scenescan.py", "houdini/scenescan.py"),
    ("maxscan/analyser.py", "maxscan/analyser.py"),
    ("include/transfer.h", "engine/include/transfer.h"),
])
def test_installed_files_are_the_sources(tree, installed, source):
    assert filecmp.cmp(os.path.join(INSTALL_DIR, installed), os.path.join(ROOT, source), shallow=False)


def test_the_template_store_holds_the_engines_tables(tree):
    connection = sqlite3.connect("file:%s?mode=ro" % os.path.join(INSTALL_DIR, "transfer", "storage.dat"),
                                 uri=True)
    try:
        tables = set(row[0] for row in connection.execute("select name from sqlite_master where type = 'table'"))
        assert connection.execute("select count(*) from upload_jobs").fetchone() == (0,)
    finally:
        connection.close()
    # (The engine adds its table of job servers when it opens a store.)
    assert {"upload_jobs", "upload_files", "download_jobs", "download_files", "download_dirs"} <= tables


def test_any_prefix_gets_the_same_layout(tree, tmp_path):
    if not BUILD_DIR:
        pytest.skip("TRANSFER_BUILD_DIR names no build")
    prefix = str(tmp_path / "elsewhere")
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    assert listing(prefix) == tree
