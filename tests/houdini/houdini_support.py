"""Small helpers of the Houdini analyser tests: scene files, the fake interpreter, settings, the log."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKE_HYTHON = os.path.join(ROOT, "testing", "fake_hython", "fake_hython.py")


def touch(path, content=b""):
    path = str(path)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as target:
        target.write(content)


def write_scene(path, version="18.0.499"):
    touch(path, b"fplayback -i on\nset -g _HIP_SAVEVERSION = '" + version.encode() + b"'\n"
                b"set -g HIP = '/proj'\nopcf /obj\n")


def install_fake(path):
    """A copy of the fake interpreter at `path`, ready to start."""
    with open(FAKE_HYTHON, "rb") as source:
        touch(path, source.read())
    os.chmod(str(path), 0o755)


def settings(hipfile="D:/proj/shot.hip", hython_exe=FAKE_HYTHON, json_file="D:\\jobs\\12\\task.json"):
    return {"hipfile": hipfile, "hfs_version": "18.0", "hython_exe": hython_exe, "json_file": json_file}


def read_log(workdir, project="D:/jobs/12"):
    return (workdir / project / "log.txt").read_text()


def log_messages(workdir, project="D:/jobs/12"):
    """(level, message) of each log line."""
    lines = []
    for line in read_log(workdir, project).splitlines():
        parts = line.split(" - ", 3)
        lines.append((parts[2], parts[3]))
    return lines
