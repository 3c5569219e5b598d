"""The fake farm's REST replies: heartbeat, log upload, the file lists of farm jobs and folder walks."""
import gzip
import json

import pytest

RECORD_KEYS = ["Id", "Uid", "JobId", "FileSize", "Path", "ModifyTime", "Digest", "DigestTime", "UpdateTime"]


def page(rest, job_id, start, count=1000, uid=42):
    reply = rest("query_download_files", {"jobid": job_id, "uid": uid, "from": start, "count": count,
                                          "token": "tok", "ver": "1.3.42.2008"})
    assert reply.status == 200
    return json.loads(reply.body.decode())


def test_file_list_pages_by_update_time(fakefarm, rest):
    files = [{"path": "out/f%d.exr" % i, "content": "x" * i, "update_time": 100 + i // 2} for i in range(6)]
    fakefarm.define_job({"job_id": 9, "uid": 42, "status": 1, "files": files})
    first = page(rest, 9, 0, count=4)
    assert first["Code"] == 0 and first["Status"] == 1 and first["FileCount"] == 4
    assert "IsHeartBeatTick" not in first
    assert [f["Path"] for f in first["Files"]] == ["out/f0.exr", "out/f1.exr", "out/f2.exr", "out/f3.exr"]
    # The next page starts after the given update time: the cursor minus 1 sends the last time's files again.
    assert [f["Path"] for f in page(rest, 9, 101, count=4)["Files"]] == ["out/f4.exr", "out/f5.exr"]
    assert [f["Path"] for f in page(rest, 9, 100, count=4)["Files"]] == [
        "out/f2.exr", "out/f3.exr", "out/f4.exr", "out/f5.exr"]
    assert page(rest, 9, 102)["Files"] == []


def test_file_records_carry_every_member(fakefarm, rest):
    fakefarm.define_job({"job_id": 9, "uid": 42, "status": 2, "is_heartbeat_tick": False, "files": [
        {"path": "a.exr", "content": "abc", "modify_time": 1700000123, "update_time": 5, "id": 77}]})
    reply = page(rest, 9, 0)
    assert reply["IsHeartBeatTick"] is False and reply["Status"] == 2 and "HttpUrl" in reply
    record = reply["Files"][0]
    assert list(record) == RECORD_KEYS
    assert record == {"Id": 77, "Uid": 42, "JobId": 9, "FileSize": 3, "Path": "a.exr", "ModifyTime": 1700000123,
                      "Digest": "a9993e364706816aba3e25717850c26c9cd0d89d", "DigestTime": 1700000000,
                      "UpdateTime": 5}


def test_records_can_be_shaped_to_be_wrong(fakefarm, rest):
    fakefarm.define_job({"job_id": 9, "uid": 42, "status": 2, "files": [
        {"path": "a.exr", "content": "abc", "omit": ["Digest"]},
        {"path": "b.exr", "content": "abc", "raw": {"Uid": -1}, "file_size": 99, "update_time": 2},
        {"path": "c.exr", "content": "abc", "raw": {"UpdateTime": "late", "Id": None}}]})
    records = page(rest, 9, 0)["Files"]
    assert "Digest" not in records[0]
    assert records[1]["Uid"] == -1 and records[1]["FileSize"] == 99
    assert records[2]["UpdateTime"] == "late" and records[2]["Id"] is None
    assert [r["Path"] for r in page(rest, 9, 5)["Files"]] == ["c.exr"]   # listed from every cursor
    fakefarm.set_job(9, status=1, is_heartbeat_tick=True)
    reply = page(rest, 9, 0)
    assert reply["Status"] == 1 and reply["IsHeartBeatTick"] is True


@pytest.mark.parametrize("job_id, uid", [(10, 42), (9, 43)])
def test_unknown_job_is_a_failed_reply(fakefarm, rest, job_id, uid):
    fakefarm.define_job({"job_id": 9, "uid": 42, "status": 2})
    assert page(rest, job_id, 0, uid=uid)["Code"] != 0


def test_walk_lists_a_defined_folder(fakefarm, rest):
    fakefarm.define_walk({"dir": "/9/frames", "files": [
        {"path": "/9/frames/a.png", "content": "pix", "uid": 42, "job_id": 9}]})
    reply = json.loads(rest("walk", {"dir": "/9/frames", "token": "t", "id": "1700000000000", "uid": 42}).body)
    assert reply["code"] == 0 and [f["Path"] for f in reply["files"]] == ["/9/frames/a.png"]
    missing = json.loads(rest("walk", {"dir": "/9/other", "token": "t", "id": "1", "uid": 42}).body)
    assert missing["code"] != 0


def test_heartbeat_asks_for_the_log_as_configured(fakefarm, rest):
    def asks():
        return json.loads(rest("hb", {"token": "t", "uid": 1}).body)["log"]
    assert asks() is False
    fakefarm.configure(hb_log="once")
    assert [asks(), asks()] == [True, False]
    fakefarm.configure(hb_log=True)
    assert [asks(), asks()] == [True, True]


def test_log_upload_keeps_the_gunzipped_text(fakefarm, rest):
    text = "[2024-01-01 00:00:00.000] [transfer] [info] hello\n"
    assert rest("log", {"token": "t", "uid": 42, "fp": "f"}, "POST", gzip.compress(text.encode())).status == 200
    assert rest("log", {"token": "t", "uid": 42, "fp": "f"}, "POST", b"plain text").status == 400
    logs = fakefarm.logs()
    assert [(l["text"], l["gzip"], l["uid"]) for l in logs] == [(text, True, "42"), ("", False, "42")]


def test_token_is_checked_when_configured(fakefarm, rest):
    fakefarm.configure(token="a+b/c")
    assert rest("hb", {"token": "a+b/c", "uid": 1}).status == 200   # sent escaped, compared unescaped
    assert rest("hb", {"token": "a b/c", "uid": 1}).status == 403
    assert rest("hb", {"uid": 1}).status == 403


def test_requests_are_recorded_with_their_raw_query(fakefarm, rest):
    rest("hb", {"token": "a+b", "uid": 1})
    rest("nonsense")
    recorded = fakefarm.requests()
    assert [(r["method"], r["query"]) for r in recorded] == [("hb", "token=a%2Bb&uid=1"), ("nonsense", "")]
    assert recorded[0]["params"] == {"token": "a+b", "uid": "1"}
    assert fakefarm.requests("hb")[0]["path"] == "/api/hb"


def test_reset_forgets_everything(fakefarm, rest):
    fakefarm.define_job({"job_id": 9, "uid": 42, "status": 2, "files": [{"path": "a", "content": "a"}]})
    fakefarm.put_object("42", "x", content="x")
    fakefarm.fault("hb", status=500, times=-1)
    fakefarm.reset()
    assert rest("hb", {"token": "t", "uid": 1}).status == 200
    assert fakefarm.objects() == [] and page(rest, 9, 0)["Code"] != 0
    assert [r["method"] for r in fakefarm.requests()] == ["hb", "query_download_files"]
