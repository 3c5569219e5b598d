import json
import logging
import os

import pytest

from testing.max_fixtures.layout import EMPTY_RAW

BANNER = "-" * 34 + "START TO ANALYSE BASE INFOS" + "-" * 34


def test_three_ds_max_command_line_and_relay(layout):
    settings = layout.settings()
    scenario = {
        "info_raw": EMPTY_RAW,
        "read_stdin": True,   # a driver that keeps the child's input open never gets past here
        "output": ["first line", "", "   <cmd><code>ok  ", {"hex": "ff fe 41 0d"}, "\t last \t"],
    }
    done = layout.analyse(settings, scenario)
    assert done.returncode == 0, done.stderr.decode()
    recorded = layout.recorded()
    run_ms = layout.job_file("run.ms")
    assert recorded["argv"] == ["-mip", "-silent", "-U", "MAXScript", run_ms]
    assert recorded["stdin"] == ""
    assert done.stdout.decode() == "\n".join([
        BANNER, "", "",
        "first line",
        "",
        "-----------print cmd------", "\r", "<cmd><code>ok", "\n",
        "\ufffd\ufffdA",
        "last",
    ]) + "\n"
    log = done.stderr.decode()
    command = '"{}" -mip -silent -U MAXScript  "{}"'.format(settings["max_exe"], run_ms)
    assert " - max - INFO - analyse_command = {}\n".format(command) in log
    assert " - max - INFO - cmd...{}\n".format(command) in log
    assert " - max - INFO - resultCode...0\n" in log
    assert log.rstrip().endswith(" - max - INFO - End of analyse end.")


def test_relay_decodes_gb18030_up_to_2012(layout):
    scenario = {"info_raw": EMPTY_RAW, "output": [{"hex": "中文".encode("gb18030").hex()}]}
    done = layout.analyse(layout.settings(max_exe=layout.fake_max("3ds Max 2012")), scenario,
                          entry="scenescan")
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode() == "\n\n中文\n"
    assert layout.read_job_file("run.ms").decode("gb18030").count(layout.scene) == 1


def test_failed_run_goes_on_to_the_results(layout):
    done = layout.analyse(layout.settings(), {"info_raw": EMPTY_RAW, "exit_code": 1})
    assert done.returncode == 0, done.stderr.decode()
    assert " - max - INFO - resultCode...1\n" in done.stderr.decode()
    assert os.path.exists(layout.job_file("info_origin.cfg"))


def test_missing_completion_marker_is_exit_886(layout):
    done = layout.analyse(layout.settings(), {"info_raw": EMPTY_RAW, "over": False})
    assert done.returncode == 886 % 256
    assert sorted(os.listdir(layout.job)) == ["info_raw.cfg", "run.ms"]


def test_files_of_an_earlier_analysis_are_not_reused(layout):
    old = {"over.txt": "over", "info_raw.cfg": json.dumps(EMPTY_RAW), "warning.txt": "002-000-005-035\n",
           "error.txt": "01007\n", "info_origin.cfg": "earlier result", "quick_upload.json": "[]"}
    for name, text in old.items():
        with open(layout.job_file(name), "w") as f:
            f.write(text)
    done = layout.analyse(layout.settings(), {"over": False, "exit_code": 3})
    assert done.returncode == 886 % 256
    assert sorted(os.listdir(layout.job)) == ["info_origin.cfg", "quick_upload.json", "run.ms"]
    assert layout.read_job_file("info_origin.cfg") == b"earlier result"


def test_missing_executable_ends_the_analysis(layout):
    done = layout.analyse(layout.settings(max_exe=os.path.join(layout.root, "3ds Max 2018", "absent.exe")))
    assert done.returncode == 1
    assert "FileNotFoundError" in done.stderr.decode()


@pytest.fixture
def no_pause(monkeypatch):
    from maxscan.driver import run
    pauses = []
    monkeypatch.setattr(run.time, "sleep", pauses.append)
    return pauses


def test_cmd_retries_and_exit_request(make_max, tmp_path, caplog, no_pause):
    caplog.set_level(logging.INFO, logger="max")
    m = make_max()
    counter = tmp_path / "runs.txt"
    command = "echo run >> '{}'; echo tail; exit 3".format(counter)
    with pytest.raises(SystemExit) as stop:
        m.cmd(command, my_log=m.log, try_count=3, my_shell=True)
    assert stop.value.code == 3
    assert counter.read_text() == "run\n" * 3
    assert no_pause == [1, 1, 1]
    messages = [r.getMessage() for r in caplog.records]
    assert messages == ["cmd..." + command, "resultStr...", "resultCode...3"]


def test_cmd_without_runs_or_logger(make_max, capsys, no_pause):
    m = make_max()
    assert m.cmd(b"exit 5", try_count=0) == (0, "")
    assert m.cmd("exit 0", my_shell=True) == (0, "")
    assert capsys.readouterr().out == "cmd...exit 5\ncmd...exit 0\n"
    assert no_pause == []


@pytest.mark.parametrize("line, args", [
    ('"C:/3ds Max 2018/3dsmax.exe" -mip -silent -U MAXScript  "D:/job/run.ms"',
     ["C:/3ds Max 2018/3dsmax.exe", "-mip", "-silent", "-U", "MAXScript", "D:/job/run.ms"]),
    ('"/tmp/it\'s here/a b.exe" x', ["/tmp/it's here/a b.exe", "x"]),
    ('a\\\\b "c\\"d" e\\\\\\"f', ["a\\\\b", 'c"d', 'e\\"f']),
    ('"" x', ["", "x"]),
])
def test_windows_command_line_splitting(line, args):
    from maxscan.driver.run import split_command_line
    assert split_command_line(line) == args


def test_alternative_relay_prints_through_log_print(make_max, capsys):
    m = make_max()
    command = "printf 'a\\n  <cmd><code>b \\nnull\\n'"
    assert m.cmd(command, callback_func=object()) == (0, "")
    assert capsys.readouterr().out == "\n".join([
        "cmd..." + command, "a", "-----------print cmd------", "\r", "<cmd><code>b", "\n", "null"]) + "\n"
