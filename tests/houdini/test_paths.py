"""Windows path rules, asset records, server paths, path hints and pattern expansion."""
import pytest

from houdini import datafs, winpath
from .houdini_support import touch


@pytest.mark.parametrize("path, drive, folder, name", [
    ("D:\\jobs\\12\\task.json", "D:", "D:\\jobs\\12", "task.json"),
    ("D:/task.json", "D:", "D:/", "task.json"),
    ("C:a.exr", "C:", "C:", "a.exr"),
    ("\\\\Srv\\Share\\Tex\\a.exr", "\\\\Srv\\Share", "\\\\Srv\\Share\\Tex", "a.exr"),
    ("//Srv/Share", "//Srv/Share", "//Srv/Share", ""),
    ("\\\\Srv", "", "\\\\", "Srv"),
    ("task.json", "", "", "task.json"),
    ("tex//a.exr", "", "tex", "a.exr"),
    ("/jobs/12/", "", "/jobs/12", ""),
])
def test_drive_folder_and_name(path, drive, folder, name):
    assert winpath.splitdrive(path)[0] == drive
    assert winpath.split(path) == (folder, name)


@pytest.mark.parametrize("parts, joined", [
    (("D:\\jobs\\12", "log.txt"), "D:\\jobs\\12\\log.txt"),
    (("D:/jobs/", "log.txt"), "D:/jobs/log.txt"),
    (("D:", "log.txt"), "D:log.txt"),
    (("", "log.txt"), "log.txt"),
    (("C:\\Houdini 18.0", "bin", "hython.exe"), "C:\\Houdini 18.0\\bin\\hython.exe"),
    (("D:\\jobs", "\\root.txt"), "D:\\root.txt"),
    (("D:\\jobs", "E:\\x"), "E:\\x"),
    (("\\\\Srv\\Share", "a.exr"), "\\\\Srv\\Share\\a.exr"),
])
def test_join(parts, joined):
    assert winpath.join(*parts) == joined


@pytest.mark.parametrize("path, exists, full, remote, hint", [
    ("D:/Proj/Tex/Wood.exr", True, "D:\\Proj\\Tex\\Wood.exr", "houdini_d\\Proj\\Tex\\Wood.exr",
     {"orig_path": "d:\\Proj", "server_path": "houdini_d\\Proj"}),
    ("D:/Proj/Tex/Wood.exr", False, "D:\\Proj\\Tex\\Wood.exr", "houdini_d\\Proj\\Tex\\Wood.exr",
     {"orig_path": "d:\\Proj", "server_path": "houdini_d\\Proj"}),
    ("C:/a.exr", True, "C:\\a.exr", "houdini_c\\a.exr", {"orig_path": "c:\\a.exr", "server_path": "houdini_c\\a.exr"}),
    ("E:\\Mixed/CASE\\./x..y.exr", False, "E:\\Mixed\\CASE\\.\\x..y.exr", "houdini_e\\Mixed\\CASE\\.\\x..y.exr",
     {"orig_path": "e:\\Mixed", "server_path": "houdini_e\\Mixed"}),
    ("\\\\Srv\\Share\\Tex\\a.exr", False, "\\\\Srv\\Share\\Tex\\a.exr", "houdini_unc\\Tex\\a.exr", None),
    ("//Srv/Share/Tex/a.exr", False, "\\\\Srv\\Share\\Tex\\a.exr", "houdini_unc\\Tex\\a.exr", None),
    ("tex/a.exr", True, "tex\\a.exr", "houdini_unc\\tex\\a.exr", None),
    ("/abs/a.exr", False, "\\abs\\a.exr", "houdini_unc\\abs\\a.exr", None),
    # A drive with nothing after it, or no separator after it, names no first folder: no hint.
    ("C:a.exr", False, "C:a.exr", "houdini_ca.exr", None),
    ("C:", False, "C:", "houdini_c", None),
])
def test_record_server_path_and_hint(houdini, workdir, path, exists, full, remote, hint):
    if exists:
        touch(workdir / path.replace("\\", "/"))
    record, missed = houdini.assembly_file_path(path, filetype=2)
    assert list(record.items()) == [("FullPath", full), ("missing", 0 if exists else 1),
                                    ("RemoteName", remote), ("FileType", 2)]
    assert missed == ("" if exists else (path.replace("\\", "/") if path[1:2] == ":" else path))
    assert houdini.get_pathhints([record]) == ([hint] if hint else [])


def test_folder_counts_as_missing(houdini, workdir):
    (workdir / "D:" / "Proj").mkdir(parents=True)
    record, _ = houdini.assembly_file_path("D:/Proj", filetype=2)
    assert record["missing"] == 1


def test_hints_keep_order_and_case_and_drop_only_equal_repeats(houdini):
    records = [{"FullPath": p, "FileType": 2} for p in
               ("D:\\Tex\\a.exr", "D:\\Tex\\b.exr", "d:\\tex\\c.exr", "C:\\Other\\x.exr", "D:\\Tex\\a.exr")]
    records.append({"FullPath": "F:\\NotAsset\\x.exr", "FileType": 1})
    hints = houdini.remove_repeated(houdini.get_pathhints(records))
    assert hints == [{"orig_path": "d:\\Tex", "server_path": "houdini_d\\Tex"},
                     {"orig_path": "d:\\tex", "server_path": "houdini_d\\tex"},
                     {"orig_path": "c:\\Other", "server_path": "houdini_c\\Other"}]


def test_remove_repeated_compares_members_in_order(houdini):
    first, same, reordered = {"a": "1", "b": "2"}, {"a": "1", "b": "2"}, {"b": "2", "a": "1"}
    assert houdini.remove_repeated([first, same, reordered]) == [first, reordered]


def test_glob_is_case_insensitive_within_one_component(workdir):
    for name in ("D:/tex/Wood.1001.EXR", "D:/tex/wood.1002.exr", "D:/tex/wood.x/1003.exr", "D:/tex/stone.1001.exr"):
        touch(workdir / name)
    assert sorted(datafs.glob("D:\\tex\\wood.*.exr")) == ["D:/tex/Wood.1001.EXR", "D:/tex/wood.1002.exr"]
    assert sorted(datafs.glob("D:/t?x/[sw]*.100[1].exr")) == ["D:/tex/Wood.1001.EXR", "D:/tex/stone.1001.exr"]
    assert datafs.glob("D:/*/wood.x/1003.exr") == ["D:/tex/wood.x/1003.exr"]
    assert datafs.glob("D:/missing/*.exr") == []
