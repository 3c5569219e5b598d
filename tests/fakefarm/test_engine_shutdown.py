"""Shut-down of the engine while every kind of farm request hangs: the one-request upload, the block upload's
"/init_upload", the heartbeat, the download list and the folder walk. The process must still end cleanly and
long before the farm would answer or the engine's own request time-outs (120 s) would fire."""
import os
import time

from . import engine_driver

STALL_SECONDS = 600
EXIT_BOUND_SECONDS = 60  # a bound, far above a prompt shut-down and far below any time-out
HUNG = ("simple_upload", "init_upload", "hb", "query_download_files", "walk")
# The heartbeat and the download list share the context thread: it hangs in whichever comes first.
AWAITED = (("simple_upload",), ("init_upload",), ("walk",), ("hb", "query_download_files"))


def test_cleanup_ends_the_process_while_requests_hang(fakefarm, library, tmp_path):
    for method in HUNG:
        fakefarm.fault(method, stall=STALL_SECONDS, times=-1)
    small = tmp_path / "small.bin"
    small.write_bytes(b"s" * 1024)
    large = tmp_path / "large.bin"
    large.write_bytes(b"L" * (6 * 1024 * 1024))  # above the one-request limit: goes block-wise
    environment = dict(os.environ, APPDATA=str(tmp_path), TRANSFER_TEST_INTERVAL_SCALE="0.01")
    errors = tmp_path / "stderr.txt"
    child = engine_driver.launch(library, "busy", fakefarm, "busy", [str(small), str(large)], environment, errors)
    try:
        # Each request owner is blocked in a hung request when the shut-down begins.
        deadline = time.monotonic() + 60
        while True:
            missing = [names for names in AWAITED if not any(fakefarm.requests(name) for name in names)]
            if not missing:
                break
            assert time.monotonic() < deadline, missing
            time.sleep(0.05)
    finally:
        exit_code = engine_driver.end(child, EXIT_BOUND_SECONDS)
    assert exit_code == 0, errors.read_text(errors="replace")
