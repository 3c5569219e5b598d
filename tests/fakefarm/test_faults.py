"""Fault knobs: each injected fault shapes exactly the requests it matches, as many times as asked."""
import base64
import http.client
import json
import socket
import threading
import time

import pytest

CONTENT = bytes(bytearray(i % 256 for i in range(200000)))


@pytest.fixture
def job(fakefarm):
    fakefarm.define_job({"job_id": 9, "uid": 42, "status": 2, "files": [
        {"path": "big.bin", "content_b64": base64.b64encode(CONTENT).decode(),
         "modify_time": 1700000000}]})


def raw_download(fakefarm, headers=""):
    """The bytes the download server sends for big.bin until it closes the connection."""
    query = "token=t&path=%%2F9%%2Fbig.bin&ts=%d&sign=1" % int(time.time())
    with socket.create_connection(("127.0.0.1", fakefarm.download_port), timeout=30) as sock:
        sock.sendall(("GET /dl?%s HTTP/1.1\r\nHost: h\r\nConnection: close\r\n%s\r\n" % (query, headers)).encode())
        data = b""
        while True:
            piece = sock.recv(65536)
            if not piece:
                return data
            data += piece


def split(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    return int(lines[0].split()[1]), headers, body


@pytest.mark.parametrize("rule, status, body", [
    ({"status": 500}, 500, b""),
    ({"status": 403, "body": "denied"}, 403, b"denied"),
    ({"status": 204}, 204, b""),
    ({"body": "not json"}, 200, b"not json"),
    ({"body": "{\"code\": \"0\"}"}, 200, b"{\"code\": \"0\"}"),
])
def test_status_and_body_replace_the_reply(fakefarm, rest, rule, status, body):
    fakefarm.fault("init_upload", **rule)
    reply = rest("init_upload", {"size": 1, "path": "p", "digest": "d", "uid": 1, "jobid": 1})
    assert (reply.status, reply.body) == (status, body)
    assert json.loads(rest("init_upload", {"size": 1, "path": "p", "digest": "d", "uid": 1,
                                           "jobid": 1}).body)["code"] == 0


def test_times_and_match_select_the_requests(fakefarm, rest):
    fakefarm.fault("hb", status=500, times=2, match={"uid": 7})
    statuses = [rest("hb", {"token": "t", "uid": uid}).status for uid in (1, 7, 7, 7)]
    assert statuses == [200, 500, 500, 200]
    fakefarm.fault("hb", status=503, times=-1)
    assert [rest("hb", {"uid": 1}).status for _ in range(3)] == [503, 503, 503]


def test_drop_now_closes_without_a_reply(fakefarm, rest):
    fakefarm.fault("hb", drop_now=True)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        rest("hb", {"uid": 1})
    assert rest("hb", {"uid": 1}).status == 200
    assert len(fakefarm.requests("hb")) == 2


def test_drop_after_sends_k_body_bytes_then_closes(fakefarm, job):
    fakefarm.fault("download", drop_after=1000)
    status, headers, body = split(raw_download(fakefarm))
    assert status == 200 and headers["Content-Length"] == str(len(CONTENT))
    assert body == CONTENT[:1000]


def test_short_body_is_a_consistent_but_truncated_reply(fakefarm, job):
    fakefarm.fault("download", short=10)
    status, headers, body = split(raw_download(fakefarm))
    assert (status, headers["Content-Length"], body) == (200, "10", CONTENT[:10])


def test_wrong_size_serves_other_bytes(fakefarm, job):
    fakefarm.fault("download", wrong_size=7)
    assert split(raw_download(fakefarm))[2] == CONTENT[:7]


def test_no_length_ends_the_body_with_the_connection(fakefarm, job):
    fakefarm.fault("download", no_length=True)
    connection = http.client.HTTPConnection("127.0.0.1", fakefarm.download_port, timeout=30)
    try:
        connection.request("GET", "/dl?token=t&path=%%2F9%%2Fbig.bin&ts=%d&sign=1" % int(time.time()))
        reply = connection.getresponse()
        assert reply.getheader("Content-Length") is None
        assert reply.read() == CONTENT
    finally:
        connection.close()


def test_ignored_range_serves_the_whole_file(fakefarm, job):
    fakefarm.fault("download", ignore_range=True)
    status, headers, body = split(raw_download(fakefarm, "Range: bytes=100-\r\n"))
    assert status == 200 and body == CONTENT and "Content-Range" not in headers
    status, headers, body = split(raw_download(fakefarm, "Range: bytes=100-\r\n"))
    assert status == 206 and body == CONTENT[100:]


def test_range_from_answers_from_another_byte_and_the_sent_bytes_are_counted(fakefarm, job):
    fakefarm.fault("download", range_from=40)
    status, headers, body = split(raw_download(fakefarm, "Range: bytes=100-\r\n"))
    assert status == 206 and headers["Content-Range"] == "bytes 40-%d/%d" % (len(CONTENT) - 1, len(CONTENT))
    assert body == CONTENT[40:]
    assert [r["body_sent"] for r in fakefarm.requests("download")] == [len(CONTENT) - 40]


def test_modify_time_override_changes_last_modified(fakefarm, job):
    fakefarm.fault("download", modify_time=1700000999)
    assert split(raw_download(fakefarm))[1]["Last-Modified"] == "Tue, 14 Nov 2023 22:29:59 GMT"


def test_stall_and_throttle_slow_the_reply(fakefarm, job):
    fakefarm.fault("download", stall=0.5, stall_after=100)
    started = time.monotonic()
    assert split(raw_download(fakefarm))[2] == CONTENT
    assert time.monotonic() - started >= 0.5

    fakefarm.fault("download", throttle=400000)   # 200000 bytes at 400000 bytes per second
    started = time.monotonic()
    assert split(raw_download(fakefarm))[2] == CONTENT
    assert time.monotonic() - started >= 0.45


def test_reset_ends_a_stall_at_once(fakefarm, rest):
    fakefarm.fault("hb", stall=600)
    result = {}
    worker = threading.Thread(target=lambda: result.update(status=rest("hb", {"uid": 1}).status))
    worker.start()
    assert _wait(lambda: fakefarm.requests("hb"))
    fakefarm.reset()
    worker.join(60)
    assert result == {"status": 200}


def test_reset_ends_a_stall_that_starts_after_the_request_was_recorded(monkeypatch, tmp_path):
    """A reset that comes between recording a request and the start of its stall still ends that stall."""
    from testing.fakefarm import server
    entered = threading.Event()
    go_on = threading.Event()
    plain_reply = server.Farm.hb_reply

    def held_reply(farm):
        entered.set()
        go_on.wait(30)
        return plain_reply(farm)

    monkeypatch.setattr(server.Farm, "hb_reply", held_reply)
    farm = server.Farm(str(tmp_path))
    rest = server.make_server(farm, "rest")
    threading.Thread(target=rest.serve_forever, daemon=True).start()
    try:
        farm.add_fault({"method": "hb", "stall": 600})
        result = {}

        def beat():
            connection = http.client.HTTPConnection("127.0.0.1", rest.server_address[1], timeout=60)
            connection.request("GET", "/api/hb?uid=1")
            result["status"] = connection.getresponse().status
            connection.close()

        worker = threading.Thread(target=beat)
        worker.start()
        assert entered.wait(30) and farm.requests_of("hb")
        farm.reset()
        go_on.set()
        worker.join(60)
        assert result == {"status": 200}
    finally:
        go_on.set()
        rest.shutdown()
        rest.server_close()


def _wait(condition, limit=30.0):
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def test_unknown_fault_or_config_is_refused(fakefarm):
    with pytest.raises(RuntimeError):
        fakefarm.configure(no_such_knob=1)
    with pytest.raises(RuntimeError):
        fakefarm.control("fault", {"status": 500})


def test_drop_request_after_reads_k_bytes_of_an_upload_then_closes(fakefarm):
    fakefarm.fault("simple_upload", drop_request_after=1000)
    with socket.create_connection(("127.0.0.1", fakefarm.rest_port), timeout=30) as sock:
        sock.sendall(b"PUT /api/simple_upload?path=p&size=5000 HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n")
        sock.sendall(b"u" * 1000)
        assert sock.recv(4096) == b""
    assert fakefarm.requests("simple_upload")[0]["body_size"] == 1000
    assert fakefarm.objects() == []
