"""The road of one typical job, end to end against the local doubles, with a short account of each step.

    scripts/demo.py [--keep] BUILD_DIR

--keep leaves the work folder (farm files, project folder, the engine's work directory and its transfer.log) in
place and prints where it is.

The fake farm stands in for the farm's servers, the fake 3ds Max and the fake hython for the applications; the
deliverable is used as installed (BUILD_DIR/install, which every build lays out): the engine runs in this process
through the binding from the plug-in folder "transfer", as in the client. Everything lives in one temporary folder, which
is also the current folder: the analysers' Windows data paths such as D:\\proj\\tex.png are files below it.
Exit status 0 only when every step did what it should.
"""
import base64
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)

from testing.fakefarm.fixture import FakeFarm  # noqa: E402
from testing.max_fixtures.layout import EMPTY_RAW, Layout  # noqa: E402

PYTHON = "/usr/bin/python3"
FAKE_HYTHON = os.path.join(REPO, "testing", "fake_hython", "fake_hython.py")
APP_NAME = "DemoClient"
UID = 42
TOKEN = "demo-token"
UPLOAD_JOB = 7001
DOWNLOAD_JOB = 7002
# Generous bounds: a transfer on the loopback takes well under a second.
TRANSFER_WAIT_S = 60
POLL_S = 0.1
# The engine's refill and re-check intervals shortened twentyfold, so the job moves at once.
INTERVAL_SCALE = "0.05"
# Bigger than the engine's one-request limit of 5 MiB: this file goes up as a block upload.
LARGE_TEXTURE_SIZE = 6 * 1024 * 1024 + 123
BLOCK_SIZE = 1024 * 1024


class StepFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise StepFailed(what)


def say(text):
    print("    " + text)


def sha1_of(path):
    digest = hashlib.sha1()
    with open(path, "rb") as stream:
        for chunk in iter(lambda: stream.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def write_file(path, data):
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    with open(path, "wb") as stream:
        stream.write(data)


def native(path):
    return path.replace("\\", "/")


class Demo(object):
    """What the steps share: the folders, the farm, the engine's binding and the analysis's asset records."""

    def __init__(self, install_dir, root):
        self.install_dir = install_dir
        self.root = root
        self.farm = None
        self.control = None
        # The last job state that the engine's callback reported.
        self.job_state = None
        self.assets = []


# -- 1. the fake farm ------------------------------------------------------------------------------------------

def start_farm(demo):
    demo.farm = FakeFarm(os.path.join(demo.root, "farm"))
    # Small blocks, so that the large texture is sent as several.
    demo.farm.configure(block_size=BLOCK_SIZE)
    say("REST server     %s" % demo.farm.rest_prefix)
    say("download server %s" % demo.farm.download_prefix)


# -- 2. the 3ds Max analysis -----------------------------------------------------------------------------------

MAX_SCENE = "D:\\proj\\shot.max"
MAX_FILES = {
    "D:/proj/maps/wood.png": b"wood texture " * 100,
    "D:/proj/maps/Large_Rock.TGA": bytes(bytearray(i % 251 for i in range(LARGE_TEXTURE_SIZE))),
    "D:/proj/shot.max": b"3ds Max scene bytes",
}


def max_raw_results():
    raw = json.loads(json.dumps(EMPTY_RAW))
    raw["Assets"] = [{"FileName": name, "FullPath": name} for name in (
        "D:\\proj\\maps\\wood.png", "D:\\proj\\maps\\Large_Rock.TGA", "D:\\proj\\maps\\lost.png")]
    raw["cameras"] = ["Cam01"]
    raw["AreatypeProperties"] = {"RegionRendering": True}
    return raw


def analyse_max_scene(demo):
    layout = Layout(demo.root)
    # The analyser as installed, beside the client's help texts and script template that the layout supplies.
    package = os.path.join(layout.module_folder, "maxscan")
    os.remove(package)
    os.symlink(os.path.join(demo.install_dir, "maxscan"), package)
    for path, data in MAX_FILES.items():
        write_file(os.path.join(demo.root, path), data)
    done = layout.analyse(layout.settings(maxfile=MAX_SCENE), {"info_raw": max_raw_results()})
    check(done.returncode == 0, "the analysis ended with status %d: %s" % (done.returncode,
                                                                        done.stderr.decode(errors="replace")[-2000:]))
    info = json.loads(layout.read_job_file("info_origin.cfg").decode("utf-8"))
    say("project folder %s" % layout.job)
    say("assets:")
    for record in info["Assets"]:
        say("  %-34s -> %-36s missing=%d type=%d" % (record["FullPath"], record["RemoteName"], record["missing"],
                                                       record["FileType"]))
    say("missing files: %s" % ", ".join(info["missing"]))
    for kind in ("warning", "error"):
        for code, texts in sorted(info["help_info"][kind].items()):
            say("%s %s: %s" % (kind, code, " ".join(texts)))
    say("3ds Max version in use: %s" % info["dcc_info"]["dcc_version"])

    check(info["missing"] == ["D:\\proj\\maps\\lost.png"], "unexpected missing files %r" % info["missing"])
    check("002-000-005-035" in info["help_info"]["warning"], "the region-rendering warning is absent")
    present = [record for record in info["Assets"] if record["missing"] == 0]
    check(len(present) == 3 and present[-1]["FileType"] == 1, "expected two textures and the scene, found %r"
          % [record["FullPath"] for record in present])
    demo.assets = present


# -- 3. the upload through the binding -------------------------------------------------------------------------

def start_engine(demo):
    os.environ["APPDATA"] = os.path.join(demo.root, "appdata")
    os.environ["TRANSFER_TEST_INTERVAL_SCALE"] = INTERVAL_SCALE
    sys.path.insert(0, os.path.join(demo.install_dir, "transfer"))
    from TransferControl import TransferControl

    control = TransferControl(APP_NAME, UID, TOKEN)
    say("engine %s" % control.get_version())
    started = control.init_transfer()
    # -20202 (file busy): another process's engine works in the folder, named on standard error by the engine.
    check(started == 0, "init_transfer failed with %d" % started)
    demo.control = control
    # The farm's prefixes before the login, so the engine never talks to the default servers.
    check(control.set_trans_paras(restapi=demo.farm.rest_prefix, dlapi_prefix=demo.farm.download_prefix) == 0,
          "set_trans_paras failed")
    check(control.user_login() == 0, "user_login failed")
    demo.job_state = control.set_job_state_changed_callback()
    say("init, parameters and login done; work directory %s" % os.path.join(os.environ["APPDATA"], APP_NAME))


def wait_for_job(progress_of, job_id, what):
    """Polls the job's progress until it is done; prints each change. Returns the last progress."""
    end = time.monotonic() + TRANSFER_WAIT_S
    last = None
    while True:
        progress = progress_of(job_id)
        shown = (progress["status"], progress["progress"], progress["file_done_count"])
        if shown != last:
            # Download progress carries no file counts.
            counts = ", files done %d of %d" % (progress["file_done_count"], progress["file_total_count"]) \
                if progress["file_total_count"] else ""
            say("%s job %d: status %d, %d%%%s" % (what, job_id, progress["status"], progress["progress"], counts))
            last = shown
        if progress["status"] == 3:
            return progress
        if time.monotonic() > end:
            return progress
        time.sleep(POLL_S)


def stored_upload_files(job_id):
    """(remote path, size, status) of the job's files in the engine's job store, read beside the engine."""
    store = os.path.join(os.environ["APPDATA"], APP_NAME, "storage.dat")
    connection = sqlite3.connect("file:%s?mode=ro" % store, uri=True, timeout=30)
    try:
        return connection.execute("select remote_path, file_size, status from upload_files where job_id = ? "
                                  "order by id", (job_id,)).fetchall()
    finally:
        connection.close()


def upload_job(demo):
    start_engine(demo)
    control = demo.control
    check(demo.assets, "no asset records from the analysis")
    result = control.upload(UPLOAD_JOB, demo.assets)
    check(result == 0, "upload returned %d" % result)
    say("upload job %d added; the engine's job store holds:" % UPLOAD_JOB)
    for remote, size, status in stored_upload_files(UPLOAD_JOB):
        say("  %-36s %9d bytes status %d" % (remote, size, status))
    progress = wait_for_job(control.get_upload_task_progress, UPLOAD_JOB, "upload")
    state = demo.job_state
    say("last job-state callback: job %d, kind %d, status %d" % (state.job_id, state.type, state.status))

    held = dict((item["path"], item) for item in demo.farm.objects() if str(item["uid"]) == str(UID))
    problems = []
    say("the farm holds:")
    for record in demo.assets:
        local = native(record["FullPath"])
        stored = held.get(record["RemoteName"])
        if stored is None:
            problems.append("%s did not reach the farm" % record["RemoteName"])
            say("  %-36s (not stored)" % record["RemoteName"])
            continue
        size, digest = os.path.getsize(local), sha1_of(local)
        same = stored["size"] == size and stored["sha1"] == digest
        say("  %-36s %9d bytes sha1 %s %s" % (record["RemoteName"], stored["size"], stored["sha1"],
                                               "matches" if same else "DIFFERS"))
        if not same:
            problems.append("%s differs from %s" % (record["RemoteName"], local))
    blocks = len(demo.farm.requests("upload_block"))
    say("requests: %d one-request uploads, %d block uploads, %d assemblies" % (
        len(demo.farm.requests("simple_upload")), blocks, len(demo.farm.requests("mkfile"))))
    check(progress["status"] == 3, "the upload job is not done after %d s (status %d)"
          % (TRANSFER_WAIT_S, progress["status"]))
    check(not problems, "; ".join(problems))
    check(blocks > 0, "the large texture did not go up in blocks")
    check((state.job_id, state.type, state.status) == (UPLOAD_JOB, control.CONTROL_TYPE_UPLOAD, 3),
          "the job-state callback did not report the upload job done")


# -- 4. the download of a farm job -----------------------------------------------------------------------------

FARM_OUTPUT = {
    "frames/beauty_0001.exr": b"first frame " * 300,
    "frames/beauty_0002.exr": b"second frame " * 300,
    "frames/passes/zdepth_0001.exr": b"depth",
}


def download_job(demo):
    check(demo.control is not None, "the engine did not start")
    control = demo.control
    # Status 2: the farm has finished rendering, so the whole list is final.
    files = [{"path": path, "content_b64": base64.b64encode(data).decode("ascii")}
             for path, data in sorted(FARM_OUTPUT.items())]
    demo.farm.define_job({"job_id": DOWNLOAD_JOB, "uid": UID, "status": 2, "is_heartbeat_tick": False,
                          "files": files})
    say("farm job %d defined with %d output files" % (DOWNLOAD_JOB, len(FARM_OUTPUT)))
    folder = os.path.join(demo.root, "downloads")
    os.makedirs(folder)
    # The engine joins the folder and the farm's relative paths as they stand: the folder ends with a separator.
    result = control.download(DOWNLOAD_JOB, control.CONTROL_TYPE_DOWNLOAD, folder + os.sep)
    check(result == 0, "download returned %d" % result)
    say("download job %d added into %s" % (DOWNLOAD_JOB, folder))
    # No job-state callback is awaited: a download job that the progress query finds complete is marked done
    # there, without one.
    progress = wait_for_job(control.get_download_task_progress, DOWNLOAD_JOB, "download")

    problems = []
    for path, data in sorted(FARM_OUTPUT.items()):
        local = os.path.join(folder, path)
        if not os.path.isfile(local):
            problems.append("%s was not downloaded" % path)
            say("  %-30s (absent)" % path)
            continue
        with open(local, "rb") as stream:
            same = stream.read() == data
        say("  %-30s %6d bytes %s" % (path, os.path.getsize(local), "matches" if same else "DIFFERS"))
        if not same:
            problems.append("%s differs from the farm's file" % path)
    check(progress["status"] == 3, "the download job is not done after %d s (status %d)"
          % (TRANSFER_WAIT_S, progress["status"]))
    check(not problems, "; ".join(problems))


# -- 5. the version probe --------------------------------------------------------------------------------------

PROBE_CASES = [
    # name, header bytes, expected standard output
    ("scene.c4d", b"QC4DC4D6" + b"\x00\x00\x5d\xc0\x01" + b"\x00" * 32, b"version:24000"),
    ("not_a_scene.c4d", b"ZC4DC4D6" + b"\x00" * 32,
     b"\n   + identified : unknown file type\n   aborting...version:0"),
]


def probe_versions(demo):
    tools = os.path.join(demo.install_dir, "bin", "tools")
    check(os.path.isfile(tools), "no version probe at %s" % tools)
    folder = os.path.join(demo.root, "probe")
    for name, data, expected in PROBE_CASES:
        path = os.path.join(folder, name)
        write_file(path, data)
        done = subprocess.run([tools, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        say("tools %s -> %s" % (name, " ".join(done.stdout.decode("utf-8", "replace").split())))
        check(done.returncode == 0 and done.stdout == expected,
              "tools on %s printed %r (status %d), expected %r" % (name, done.stdout, done.returncode, expected))


# -- 6. the Houdini analysis -----------------------------------------------------------------------------------

HOUDINI_SETTINGS = {"hipfile": "D:/proj/shot.hip", "hfs_version": "18.0", "hython_exe": FAKE_HYTHON,
                    "json_file": "D:\\jobs\\hou\\task.json"}


def analyse_houdini_scene(demo):
    write_file(os.path.join(demo.root, "D:/proj/shot.hip"),
               b"set -g _HIP_SAVEVERSION = '18.0.499'\nset -g HIP = '/proj'\n")
    write_file(os.path.join(demo.root, "D:/proj/tex/rock.exr"), b"rock")
    os.makedirs(os.path.join(demo.root, "D:/jobs/hou"))
    plan_path = os.path.join(demo.root, "hython_plan.json")
    with open(plan_path, "w", encoding="utf-8") as plan:
        json.dump({"files": {"taskinfos": {"scene": "shot"},
                             "assets": {"assets": ["D:/proj/tex/rock.exr", "D:/proj/tex/gone.exr"]},
                             "warning": {}, "overfile": "over"}}, plan)
    env = dict(os.environ, PYTHONPATH=demo.install_dir, PYTHONDONTWRITEBYTECODE="1", FAKE_HYTHON_PLAN=plan_path)
    code = "from houdini import scenescan\nscenescan.analyse(%r)\n" % HOUDINI_SETTINGS
    done = subprocess.run([PYTHON, "-c", code], cwd=demo.root, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    check(done.returncode == 0, "the analysis ended with status %d: %s" % (done.returncode,
                                                                        done.stderr.decode(errors="replace")[-2000:]))
    with open(os.path.join(demo.root, "D:/jobs/hou/info_origin.cfg"), encoding="utf-8") as result:
        info = json.load(result)
    for record in info["Assets"]:
        say("  %-24s -> %-32s missing=%d" % (record["FullPath"], record["RemoteName"], record["missing"]))
    say("saved with Houdini %s" % info["dcc_info"]["dcc_version"])
    missing = [record["FullPath"] for record in info["Assets"] if record["missing"]]
    check(missing == ["D:\\proj\\tex\\gone.exr"], "unexpected missing files %r" % missing)
    check(info["dcc_info"] == {"dcc_name": "houdini", "dcc_version": "18.0.499"},
          "unexpected dcc_info %r" % info["dcc_info"])


# -- the road --------------------------------------------------------------------------------------------------

STEPS = [
    ("1. start the fake farm", start_farm),
    ("2. analyse a 3ds Max scene", analyse_max_scene),
    ("3. upload the scene and its assets", upload_job),
    ("4. download a farm job's output", download_job),
    ("5. probe scene file versions", probe_versions),
    ("6. analyse a Houdini scene", analyse_houdini_scene),
]


def run_step(title, step, demo):
    print(title)
    try:
        step(demo)
    except StepFailed as failure:
        print("    FAILED: %s" % failure)
        return False
    except Exception:
        print("    FAILED with an unexpected error:")
        print("".join("    " + line for line in traceback.format_exc().splitlines(True)))
        return False
    print("    ok")
    return True


def main(build_dir, keep=False):
    install_dir = os.path.join(os.path.abspath(build_dir), "install")
    if not os.path.isfile(os.path.join(install_dir, "transfer", "TransferControl.py")):
        print("no installed deliverable in %s: build first" % install_dir)
        return 1
    # No byte code in the installed folders, here or in the analysers' processes: they stay as the build laid
    # them out.
    sys.dont_write_bytecode = True
    os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
    root = tempfile.mkdtemp(prefix="vostrel-demo-")
    print("work folder %s%s" % (root, "" if keep else " (removed at the end; --keep leaves it)"))
    previous = os.getcwd()
    os.chdir(root)
    demo = Demo(install_dir, root)
    failed = []
    try:
        for title, step in STEPS:
            if not run_step(title, step, demo):
                failed.append(title)
    finally:
        if demo.control is not None:
            demo.control.clean_up_transfer()
        if demo.farm is not None:
            demo.farm.stop()
        os.chdir(previous)
        if keep:
            print("kept the work folder %s (the engine's log: %s)"
                  % (root, os.path.join(root, "appdata", APP_NAME, "transfer.log")))
        else:
            shutil.rmtree(root, ignore_errors=True)
    if failed:
        print("the demo FAILED in: %s" % ", ".join(failed))
        return 1
    print("every step of the job's road worked")
    return 0


if __name__ == "__main__":
    arguments = sys.argv[1:]
    keep_folder = "--keep" in arguments
    arguments = [argument for argument in arguments if argument != "--keep"]
    sys.exit(main(arguments[0] if arguments else "build", keep_folder))
