"""What the fake farm accepts and keeps from uploads: one-request uploads, block uploads and their assembly."""
import hashlib
import json
import socket

import pytest

from testing.fakefarm.server import sampled_sha1_hex


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def upload_params(path, data, digest, hash_type=4, uid="42"):
    return {"path": path, "size": len(data), "digest": digest, "jobid": 7, "uid": uid, "file_type": 2,
            "token": "tok", "ver": "1.3.42.2008", "hash_type": hash_type, "last_modified_time": "2024-1-2_3-4-5"}


BIG = bytes(bytearray((i * 7) % 251 for i in range(3 * 1048576 + 5)))


@pytest.mark.parametrize("hash_type, digest, status", [
    (4, sha1(BIG), 200),
    (4, sha1(BIG[:-1]), 400),
    (2, sampled_sha1_hex(BIG), 200),
    (2, sha1(BIG), 400),          # a whole-file digest is not the sampled one for a file over 1 MiB
    (1, "11111111", 200),         # placeholders are not checked
    (3, "11111111", 200),
])
def test_simple_upload_checks_the_digest_of_its_kind(fakefarm, rest, hash_type, digest, status):
    reply = rest("simple_upload", upload_params("max_d\\big.bin", BIG, digest, hash_type), "PUT", BIG)
    assert reply.status == status
    stored = [o for o in fakefarm.objects() if o["path"] == "max_d\\big.bin"]
    assert len(stored) == (1 if status == 200 else 0)
    if stored:
        assert fakefarm.object_bytes("42", "max_d\\big.bin") == BIG


def test_sampled_digest_reads_16k_at_every_whole_mib():
    one_mib = b"a" * 1048576
    assert sampled_sha1_hex(one_mib) == sha1(one_mib[:16384])
    assert sampled_sha1_hex(one_mib + b"b") == sha1(one_mib[:16384] + b"b")
    assert sampled_sha1_hex(b"") == sha1(b"")


def test_simple_upload_refuses_a_body_of_another_size(fakefarm, rest):
    params = upload_params("p", b"abcd", sha1(b"abcd"))
    assert rest("simple_upload", params, "PUT", b"abc").status == 400
    assert fakefarm.objects() == []


def test_block_upload_resumes_and_assembles(fakefarm, rest):
    fakefarm.configure(block_size=1048576)
    digest = sha1(BIG)
    params = upload_params("max_d\\big.bin", BIG, digest)
    layout = rest("init_upload", params).body
    layout = json.loads(layout.decode())
    assert layout["code"] == 0 and layout["block_size"] == 1048576 and layout["block_count"] == 4
    assert layout["blocks_list"] == [0, 1, 2, 3]
    upload_id = layout["id"]

    def block(index, data=None, size=None, digest=None, upload=upload_id):
        piece = BIG[index * 1048576:(index + 1) * 1048576] if data is None else data
        query = {"id": upload, "size": len(piece) if size is None else size,
                 "digest": sha1(piece) if digest is None else digest, "idx": index, "uid": 42, "token": "tok",
                 "thid": 0}
        return rest("upload_block", query, "PUT", piece).status

    assert block(0) == 200
    assert block(3) == 200                                   # the last block holds the 5 remaining bytes
    assert block(1, digest="0" * 40) == 400
    assert block(1, data=BIG[:1000]) == 400                  # not the layout's size for this index
    assert block(4, data=b"x") == 400                        # beyond the layout
    assert block(1, upload="nope") == 404
    mk = {"job_id": 7, "id": upload_id, "fp": "f" * 32, "uid": 42, "token": "tok", "ver": "1.3.42.2008"}
    assert rest("mkfile", mk).status == 400                  # blocks 1 and 2 are still missing

    again = json.loads(rest("init_upload", params).body.decode())
    assert again["id"] == upload_id and again["blocks_list"] == [1, 2]
    assert block(1) == 200 and block(2) == 200
    assert rest("mkfile", mk).status == 200
    assert rest("mkfile", mk).status == 200   # a repeated assembly finds the file complete
    assert fakefarm.object_bytes("42", "max_d\\big.bin") == BIG
    assert json.loads(rest("init_upload", params).body.decode())["code"] == 1


def test_assembly_checks_the_whole_files_digest(fakefarm, rest):
    fakefarm.configure(block_size=1048576)
    data = BIG[:1048576 + 10]
    layout = json.loads(rest("init_upload", upload_params("p", data, sha1(b"other"))).body.decode())
    for index in range(layout["block_count"]):
        piece = data[index * 1048576:(index + 1) * 1048576]
        query = {"id": layout["id"], "size": len(piece), "digest": sha1(piece), "idx": index, "uid": 42,
                 "token": "tok", "thid": 1}
        assert rest("upload_block", query, "PUT", piece).status == 200
    mk = {"job_id": 7, "id": layout["id"], "fp": "f" * 32, "uid": 42, "token": "tok", "ver": "1.3.42.2008"}
    assert rest("mkfile", mk).status == 400
    assert fakefarm.objects() == []
    assert rest("mkfile", dict(mk, id="unknown")).status == 404


def test_an_object_already_held_answers_code_1_only_for_the_same_size_and_digest(fakefarm, rest):
    fakefarm.put_object("42", "a.bin", content="hello", digest="d1")
    assert json.loads(rest("init_upload", upload_params("a.bin", b"hello", "d1")).body.decode())["code"] == 1
    assert json.loads(rest("init_upload", upload_params("a.bin", b"hello", "d2")).body.decode())["code"] == 0
    assert json.loads(rest("init_upload", upload_params("a.bin", b"hello", "d1", uid="43")).body.decode())[
        "code"] == 0


def test_put_with_expect_100_continue_is_answered(fakefarm):
    """libcurl sends every PUT with Expect: 100-continue and waits for the interim reply before the body."""
    data = b"z" * 5000
    query = "path=e.bin&size=5000&digest=%s&jobid=1&uid=42&file_type=2&token=t&ver=v&hash_type=4" \
            "&last_modified_time=x" % sha1(data)
    with socket.create_connection(("127.0.0.1", fakefarm.rest_port), timeout=30) as sock:
        sock.sendall(("PUT /api/simple_upload?%s HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n"
                      "Expect: 100-continue\r\n\r\n" % query).encode())
        interim = b""
        while b"\r\n\r\n" not in interim:
            interim += sock.recv(4096)
        assert interim.startswith(b"HTTP/1.1 100")
        sock.sendall(data)
        final = b""
        while b"\r\n\r\n" not in final:
            final += sock.recv(4096)
        assert final.startswith(b"HTTP/1.1 200")
    assert fakefarm.object_bytes("42", "e.bin") == data


@pytest.mark.parametrize("hash_type, digest", [(2, sampled_sha1_hex(BIG)), (4, sha1(BIG)), (1, "11111111")])
def test_block_upload_with_each_digest_kind(fakefarm, rest, hash_type, digest):
    fakefarm.configure(block_size=2 * 1048576)
    params = upload_params("k.bin", BIG, digest, hash_type)
    layout = json.loads(rest("init_upload", params).body.decode())
    for index in layout["blocks_list"]:
        piece = BIG[index * 2 * 1048576:(index + 1) * 2 * 1048576]
        query = {"id": layout["id"], "size": len(piece), "digest": sha1(piece), "idx": index, "uid": 42,
                 "token": "tok", "thid": 0}
        assert rest("upload_block", query, "PUT", piece).status == 200
    mk = {"job_id": 7, "id": layout["id"], "fp": "f" * 32, "uid": 42, "token": "tok", "ver": "1.3.42.2008"}
    assert rest("mkfile", mk).status == 200
    assert fakefarm.object_bytes("42", "k.bin") == BIG
