"""What the binding's job-state callback passes on to a Python client, against the built engine and the fake farm."""
import json

from testing.fakefarm.fixture import fakefarm  # noqa: F401  (the fixture)


def test_the_job_state_callback_names_each_download_given_up_with_its_cause(engine, fakefarm, tmp_path):
    regular = tmp_path / "regular"
    regular.write_bytes(b"a file, not a folder")
    jobs = {
        # job: (its folder, its files, the code each of its files ends with; None: none, every file arrives)
        81: (str(regular / "below"), [("a.exr", "alpha")], 13),
        82: (str(tmp_path / "out82"), [("../outside.exr", "outside")], 5),
        83: (str(tmp_path / "out83"), [("refused.exr", "refused")], 8),
        84: (str(tmp_path / "out84"), [("b.exr", "bravo"), ("frames/c.exr", "charlie")], None),
    }
    for job, (folder, files, code) in jobs.items():
        fakefarm.define_job({"job_id": job, "uid": 7, "status": 2, "is_heartbeat_tick": False,
                             "files": [{"path": path, "content": content} for path, content in files]})
    fakefarm.fault("download", status=403, times=-1, match={"path": "/83/refused.exr"})
    done = engine.run("""
        import threading, time
        control = TransferControl("App", 7, "tok")
        control.init_transfer()
        control.set_trans_paras(restapi=%r, dlapi_prefix=%r)
        control.user_login()
        reports = []
        lock = threading.Lock()

        def on_report(job_id, kind, status):
            with lock:
                reports.append([job_id, kind, status])
            raise RuntimeError("a client's own fault goes no further")

        last = control.set_job_state_changed_callback(on_report)
        folders = %r
        for job, folder in folders.items():
            out.setdefault("added", []).append(control.download(int(job), control.CONTROL_TYPE_DOWNLOAD, folder))
        end = time.monotonic() + 120
        while time.monotonic() < end:
            with lock:
                ended = set(job for job, kind, status in reports if status == 3)
            if ended == set(int(job) for job in folders):
                break
            time.sleep(0.05)
        with lock:
            out["reports"] = list(reports)
        out["last"] = [last.job_id, last.type, last.status]
        control.clean_up_transfer()
    """ % (fakefarm.rest_prefix, fakefarm.download_prefix, {job: folder for job, (folder, _, _) in jobs.items()}),
        TRANSFER_TEST_INTERVAL_SCALE="0.01")
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["added"] == [0, 0, 0, 0]
    # The client's exception was logged on every report and reached neither the engine nor the record.
    assert done.stderr.count("a client's own fault goes no further") == len(out["reports"])
    assert out["last"] == out["reports"][-1]
    for job, (_, files, code) in jobs.items():
        statuses = [status for job_id, kind, status in out["reports"] if job_id == job and kind == 2]
        expected = [3] if code is None else [code] * len(files) + [3]
        assert statuses == expected, job
    assert sorted(p.name for p in (tmp_path / "out84").rglob("*.exr")) == ["b.exr", "c.exr"]
    assert not (tmp_path / "outside.exr").exists()
