"""Asset records, server paths, path hints and repeat removal."""
import pytest

from .fixture_scene import entry


def record(full_path, remote_name, filetype=2):
    return {"FullPath": full_path, "missing": 0, "RemoteName": remote_name,
            "FileType": filetype}


@pytest.mark.parametrize("files, item, expected", [
    # FileName exists: uploaded as named, server path from it, lower case.
    (["D:/Proj/Maps/Wood.PNG"], entry("D:\\Proj\\Maps\\Wood.PNG", "E:\\x.png"),
     record("D:\\Proj\\Maps\\Wood.PNG", "max_d\\proj\\maps\\wood.png")),
    # Only FullPath exists: uploaded from there, server path from FileName.
    (["E:/Found/Wood.png"], entry("D:\\Proj\\Maps\\Wood.PNG", "E:\\Found\\Wood.png"),
     record("E:\\Found\\Wood.png", "max_d\\proj\\maps\\wood.png")),
    # FullPath that is a folder still gets a record.
    (["E:/Found/dir/"], entry("D:\\p\\a.png", "E:\\Found\\dir"),
     record("E:\\Found\\dir", "max_d\\p\\a.png")),
    # Drive form stops at a second ":" and turns "/" into "\".
    (["D:/a/b.png"], entry("D:/a/b.png"), record("D:/a/b.png", "max_d\\a\\b.png")),
    # Network form keeps host and share, lower-cased in the record.
    (["D:/t/a.png"], entry("\\\\Srv\\Share\\Tex\\a.png", "D:\\t\\a.png"),
     record("D:\\t\\a.png", "max_unc\\srv\\share\\tex\\a.png")),
    # A network path written with "/" is the same network path.
    (["D:/t/a.png"], entry("//Srv/Share/Tex/a.png", "D:\\t\\a.png"),
     record("D:\\t\\a.png", "max_unc\\srv\\share\\tex\\a.png")),
    # Alembic form from FullPath's file name, even when FileName exists too.
    (["C:/Sim/Cache_01.abc", "D:/a.abc"], entry("D:\\a.abc", "C:\\Sim\\Cache_01.abc"),
     record("C:\\Sim\\Cache_01.abc", "max_abc\\cache_01.abc")),
    # ".ABC" is no Alembic form.
    (["C:/Sim/C.ABC"], entry("C:\\Sim\\C.ABC"), record("C:\\Sim\\C.ABC", "max_c\\sim\\c.abc")),
    # Full Unicode lower-casing, not ASCII only.
    (["D:/Ä/Straße.PNG"], entry("D:\\Ä\\Straße.PNG"),
     record("D:\\Ä\\Straße.PNG", "max_d\\ä\\straße.png")),
])
def test_record_rule(make_max, scene, files, item, expected):
    for path in files:
        if path.endswith("/"):
            scene.folder(path)
        else:
            scene.file(path)
    m = make_max({})
    assert m.assembly_file_path([item, item], 2) == [expected, expected]
    assert m.missing_list == []


@pytest.mark.parametrize("files, item, expected_records, expected_missing", [
    # Found nowhere: the name goes to the missing list, "undefined" excepted.
    ([], entry("D:\\gone\\a.png", "E:\\gone\\a.png"), [], ["D:\\gone\\a.png"]),
    ([], entry("undefined"), [], []),
    # FileName names a folder: nothing at all.
    (["D:/dir/"], entry("D:\\dir", "E:\\x"), [], []),
    # Alembic named but not found at FullPath: nothing at all.
    (["D:/a.abc"], entry("D:\\a.abc", "C:\\none.abc"), [], []),
    # Found only beside the scene under its base name: a record for that
    # file, under the server path the scene names.
    (["D:/proj/wall.tga"], entry("F:\\old\\wall.tga", "G:\\x\\wall.tga"),
     [record("D:\\proj\\wall.tga", "max_f\\old\\wall.tga")], []),
    # A name without a file name points at the scene's folder itself: no
    # record for a folder, and it is not missing either.
    (["D:/proj/"], entry("", "G:\\x\\none.tga"), [], []),
    (["D:/proj/"], entry("F:\\old\\maps\\", "G:\\x\\"), [], []),
    # A folder beside the scene under the name: nothing at all.
    (["D:/proj/wall.tga/"], entry("F:\\old\\wall.tga", "G:\\x\\wall.tga"), [], []),
])
def test_record_rule_without_a_named_file(make_max, scene, files, item,
                                          expected_records, expected_missing):
    for path in files:
        scene.folder(path) if path.endswith("/") else scene.file(path)
    m = make_max({})
    assert m.assembly_file_path([item], 2) == expected_records
    assert m.missing_list == expected_missing


def test_alembic_lines_on_standard_output(make_max, scene, capsys):
    scene.files("C:/Sim/Cache_01.abc", "D:/only_named.abc")
    m = make_max({})
    m.assembly_file_path([entry("D:\\n.abc", "C:\\Sim\\Cache_01.abc"),
                          entry("D:\\only_named.abc", "C:\\none.abc")], 2)
    assert capsys.readouterr().out == (
        "filename=D:\\n.abc\nfullpath=C:\\Sim\\Cache_01.abc\n"
        "filename=D:\\only_named.abc\nfullpath=C:\\none.abc\n")


def test_call_forms(make_max, scene):
    scene.file("D:/a.png")
    m = make_max({})
    assert m.assembly_file_path(None, 2) is None
    assert m.assembly_file_path([], 2) == []
    assert m.assembly_file_path(entry("D:\\a.png"), 7) == (
        record("D:\\a.png", "max_d\\a.png", 7), "")
    with pytest.raises(IndexError):
        m.assembly_file_path(entry("D:\\none.png"), 2)
    with pytest.raises(KeyError):
        m.assembly_file_path([{"FileName": "D:\\a.png"}], 2)


@pytest.mark.parametrize("names", [
    # Bare names, and relative paths of one or two pieces, would all share
    # the server path "max_unc": they take the found file's server path.
    ["a.png", "b.png"],
    ["tex\\a.png", "tex\\b.png"],
])
def test_short_names_keep_distinct_server_paths(make_max, scene, names):
    for name in names:
        scene.file("D:/found/" + name.replace("\\", "/"))
    m = make_max({})
    records = m.assembly_file_path(
        [entry(name, "D:\\found\\" + name) for name in names], 2)
    remotes = [r["RemoteName"] for r in records]
    assert len(set(remotes)) == len(names)
    assert all(r.startswith("max_d\\found\\") for r in remotes)


@pytest.mark.parametrize("item", [
    entry("a.png"),
    # An empty or unusable FullPath is no server path to borrow.
    entry("a.png", ""),
    entry("a.png", "x\\"),
])
def test_short_name_found_only_at_itself_keeps_its_file_name(make_max, scene, item):
    scene.files("a.png", "tex/b.png")
    m = make_max({})
    records = m.assembly_file_path([item, entry("tex\\b.png")], 2)
    assert [r["RemoteName"] for r in records] == ["max_unc\\a.png", "max_unc\\b.png"]


@pytest.mark.parametrize("local, remote", [
    ("D:\\Proj\\Maps\\Wood.PNG", "max_d\\Proj\\Maps\\Wood.PNG"),
    ("E:/Cache/Irr.vrmap", "max_e\\Cache\\Irr.vrmap"),
    ("\\\\Srv\\Share\\Tex\\a.png", "max_unc\\Srv\\Share\\Tex\\a.png"),
    ("//Srv/Share/Tex/a.png", "max_unc\\Srv\\Share\\Tex\\a.png"),
    ("Irr.vrmap", "max_unc\\Irr.vrmap"),
    # An empty third piece must not drop the prefix.
    ("x\\y\\\\a.png", "max_unc\\a.png"),
    ("", ""),
    (None, ""),
    (42, ""),
    (["D:\\a"], ""),
])
def test_get_remote_path(make_max, local, remote):
    assert make_max({}).get_remote_path(local) == remote


def test_path_hints_from_drive_form_records_with_repeats_removed(make_max):
    m = make_max({})
    records = [
        record("D:\\Proj\\a.png", "max_d\\proj\\a.png"),
        record("d:\\PROJ\\b.png", "max_d\\proj\\b.png"),
        record("C:\\a.png", "max_c\\a.png"),
        record("x", "max_unc\\srv\\share\\a.png"),
        record("x", "max_abc\\c.abc"),
        record("x", "max_e\\scene.max", filetype=1),
        {"FullPath": "x", "RemoteName": "max_f\\no_type.png"},
        record("D:", "max_d"),
    ]
    hints = m.get_pathhints(records)
    assert hints == [
        {"orig_path": "d:\\proj", "server_path": "max_d\\proj"},
        {"orig_path": "d:\\proj", "server_path": "max_d\\proj"},
        {"orig_path": "c:\\a.png", "server_path": "max_c\\a.png"},
    ]
    assert m.remove_repeated(hints) == hints[1:]
    assert len(hints) == 3


def test_remove_repeated_keeps_first_occurrences_and_member_order(make_max):
    m = make_max({})
    a, b, c = {"k": "A", "n": 1}, {"k": "B"}, {"n": 1, "k": "A"}
    items = [a, b, dict(a), c, dict(b)]
    assert m.remove_repeated(items) == [a, b, c]
    assert len(items) == 5
    with pytest.raises(TypeError):
        m.remove_repeated([{"k": ["list"]}])
