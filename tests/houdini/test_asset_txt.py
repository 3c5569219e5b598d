"""The client's "asset.json" turned into the sectioned "asset.txt"."""
import json

import pytest

from houdini import scenescan

SCENE = "D:/proj/shot.hip"


def request(folder, scene=SCENE):
    return {"argument_info": {"client_setting": {"client_project_dir": folder},
                              "client_task_info": {"input_cg_file": scene}}, "other": 1}


def export(workdir, assets, folder="D:/client/7"):
    target = workdir / folder.replace("\\", "/")
    target.mkdir(parents=True, exist_ok=True)
    (target / "asset.json").write_text(json.dumps(assets), encoding="utf-8")
    scenescan.write_asset_txt(request(folder))
    return (target / "asset.txt").read_bytes()


@pytest.mark.parametrize("assets, lines", [
    ({}, ["[scene_file]", SCENE, "[asset]", "[missing_file]"]),
    ({"Normal": {"/obj/b": [["D:\\tex\\b.exr", "caf\u00e9.exr"], "skipped", 7],
                 "/obj/a": [["D:/tex/a.exr"], [5]]},
      "Miss": {"/obj/c": [["D:/tex/gone.exr"]], "/obj/d": "text", "/obj/e": {"k": ["x"]}},
      "Other": {"/obj/f": [["ignored"]]}},
     ["[scene_file]", SCENE, "[asset]", "D:\\tex\\b.exr", "caf\u00e9.exr", "D:/tex/a.exr", "5",
      "[missing_file]", "D:/tex/gone.exr"]),
])
def test_sections_in_order(workdir, assets, lines):
    assert export(workdir, assets) == "".join(line + "\r\n" for line in lines).encode("utf-8")


def test_backslash_folder_and_overwrite(workdir):
    export(workdir, {"Normal": {"/obj/a": [["one.exr", "two.exr"]]}}, folder="D:\\client\\8")
    assert export(workdir, {}, folder="D:\\client\\8").count(b"\r\n") == 4


@pytest.mark.parametrize("content, failure", [
    ('{"Normal": "text"}', TypeError),
    ('{"Miss": {"/obj/a": 5}}', TypeError),
    ('{"Miss": {"/obj/a": null}}', TypeError),
    ("\ufeff{}", ValueError),
    ("{not json", ValueError),
])
def test_bad_asset_file_leaves_the_text_untouched(workdir, content, failure):
    folder = workdir / "D:/client/7"
    folder.mkdir(parents=True)
    (folder / "asset.txt").write_bytes(b"earlier")
    (folder / "asset.json").write_text(content, encoding="utf-8")
    with pytest.raises(failure):
        scenescan.write_asset_txt(request("D:/client/7"))
    assert (folder / "asset.txt").read_bytes() == b"earlier"


def test_missing_key_fails_before_any_file(workdir):
    with pytest.raises(KeyError, match="input_cg_file"):
        scenescan.write_asset_txt({"argument_info": {"client_setting": {"client_project_dir": "D:/x"},
                                                     "client_task_info": {}}})
