"""What the binding hands to the engine and what it makes of the answers, seen through the stub library."""
import ctypes
import gc
import os
import subprocess
import sys

import pytest

SCENE = {"FileType": 1, "FullPath": "D:\\proj\\scene.max", "RemoteName": "scene.max", "missing": 0}
ASSET = {"FullPath": "D:\\proj\\tex\\wood.png", "missing": 0, "RemoteName": "max_d\\proj\\tex\\wood.png",
         "FileType": 2}


@pytest.fixture
def control(stub):
    control = stub.module.TransferControl("Farm", 7, "tok")
    stub.clear()
    return control


def test_upload_hands_every_record_as_one_entry_with_native_local_paths(stub, control):
    unicode_asset = {"FileType": 2, "FullPath": "D:\\проект\\木.png", "RemoteName": "max_d\\проект\\木.png"}
    assert control.upload(31, [ASSET, unicode_asset, SCENE]) == 0
    assert stub.calls() == [
        "Upload tok 7 31 2 3",
        "entry 2|D:/proj/tex/wood.png|max_d\\proj\\tex\\wood.png",
        "entry 2|D:/проект/木.png|max_d\\проект\\木.png",
        "entry 1|D:/proj/scene.max|scene.max",
    ]


@pytest.mark.parametrize("results, calls, returned", [
    ("0", 1, 0),
    ("-4,0", 2, 0),
    ("-4,-5", 2, -5),
    ("18,18,0", 2, 18),
])
def test_upload_tries_a_failed_add_once_more(stub, control, monkeypatch, results, calls, returned):
    monkeypatch.setenv("STUB_UPLOAD_RESULTS", results)
    assert control.upload(5, [ASSET]) == returned
    assert [line for line in stub.calls() if line.startswith("Upload")] == ["Upload tok 7 5 2 1"] * calls


@pytest.mark.parametrize("record, error", [
    ({"FullPath": "a.png", "RemoteName": "a.png"}, KeyError),
    ({"FileType": 2, "RemoteName": "a.png"}, KeyError),
    ({"FileType": 2, "FullPath": "a.png"}, KeyError),
    ({"FileType": 2, "FullPath": "D:\\" + "\u00e9" * 255, "RemoteName": "a"}, ValueError),  # 512 bytes
    ({"FileType": 2, "FullPath": "a.png", "RemoteName": "r" * 512}, ValueError),
    ({"FileType": 2, "FullPath": "a\0b.png", "RemoteName": "a"}, ValueError),
    ({"FileType": 2, "FullPath": "a.png", "RemoteName": "a\0"}, ValueError),
    ({"FileType": 2, "FullPath": "\udcff.png", "RemoteName": "a"}, UnicodeEncodeError),
    ({"FileType": 2 ** 31, "FullPath": "a.png", "RemoteName": "a"}, OverflowError),
])
def test_upload_refuses_a_bad_record_before_calling_the_engine(stub, control, record, error):
    with pytest.raises(error):
        control.upload(5, [ASSET, record])
    assert stub.calls() == []


def test_upload_takes_paths_of_511_bytes(stub, control):
    longest = "p" * 510 + "\\"
    assert control.upload(5, [{"FileType": 2, "FullPath": longest, "RemoteName": longest}]) == 0
    assert stub.calls()[1] == "entry 2|%s|%s" % ("p" * 510 + "/", longest)


@pytest.mark.parametrize("call, expected", [
    (lambda c: c.control_the_job(4, 2), "ControlTheJob tok 7 4 1 2"),
    (lambda c: c.control_the_job(4, 5, c.CONTROL_TYPE_DOWNLOAD), "ControlTheJob tok 7 4 2 5"),
    (lambda c: c.control_all_job(1), "ControlAllJob tok 7 1 1"),
    (lambda c: c.control_all_job(3, 2), "ControlAllJob tok 7 2 3"),
    (lambda c: c.refresh_job(12), "RefreshTheJob tok 7 12"),
    (lambda c: c.download(12, 2, "/data/out/ä"), "Download tok 7 12 2 /data/out/ä"),
    (lambda c: c.user_login(), "UserLogin tok 7"),
    # 0 or less is the log-out: the engine's own meaning, passed on.
    (lambda c: (c.reload_user_id_and_token(0, "tok"), c.user_login()), "UserLogin tok 0"),
    (lambda c: (c.reload_user_id_and_token(-3, "tok"), c.user_login()), "UserLogin tok -3"),
    (lambda c: c.init_transfer(), "InitTransfer Farm"),
    (lambda c: c.clean_up_transfer(), "CleanupTransfer"),
])
def test_job_calls_pass_login_and_arguments_through(stub, control, call, expected):
    call(control)
    assert stub.calls() == [expected]


def test_engine_results_come_back_unchanged(stub, control, monkeypatch):
    monkeypatch.setenv("STUB_RESULT", "-2")
    assert (control.control_the_job(4, 1), control.download(4, 2, "/d"), control.refresh_job(4)) == (-2, -2, -2)


@pytest.mark.parametrize("command", [0, 6, 90, -1])
def test_commands_the_engine_does_not_take_give_minus_6_without_a_call(stub, control, command):
    assert control.control_the_job(4, command) == -6
    assert control.control_all_job(command, control.CONTROL_TYPE_DOWNLOAD) == -6
    assert stub.calls() == []


@pytest.mark.parametrize("call", [
    lambda c: c.control_the_job(2 ** 31, 1),
    lambda c: c.download(-2 ** 31 - 1, 2, "/d"),
    lambda c: c.get_upload_task_progress(2 ** 32 + 5),
    lambda c: c.reload_user_id_and_token(2 ** 32 + 7, "tok"),
    lambda c: c.reload_user_id_and_token(7, "to\0k"),
    lambda c: c.reload_user_id_and_token(8, "to\0k"),
    lambda c: c.download(1, 2, "/d\0/e"),
])
def test_values_that_would_reach_the_engine_altered_are_refused(stub, control, call):
    # A wider id would wrap into another valid one; a NUL would cut a text short.
    with pytest.raises((OverflowError, ValueError)):
        call(control)
    assert stub.calls() == []
    # A refused login pair leaves the previous one whole, never half replaced.
    control.user_login()
    assert stub.calls() == ["UserLogin tok 7"]


def test_a_new_login_is_passed_with_every_later_call(stub, control):
    control.reload_user_id_and_token(2147483647, "néw")
    control.user_login()
    control.reload_user_id_and_token(-2147483648, "néw")
    control.control_the_job(1, 1)
    assert stub.calls() == ["UserLogin néw 2147483647", "ControlTheJob néw -2147483648 1 1 1"]


def test_set_trans_paras_hands_a_packed_record(stub, control):
    control.set_trans_paras()
    control.set_trans_paras(8, 3, 1000, 7, 2, "http://rest:1/api", "http://dl:2/dl")
    assert stub.calls() == [
        "SetTransParas 20 20 0 0 4|http://farm.vostrel.invalid:5003/api|http://farm.vostrel.invalid:8081/dl",
        "SetTransParas 8 3 1000 7 2|http://rest:1/api|http://dl:2/dl",
    ]


@pytest.mark.parametrize("prefixes", [{"restapi": "http://" + "h" * 505}, {"dlapi_prefix": "http://h\0/dl"}])
def test_set_trans_paras_refuses_a_prefix_the_record_cannot_hold(stub, control, prefixes):
    with pytest.raises(ValueError):
        control.set_trans_paras(**prefixes)
    assert stub.calls() == []


@pytest.mark.parametrize("values, error", [
    ({"max_download_files": 2 ** 32 + 5}, OverflowError),  # would arrive as 5
    ({"max_upload_files": -2 ** 31 - 1}, OverflowError),
    ({"file_max_upload_speed": -1000}, OverflowError),
    ({"file_max_download_speed": 2 ** 32}, OverflowError),
    ({"hash_type": 260}, OverflowError),  # would arrive as 4
    ({"hash_type": -1}, OverflowError),
    ({"max_upload_files": 2.5}, TypeError),
])
def test_set_trans_paras_refuses_a_value_outside_its_field(stub, control, values, error):
    with pytest.raises(error) as refused:
        control.set_trans_paras(**values)
    if error is OverflowError:
        assert list(values)[0] in str(refused.value)
    assert stub.calls() == []


def test_set_trans_paras_takes_the_ends_of_each_field(stub, control):
    control.set_trans_paras(0, 2 ** 32 - 1, 0, 2 ** 32 - 1, 255)
    control.set_trans_paras(hash_type=0)
    # Worker counts are signed for the engine, which clamps them to 0..100: -1 is 0 workers.
    control.set_trans_paras(-1, -2 ** 31)
    assert [line.split("|")[0] for line in stub.calls()] == ["SetTransParas 0 4294967295 0 4294967295 255",
                                                            "SetTransParas 20 20 0 0 0",
                                                            "SetTransParas 4294967295 2147483648 0 0 4"]


# Bad input from a client: each call is refused before the engine hears of it, with an error naming the argument.
@pytest.mark.parametrize("call, error, named", [
    (lambda c: c.set_trans_paras(restapi="farm.example:5003/api"), ValueError, "restapi"),
    (lambda c: c.set_trans_paras(restapi="ftp://farm.example/api"), ValueError, "restapi"),
    (lambda c: c.set_trans_paras(restapi="httpfarm/api"), ValueError, "restapi"),
    (lambda c: c.set_trans_paras(dlapi_prefix=None), TypeError, "dlapi_prefix"),
    (lambda c: c.set_trans_paras(max_upload_files="8"), TypeError, "max_upload_files"),
    (lambda c: c.download(12, 2, ""), ValueError, "local_path"),
    (lambda c: c.download(12, 2, "out/frames"), ValueError, "local_path"),
    (lambda c: c.download(12, 2, "D:\\out"), ValueError, "local_path"),
    (lambda c: c.download(12, 2, b"/out"), TypeError, "local_path"),
    (lambda c: c.download("12", 2, "/out"), TypeError, "job id"),
    (lambda c: type(c)("../escape", 7, "tok"), ValueError, "app_name"),
    (lambda c: type(c)("a/b", 7, "tok"), ValueError, "app_name"),
    (lambda c: type(c)("a\\b", 7, "tok"), ValueError, "app_name"),
    (lambda c: type(c)("..", 7, "tok"), ValueError, "app_name"),
])
def test_bad_input_is_refused_naming_the_argument(stub, control, call, error, named):
    with pytest.raises(error) as refused:
        call(control)
    assert named in str(refused.value)
    assert stub.calls() == []


def test_a_prefix_of_either_scheme_or_an_empty_one_is_taken(stub, control):
    control.set_trans_paras(restapi="https://farm.example/api", dlapi_prefix="http://farm.example:8081/dl")
    # Empty: the engine keeps its current prefix and takes the limits of the call.
    control.set_trans_paras(8, 3, 1000, 0, restapi="", dlapi_prefix="")
    assert stub.calls() == ["SetTransParas 20 20 0 0 4|https://farm.example/api|http://farm.example:8081/dl",
                            "SetTransParas 8 3 1000 0 4||"]


def test_a_work_directory_that_cannot_be_made_is_named(stub, tmp_path, monkeypatch):
    blocker = tmp_path / "blocker"
    blocker.write_text("a file where a folder should be")
    monkeypatch.setenv("APPDATA", str(blocker / "deeper"))
    with pytest.raises(OSError) as refused:
        stub.module.TransferControl("Farm", 7, "tok")
    assert refused.value.filename == str(blocker / "deeper" / "Farm")
    assert ".copy-" not in str(refused.value)


def test_get_trans_paras_reads_the_four_limits_unsigned(control):
    assert control.get_trans_paras() == {"max_upload_files": 8, "max_download_files": 3,
                                         "file_max_upload_speed": 1000, "file_max_download_speed": 4000000000}


def test_single_job_progress_becomes_a_mapping(stub, control):
    assert control.get_upload_task_progress(9) == {
        "job_id": 9, "speed": 5000000000, "progress": 42, "status": 1, "file_total_count": 9,
        "file_done_count": 4}
    # The engine's -1 is not looked at; the file counts of a download stay 0.
    assert control.get_download_task_progress(9) == {
        "job_id": 9, "speed": 77, "progress": 50, "status": 2, "file_total_count": 0, "file_done_count": 0}
    assert stub.calls() == ["GetTheUploadTaskProgress tok 7 9", "GetTheDownloadTaskProgress tok 7 9"]


@pytest.mark.parametrize("operation", ["get_all_upload_task_progress", "get_all_download_task_progress"])
def test_all_progress_reads_the_array_and_frees_it(stub, control, monkeypatch, capsys, operation):
    monkeypatch.setenv("STUB_JOB_COUNT", "3")
    total_speed, total_progress, jobs = getattr(control, operation)()
    assert (total_speed, total_progress) == (6000, 0)
    assert [(job["job_id"], job["speed"], job["progress"], job["file_total_count"]) for job in jobs] == \
        [(100, 1000, 0, 0), (101, 2000, 10, 1), (102, 3000, 20, 2)]
    assert stub.calls()[1:] == ["FreeProgressList list"]
    printed = capsys.readouterr().out
    assert "6000" in printed and "'job_id': 102" in printed


def test_all_progress_with_a_null_list_reads_nothing(stub, control, monkeypatch):
    monkeypatch.setenv("STUB_JOB_COUNT", "2")
    monkeypatch.setenv("STUB_NULL_LIST", "1")
    assert control.get_all_download_task_progress() == (0, 0, [])
    assert stub.calls() == ["GetAllDownloadTaskProgress", "FreeProgressList null"]


def test_job_state_callback_survives_its_binding_object(stub, control):
    fire = ctypes.CDLL(os.path.join(stub.folder, "libtransfer.so")).stub_fire_job_state
    state = control.set_job_state_changed_callback()
    assert stub.calls() == ["SetJobStateChangedCallback tok 7 function"]
    assert (state.job_id, state.type, state.status) == (0, 0, 0)
    fire(17, 1, 3)
    assert (state.job_id, state.type, state.status) == (17, 1, 3)

    # The engine keeps calling whatever was registered last, whoever registered it.
    del control
    gc.collect()
    fire(18, 2, 11)
    assert (state.job_id, state.type, state.status) == (18, 2, 11)


@pytest.mark.parametrize("ending, status", [("pass", 0), ("raise SystemExit(3)", 3), ("1 / 0", 1)])
def test_at_interpreter_exit_the_callback_goes_off_before_the_engine_is_cleaned_up(stub, ending, status):
    script = "\n".join([
        "import sys",
        "sys.path.insert(0, %r)" % stub.folder,
        "from TransferControl import TransferControl",
        "control = TransferControl('App', 7, 'tok')",
        "control.init_transfer()",
        "control.set_job_state_changed_callback()",
        "TransferControl('App', 8, 'other').init_transfer()  # the same engine: stopped once",
        ending,
    ])
    done = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert done.returncode == status, done.stderr
    assert stub.calls() == ["InitTransfer App", "SetJobStateChangedCallback tok 7 function", "InitTransfer App",
                            "SetJobStateChangedCallback tok 7 null", "CleanupTransfer"]


@pytest.mark.parametrize("result", [-1, -20202, -20001])
def test_a_failed_start_comes_back_unchanged_whatever_the_lock_file_says(stub, control, appdata, monkeypatch,
                                                                          result):
    # A live process other than this one named in the lock file: the result still is the engine's alone.
    folder = appdata / "Farm"
    folder.mkdir(exist_ok=True)
    (folder / "transfer.lock").write_text("%d\n" % os.getppid())
    monkeypatch.setenv("STUB_INIT_RESULT", str(result))
    assert control.init_transfer() == result
    assert stub.calls() == ["InitTransfer Farm"]


def test_a_failed_start_leaves_nothing_to_do_at_exit(stub, monkeypatch):
    monkeypatch.setenv("STUB_INIT_RESULT", "-20001")
    script = "import sys\nsys.path.insert(0, %r)\nfrom TransferControl import TransferControl\n" \
             "print(TransferControl('App', 7, 'tok').init_transfer())\n" % stub.folder
    done = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"),
                          stdout=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert done.stdout == "-20001\n"
    assert stub.calls() == ["InitTransfer App"]


def test_version_is_text(control):
    assert control.get_version() == "1.3.42.2008"
