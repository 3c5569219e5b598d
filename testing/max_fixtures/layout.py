"""The 3ds Max analyser as tests run it: a module folder laid out as the client installs the
analyser, the fake 3ds Max placed where its folder name tells the version, and analyses run in
a child process (exit requests end the process, and logging is configured once per process).

Usage: Layout(tmp_path).analyse(layout.settings(), {"info_raw": {...}}) and then read the
project folder's files with read_job_file; the scenario keys are those of fake_max."""
import importlib.util
import json
import os
import shutil
import subprocess

FIXTURES = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(FIXTURES))
FAKE_MAX = os.path.join(REPO, "testing", "fake_max", "fake_max")
PYTHON = "/usr/bin/python3"

# Raw results whose collectors have nothing to find.
EMPTY_RAW = {
    "Maxrend": "scanline",
    "Assets": [],
    "cameras": [],
    "frames": "1-10",
    "RenderNth": "1",
    "RenderWidth": "640",
    "RenderHeight": "480",
    "RenderOutput": "",
    "SaveFile": False,
    "AreatypeProperties": {},
    "VrayProperties": {},
    "cache_file": {"VR_volume": [], "RS_volume": []},
    "Assets_abc": [],
    "RealflowProperties": {},
    "phoenixProperties": {},
    "FumefxProperties": {},
}


def load_fixture_help_code():
    found = importlib.util.spec_from_file_location("help_code", os.path.join(FIXTURES, "help_code.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class Layout(object):
    """tmp/mod: the module folder (package, help_code, scripts/parse.ms); tmp/job: the project
    folder; tmp/3ds Max <version>/3dsmax.exe: the fake 3ds Max."""

    def __init__(self, root):
        self.root = str(root)
        self.module_folder = os.path.join(self.root, "mod")
        self.job = os.path.join(self.root, "job")
        os.makedirs(os.path.join(self.module_folder, "scripts"))
        os.makedirs(self.job)
        os.symlink(os.path.join(REPO, "maxscan"), os.path.join(self.module_folder, "maxscan"))
        shutil.copy(os.path.join(FIXTURES, "help_code.py"), self.module_folder)
        shutil.copy(os.path.join(FIXTURES, "scripts", "parse.ms"), os.path.join(self.module_folder, "scripts"))
        self.record = os.path.join(self.root, "record.json")
        self.scene = os.path.join(self.root, "scene", "shot.max")
        os.makedirs(os.path.dirname(self.scene))

    def fake_max(self, folder_name="3ds Max 2018"):
        folder = os.path.join(self.root, folder_name)
        os.makedirs(folder, exist_ok=True)
        exe = os.path.join(folder, "3dsmax.exe")
        if not os.path.exists(exe):
            os.symlink(FAKE_MAX, exe)
        return exe

    def settings(self, **changes):
        settings = {
            "maxfile": self.scene,
            "max_version": None,
            "max_exe": self.fake_max(),
            "language_code": "ENU",
            "json_file": os.path.join(self.job, "task.json"),
        }
        settings.update(changes)
        return settings

    def job_file(self, name):
        return os.path.join(self.job, name)

    def read_job_file(self, name):
        with open(self.job_file(name), "rb") as f:
            return f.read()

    def recorded(self):
        with open(self.record, encoding="utf-8") as f:
            return json.load(f)

    def run(self, code, scenario=None, timeout=60, module_on_path=True):
        """Runs `code` in a child interpreter that has the module folder on its path."""
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)
        if module_on_path:
            env["PYTHONPATH"] = self.module_folder
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        if scenario is not None:
            scenario = dict(scenario)
            scenario.setdefault("record", self.record)
            path = os.path.join(self.root, "scenario.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(scenario, f)
            env["FAKE_MAX_SCENARIO"] = path
        return subprocess.run([PYTHON, "-c", code], cwd=self.root, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)

    def analyse(self, settings, scenario=None, entry="analyse"):
        code = "import maxscan\nmaxscan.{}({!r})\n".format(entry, settings)
        return self.run(code, scenario)
