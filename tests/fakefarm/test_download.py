"""The fake download server: signed requests, files of farm jobs and folders, ranges and modification times."""
import email.utils
import time

import pytest

CONTENT = "0123456789" * 10


@pytest.fixture
def job(fakefarm):
    fakefarm.define_job({"job_id": 9, "uid": 42, "status": 2, "files": [
        {"path": "out/a b.exr", "content": CONTENT, "modify_time": 1700000123},
    ]})


def test_serves_a_job_file_with_its_modification_time(job, download):
    reply = download("/9/out/a b.exr")
    assert reply.status == 200 and reply.body == CONTENT.encode()
    assert email.utils.parsedate_to_datetime(reply.headers["Last-Modified"]).timestamp() == 1700000123


@pytest.mark.parametrize("request_range, status, body, content_range", [
    ("bytes=90-", 206, CONTENT[90:], "bytes 90-99/100"),
    ("bytes=0-9", 206, CONTENT[:10], "bytes 0-9/100"),
    ("bytes=95-200", 206, CONTENT[95:], "bytes 95-99/100"),
    ("bytes=-5", 206, CONTENT[95:], "bytes 95-99/100"),
    ("bytes=100-", 416, "", "bytes */100"),
    ("lines=1-", 416, "", "bytes */100"),
])
def test_ranges(job, download, request_range, status, body, content_range):
    reply = download("/9/out/a b.exr", headers={"Range": request_range})
    assert (reply.status, reply.body, reply.headers.get("Content-Range")) == (status, body.encode(), content_range)


@pytest.mark.parametrize("change, status", [
    ({"sign": "2"}, 403),
    ({"sign": "11"}, 403),
    ({"sign": ""}, 403),
    ({"ts": 1}, 403),
    ({"ts": "soon"}, 403),
    ({"token": "other"}, 403),
    ({}, 200),
])
def test_requests_are_checked(fakefarm, job, download, change, status):
    fakefarm.configure(token="tok")
    assert download("/9/out/a b.exr", **change).status == status


def test_any_single_character_signature_when_none_is_configured(fakefarm, job, download):
    fakefarm.configure(sign=None)
    assert download("/9/out/a b.exr", sign="z").status == 200
    assert download("/9/out/a b.exr", sign="zz").status == 403


@pytest.mark.parametrize("path", [
    "/9/../../escape.txt", "/9/../9/out/a b.exr", "/../../etc/passwd", "/9/out", "/9/missing.exr", "",
])
def test_paths_outside_the_listed_files_or_the_root_are_not_served(job, download, path):
    assert download(path).status == 404


def test_hostile_paths_are_listed_but_stored_and_served_only_inside_the_root(fakefarm, download, tmp_path):
    fakefarm.define_job({"job_id": 9, "uid": 42, "status": 2, "files": [
        {"path": "../../escape.txt", "content": "evil"},
        {"path": "../../../../escape.txt", "content": "evil"},
        {"path": "/abs.txt", "content": "abs"},
    ]})
    assert download("/9/../../escape.txt").status == 404
    assert download("/abs.txt").status == 404
    assert download("/9/abs.txt").body == b"abs"   # "/%d/%s" with "//" collapsed stays inside the root
    assert not list(tmp_path.parent.rglob("escape.txt"))


def test_walked_files_are_served_by_their_own_path(fakefarm, download):
    fakefarm.define_walk({"dir": "/9/frames", "files": [
        {"path": "/9/frames/a.png", "content": "pix", "uid": 42, "job_id": 9, "modify_time": 1700000000}]})
    assert download("/9/frames/a.png").body == b"pix"


def test_stale_time_stamp_window_is_configurable(fakefarm, job, download):
    fakefarm.configure(ts_window=10)
    assert download("/9/out/a b.exr", ts=int(time.time()) - 60).status == 403
    fakefarm.configure(ts_window=120)
    assert download("/9/out/a b.exr", ts=int(time.time()) - 60).status == 200


def test_paths_with_doubled_slashes_are_served_by_the_url_the_engine_builds(fakefarm, download):
    # A job file's URL is "/<job>/<Path>" with "//" replaced by "/" in one pass, so "///" leaves "//"; a walked
    # file's URL is its Path as listed.
    fakefarm.define_job({"job_id": 9, "uid": 42, "status": 2, "files": [{"path": "//deep.exr", "content": "d"}]})
    fakefarm.define_walk({"dir": "/9/w", "files": [
        {"path": "/9/w//a.png", "content": "w", "uid": 42, "job_id": 9}]})
    assert download("/9//deep.exr").body == b"d"
    assert download("/9/w//a.png").body == b"w"
