import json
import os

import pytest

from testing.max_fixtures.layout import EMPTY_RAW, FAKE_MAX

BANNER = "-" * 34 + "START TO ANALYSE BASE INFOS" + "-" * 34


@pytest.mark.parametrize("entry, infos, key, banner", [
    ("analyse", {}, "maxfile", True),
    ("scenescan", {}, "maxfile", False),
    ("analyse", {"maxfile": "a.max", "max_version": None, "max_exe": "x"}, "language_code", True),
])
def test_entry_lines_and_missing_key(layout, entry, infos, key, banner):
    done = layout.analyse(infos, entry=entry)
    assert done.returncode == 1
    out = done.stdout.decode()
    assert out == (BANNER + "\n" if banner else "") + "\n\n"
    assert done.stderr.decode().rstrip().endswith("KeyError: '{}'".format(key))
    assert os.listdir(layout.job) == []


def test_set_infos_copies_the_five_keys_only(capsys):
    from maxscan import set_infos
    infos = {"json_file": "j", "extra": 1, "language_code": "ENU", "max_exe": "e", "max_version": 2016,
             "maxfile": "m"}
    before = dict(infos)
    settings = set_infos(infos)
    assert list(settings.items()) == [("maxfile", "m"), ("max_version", 2016), ("max_exe", "e"),
                                      ("language_code", "ENU"), ("json_file", "j")]
    assert infos == before
    assert capsys.readouterr().out == "\n\n"
    with pytest.raises(TypeError):
        set_infos(None)


def test_constructor_paths_use_slashes(make_max, tmp_path):
    job = str(tmp_path / "job")
    m = make_max(maxfile="D:\\jobs\\shot 01\\scene.max", max_exe="C:\\Autodesk\\3ds Max 2016\\3dsmax.exe",
                 json_file=job.replace("/", "\\") + "\\task.json", extra="ignored")
    from maxscan.helptexts import MODULE_FOLDER
    assert m.max_file == "D:/jobs/shot 01/scene.max"
    assert m.exe_path == "C:/Autodesk/3ds Max 2016/3dsmax.exe"
    assert m.json_file == job.replace("/", "\\") + "\\task.json"
    assert m._script_path == MODULE_FOLDER + "/scripts/"
    assert m.parse_full_path == MODULE_FOLDER + "/scripts/parse.ms"
    assert (m._run_path, m._json_path, m._task_json_path) == (job + "/run.ms", job + "/info_raw.cfg",
                                                             job + "/info_raw.cfg")
    assert (m.task_json_path, m._warning_path, m._error_path, m.quick_upload_json_path, m._success_path) == (
        job + "/info_origin.cfg", job + "/warning.txt", job + "/error.txt", job + "/quick_upload.json",
        job + "/over.txt")
    assert (m.warning_list, m.error_list, m.missing_list) == ([], [], [])
    assert m.log.name == "max"


def test_constructor_removes_an_old_run_script_only(make_max, tmp_path):
    job = tmp_path / "job"
    job.mkdir()
    for name in ("run.ms", "info_origin.cfg", "over.txt"):
        (job / name).write_text("old")
    make_max()
    assert sorted(os.listdir(str(job))) == ["info_origin.cfg", "over.txt"]
    make_max()  # no old script: no failure


@pytest.mark.parametrize("changes, failure", [
    ({"json_file": "task.json"}, ValueError),        # no folder part: no project folder
    ({"max_exe": None}, TypeError),
    ({"json_file": 5}, TypeError),
])
def test_constructor_rejects_unusable_settings(make_max, tmp_path, monkeypatch, changes, failure):
    job = tmp_path / "job"
    job.mkdir()
    (job / "run.ms").write_text("old")
    # A folder-less "json_file" would name the "run.ms" of the current folder.
    monkeypatch.chdir(str(job))
    with pytest.raises(failure):
        make_max(**changes)
    assert (job / "run.ms").exists()


def test_constructor_needs_arg():
    from maxscan import Max
    with pytest.raises(KeyError, match="arg"):
        Max({"maxfile": "a.max"})


def test_logging_is_configured_once_per_process(layout):
    code = """
import logging, sys
import maxscan
from maxscan import Max
settings = {!r}
Max(arg=settings).log.debug("first")
logging.getLogger("max").info("second")
Max(arg=settings)
print(len(logging.getLogger().handlers), logging.getLogger().level, logging.getLogger("max").level)
""".format(layout.settings())
    done = layout.run(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode() == "1 10 0\n"
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 2
    assert lines[0].endswith(" - max - DEBUG - first")
    assert lines[1].endswith(" - max - INFO - second")
    # 2020-07-01 09:05:03,042
    stamp = lines[0].split(" - ")[0]
    assert len(stamp) == 23 and stamp[19] == ","


def test_host_logging_configuration_stays(layout):
    code = """
import logging, sys
logging.basicConfig(level=logging.WARNING, stream=sys.stdout, format="host %(message)s")
from maxscan import Max
m = Max(arg={!r})
m.log.info("dropped")
m.log.warning("kept")
""".format(layout.settings())
    done = layout.run(code)
    assert done.stdout.decode() == "host kept\n"
    assert done.stderr == b""


def test_help_code_found_in_the_module_folder_only(layout):
    # The host loads the package from its file, with the module folder not on its path.
    code = """
import importlib.util, sys
folder = {!r}
assert folder not in sys.path
found = importlib.util.spec_from_file_location("maxscan", folder + "/maxscan/__init__.py",
                                               submodule_search_locations=[folder + "/maxscan"])
module = importlib.util.module_from_spec(found)
sys.modules["maxscan"] = module
found.loader.exec_module(module)
from maxscan import helptexts
print(helptexts.help_code.VERSION, sys.path[-1] == folder)
""".format(layout.module_folder)
    done = layout.run(code, module_on_path=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode() == "7 True\n"


def test_help_code_absent_is_printed_and_loading_goes_on(layout):
    os.remove(os.path.join(layout.module_folder, "help_code.py"))
    done = layout.run("import maxscan\nprint([callable(getattr(maxscan, n)) for n in maxscan.__all__])")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.decode().splitlines()
    assert lines == ["No module named 'help_code'", str([True] * 7)]


def test_main_program_runs_the_self_test(layout):
    # The self-test's sample paths are Windows paths: below the current folder they are ours.
    exe = os.path.join(layout.root, "C:/Program Files/Autodesk/3ds Max 2016/3dsmax.exe")
    os.makedirs(os.path.dirname(exe))
    os.symlink(FAKE_MAX, exe)
    task = os.path.join(layout.root, "C:/renderfarm/analyse/1000001")
    os.makedirs(task)
    done = layout.run("import runpy\nrunpy.run_module('maxscan', run_name='__main__', alter_sys=True)",
                      {"info_raw": EMPTY_RAW, "output": ["relayed"]})
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode() == "relayed\n"   # neither the banner nor the empty lines
    with open(os.path.join(task, "info_origin.cfg"), encoding="utf-8") as f:
        record = json.load(f)
    assert (record["file_language_code"], record["dcc_info"]["dcc_version"]) == ("ENU", "2016")
