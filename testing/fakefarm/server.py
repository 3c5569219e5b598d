"""Stand-in for the farm's REST server and download server, for tests.

One process, two HTTP/1.1 servers on 127.0.0.1 with ports the OS picks. The first line printed is
"rest=<port> download=<port>", the second "ready: ..." with the prefixes to give the engine. It runs until SIGTERM
or SIGINT; with --until-stdin-closes also until its standard input closes. The REST server answers every request
name by the last segment of its path (so any prefix path works, "/api/hb" as well as "/custom/hb"); its control
API lives under "/_ctl/".
What arrives is kept (uploaded objects on disk below the root folder, logs in memory) and every request is
recorded, so tests can check what the engine sent. See README.md for the control API and the fault knobs.
"""
import argparse
import base64
import email.utils
import gzip
import hashlib
import json
import math
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import traceback
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

PLACEHOLDER_DIGEST = "11111111"
MIB = 1048576


def sha1_hex(data):
    return hashlib.sha1(data).hexdigest()


def _sampled_sha1(sample_at, size):
    digest = hashlib.sha1()
    offset = 0
    while offset == 0 or offset < size:
        sample = sample_at(offset)
        if not sample:
            break
        digest.update(sample)
        offset += MIB
    return digest.hexdigest()


def sampled_sha1_hex(data):
    """SHA-1 over 16 KiB samples at offset 0 and at every whole MiB below the size (the engine's hash_type 2)."""
    return _sampled_sha1(lambda offset: data[offset:offset + 16384], len(data))


def sampled_sha1_of_file(path):
    with open(path, "rb") as stream:
        def sample_at(offset):
            stream.seek(offset)
            return stream.read(16384)
        return _sampled_sha1(sample_at, os.path.getsize(path))


def digest_matches(data, digest, hash_type):
    if hash_type == 4:
        return sha1_hex(data) == digest
    if hash_type == 2:
        return sampled_sha1_hex(data) == digest
    return True  # a placeholder digest says nothing about the bytes


def _order(record):
    """Paging order of a record: by UpdateTime, then Id; members that are no numbers sort after every number."""
    def number(value):
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            return value
        return float("inf")
    return number(record.get("UpdateTime")), number(record.get("Id"))


def write_atomic(path, data):
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".part-")
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(data)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


def file_content(definition):
    """The bytes of a file definition: "content" (text), "content_b64", or "size" bytes of a repeating pattern."""
    if "content_b64" in definition:
        return base64.b64decode(definition["content_b64"])
    if "content" in definition:
        return definition["content"].encode("utf-8")
    size = int(definition.get("size", 0))
    pattern = bytes(range(256))
    return (pattern * (size // 256 + 1))[:size]


class Farm(object):
    """Everything the fake farm knows, changed under its lock; handlers never touch the state directly."""

    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.lock = threading.Lock()
        self.released = threading.Event()  # set on reset and shutdown: ends every stall at once
        self.next_file_id = 1
        self.connections = 0  # client connections accepted so far, on both ports (never reset: numbers stay unique)
        self.reset()

    # -- state --------------------------------------------------------------------------------------------

    def reset(self):
        with self.lock:
            self.released.set()
            self.released = threading.Event()
            self.config = {
                "token": None,          # expected token text (unescaped); None accepts any
                "sign": "1",            # expected download signature; None accepts any single character
                "ts_window": 600,       # seconds that a download time stamp may be off
                "block_size": 4194304,
                "hb_log": False,        # the "log" member of "/hb" replies; "once": true for one reply
                "http_url": "",
            }
            self.requests = []
            self.faults = []
            self.logs = []
            self.jobs = {}
            self.walks = {}
            self.objects = {}
            self.sessions = {}
            for name in ("objects", "sessions", "files"):
                shutil.rmtree(os.path.join(self.root, name), ignore_errors=True)
            os.makedirs(os.path.join(self.root, "files"), exist_ok=True)

    def set_config(self, values):
        with self.lock:
            unknown = set(values) - set(self.config)
            if unknown:
                raise ValueError("unknown config keys: %s" % ", ".join(sorted(unknown)))
            self.config.update(values)

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def next_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def count_sent(self, entry, size):
        with self.lock:
            entry["body_sent"] = size

    def requests_of(self, method):
        with self.lock:
            # Copies: a reply still being sent updates its request's "body_sent".
            return [dict(r) for r in self.requests if method is None or r["method"] == method]

    # -- faults -------------------------------------------------------------------------------------------

    def add_fault(self, rule):
        if "method" not in rule:
            raise ValueError("a fault needs a method")
        rule = dict(rule)
        rule.setdefault("times", 1)
        rule.setdefault("match", {})
        with self.lock:
            self.faults.append(rule)

    def take_fault(self, method, params):
        """The first rule for this request, its count lowered; rules with times -1 never run out."""
        with self.lock:
            for rule in self.faults:
                if rule["method"] != method or rule["times"] == 0:
                    continue
                if any(params.get(k) != str(v) for k, v in rule["match"].items()):
                    continue
                if rule["times"] > 0:
                    rule["times"] -= 1
                return dict(rule)
        return None

    # -- farm jobs and folders ----------------------------------------------------------------------------

    def _store_path(self, url):
        """Where the download server keeps the file of a server path, or None when it would leave the root."""
        base = os.path.join(self.root, "files")
        if "\x00" in url:
            return None  # no file name on any system
        target = os.path.realpath(os.path.join(base, url.replace("\\", "/").lstrip("/")))
        if os.path.commonpath([base, target]) != base or target == base:
            return None
        return target

    def _make_record(self, definition, uid, job_id, url):
        data = file_content(definition)
        with self.lock:
            file_id = definition.get("id")
            if file_id is None:
                file_id = self.next_file_id
                self.next_file_id += 1
            else:
                self.next_file_id = max(self.next_file_id, int(file_id) + 1)
        record = {
            "Id": file_id,
            "Uid": definition.get("uid", uid),
            "JobId": definition.get("job_id", job_id),
            "FileSize": definition.get("file_size", len(data)),
            "Path": definition["path"],
            "ModifyTime": definition.get("modify_time", 1700000000),
            "Digest": definition.get("digest", sha1_hex(data)),
            "DigestTime": definition.get("digest_time", 1700000000),
            "UpdateTime": definition.get("update_time", 1),
        }
        for key in definition.get("omit", []):
            record.pop(key, None)
        record.update(definition.get("raw", {}))  # members of any type, for replies the engine must reject
        target = self._store_path(url)
        if target is not None and definition.get("stored", True):
            write_atomic(target, data)
        served = {"path": target, "modify_time": definition.get("served_modify_time", record.get("ModifyTime"))}
        return record, served

    def define_job(self, definition):
        job_id = int(definition["job_id"])
        uid = definition.get("uid", 1)
        job = {"uid": uid, "status": definition.get("status", 0), "files": [], "served": {}}
        if "is_heartbeat_tick" in definition:
            job["is_heartbeat_tick"] = definition["is_heartbeat_tick"]
        for entry in definition.get("files", []):
            url = ("/%d/%s" % (job_id, entry["path"])).replace("//", "/")
            record, served = self._make_record(entry, uid, job_id, url)
            job["files"].append(record)
            job["served"][url] = served
        with self.lock:
            self.jobs[job_id] = job

    def set_job(self, definition):
        with self.lock:
            job = self.jobs[int(definition["job_id"])]
            for key in ("status", "is_heartbeat_tick"):
                if key in definition:
                    job[key] = definition[key]

    def define_walk(self, definition):
        folder = {"code": definition.get("code", 0), "files": [], "served": {}}
        for entry in definition.get("files", []):
            record, served = self._make_record(entry, entry.get("uid", 1), entry.get("job_id", 0), entry["path"])
            folder["files"].append(record)
            folder["served"][entry["path"]] = served
        with self.lock:
            self.walks[definition["dir"]] = folder

    def served_file(self, url):
        """(local path, modify time) of a server path exactly as listed, or None."""
        with self.lock:
            for owner in list(self.jobs.values()) + list(self.walks.values()):
                served = owner["served"].get(url)
                if served is not None:
                    return served
        return None

    def list_page(self, job_id, uid, start, count):
        with self.lock:
            job = self.jobs.get(job_id)
            if job is None or job["uid"] != uid:
                return {"Code": 1, "Msg": "no such job"}
            # A record whose UpdateTime is no number (shaped wrongly on purpose) is on every page, last.
            files = sorted((f for f in job["files"] if _order(f)[0] > start), key=_order)
            page = files[:count]
            reply = {"Code": 0, "Status": job["status"], "FileCount": len(page),
                     "HttpUrl": self.config["http_url"], "Files": page}
            if "is_heartbeat_tick" in job:
                reply["IsHeartBeatTick"] = job["is_heartbeat_tick"]
            return reply

    def walk(self, folder):
        with self.lock:
            entry = self.walks.get(folder)
            if entry is None:
                return {"code": 1, "msg": "no such folder"}
            return {"code": entry["code"], "files": entry["files"]}

    # -- uploads ------------------------------------------------------------------------------------------

    def _object_file(self, uid, path):
        return os.path.join(self.root, "objects", hashlib.sha1(("%s\n%s" % (uid, path)).encode("utf-8")).hexdigest())

    def store_object(self, uid, path, data, digest, job_id):
        target = self._object_file(uid, path)
        write_atomic(target, data)
        self._remember_object(uid, path, target, len(data), digest, sha1_hex(data), job_id)

    def _remember_object(self, uid, path, target, size, digest, sha1, job_id):
        with self.lock:
            self.objects[(uid, path)] = {"uid": uid, "path": path, "size": size, "digest": digest,
                                         "sha1": sha1, "job_id": job_id, "file": target}

    def object_info(self, uid, path):
        with self.lock:
            return self.objects.get((uid, path))

    def init_upload(self, params):
        uid, path = params["uid"], params["path"]
        size = int(params["size"])
        digest = params["digest"]
        existing = self.object_info(uid, path)
        if existing and existing["size"] == size and existing["digest"] == digest:
            return {"code": 1, "msg": "file exists"}
        key = (uid, path, size, digest)
        with self.lock:
            for session in self.sessions.values():
                if session["key"] == key and not session["done"]:
                    break
            else:
                block_size = int(self.config["block_size"])
                session = {"id": uuid.uuid4().hex, "key": key, "uid": uid, "path": path, "size": size,
                           "digest": digest, "hash_type": int(params.get("hash_type", "0")),
                           "job_id": params.get("jobid"), "block_size": block_size,
                           "block_count": max(1, int(math.ceil(size / float(block_size)))),
                           "received": set(), "done": False}
                self.sessions[session["id"]] = session
            missing = [i for i in range(session["block_count"]) if i not in session["received"]]
            return {"code": 0, "msg": "ok", "id": session["id"], "block_size": session["block_size"],
                    "block_count": session["block_count"], "blocks_list": missing}

    def _block_file(self, session_id, index):
        return os.path.join(self.root, "sessions", session_id, "%d" % index)

    def upload_block(self, params, body):
        """HTTP status for one block: 404 unknown upload, 400 a block that does not fit the layout or its digest."""
        with self.lock:
            session = self.sessions.get(params.get("id", ""))
            if session is None:
                return 404
            index = int(params["idx"])
            if not 0 <= index < session["block_count"]:
                return 400
            expected = session["block_size"]
            if index == session["block_count"] - 1:
                expected = session["size"] - index * session["block_size"]
        if int(params["size"]) != expected or len(body) != expected or sha1_hex(body) != params["digest"]:
            return 400
        write_atomic(self._block_file(session["id"], index), body)
        with self.lock:
            session["received"].add(index)
        return 200

    def mkfile(self, params):
        with self.lock:
            session = self.sessions.get(params.get("id", ""))
            if session is None:
                return 404
            if session["done"]:
                return 200  # assembled already: a repeated request finds the file complete
            if len(session["received"]) != session["block_count"]:
                return 400
        handle, assembled = tempfile.mkstemp(dir=os.path.join(self.root, "sessions", session["id"]),
                                             prefix=".assembled-")
        whole = hashlib.sha1()
        size = 0
        with os.fdopen(handle, "wb") as out:
            for index in range(session["block_count"]):
                with open(self._block_file(session["id"], index), "rb") as block:
                    data = block.read()
                whole.update(data)
                size += len(data)
                out.write(data)
        if size != session["size"] or not self._assembled_digest_ok(assembled, whole, session):
            os.remove(assembled)
            return 400
        target = self._object_file(session["uid"], session["path"])
        os.makedirs(os.path.dirname(target), exist_ok=True)
        os.replace(assembled, target)
        self._remember_object(session["uid"], session["path"], target, size, session["digest"], whole.hexdigest(),
                              session["job_id"])
        shutil.rmtree(os.path.join(self.root, "sessions", session["id"]), ignore_errors=True)
        with self.lock:
            session["done"] = True
        return 200

    @staticmethod
    def _assembled_digest_ok(path, whole, session):
        if session["hash_type"] == 4:
            return whole.hexdigest() == session["digest"]
        if session["hash_type"] == 2:
            return sampled_sha1_of_file(path) == session["digest"]
        return True

    def add_log(self, params, body):
        try:
            text = gzip.decompress(body).decode("utf-8", "replace")
            readable = True
        except (OSError, EOFError):
            text, readable = "", False
        with self.lock:
            self.logs.append({"uid": params.get("uid"), "fp": params.get("fp"), "text": text,
                              "gzip": readable, "size": len(body)})
        return readable

    def hb_reply(self):
        with self.lock:
            value = self.config["hb_log"]
            if value == "once":
                self.config["hb_log"] = False
                value = True
            return {"code": 0, "log": value}

    # -- control views ------------------------------------------------------------------------------------

    def logs_view(self):
        with self.lock:
            return list(self.logs)

    def objects_view(self):
        with self.lock:
            return [{k: v for k, v in o.items() if k != "file"} for o in self.objects.values()]

    def sessions_view(self):
        with self.lock:
            return [{"id": s["id"], "path": s["path"], "uid": s["uid"], "size": s["size"],
                     "block_size": s["block_size"], "block_count": s["block_count"],
                     "received": sorted(s["received"]), "done": s["done"]} for s in self.sessions.values()]


class FileSlice(object):
    """`length` bytes from `first` on, of a file (`path`) or of bytes in memory (`data`); a context manager that
    holds the file open while the bytes are sent."""

    def __init__(self, path, first, length, data=None):
        self.path, self.first, self.length, self.data = path, first, length, data
        self.stream = None

    def __len__(self):
        return self.length

    def part(self, first, length):
        return FileSlice(self.path, self.first + first, length, self.data)

    def __enter__(self):
        if self.path is not None:
            self.stream = open(self.path, "rb")
        return self

    def __exit__(self, *exc):
        if self.stream is not None:
            self.stream.close()

    def read(self, start, end):
        """Bytes [start, end) of the slice."""
        if self.stream is None:
            return self.data[self.first + start:self.first + end]
        self.stream.seek(self.first + start)
        return self.stream.read(end - start)


class FarmHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeFarm/1"
    farm = None  # set on the subclass of each server
    side = None
    body_sent = 0  # reply body bytes written for the request in hand

    def log_message(self, format, *args):
        pass  # the requests are recorded; stderr stays quiet

    def setup(self):
        BaseHTTPRequestHandler.setup(self)
        # One handler per client connection: requests that share the number came over one connection.
        self.connection_number = self.farm.next_connection()

    # -- request helpers ----------------------------------------------------------------------------------

    def _read_body(self, throttle):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        parts = []
        left = length
        while left > 0:
            piece = self.rfile.read(min(left, throttle or 65536))
            if not piece:
                break
            parts.append(piece)
            left -= len(piece)
            if throttle:
                self._pause(len(piece) / float(throttle))
        return b"".join(parts)

    def _pause(self, seconds):
        self.released.wait(seconds)

    def _drop(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _send(self, status, body=b"", headers=None, fault=None):
        """Sends a reply, shaped by the fault: stall, throttle, a short body, a drop after K body bytes.
        `body` is text, bytes or a FileSlice (read while it is sent, so large files never sit in memory)."""
        fault = fault or {}
        if "stall" in fault and "stall_after" not in fault:
            self._pause(float(fault["stall"]))
        if isinstance(body, str):
            body = body.encode("utf-8")
        if not isinstance(body, FileSlice):
            body = FileSlice(None, 0, len(body), body)
        length = len(body)
        if "short" in fault:
            length = min(length, int(fault["short"]))
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if fault.get("no_length"):
            # The body ends where the connection does.
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        if self.command == "HEAD":
            return
        limit = int(fault["drop_after"]) if "drop_after" in fault else None
        stall_at = int(fault["stall_after"]) if "stall_after" in fault else None
        throttle = int(fault.get("throttle", 0))
        sent = 0
        step = throttle or 262144
        with body:
            while sent < length:
                end = min(length, sent + step)
                if limit is not None:
                    end = min(end, limit)
                if stall_at is not None and sent < stall_at:
                    end = min(end, stall_at)
                if end > sent:
                    self.wfile.write(body.read(sent, end))
                    self.wfile.flush()
                    self.body_sent += end - sent
                if throttle:
                    self._pause((end - sent) / float(throttle))
                sent = end
                if limit is not None and sent >= limit:
                    break
                if stall_at is not None and sent == stall_at:
                    self._pause(float(fault.get("stall", 0)))
                    stall_at = None
        if limit is not None:
            self._drop()

    def _send_json(self, status, value, fault=None):
        self._send(status, json.dumps(value), {"Content-Type": "application/json"}, fault)

    def _params(self, query):
        return {k: v[-1] for k, v in parse_qs(query, keep_blank_values=True).items()}

    # -- dispatch -----------------------------------------------------------------------------------------

    def do_GET(self):
        self._serve()

    def do_PUT(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_HEAD(self):
        self._serve()

    def _serve(self):
        try:
            self._handle()
        except ConnectionError:
            # A client that aborts a transfer (the engine stopping a download, a dropped test connection) is
            # normal here, not a failure of the fake worth a traceback.
            self.close_connection = True

    def _handle(self):
        # Taken before the request is recorded: a reset that a test sends once it sees the request must end this
        # request's stalls, so the request may not pick up the fresh event of that reset.
        self.released = self.farm.released
        parts = urlsplit(self.path)
        params = self._params(parts.query)
        if self.side == "rest" and parts.path.startswith("/_ctl/"):
            body = self._read_body(0)
            self._control(parts.path[len("/_ctl/"):], params, body)
            return
        method = "download" if self.side == "download" else parts.path.rstrip("/").rsplit("/", 1)[-1]
        fault = self.farm.take_fault(method, params)
        entry = {"method": method, "command": self.command, "path": parts.path, "query": parts.query,
                 "params": params, "headers": {k: v for k, v in self.headers.items()}, "time": time.time(),
                 "connection": self.connection_number}
        if fault and fault.get("drop_now"):
            self.farm.record(entry)
            self._drop()
            return
        if fault and "drop_request_after" in fault:
            entry["body_size"] = len(self.rfile.read(int(fault["drop_request_after"])))
            entry["body_end"] = time.time()
            self.farm.record(entry)
            self._drop()
            return
        body = self._read_body(int((fault or {}).get("throttle", 0)))
        entry["body_size"] = len(body)
        entry["body_sent"] = 0
        entry["body_end"] = time.time()  # the last body byte came (or the client went away)
        self.farm.record(entry)
        self.body_sent = 0
        try:
            self._reply(method, params, body, fault)
        finally:
            self.farm.count_sent(entry, self.body_sent)

    def _reply(self, method, params, body, fault):
        if fault and "status" in fault:
            self._send(int(fault["status"]), fault.get("body", ""), None, fault)
            return
        if fault and "body" in fault:
            self._send(200, fault["body"], None, fault)
            return
        try:
            if self.side == "download":
                self._download(params, fault)
            else:
                self._rest(method, params, body, fault)
        except (KeyError, ValueError) as error:
            self._send(400, "bad request: %s" % error, None, fault)
        except ConnectionError:
            raise  # the client went away: no reply of ours can reach it (see _serve)
        except Exception:  # a fault of the fake itself must not look like a dropped connection
            failure = traceback.format_exc()
            sys.stderr.write(failure)
            self._send(500, "fake farm failure:\n" + failure)

    def _token_ok(self, params):
        expected = self.farm.config["token"]
        return expected is None or params.get("token") == expected

    def _rest(self, method, params, body, fault):
        if method not in REST_METHODS:
            self._send(404, "no such method", None, fault)
            return
        if not self._token_ok(params):
            self._send(403, "bad token", None, fault)
            return
        farm = self.farm
        if method == "hb":
            self._send_json(200, farm.hb_reply(), fault)
        elif method == "log":
            self._send(200 if farm.add_log(params, body) else 400, "", None, fault)
        elif method == "init_upload":
            self._send_json(200, farm.init_upload(params), fault)
        elif method == "simple_upload":
            size = int(params["size"])
            hash_type = int(params.get("hash_type", "0"))
            if len(body) != size or not digest_matches(body, params["digest"], hash_type):
                self._send(400, "size or digest mismatch", None, fault)
                return
            farm.store_object(params["uid"], params["path"], body, params["digest"], params.get("jobid"))
            self._send(200, "", None, fault)
        elif method == "upload_block":
            self._send(farm.upload_block(params, body), "", None, fault)
        elif method == "mkfile":
            self._send(farm.mkfile(params), "", None, fault)
        elif method == "query_download_files":
            reply = farm.list_page(int(params["jobid"]), int(params["uid"]), int(params["from"]),
                                   int(params["count"]))
            self._send_json(200, reply, fault)
        elif method == "walk":
            self._send_json(200, farm.walk(params["dir"]), fault)

    def _download(self, params, fault):
        config = self.farm.config
        sign = params.get("sign")
        if not self._token_ok(params) or sign is None or len(sign) != 1 or \
                (config["sign"] is not None and sign != config["sign"]):
            self._send(403, "bad token or signature", None, fault)
            return
        try:
            stamp = int(params["ts"])
        except (KeyError, ValueError):
            self._send(403, "bad time stamp", None, fault)
            return
        if abs(time.time() - stamp) > config["ts_window"]:
            self._send(403, "stale time stamp", None, fault)
            return
        served = self.farm.served_file(params.get("path", ""))
        if served is None or served["path"] is None or not os.path.isfile(served["path"]):
            self._send(404, "no such file", None, fault)
            return
        data = FileSlice(served["path"], 0, os.path.getsize(served["path"]))
        modify_time = (fault or {}).get("modify_time", served["modify_time"])
        headers = {"Content-Type": "application/octet-stream"}
        if isinstance(modify_time, str):
            headers["Last-Modified"] = modify_time  # as it is, readable or not
        elif modify_time is not None:
            headers["Last-Modified"] = email.utils.formatdate(modify_time, usegmt=True)
        if "wrong_size" in (fault or {}):
            data = file_content({"size": int(fault["wrong_size"])})
            data = FileSlice(None, 0, len(data), data)
        status = 200
        wanted = self.headers.get("Range")
        if wanted and not (fault or {}).get("ignore_range"):
            first, last = parse_range(wanted, len(data))
            if first is None:
                self._send(416, "", {"Content-Range": "bytes */%d" % len(data)}, fault)
                return
            if "range_from" in (fault or {}):
                first = min(int(fault["range_from"]), last)
            headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, len(data))
            data = data.part(first, last + 1 - first)
            status = 206
        self._send(status, data, headers, fault)

    def _control(self, name, params, body):
        farm = self.farm
        try:
            value = json.loads(body.decode("utf-8")) if body else {}
            if name == "requests":
                self._send_json(200, farm.requests_of(params.get("method")))
            elif name == "reset":
                farm.reset()
                self._send_json(200, {})
            elif name == "config":
                farm.set_config(value)
                self._send_json(200, farm.config)
            elif name == "fault":
                farm.add_fault(value)
                self._send_json(200, {})
            elif name == "job":
                farm.define_job(value)
                self._send_json(200, {})
            elif name == "job_status":
                farm.set_job(value)
                self._send_json(200, {})
            elif name == "walk":
                farm.define_walk(value)
                self._send_json(200, {})
            elif name == "logs":
                self._send_json(200, farm.logs_view())
            elif name == "objects":
                self._send_json(200, farm.objects_view())
            elif name == "object":
                info = farm.object_info(params["uid"], params["path"])
                if info is None:
                    self._send(404, "no such object")
                else:
                    with open(info["file"], "rb") as stream:
                        self._send(200, stream.read())
            elif name == "put_object":
                data = file_content(value)
                farm.store_object(str(value["uid"]), value["path"], data, value.get("digest", sha1_hex(data)),
                                  value.get("job_id"))
                self._send_json(200, {})
            elif name == "sessions":
                self._send_json(200, farm.sessions_view())
            else:
                self._send(404, "no such control")
        except Exception as error:  # reported to the test, never a dropped connection
            self._send(400, "bad control request: %r" % (error,))


REST_METHODS = ("hb", "log", "init_upload", "simple_upload", "upload_block", "mkfile", "query_download_files",
                "walk")


def parse_range(text, size):
    """(first, last) of a single "bytes=a-b" or "bytes=a-" range, or (None, None) when it cannot be served."""
    if not text.startswith("bytes=") or "," in text:
        return None, None
    first_text, _, last_text = text[len("bytes="):].partition("-")
    try:
        if first_text == "":
            count = int(last_text)
            first, last = max(0, size - count), size - 1
        else:
            first = int(first_text)
            last = int(last_text) if last_text else size - 1
    except ValueError:
        return None, None
    if first >= size or last < first:
        return None, None
    return first, min(last, size - 1)


class FarmServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def make_server(farm, side):
    handler = type("Handler_" + side, (FarmHandler,), {"farm": farm, "side": side})
    return FarmServer(("127.0.0.1", 0), handler)


def _raise_exit(number, frame):
    raise SystemExit(0)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", help="folder for stored files (a temporary folder when omitted)")
    parser.add_argument("--until-stdin-closes", action="store_true",
                        help="also end when standard input closes (tests: a farm never outlives its test)")
    args = parser.parse_args(argv)
    root = args.root or tempfile.mkdtemp(prefix="fakefarm-")
    os.makedirs(root, exist_ok=True)
    farm = Farm(root)
    rest = make_server(farm, "rest")
    download = make_server(farm, "download")
    for server in (rest, download):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    # Both set explicitly: a job started with "&" from a script inherits SIGINT ignored.
    signal.signal(signal.SIGTERM, _raise_exit)
    signal.signal(signal.SIGINT, _raise_exit)
    rest_port, download_port = rest.server_address[1], download.server_address[1]
    sys.stdout.write("rest=%d download=%d\n" % (rest_port, download_port))
    sys.stdout.write("ready: REST prefix http://127.0.0.1:%d/api, download prefix http://127.0.0.1:%d/dl; "
                     "ends on SIGTERM or SIGINT\n" % (rest_port, download_port))
    sys.stdout.flush()
    try:
        if args.until_stdin_closes:
            while sys.stdin.read(65536):
                pass
        else:
            # Standard input is left alone: a background job reading it would stop (an interactive shell) or
            # read an end at once (a script's /dev/null).
            while True:
                signal.pause()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        farm.released.set()
        rest.server_close()
        download.server_close()
        if not args.root:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
