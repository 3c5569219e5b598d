"""The binding against the built engine: what reaches the job store and the parameters, and what comes back.

Each test is one engine process (see conftest.EngineRun)."""
import json
import os
import re
import sqlite3
import subprocess
import sys

import pytest

from testing.fakefarm.fixture import fakefarm  # noqa: F401  (the fixture)


def store_rows(engine, app, query):
    connection = sqlite3.connect(os.path.join(engine.appdata, app, "storage.dat"))
    try:
        return connection.execute(query).fetchall()
    finally:
        connection.close()


def test_start_login_and_version_in_the_default_work_directory(engine):
    out = engine("""
        control = TransferControl(user_id=7, token="tok")
        out["version"] = control.get_version()
        out["init"] = control.init_transfer()
        out["login"] = control.user_login()
        control.clean_up_transfer()
    """)
    assert out == {"version": "1.3.42.2008", "init": 0, "login": 0}
    # The engine works in the folder where the binding placed its files.
    work = os.path.join(engine.appdata, "KQTransfer")
    # The job store's write-ahead log files live beside it while it is open; the lock keeps a second engine off.
    assert sorted(os.listdir(work)) == ["id.dat", "storage.dat", "storage.dat-shm", "storage.dat-wal",
                                        "transfer.lock", "transfer.log", "trscfg.json"]
    # The shipped placeholder is no id: the engine derived one of its own.
    with open(os.path.join(work, "id.dat")) as device_id:
        assert re.match("^[0-9a-f]{32}$", device_id.read())


def test_upload_stores_the_job_with_native_local_paths(engine):
    out = engine("""
        control = TransferControl("App", 7, "tok")
        control.init_transfer()
        assets = [
            {"FullPath": "D:\\\\proj\\\\tex\\\\wood.png", "missing": 0, "RemoteName": "max_d\\\\proj\\\\tex\\\\wood.png",
             "FileType": 2},
            {"FileType": 1, "FullPath": "D:\\\\proj\\\\scene.max", "RemoteName": "scene.max", "missing": 0},
        ]
        out["first"] = control.upload(31, assets)
        out["again"] = control.upload(31, assets[:1])
        out["no_remote"] = control.upload(32, [{"FileType": 2, "FullPath": "a.png", "RemoteName": ""}])
        progress = control.get_upload_task_progress(31)
        out["progress"] = [progress["job_id"], progress["file_total_count"]]
        control.clean_up_transfer()
    """)
    assert out == {"first": 0, "again": -5, "no_remote": 18, "progress": [31, 2]}
    assert sorted(store_rows(engine, "App", "select job_id, uid, file_type, local_path, remote_path "
                                            "from upload_files")) == [
        (31, 7, 1, "D:/proj/scene.max", "scene.max"),
        (31, 7, 2, "D:/proj/tex/wood.png", "max_d\\proj\\tex\\wood.png"),
    ]


def test_download_jobs_and_their_progress(engine):
    out = engine("""
        control = TransferControl("App", 7, "tok")
        control.init_transfer()
        out["unknown"] = control.get_download_task_progress(12345)
        out["empty"] = control.get_all_download_task_progress()
        out["first"] = control.download(9, control.CONTROL_TYPE_DOWNLOAD, "/data/out")
        out["again"] = control.download(9, control.CONTROL_TYPE_DOWNLOAD, "/data/out")
        out["all"] = [job["job_id"] for job in control.get_all_download_task_progress()[2]]
        out["one"] = control.get_download_task_progress(9)["job_id"]
        out["unsupported"] = control.control_the_job(9, 90, control.CONTROL_TYPE_DOWNLOAD)
        out["no_job"] = control.control_the_job(404, 2, control.CONTROL_TYPE_DOWNLOAD)
        out["refresh"] = [control.refresh_job(9), control.refresh_job(404)]
        control.clean_up_transfer()
    """)
    zeros = dict((key, 0) for key in ("job_id", "speed", "progress", "status", "file_total_count",
                                      "file_done_count"))
    assert out == {"unknown": zeros, "empty": [0, 0, []], "first": 0, "again": -5, "all": [9], "one": 9,
                   "unsupported": -6, "no_job": -1, "refresh": [0, 16]}  # 16: ERROR_NO_SUCH_JOB
    assert store_rows(engine, "App", "select job_id, uid from download_jobs") == [(9, 7)]


def test_parameters_round_trip_and_are_saved(engine):
    out = engine("""
        control = TransferControl("App", 7, "tok")
        control.init_transfer()
        out["set"] = control.set_trans_paras(8, 3, 1000, 0, restapi="http://rest.test:5003/api")
        out["read"] = control.get_trans_paras()
        control.set_trans_paras(250, 3, 1000, 0)
        out["clamped"] = control.get_trans_paras()["max_upload_files"]
        control.clean_up_transfer()
    """)
    assert out == {"set": 0, "read": {"max_upload_files": 8, "max_download_files": 3,
                                      "file_max_upload_speed": 1000, "file_max_download_speed": 0},
                   "clamped": 100}
    with open(os.path.join(engine.appdata, "App", "trscfg.json")) as saved:
        config = json.load(saved)
    assert (config["max_upload_files"], config["hash_type"]) == (100, 4)
    # The binding's defaults name the farm's default servers.
    assert config["restapi_prefix"] == "http://farm.vostrel.invalid:5003/api"
    assert config["dlapi_prefix"] == "http://farm.vostrel.invalid:8081/dl"


def test_the_parameters_without_an_engine_answer_minus_one_as_every_other_call(engine):
    out = engine("""
        import os
        control = TransferControl("App", 7, "tok")
        out["before"] = control.get_trans_paras()
        control.init_transfer()
        out["running"] = sorted(control.get_trans_paras())
        child = os.fork()
        if child == 0:
            os._exit(0 if control.get_trans_paras() == -1 else 1)
        out["child"] = os.waitpid(child, 0)[1]
        control.clean_up_transfer()
        out["after"] = control.get_trans_paras()
    """)
    assert out == {"before": -1, "child": 0, "after": -1,
                   "running": ["file_max_download_speed", "file_max_upload_speed", "max_download_files",
                               "max_upload_files"]}


def test_binding_defaults_are_the_engines_built_in_servers(engine):
    # Empty prefixes leave the engine's built-in ones in place, and it saves them: the binding's defaults must name
    # the same servers.
    out = engine("""
        import TransferControl as module
        control = TransferControl("App", 7, "tok")
        control.init_transfer()
        out["set"] = control.set_trans_paras(6, 6, restapi="", dlapi_prefix="")
        out["defaults"] = [module.DEFAULT_RESTAPI_PREFIX, module.DEFAULT_DLAPI_PREFIX]
        control.clean_up_transfer()
    """)
    with open(os.path.join(engine.appdata, "App", "trscfg.json")) as saved:
        config = json.load(saved)
    assert out["set"] == 0
    assert [config["restapi_prefix"], config["dlapi_prefix"]] == out["defaults"]


def test_a_log_out_stops_new_work_and_a_login_resumes_it(engine, fakefarm, tmp_path):
    # The jobs are stored while no worker runs; the workers start only after the log-out, through parameters with
    # empty prefixes (the limits apply, the farm's prefixes stay). Until user 42 logs in again nothing may reach
    # the farm: no heartbeat, no list query, no transfer.
    asset = tmp_path / "wood.png"
    asset.write_bytes(b"wood " * 1000)
    fakefarm.define_job({"job_id": 2, "uid": 42, "status": 2, "is_heartbeat_tick": False,
                         "files": [{"path": "frames/a.exr", "content": "first frame"}]})
    done = engine.run("""
        import time
        control = TransferControl("App", 42, "tok")
        control.init_transfer()
        control.set_trans_paras(0, 0, restapi=%r, dlapi_prefix=%r)
        control.user_login()
        control.upload(1, [{"FileType": 2, "FullPath": %r, "RemoteName": "proj/wood.png"}])
        control.download(2, control.CONTROL_TYPE_DOWNLOAD, %r)
        time.sleep(1)
        control.reload_user_id_and_token(0, "tok")
        out["logout"] = control.user_login()
        time.sleep(0.5)  # what was under way when the user left
        out["out"] = time.time()
        out["paras"] = control.set_trans_paras(2, 2, restapi="", dlapi_prefix="")
        out["limits"] = control.get_trans_paras()
        time.sleep(3)  # more than two heartbeat periods and many refills
        out["waiting"] = [control.get_upload_task_progress(1)["status"],
                          control.get_download_task_progress(2)["status"]]
        out["in"] = time.time()
        control.reload_user_id_and_token(42, "tok")
        out["login"] = control.user_login()
        end = time.monotonic() + 120
        while time.monotonic() < end:
            out["done"] = [control.get_upload_task_progress(1)["status"],
                           control.get_download_task_progress(2)["status"]]
            if out["done"] == [3, 3]:
                break
            time.sleep(0.05)
        control.clean_up_transfer()
    """ % (fakefarm.rest_prefix, fakefarm.download_prefix, str(asset), str(tmp_path / "out")),
        TRANSFER_TEST_INTERVAL_SCALE="0.01")
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.splitlines()[-1])
    assert (out["logout"], out["paras"], out["login"]) == (0, 0, 0)
    assert out["limits"] == {"max_upload_files": 2, "max_download_files": 2, "file_max_upload_speed": 0,
                             "file_max_download_speed": 0}
    assert 3 not in out["waiting"] and out["done"] == [3, 3]
    while_out = [request["method"] for request in fakefarm.requests() if out["out"] < request["time"] < out["in"]]
    assert while_out == []
    assert (tmp_path / "out" / "frames" / "a.exr").read_bytes() == b"first frame"
    assert [(item["uid"], item["path"]) for item in fakefarm.objects()] == [("42", "proj/wood.png")]
    with open(os.path.join(engine.appdata, "App", "trscfg.json")) as saved:
        config = json.load(saved)
    assert [config["restapi_prefix"], config["dlapi_prefix"]] == [fakefarm.rest_prefix, fakefarm.download_prefix]


def test_a_second_process_on_the_work_folder_is_told_who_holds_it(engine):
    # The holder starts its engine, cleans it up when told, and stays alive until told again.
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys\nsys.path.insert(0, %r)\nfrom TransferControl import TransferControl\n"
         "control = TransferControl('App', 7, 'tok')\nprint(control.init_transfer(), flush=True)\n"
         "sys.stdin.readline()\ncontrol.clean_up_transfer()\nprint('cleaned', flush=True)\nsys.stdin.readline()\n"
         % engine.plugin], env=engine.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
    try:
        assert holder.stdout.readline() == "0\n"
        second = """
            control = TransferControl("App", 7, "tok")
            out["init"] = control.init_transfer()
            out["login"] = control.user_login()
        """
        folder = os.path.join(engine.appdata, "App")
        # The holder's engine runs without a parameter file: the second process's binding adds none to its folder.
        os.remove(os.path.join(folder, "trscfg.json"))
        # The engine's "file busy", passed on: no exception, and no engine in this process.
        refused = engine.run(second)
        assert refused.returncode == 0, refused.stderr
        assert json.loads(refused.stdout.splitlines()[-1]) == {"init": -20202, "login": -1}
        assert not os.path.exists(os.path.join(folder, "trscfg.json"))
        named = "the work folder %s is in use by the engine of process %d" % (folder, holder.pid)
        assert "transfer: %s\n" % named in refused.stderr
        with open(os.path.join(folder, "transfer.log"), encoding="utf-8") as log:
            assert "[error] %s\n" % named in log.read()
        holder.stdin.write("\n")
        holder.stdin.flush()
        assert holder.stdout.readline() == "cleaned\n"
        # The holder lives on, its engine cleaned up: the folder is free.
        assert engine(second) == {"init": 0, "login": 0}
    finally:
        holder.communicate("\n", timeout=60)
    assert holder.returncode == 0


@pytest.mark.parametrize("login, last_line", [
    ({"TRANSFER_SELFTEST_UID": "7", "TRANSFER_SELFTEST_TOKEN": "tok"}, "user_login: 0"),
    # Without a test user the id is 0, which is a log-out: the line says so rather than read as a login.
    ({}, "user_login: 0 (user id 0 logs out: set TRANSFER_SELFTEST_UID to log in)"),
])
def test_self_test_logs_in_with_the_settings_of_the_environment(engine, login, last_line):
    environment = engine.env(**login)
    for name in ("TRANSFER_SELFTEST_UID", "TRANSFER_SELFTEST_TOKEN"):
        if name not in login:
            environment.pop(name, None)
    done = subprocess.run([sys.executable, os.path.join(engine.plugin, "TransferControl.py")], env=environment,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["version: 1.3.42.2008", "init_transfer: 0", last_line]


def test_a_start_after_clean_up_says_it_failed(engine):
    out = engine("""
        control = TransferControl("App", 7, "tok")
        out["first"] = control.init_transfer()
        control.clean_up_transfer()
        out["again"] = control.init_transfer()
        out["login"] = control.user_login()
    """)
    assert out == {"first": 0, "again": -1, "login": -1}


def test_an_empty_upload_list_makes_a_job_that_is_done_at_once(engine):
    out = engine("""
        import time
        control = TransferControl("App", 7, "tok")
        control.init_transfer()
        control.user_login()
        state = control.set_job_state_changed_callback()
        out["added"] = control.upload(40, [])
        end = time.monotonic() + 60
        while state.status == 0 and time.monotonic() < end:
            time.sleep(0.01)
        progress = control.get_upload_task_progress(40)
        out["progress"] = [progress["status"], progress["progress"], progress["file_total_count"]]
        control.clean_up_transfer()
        out["reported"] = [state.job_id, state.type, state.status]
    """)
    assert out == {"added": 0, "progress": [3, 100, 0], "reported": [40, 1, 3]}


def test_a_child_that_the_client_forks_ends_and_leaves_the_engine_to_the_client(engine, fakefarm, tmp_path):
    # The child's interpreter exit runs the binding's exit handler there too: the engine it would clean up is the
    # parent's, whose threads the child does not have.
    out = engine("""
        import os, time
        control = TransferControl("App", 7, "tok")
        out["started"] = control.init_transfer()
        control.set_trans_paras(restapi=%r, dlapi_prefix=%r)
        control.user_login()
        child = os.fork()
        if child == 0:
            sys.exit(0)
        deadline = time.monotonic() + 30
        ended, status = 0, 0
        while not ended and time.monotonic() < deadline:
            time.sleep(0.01)
            ended, status = os.waitpid(child, os.WNOHANG)
        if not ended:
            os.kill(child, 9)
            status = os.waitpid(child, 0)[1]
        out["child"] = [ended == child, os.WIFEXITED(status) and os.WEXITSTATUS(status)]
        out["login"] = control.user_login()
        out["added"] = control.download(41, control.CONTROL_TYPE_DOWNLOAD, %r)
    """ % (fakefarm.rest_prefix, fakefarm.download_prefix, str(tmp_path / "out")))
    assert out == {"started": 0, "child": [True, 0], "login": 0, "added": 0}


JOBS_REPORTING = 200
# A client whose jobs still report through the job-state callback ends in each of these ways, without
# clean_up_transfer; the interpreter's exit must not crash.
ENDINGS = [
    ("end of script", "", 0),
    ("sys.exit", "sys.exit(0)", 0),
    ("uncaught exception", "raise RuntimeError('the client failed')", 1),
]


@pytest.mark.parametrize("ending, last_line, status", ENDINGS, ids=[case[0] for case in ENDINGS])
def test_a_client_that_exits_without_clean_up_ends_normally(engine, fakefarm, tmp_path, ending, last_line,
                                                             status):
    files = []
    for number in range(JOBS_REPORTING):
        path = tmp_path / ("asset%d.png" % number)
        path.write_bytes(b"pixels %d " % number * 100)
        files.append(str(path))
    for attempt in range(3):
        done = engine.run("""
            import time
            control = TransferControl("App%d", 7, "tok")
            control.init_transfer()
            control.set_trans_paras(restapi=%r, dlapi_prefix=%r)
            control.user_login()
            state = control.set_job_state_changed_callback()
            for job, path in enumerate(%r, 1):
                control.upload(job, [{"FileType": 2, "FullPath": path, "RemoteName": "r/%%d.png" %% job}])
            # Exit while the other jobs are still finishing and reporting.
            end = time.monotonic() + 60
            while state.status != 3 and time.monotonic() < end:
                time.sleep(0.005)
            print(json.dumps({"reported": state.status}))
            sys.stdout.flush()
            %s
        """ % (attempt, fakefarm.rest_prefix, fakefarm.download_prefix, files, last_line),
            TRANSFER_TEST_INTERVAL_SCALE="0.05")
        assert done.returncode == status, (attempt, done.stderr)
        assert json.loads(done.stdout.splitlines()[0]) == {"reported": 3}


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="mounts a small tmpfs: needs root")
def test_a_download_the_disk_refuses_never_reads_as_done_and_ends_once_space_comes(engine, fakefarm, tmp_path):
    # A client of the binding has no failed-list callback: a job is done for it only when every file is there.
    size = 3 * 1048576
    folder = tmp_path / "out"
    folder.mkdir()
    subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(folder)])
    try:
        fakefarm.define_job({"job_id": 61, "uid": 7, "status": 2, "is_heartbeat_tick": False,
                             "files": [{"path": "big.bin", "size": size}]})
        done = engine.run("""
            import sqlite3, subprocess, time
            control = TransferControl("App", 7, "tok")
            control.init_transfer()
            control.set_trans_paras(restapi=%r, dlapi_prefix=%r)
            control.user_login()
            control.download(61, control.CONTROL_TYPE_DOWNLOAD, %r)

            def row():
                store = sqlite3.connect(%r, timeout=10)
                try:
                    return store.execute("select is_downloaded, error from download_files").fetchall()
                finally:
                    store.close()

            def progress():
                job = control.get_download_task_progress(61)
                return [job["status"], job["progress"]]

            end = time.monotonic() + 60
            while row() != [(0, 6)] and time.monotonic() < end:
                time.sleep(0.02)
            out["waiting"] = [row(), progress()]
            subprocess.check_call(["mount", "-o", "remount,size=16m", %r])
            while progress()[0] != 3 and time.monotonic() < end + 60:
                time.sleep(0.02)
            out["done"] = [row(), progress()]
            control.clean_up_transfer()
        """ % (fakefarm.rest_prefix, fakefarm.download_prefix, str(folder),
               os.path.join(engine.appdata, "App", "storage.dat"), str(folder)),
            TRANSFER_TEST_INTERVAL_SCALE="0.01")
        assert done.returncode == 0, done.stderr
        out = json.loads(done.stdout.splitlines()[-1])
        status, percent = out["waiting"][1]
        assert out["waiting"][0] == [[0, 6]] and status == 1 and percent < 100
        assert out["done"] == [[[1, 0]], [3, 100]]
        assert os.path.getsize(str(folder / "big.bin")) == size
    finally:
        subprocess.call(["umount", "-l", str(folder)])


def test_a_wrong_token_gives_up_small_upload_files_and_keeps_the_rest_waiting_until_a_valid_login(
        engine, fakefarm, tmp_path):
    # Files of up to 5 MiB are given up with 8 at the farm's 403; a larger one asks for its upload again and again,
    # as do the download jobs. A job the farm does not know waits at status 1 with any token.
    fakefarm.configure(token="good")
    fakefarm.define_job({"job_id": 2, "uid": 42, "status": 2, "is_heartbeat_tick": False,
                         "files": [{"path": "a.exr", "content": "first frame"}]})
    small = tmp_path / "small.bin"
    small.write_bytes(b"s" * 1000)
    large = tmp_path / "large.bin"
    large.write_bytes(b"l" * (6 * 1024 * 1024))
    done = engine.run("""
        import time
        control = TransferControl("App", 42, "bad")
        control.init_transfer()
        control.set_trans_paras(restapi=%r, dlapi_prefix=%r)
        control.user_login()
        control.upload(1, [{"FileType": 2, "FullPath": %r, "RemoteName": "small.bin"},
                           {"FileType": 2, "FullPath": %r, "RemoteName": "large.bin"}])
        control.download(2, control.CONTROL_TYPE_DOWNLOAD, %r)
        control.download(3, control.CONTROL_TYPE_DOWNLOAD, %r)

        def statuses():
            return [control.get_upload_task_progress(1)["status"], control.get_download_task_progress(2)["status"],
                    control.get_download_task_progress(3)["status"]]

        def wait_for(condition):
            end = time.monotonic() + 120
            while not condition() and time.monotonic() < end:
                time.sleep(0.05)

        def large_file_asks():
            import urllib.request
            with urllib.request.urlopen(%r + "/_ctl/requests?method=init_upload") as reply:
                return len([r for r in json.loads(reply.read().decode()) if "large.bin" in r["params"]["path"]])

        wait_for(lambda: large_file_asks() >= 5)
        out["bad"] = statuses()
        control.reload_user_id_and_token(42, "good")
        control.user_login()
        wait_for(lambda: statuses()[:2] == [3, 3])
        out["good"] = statuses()
        out["upload"] = control.get_upload_task_progress(1)["file_done_count"]
        control.clean_up_transfer()
    """ % (fakefarm.rest_prefix, fakefarm.download_prefix, str(small), str(large), str(tmp_path / "out"),
           str(tmp_path / "out3"), fakefarm.base), TRANSFER_TEST_INTERVAL_SCALE="0.01")
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["bad"] == [1, 1, 1]
    assert out["good"] == [3, 3, 1] and out["upload"] == 1
    assert store_rows(engine, "App", "select remote_path, error from upload_files order by remote_path") == [
        ("large.bin", 0), ("small.bin", 8)]
    assert [item["path"] for item in fakefarm.objects()] == ["large.bin"]
    assert (tmp_path / "out" / "a.exr").read_bytes() == b"first frame"
