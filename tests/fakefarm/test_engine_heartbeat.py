"""The engine's heartbeat against the fake farm, in a process of its own: sent by the context thread at its
interval (shortened by the interval setting), with the exact query, the log upload that the farm asks for, and
the token kept out of the log and out of the uploaded log."""
import os
import subprocess
import sys

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "engine_driver.py")
TOKEN = "s3cr+t/tok"
ESCAPED_TOKEN = "s3cr%2Bt%2Ftok"


def test_heartbeat_cadence_log_upload_and_token_hygiene(fakefarm, library, tmp_path):
    fakefarm.configure(hb_log="once")
    environment = dict(os.environ, APPDATA=str(tmp_path), TRANSFER_TEST_INTERVAL_SCALE="0.01")  # 120 s -> 1.2 s
    run = subprocess.run([sys.executable, DRIVER, library, "hb", fakefarm.rest_prefix, fakefarm.download_prefix,
                          TOKEN, "42", "3"], env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         timeout=300)
    assert run.returncode == 0, run.stderr.decode(errors="replace")

    work_dir = tmp_path / "hb"
    device_id = (work_dir / "id.dat").read_text()
    assert len(device_id) == 32
    beats = fakefarm.requests("hb")
    assert len(beats) >= 3
    expected = "token=%s&uid=42&upspeed=0&dlspeed=0&fp=%s&ver=1.3.42.2008" % (ESCAPED_TOKEN, device_id)
    assert [(b["path"], b["query"]) for b in beats] == [("/api/hb", expected)] * len(beats)
    # 1.2 s apart at this scale, not once per loop pass (1 ms). The mean over all beats, since one beat that a
    # busy machine delays shortens the gap after it without shortening the whole span.
    times = [b["time"] for b in beats]
    assert (times[-1] - times[0]) / (len(times) - 1) >= 0.6, times

    # Asked once, uploaded once: the gzip of "transfer.log" as it stood then.
    logs = fakefarm.logs()
    assert [(l["gzip"], l["uid"], l["fp"]) for l in logs] == [(True, "42", device_id)]
    uploaded = logs[0]["text"]
    log = (work_dir / "transfer.log").read_text(errors="replace")
    assert uploaded and log.startswith(uploaded)
    assert "UploadLog url" in uploaded and "SetUid, uid : 42" in log
    assert "/api/hb?token=********&uid=42" in log
    for text in (log, uploaded):
        assert TOKEN not in text and ESCAPED_TOKEN not in text
