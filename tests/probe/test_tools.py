"""The probe program run as a child: its standard output is compared byte for byte."""
import os
import shutil
import subprocess
import tempfile

import pytest

TOOLS = os.environ.get("PROBE_TOOLS", "")

NOT_EXISTING = b"\n   file is not existing\n   aborting..."
UNKNOWN_TYPE = b"\n   + identified : unknown file type\n   aborting..."


def header_failure(path):
    return (b"\n   Read scene: FAILED (Error:-100)- unknown filetype or version:\n               \""
            + path + b"\"\n")


# Root reads every file: tests of refused reads run the program as this unprivileged user instead.
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if os.geteuid() == 0 else []


def run(*args, **options):
    if not TOOLS:
        pytest.skip("PROBE_TOOLS names no built program")
    command = options.get("prefix", []) + [options.get("program", TOOLS)] + list(args)
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, cwd="/")
    assert done.returncode == 0
    assert done.stderr == b""
    return done.stdout


def write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as out:
        out.write(data)
    return os.fsencode(path)


QC4D = b"QC4DC4D6"

SCENES = [
    ("XC4D", b"XC4DC4D6", b"version:6000"),
    ("6C4D", b"6C4DC4D6", b"version:6000"),
    ("AC4D", b"AC4DC4D6", b"version:6000"),
    ("8C4D", b"8C4DC4D6", b"version:6000"),
    ("YC4D", b"YC4DC4D6", b"version:6000"),
    ("QC4D version field", QC4D + b"\x00\x00\x4e\x20\x01", b"version:20000"),
    ("QC4D version -1", QC4D + b"\xff\xff\xff\xff\x01", b"version:-1"),
    ("QC4D with 64-bit reals", QC4D + b"\x00\x01\x00\x00\x00", b"version:65536"),
    ("trailing junk", b"XC4DC4D6" + os.urandom(40000), b"version:6000"),
    ("QC4D trailing junk", QC4D + b"\x00\x00\x5d\xc0\x01" + b"\xff" * 100, b"version:24000"),
]


@pytest.mark.parametrize("name,data,output", SCENES, ids=[case[0] for case in SCENES])
def test_scene_versions(tmp_path, name, data, output):
    assert run(write(str(tmp_path), "scene.c4d", data)) == output


NOT_SCENES = [
    ("empty file", b""),
    ("magic only", b"XC4D"),
    ("7 bytes", b"XC4DC4D"),
    ("ident C4D5", b"XC4DC4D5"),
    ("magic ZC4D", b"ZC4DC4D6"),
    ("byte-swapped header", b"D4CX6D4C"),
    ("lower-case magic", b"xc4dc4d6"),
]


@pytest.mark.parametrize("name,data", NOT_SCENES, ids=[case[0] for case in NOT_SCENES])
def test_files_without_a_scene_header(tmp_path, name, data):
    assert run(write(str(tmp_path), "scene.c4d", data)) == UNKNOWN_TYPE + b"version:0"


@pytest.mark.parametrize("length", [8, 9, 12])
def test_qc4d_header_cut_short(tmp_path, length):
    path = write(str(tmp_path), "cut.c4d", (QC4D + b"\x00\x00\x4e\x20\x01")[:length])
    assert run(path) == header_failure(path) + b"version:0"


def test_paths_that_name_no_file(tmp_path):
    folder = os.fsencode(str(tmp_path))
    for path in (folder, os.path.join(folder, b"missing.c4d"), b""):
        assert run(path) == NOT_EXISTING + b"version:0", path


def test_fifo_is_no_scene_and_does_not_wait_for_a_writer(tmp_path):
    fifo = os.path.join(str(tmp_path), "scene.c4d")
    os.mkfifo(fifo)
    assert run(os.fsencode(fifo)) == UNKNOWN_TYPE + b"version:0"


def test_unreadable_file_is_an_unknown_type():
    if not TOOLS:
        pytest.skip("PROBE_TOOLS names no built program")
    # A folder that the unprivileged user may enter (pytest's own, and perhaps the build, are root's alone), with
    # a copy of the program in it.
    folder = tempfile.mkdtemp(prefix="probe-perm-")
    try:
        os.chmod(folder, 0o755)
        program = os.path.join(folder, "tools")
        shutil.copy(TOOLS, program)
        os.chmod(program, 0o755)
        readable = write(folder, "open.c4d", b"XC4DC4D6")
        os.chmod(readable, 0o644)
        locked = write(folder, "locked.c4d", b"XC4DC4D6")
        os.chmod(locked, 0)
        # The readable twin shows that the user reaches the folder: only the permission differs.
        assert run(readable, prefix=AS_NOBODY, program=program) == b"version:6000"
        assert run(locked, prefix=AS_NOBODY, program=program) == UNKNOWN_TYPE + b"version:0"
    finally:
        shutil.rmtree(folder)


def test_no_argument_prints_only_the_version():
    assert run() == b"version:0"


def test_further_arguments_are_ignored(tmp_path):
    path = write(str(tmp_path), "scene.c4d", QC4D + b"\x00\x00\x4e\x20\x01")
    assert run(path, b"--other", b"") == b"version:20000"


def test_paths_with_blanks_and_non_ascii_characters(tmp_path):
    folder = os.path.join(os.fsencode(str(tmp_path)), b"Projekt \xc3\xbcber \xe5\x9c\xba\xe6\x99\xaf")
    os.mkdir(folder)
    scene = os.path.join(folder, b"my scene.c4d")
    with open(scene, "wb") as out:
        out.write(b"AC4DC4D6")
    assert run(scene) == b"version:6000"
    # A failure quotes the path exactly as the program received it.
    cut = os.path.join(folder, b"cut \xe2\x80\x94 short.c4d")
    with open(cut, "wb") as out:
        out.write(QC4D)
    assert run(cut) == header_failure(cut) + b"version:0"


def test_path_longer_than_one_system_call_takes(tmp_path):
    # Built folder by folder: the system refuses the whole path in one call.
    scene = os.fsencode(str(tmp_path))
    folder = os.open(scene, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(25):
            os.mkdir(b"f" * 200, dir_fd=folder)
            inner = os.open(b"f" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
            os.close(folder)
            folder = inner
            scene = os.path.join(scene, b"f" * 200)
        out = os.open(b"scene.c4d", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=folder)
        os.write(out, QC4D + b"\x00\x00\x4e\x20\x01")
        os.close(out)
    finally:
        os.close(folder)
    scene = os.path.join(scene, b"scene.c4d")
    assert len(scene) > 5000
    assert run(scene) == b"version:20000"
