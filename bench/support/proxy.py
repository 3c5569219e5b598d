"""A line between a client and a loopback server: a TCP proxy that delays every byte by a fixed time each way and can
cut replies mid-body at a fixed pattern. It counts the connections it took and the replies it cut.

The benchmark starts it as a child process (DelayProxy), so that its work never competes with the engine's threads
for this interpreter's lock:

    python3 -m support.proxy UPSTREAM_PORT DELAY_MS [CUT_EVERY CUT_AFTER]        (from bench/)

prints "port=N" once it listens on 127.0.0.1:N, answers each line "counts" on its standard input with a JSON line,
and ends when its standard input closes.

Delay: every chunk read from one side is written to the other DELAY_MS after it arrived, in order. The kernel
accepts a connection at once, where a line spends a round trip on the handshake before the client can send: a new
connection's first bytes therefore reach the server a round trip later than a chunk would.

Cuts: with CUT_EVERY N > 0 the server's replies are read as HTTP/1.1 (status line, headers, a Content-Length body),
and every Nth reply with a body longer than CUT_AFTER bytes, counted over all connections, ends after CUT_AFTER
bytes of its body: the client gets the headers and those bytes, then the connection closes.
"""
import asyncio
import json
import os
import subprocess
import sys
import threading

from support.processes import end_with_parent, stop_process

CHUNK = 256 << 10
# Chunks in flight one way: the line holds at most this much (16 MiB) before the reading side waits.
CHUNKS_IN_FLIGHT = 64
HEAD_LIMIT = 64 << 10


class ReplyError(Exception):
    pass


class Counts(object):
    """What the proxy saw; written and read on the proxy's loop only."""

    def __init__(self):
        self.connections = 0
        self.replies = 0
        self.cuts = 0
        self.eligible = 0  # replies long enough to be cut
        self.errors = []

    def view(self):
        return {"connections": self.connections, "replies": self.replies, "cuts": self.cuts,
                "errors": list(self.errors)}


class ReplyCutter(object):
    """Follows one connection's replies through the server's bytes and says where one is to be cut. The pattern
    (`every`, `after`) and the reply count are the proxy's, shared by all connections."""

    def __init__(self, counts, every, after):
        self.counts = counts
        self.every = every
        self.after = after
        self.head = b""
        self.body_left = None  # bytes of the current reply's body still to come; None while reading a head
        self.cut_at = None  # body bytes still to forward before the cut

    def _start_reply(self, head):
        self.cut_at = None
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        fields = dict((name.strip().lower(), value.strip())
                      for name, _, value in (line.partition(b":") for line in lines[1:] if line))
        if 100 <= status < 200:
            return  # an interim reply (100-continue): its final reply follows
        if b"chunked" in fields.get(b"transfer-encoding", b""):
            raise ReplyError("a chunked reply: the cut line needs a server that sends lengths")
        length = 0 if status in (204, 304) else int(fields.get(b"content-length", b"0"))
        self.counts.replies += 1
        self.body_left = length
        if length > self.after:
            self.counts.eligible += 1
            if self.counts.eligible % self.every == 0:
                self.cut_at = self.after

    def feed(self, data):
        """(the bytes of `data` to forward, whether the connection is to be cut after them)."""
        forward = 0
        while forward < len(data):
            if self.body_left is None:
                self.head += data[forward:]
                end = self.head.find(b"\r\n\r\n")
                if end < 0:
                    if len(self.head) > HEAD_LIMIT:
                        raise ReplyError("a reply head longer than %d bytes" % HEAD_LIMIT)
                    return data, False
                # The head's last bytes in this chunk: the rest of the chunk is body.
                forward = len(data) - (len(self.head) - end - 4)
                head, self.head = self.head[:end], b""
                self._start_reply(head)
                if self.body_left == 0:
                    self.body_left = None
                continue
            take = min(self.body_left, len(data) - forward)
            if self.cut_at is not None and self.cut_at <= take:
                self.counts.cuts += 1
                return data[:forward + self.cut_at], True
            if self.cut_at is not None:
                self.cut_at -= take
            self.body_left -= take
            forward += take
            if self.body_left == 0:
                self.body_left = None
        return data, False


class Line(object):
    """The proxy's listening side: one task per connection, two delayed pumps each."""

    def __init__(self, loop, upstream, delay_ms, cut_every, cut_after):
        self.loop = loop
        self.upstream = upstream
        self.delay = delay_ms / 1000.0
        self.cut_every = cut_every
        self.cut_after = cut_after
        self.counts = Counts()

    async def connection(self, client_reader, client_writer):
        accepted = self.loop.time()
        self.counts.connections += 1
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.upstream)
        except OSError as error:
            self.counts.errors.append("upstream: %s" % error)
            client_writer.close()
            return
        cutter = ReplyCutter(self.counts, self.cut_every, self.cut_after) if self.cut_every > 0 else None
        try:
            # The handshake: the client's first bytes arrive one round trip after a line's one-way delay. A cut
            # closes the client's side, whose pump then ends the server's.
            await asyncio.gather(self.pump(client_reader, server_writer, accepted + 3 * self.delay, None),
                                 self.pump(server_reader, client_writer, accepted, cutter))
        except Exception as error:  # shown by the benchmark, which then fails
            self.counts.errors.append("connection: %r" % error)
        for writer in (client_writer, server_writer):
            writer.close()

    async def pump(self, reader, writer, earliest, cutter):
        """Forwards one direction until its end or a cut, each chunk `delay` after it arrived."""
        queue = asyncio.Queue(CHUNKS_IN_FLIGHT)
        sender = self.loop.create_task(self.send(queue, writer))
        cut = False
        try:
            while not cut:
                try:
                    data = await reader.read(CHUNK)
                except OSError:
                    break
                if not data:
                    break
                if cutter is not None:
                    try:
                        data, cut = cutter.feed(data)
                    except (ReplyError, ValueError, IndexError) as error:
                        self.counts.errors.append("reply: %s" % error)
                        cut = True
                await queue.put((max(self.loop.time() + self.delay, earliest), data))
        finally:
            await queue.put((max(self.loop.time() + self.delay, earliest), None if cut else b""))
            await sender

    async def send(self, queue, writer):
        """Writes each queued chunk at its time. b"" ends this direction (half-close), None cuts the connection.
        After a write error the rest of the queue is dropped, so that the reading side never waits on it."""
        broken = False
        while True:
            due, data = await queue.get()
            wait = due - self.loop.time()
            if wait > 0 and not broken:
                await asyncio.sleep(wait)
            if broken:
                if not data:
                    return
                continue
            try:
                if data is None:
                    writer.close()
                    return
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
            except OSError:
                broken = True


def serve(upstream, delay_ms, cut_every, cut_after):
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    line = Line(loop, upstream, delay_ms, cut_every, cut_after)
    server = loop.run_until_complete(asyncio.start_server(line.connection, "127.0.0.1", 0))
    port = server.sockets[0].getsockname()[1]
    thread = threading.Thread(target=loop.run_forever)
    thread.daemon = True
    thread.start()
    sys.stdout.write("port=%d\n" % port)
    sys.stdout.flush()
    for command in sys.stdin:
        if command.strip() == "counts":
            view = asyncio.run_coroutine_threadsafe(_view(line), loop).result(30)
            sys.stdout.write(json.dumps(view) + "\n")
            sys.stdout.flush()
    # The connections still open end with the process, as they would where a line goes down.
    os._exit(0)


async def _view(line):
    return line.counts.view()


class DelayProxy(object):
    """The proxy as a child process in front of 127.0.0.1:`upstream`; stop() (or `with`) ends it."""

    def __init__(self, upstream, delay_ms, cut_every=0, cut_after=0):
        self.process = subprocess.Popen(
            [sys.executable, "-m", "support.proxy", str(upstream), str(delay_ms), str(cut_every), str(cut_after)],
            cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, preexec_fn=end_with_parent)
        line = self.process.stdout.readline().decode("ascii")
        if not line.startswith("port="):
            stop_process(self.process)
            raise SystemExit("the delaying proxy did not start: %r" % line)
        self.port = int(line[len("port="):])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def counts(self):
        """{"connections", "replies" (counted only where replies are cut), "cuts", "errors"} so far."""
        self.process.stdin.write(b"counts\n")
        self.process.stdin.flush()
        counts = json.loads(self.process.stdout.readline().decode("utf-8"))
        if counts["errors"]:
            raise SystemExit("the delaying proxy failed: %s" % counts["errors"][0])
        return counts

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                stop_process(self.process)
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


if __name__ == "__main__":
    arguments = [int(value) for value in sys.argv[1:]]
    if len(arguments) not in (2, 4):
        raise SystemExit(__doc__)
    serve(*(arguments + [0, 0])[:4])
