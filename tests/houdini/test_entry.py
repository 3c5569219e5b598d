"""Entry functions, settings, derived paths, logging set-up and the fatal-end files."""
import json
import os
import re

import pytest

from houdini import registry as reg
from houdini import scenescan
from houdini.scenescan import Houdini
from .houdini_support import install_fake, log_messages, read_log, settings, write_scene


def test_empty_settings_fail_on_hipfile_after_the_banner(workdir, capsys):
    with pytest.raises(KeyError, match="hipfile"):
        scenescan.analyse({})
    assert capsys.readouterr().out == scenescan.BANNER + "\n\n\n"
    assert os.listdir(str(workdir)) == []


def test_set_infos_keeps_exactly_the_four_keys():
    infos = dict(extra=1, json_file="t.json", hython_exe=None, hfs_version="18", hipfile="a.hip")
    assert list(scenescan.set_infos(infos).items()) == [
        ("hipfile", "a.hip"), ("hfs_version", "18"), ("hython_exe", None), ("json_file", "t.json")]
    del infos["json_file"]
    with pytest.raises(KeyError, match="json_file"):
        scenescan.hfscan_analyse(infos)


@pytest.mark.parametrize("json_file, log_path, folder", [
    ("D:\\jobs\\12\\task.json", "D:/jobs/12/log.txt", "D:/jobs/12"),
    ("D:/jobs/12/task.json", "D:/jobs/12/log.txt", "D:/jobs/12"),
    ("D:\\task.json", "D:/log.txt", "D:/"),
])
def test_project_paths(workdir, capsys, json_file, log_path, folder):
    os.makedirs(folder, exist_ok=True)
    houdini = Houdini(arg=settings(json_file=json_file, hipfile="D:\\proj\\shot.hip"))
    assert capsys.readouterr().out == log_path + "\n"
    assert houdini.hip_file == "D:/proj/shot.hip"
    assert [houdini._log_file_path, houdini._task_json_path, houdini._asset_json_path, houdini._warning_path,
            houdini.quick_upload_json_path, houdini._success_path] == [
        log_path] + [folder + "/" + n for n in ("info_origin.cfg", "assets.cfg", "warning.cfg",
                                                "quick_upload.json", "over.txt")]


@pytest.mark.parametrize("json_file", ["task.json", ""])
def test_task_file_without_a_folder_is_refused_before_any_file(workdir, capsys, json_file):
    # Its project files would lie at the file-system root.
    with pytest.raises(ValueError, match="json_file"):
        scenescan.analyse(settings(json_file=json_file))
    assert capsys.readouterr().out == scenescan.BANNER + "\n\n\n"
    assert os.listdir(str(workdir)) == []


def test_log_folder_missing_fails_the_construction(workdir):
    with pytest.raises(FileNotFoundError):
        Houdini(arg=settings(json_file="D:\\nowhere\\task.json"))


def test_log_lines_and_the_first_set_up_wins(analyser, workdir, plan):
    write_scene(workdir / "D:/proj/shot.hip")
    plan.set(files={"taskinfos": {}, "assets": {"assets": []}})
    analyser().run_hfs()
    analyser(json_file="D:\\jobs\\13\\task.json").run_hfs()
    lines = read_log(workdir).splitlines()
    for line in lines:
        assert re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - houdini - (INFO|WARNING|ERROR) - ", line)
    assert [line.split(" - ", 3)[3] for line in lines].count("End of analyse end.") == 2
    assert not (workdir / "D:/jobs/13/log.txt").exists()


def test_write_file_and_take_info(workdir):
    Houdini.WriteFile({"k": ["\u00e9", "\U0001F600", {}, []]}, "out.json", "json")
    assert (workdir / "out.json").read_bytes() == (
        b'{\r\n  "k": [\r\n    "\\u00e9",\r\n    "\\ud83d\\ude00",\r\n    {},\r\n    []\r\n  ]\r\n}')
    assert Houdini.get_take_info("out.json") == {"k": ["\u00e9", "\U0001F600", {}, []]}
    assert Houdini.get_take_info("absent.json") == []
    with pytest.raises(TypeError):
        Houdini.WriteFile({"k": 1}, "flat.txt", "flat")
    assert (workdir / "flat.txt").read_bytes() == b""


def test_module_folder_is_on_the_search_path():
    assert os.path.dirname(os.path.abspath(scenescan.__file__)) in scenescan.sys.path


def test_whole_analysis_through_the_registry(workdir, plan, monkeypatch, windows):
    install = "C:\\Program Files\\Side Effects Software\\Houdini 18.0.499"
    windows.add_key("SOFTWARE\\Side Effects Software\\Houdini 18.0.499", {"InstallPath": (install, reg.REG_SZ)},
                    view64=True)
    install_fake(workdir / "C:/Program Files/Side Effects Software/Houdini 18.0.499/bin/hython.exe")
    write_scene(workdir / "D:/proj/shot 1.hip", "18.0.532")
    (workdir / "D:/jobs/12").mkdir(parents=True)
    plan.set(files={"taskinfos": {"scene": "x"}, "assets": {"assets": ["D:/proj/tex/a.exr"]}},
             stdout=["analysed"])
    scenescan.analyse(settings(hipfile="D:\\proj\\shot 1.hip", hython_exe=None))
    assert plan.argv()[2] == "D:/proj/shot 1.hip"
    info = json.loads((workdir / "D:/jobs/12/info_origin.cfg").read_text())
    assert [r["FullPath"] for r in info["Assets"]] == ["D:\\proj\\tex\\a.exr", "D:\\proj\\shot 1.hip"]
    assert info["dcc_info"]["dcc_version"] == "18.0.532"
    messages = log_messages(workdir)
    assert ("INFO", "exe_path: " + install + "\\bin") in messages
    assert messages[-3:] == [("INFO", "b'analysed'"), ("INFO", "returncode: 0"), ("INFO", "End of analyse end.")]
