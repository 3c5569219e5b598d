"""Result files of an analysis: "quick_upload.json", the rewritten "info_origin.cfg", tile and sequence paths."""
import json
import threading

import pytest

from .houdini_support import touch, write_scene

PROJECT = "D:/jobs/12"


def analyse(analyser, workdir, plan, assets, taskinfos=None, version="18.0.499", ignore_miss=False):
    if version:
        write_scene(workdir / "D:/proj/shot.hip", version)
    plan.set(files={"taskinfos": taskinfos or {"scene": "x"}, "assets": {"assets": assets},
                    "warning": {"from": "script"}, "overfile": "over"})
    houdini = analyser()
    houdini.ignore_miss = ignore_miss
    houdini.run_hfs()
    return houdini


def result(workdir, name):
    return (workdir / PROJECT / name).read_bytes()


def test_records_hints_and_result_files(analyser, workdir, plan):
    touch(workdir / "D:/Proj/Tex/Wood.exr")
    touch(workdir / "C:/tex/wood.1001.exr")
    touch(workdir / "C:/tex/wood.1002.exr")
    taskinfos = {"Assets": "old", "scene": "caf\u00e9", "pathhints": "old"}
    analyse(analyser, workdir, plan, ["D:/Proj/Tex/Wood.exr", "\\\\Srv\\Share\\Tex\\a.exr",
                                      "C:/tex/wood.<UDIM>.exr", "D:/Proj/Tex/Wood.exr"], taskinfos)

    def record(full, missing, remote):
        return {"FullPath": full, "missing": missing, "RemoteName": remote, "FileType": 2}
    assets = [record("D:\\Proj\\Tex\\Wood.exr", 0, "houdini_d\\Proj\\Tex\\Wood.exr"),
              record("\\\\Srv\\Share\\Tex\\a.exr", 1, "houdini_unc\\Tex\\a.exr"),
              record("C:\\tex\\wood.<UDIM>.exr", 1, "houdini_c\\tex\\wood.<UDIM>.exr"),
              record("D:\\Proj\\Tex\\Wood.exr", 0, "houdini_d\\Proj\\Tex\\Wood.exr"),
              record("D:\\proj\\shot.hip", 0, "houdini_d\\proj\\shot.hip")]
    quick = result(workdir, "quick_upload.json")
    assert quick == json.dumps(assets, indent=2).replace("\n", "\r\n").encode()
    info = json.loads(result(workdir, "info_origin.cfg"))
    assert list(info) == ["Assets", "scene", "pathhints", "dcc_info"]
    assert info["Assets"] == assets and info["scene"] == "caf\u00e9"
    assert info["dcc_info"] == {"dcc_name": "houdini", "dcc_version": "18.0.499"}
    assert info["pathhints"] == [{"orig_path": "d:\\Proj", "server_path": "houdini_d\\Proj"},
                                 {"orig_path": "c:\\tex", "server_path": "houdini_c\\tex"},
                                 {"orig_path": "d:\\proj", "server_path": "houdini_d\\proj"}]
    assert b"caf\\u00e9" in result(workdir, "info_origin.cfg")
    assert json.loads(result(workdir, "warning.cfg")) == {"from": "script"}


def test_quick_upload_bytes_of_the_scene_alone(analyser, workdir, plan):
    analyse(analyser, workdir, plan, [], version=None, ignore_miss=True)
    assert result(workdir, "quick_upload.json") == (
        b'[\r\n  {\r\n    "FullPath": "D:\\\\proj\\\\shot.hip",\r\n    "missing": 1,\r\n'
        b'    "RemoteName": "houdini_d\\\\proj\\\\shot.hip",\r\n    "FileType": 2\r\n  }\r\n]')
    info = json.loads(result(workdir, "info_origin.cfg"))
    assert info["dcc_info"] == {"dcc_name": "houdini", "dcc_version": ""}
    assert result(workdir, "warning.cfg") == b"{}"


@pytest.mark.parametrize("assets_cfg, taskinfos_cfg, failure", [
    (None, {"scene": "x"}, TypeError),             # the script wrote no "assets.cfg"
    ({"other": []}, {"scene": "x"}, KeyError),
    ({"assets": []}, None, TypeError),             # nor "info_origin.cfg"
    ({"assets": [None]}, {"scene": "x"}, TypeError),
])
def test_missing_script_output_fails_before_writing(analyser, workdir, plan, assets_cfg, taskinfos_cfg, failure):
    write_scene(workdir / "D:/proj/shot.hip")
    files = {}
    if assets_cfg is not None:
        files["assets"] = assets_cfg
    if taskinfos_cfg is not None:
        files["taskinfos"] = taskinfos_cfg
    plan.set(files=files)
    with pytest.raises(failure):
        analyser().run_hfs()
    assert not (workdir / PROJECT / "quick_upload.json").exists()


def tiles(workdir, *names):
    for name in names:
        touch(workdir / "C:/tex" / name)


def expand(houdini, paths):
    records, missing = houdini.assembly_file_path(list(paths), filetype=2)
    return [(r["FullPath"], r["missing"]) for r in records], missing


def test_tile_pattern_expands_to_its_tiles(houdini, workdir):
    tiles(workdir, "wood.1001.exr", "Wood.1002.EXR", "stone.1001.exr")
    records, missing = expand(houdini, ["C:/tex/wood.<UDIM>.exr"])
    assert records[0] == ("C:\\tex\\wood.<UDIM>.exr", 1)
    assert sorted(records[1:]) == [("C:\\tex\\Wood.1002.EXR", 0), ("C:\\tex\\wood.1001.exr", 0)]
    assert missing == []


@pytest.mark.parametrize("pattern, missing", [
    ("C:/tex/wood.<UDIM>.exr", ["C:/tex/wood.<UDIM>.exr"]),
    ("C:\\tex\\wood.$F.exr", ["C:/tex/wood.$F.exr", "C:\\tex\\wood.$F.exr"]),
    ("//Srv/Share/wood.<UDIM>.exr", ["//Srv/Share/wood.<UDIM>.exr"]),
])
def test_tile_pattern_without_tiles_is_missing(houdini, workdir, pattern, missing):
    assert expand(houdini, [pattern]) == ([(pattern.replace("/", "\\"), 1)], missing)


def test_only_the_first_token_expands(houdini, workdir):
    # The decoys would match had the other token been expanded.
    tiles(workdir, "wood.1001.$F.exr", "wood.1001.0001.exr", "wood.1001.<UDIM>.exr", "wood.&lt;UDIM&gt;.1001.exr")
    records, _ = expand(houdini, ["C:/tex/wood.<UDIM>.$F.exr", "C:/tex/wood.&lt;UDIM&gt;.<UDIM>.exr"])
    assert records == [("C:\\tex\\wood.<UDIM>.$F.exr", 1), ("C:\\tex\\wood.&lt;UDIM&gt;.<UDIM>.exr", 1),
                       ("C:\\tex\\wood.1001.$F.exr", 0), ("C:\\tex\\wood.1001.<UDIM>.exr", 0)]


def test_found_file_named_with_a_token_ends_the_expansion(houdini, workdir):
    tiles(workdir, "wood.$F.exr", "wood.0001.exr")
    outcome = []
    # In a thread, so that an expansion that never ends fails the test instead of hanging it.
    worker = threading.Thread(target=lambda: outcome.append(expand(houdini, ["C:/tex/wood.$F.exr"])), daemon=True)
    worker.start()
    worker.join(60)
    assert outcome, "the expansion did not end"
    records, missing = outcome[0]
    assert records[0] == ("C:\\tex\\wood.$F.exr", 0)
    assert sorted(records[1:]) == [("C:\\tex\\wood.$F.exr", 0), ("C:\\tex\\wood.0001.exr", 0)]
    assert missing == []


def test_single_path_gives_its_own_record_and_first_miss(houdini, workdir):
    tiles(workdir, "wood.1001.exr")
    assert houdini.assembly_file_path(None, filetype=2) is None
    record, miss = houdini.assembly_file_path("C:/tex/wood.<UDIM>.exr", filetype=2)
    assert (record["FullPath"], miss) == ("C:\\tex\\wood.<UDIM>.exr", "C:/tex/wood.<UDIM>.exr")
