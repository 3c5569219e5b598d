"""A busy disk: another process that writes and syncs to the disk of a folder without a pause, as a backup, a
render or a compiler beside the client would.

    python3 -m support.busydisk FOLDER        (from bench/; BusyDisk starts it)

It appends pieces of PIECE_BYTES to one file, each piece followed by fdatasync, and starts the file over (truncated)
once it holds FILE_BYTES, so that every piece takes new blocks as a growing file does; until its standard input
closes (or MAX_SECONDS pass). Then it prints what it wrote and removes the file.
"""
import json
import os
import subprocess
import sys
import threading
import time

from support.processes import end_with_parent, stop_process

FILE_BYTES = 64 << 20
PIECE_BYTES = 4 << 20
MAX_SECONDS = 900


def write_until(folder, done):
    path = os.path.join(folder, "busy.bin")
    piece = os.urandom(PIECE_BYTES)
    written = syncs = 0
    start = time.monotonic()
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while not done.is_set() and time.monotonic() - start < MAX_SECONDS:
            if written % FILE_BYTES == 0:
                os.ftruncate(descriptor, 0)
            os.pwrite(descriptor, piece, written % FILE_BYTES)
            os.fdatasync(descriptor)
            written += PIECE_BYTES
            syncs += 1
    finally:
        os.close(descriptor)
        os.remove(path)
    return {"written": written, "syncs": syncs, "seconds": time.monotonic() - start}


def main(folder):
    done = threading.Event()
    result = {}
    writer = threading.Thread(target=lambda: result.update(write_until(folder, done)))
    writer.start()
    sys.stdout.write("writing\n")
    sys.stdout.flush()
    sys.stdin.read()
    done.set()
    writer.join()
    sys.stdout.write(json.dumps(result) + "\n")


class BusyDisk(object):
    """The writer as a child process on the disk of `folder`, from the `with` block's start to its end; `figures`
    then holds what it wrote ({"written", "syncs", "seconds"})."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        self.figures = None

    def __enter__(self):
        self.process = subprocess.Popen([sys.executable, "-m", "support.busydisk", self.folder],
                                        cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=end_with_parent)
        if self.process.stdout.readline() != b"writing\n":
            stop_process(self.process)
            raise SystemExit("the busy-disk writer did not start")
        return self

    def __exit__(self, *exc):
        self.process.stdin.close()
        line = self.process.stdout.readline()
        self.process.stdout.close()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            stop_process(self.process)
        if line:
            self.figures = json.loads(line.decode("utf-8"))

    def describe(self):
        """The writer's pace, e.g. "wrote 812 MiB in 203 syncs over 9.8 s"."""
        return "wrote %d MiB in %d syncs of %d MiB over %.1f s" % (
            self.figures["written"] >> 20, self.figures["syncs"], PIECE_BYTES >> 20, self.figures["seconds"])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    main(sys.argv[1])
