"""The run of the analysis script in the interpreter: command line, output relay, exit status."""
import json
import os

import pytest

from houdini import scenescan
from .houdini_support import install_fake, log_messages, settings, touch, write_scene

ODD = "D:/scenes/shot 01 $HOME;`id` & 'q' \"x\"|y.hip"


def script_path():
    return os.path.join(scenescan.MODULE_DIR, "DiRazivo/kqhou", "kq_Analyse.py")


def minimal_output(**extra):
    files = {"taskinfos": {"scene": "x"}, "assets": {"assets": []}}
    files.update(extra)
    return files


def test_arguments_arrive_verbatim(workdir, plan, capsys):
    project = "D:/jobs/12 a&b;c $(x)"
    hython = str(workdir / "Houdini 18 $(x) & ;" / "hython")
    install_fake(hython)
    write_scene(workdir / ODD)
    (workdir / project).mkdir(parents=True)
    plan.set(files=minimal_output())
    scenescan.analyse(settings(hipfile=ODD.replace("/", "\\"), hython_exe=hython,
                               json_file=project.replace("/", "\\") + "\\task.json"))
    files = [project + "/" + name for name in ("info_origin.cfg", "assets.cfg", "warning.cfg", "over.txt")]
    assert plan.argv() == [script_path(), "-project", ODD, "-taskinfos", files[0], "-assets", files[1],
                           "-warning", files[2], "-overfile", files[3]]
    command = '"{}" "{}" -project "{}" -taskinfos "{}" -assets "{}" -warning "{}" -overfile "{}"'.format(
        hython, script_path(), ODD, *files)
    assert capsys.readouterr().out.splitlines() == [
        scenescan.BANNER, "", "", project + "/log.txt",
        "houdini_file_save_version = 18.0.499",
        "analyse_command = " + command]


def test_getaset_off_adds_its_option(analyser, workdir, plan, capsys):
    write_scene(workdir / "D:/proj/shot.hip")
    plan.set(files=minimal_output())
    houdini = analyser()
    houdini.getaset = False
    houdini.run_hfs()
    assert plan.argv()[-2:] == ["-getaset", "0"]
    assert capsys.readouterr().out.splitlines()[-1].endswith(' -overfile "D:/jobs/12/over.txt" -getaset "0"')


def run_script(analyser, plan, **behaviour):
    plan.set(**behaviour)
    houdini = analyser()
    houdini.exe_path = houdini.hython_exe
    houdini.hfs_get_info()
    return houdini


def test_output_relayed_then_errors_then_status(analyser, workdir, plan):
    run_script(analyser, plan,
               stdout=["first", "", "   ", "\t quoted ' line \t", "caf\u00e9", "last"],
               stderr=["warn 1", "", "  ", "warn 2 after a blank line"])
    assert log_messages(workdir) == [
        ("INFO", "b'first'"), ("INFO", "b\"quoted ' line\""), ("INFO", "b'caf\\xc3\\xa9'"), ("INFO", "b'last'"),
        ("WARNING", "b'warn 1'"), ("WARNING", "b'warn 2 after a blank line'"),
        ("INFO", "returncode: 0")]


def test_failed_script_is_logged_and_the_run_goes_on(analyser, workdir, plan):
    write_scene(workdir / "D:/proj/shot.hip")
    plan.set(files=minimal_output(), stderr=["Traceback: boom"], exit=1)
    analyser().run_hfs()
    messages = log_messages(workdir)
    at = messages.index(("INFO", "returncode: 1"))
    assert messages[at - 1:at + 2] == [("WARNING", "b'Traceback: boom'"), ("INFO", "returncode: 1"),
                                       ("WARNING", "hython.exe cmd error")]
    assert messages[-1] == ("INFO", "End of analyse end.")


def test_every_line_of_a_child_that_ends_at_once_is_relayed(analyser, workdir, plan):
    lines = ["line %d" % n for n in range(3000)]
    run_script(analyser, plan, stdout=lines, stderr=lines)
    messages = log_messages(workdir)
    assert messages[:3000] == [("INFO", "b'%s'" % line) for line in lines]
    assert messages[3000:6000] == [("WARNING", "b'%s'" % line) for line in lines]


def test_child_filling_the_error_pipe_runs_to_its_end(analyser, workdir, plan):
    run_script(analyser, plan, stderr_fill=400000, stdout=["done"])
    messages = log_messages(workdir)
    assert messages[0] == ("INFO", "b'done'")
    assert len([m for m in messages if m[0] == "WARNING"]) == 400
    assert messages[-1] == ("INFO", "returncode: 0")


def test_interpreter_that_cannot_start_fails_the_analysis(analyser, workdir):
    write_scene(workdir / "D:/proj/shot.hip")
    with pytest.raises(OSError):
        analyser(hython_exe=str(workdir / "no" / "hython")).run_hfs()


def test_earlier_results_are_not_taken_for_this_run(analyser, workdir, plan):
    write_scene(workdir / "D:/proj/shot.hip")
    project = workdir / "D:/jobs/12"
    touch(project / "assets.cfg", b'{"assets": ["D:/old.exr"]}')
    touch(project / "over.txt", b"done")
    touch(project / "info_origin.cfg", b'{"from": "client"}')
    plan.set(exit=1)
    with pytest.raises(TypeError):
        analyser().run_hfs()  # no "assets.cfg" from this run: nothing to record
    assert not (project / "assets.cfg").exists() and not (project / "over.txt").exists()
    assert json.loads((project / "info_origin.cfg").read_text()) == {"from": "client"}
    assert not (project / "quick_upload.json").exists()
