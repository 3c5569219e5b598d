"""Houdini scene analysis: save version, choice of `hython`, the run of the analysis script, result files.

The client's analysis service calls `analyse` (or `hfscan_analyse`) with a settings record on its own thread;
the call blocks while `hython` runs and leaves its results in the project folder, the folder of the task file.
Fatal ends write "warning.cfg" and leave through `sys.exit` with a text status ("886", "887").
"""
import json
import logging
import os
import re
import subprocess
import sys
import threading
import traceback

from houdini import datafs
from houdini import registry as _registry
from houdini import winpath

MODULE_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.append(MODULE_DIR)

PLATFORM_NAME = sys.platform
if PLATFORM_NAME.startswith("lin"):
    registry = None
else:
    registry = _registry.windows_registry()

# Where a Linux installation keeps the interpreter; "%s" is the Houdini version.
LINUX_HYTHON_PATTERN = "/opt/hfs%s/bin/hython-bin"
# The client settings entry of the operating-system family.
SETTING_PLATFORM_KEY = "win" if os.name == "nt" else "linux"

HOUDINI_REG_ROOT = "SOFTWARE\\Side Effects Software"
LOG_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s"
BANNER = "-" * 34 + "START TO ANALYSE BASE INFOS" + "-" * 34
# Sequence and tile tokens, in order of precedence.
TOKENS = ("&lt;UDIM&gt;", "<UDIM>", "$F")

_VERSION_MARKER = b"set -g _HIP_SAVEVERSION = "
_HIP_MARKER = b"set -g HIP = "
_VERSION_PATTERN = re.compile(rb"\d+\.\d+\.\d+\.?\d+")


def analyse(infos):
    print(BANNER)
    hfscan_analyse(infos)


def hfscan_analyse(infos):
    Houdini(arg=set_infos(infos)).run_hfs()


def set_infos(infos):
    print("\n")
    if not infos:
        return {}
    return {key: infos[key] for key in ("hipfile", "hfs_version", "hython_exe", "json_file")}


def write_asset_txt(infos):
    """Turn the client's "asset.json" into the sectioned "asset.txt" beside it (CR LF line ends)."""
    sections = [("scene_file", []), ("asset", []), ("missing_file", [])]
    folder = infos["argument_info"]["client_setting"]["client_project_dir"]
    scene = infos["argument_info"]["client_task_info"]["input_cg_file"]
    text_path = winpath.join(folder, "asset.txt").replace("\\", "/")
    json_path = winpath.join(folder, "asset.json").replace("\\", "/")
    sections[0][1].append(scene)
    with datafs.open_file(json_path, "r", encoding="utf-8") as source:
        assets = json.load(source)
    values = dict(sections)
    for field, section in (("Miss", "missing_file"), ("Normal", "asset")):
        if field in assets:
            nodes = assets[field]
            for node in nodes:
                for element in nodes[node]:
                    if isinstance(element, list):
                        values[section].extend(element)
    with datafs.open_file(text_path, "w", encoding="utf-8", newline="") as target:
        for name, items in sections:
            target.write("[{}]\r\n".format(name))
            for item in items:
                target.write("{}\r\n".format(item))


def _strip_line(line):
    return line.strip(b" \t\r\n\x0b\x0c")


def _project_folder(json_file):
    folder = winpath.dirname(json_file.replace("\\", "/"))
    if folder == "":
        # "%s/info_origin.cfg" would then name files at the file-system root, and the run removes two of them.
        raise ValueError('"json_file" has no folder part, so there is no project folder: {!r}'.format(json_file))
    return folder


class Houdini(object):
    def __init__(self, *args, arg, **kwargs):
        self.linux_platform = PLATFORM_NAME.startswith("lin")
        self.exe_name = "hython.exe"
        self.name = "Houdini"
        self.arg = arg
        self.hip_file = arg["hipfile"].replace("\\", "/")
        self.hfs_version = arg["hfs_version"]
        self.hython_exe = arg["hython_exe"]
        self.json_file = arg["json_file"]
        self._log_file_path = winpath.join(_project_folder(self.json_file), "log.txt").replace("\\", "/")
        print(self._log_file_path)
        self.getaset = True
        self.ignore_miss = False
        self.allhfs = []
        self.log = self.set_log()
        if self.arg:
            self.set_base_data()

    def set_log(self):
        # Takes effect only for the first logging set-up of the process; later analyses log there too.
        logging.basicConfig(level=logging.INFO, format=LOG_FORMAT,
                            filename=datafs.native(self._log_file_path), filemode="a")
        return logging.getLogger("houdini")

    def set_base_data(self):
        self.hip_file = self.arg["hipfile"].replace("\\", "/")
        self._project_folder = _project_folder(self.json_file)
        self._task_json_path = "%s/info_origin.cfg" % self._project_folder
        self._asset_json_path = "%s/assets.cfg" % self._project_folder
        self._warning_path = "%s/warning.cfg" % self._project_folder
        self.quick_upload_json_path = "%s/quick_upload.json" % self._project_folder
        self._success_path = "%s/over.txt" % self._project_folder

    def pre_analyse_custom_script(self):
        self.custom_exe_path = None

    def run_hfs(self):
        self.pre_analyse_custom_script()
        self.analyse_dcc_file()
        self.hfs_get_info()
        self.load_output_json()
        self.handle_analyse_result()
        self.log.info("End of analyse end.")

    def load_output_json(self):
        self.asset_json = self.get_take_info(self._asset_json_path)
        self.parms_json = self.get_take_info(self._task_json_path)

    @staticmethod
    def WriteFile(info={}, file="", types="flat"):
        # CR LF as Windows text mode writes them, so the files are the same on every platform.
        with datafs.open_file(file, "w", newline="\r\n") as target:
            if types == "json":
                target.write(json.dumps(info, indent=2))
            else:
                target.write(info)

    @staticmethod
    def get_take_info(task_file):
        if not datafs.exists(task_file):
            return []
        with datafs.open_file(task_file, "r") as source:
            return json.load(source)

    def set_error_warning(self, idin, infos, exitid):
        self.WriteFile({idin: infos}, self._warning_path, "json")
        sys.exit(exitid)

    # Run of the analysis script

    def hfs_get_info(self):
        script = os.path.join(MODULE_DIR, "DiRazivo/kqhou", "kq_Analyse.py").replace("\\", "/")
        options = [("-project", self.hip_file), ("-taskinfos", self._task_json_path),
                   ("-assets", self._asset_json_path), ("-warning", self._warning_path),
                   ("-overfile", self._success_path)]
        if not self.getaset:
            options.append(("-getaset", "0"))
        command = '"{}" "{}"'.format(self.exe_path, script)
        arguments = [script]
        for option, value in options:
            command += ' {} "{}"'.format(option, value)
            arguments += [option, value]
        print("analyse_command = {}".format(command))

        # What an earlier run left must not pass for this run's results when hython fails.
        datafs.remove(self._asset_json_path)
        datafs.remove(self._success_path)

        pipes = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if os.name == "nt":
            startup = subprocess.STARTUPINFO()
            startup.dwFlags |= subprocess.STARTF_USESHOWWINDOW
            startup.wShowWindow = subprocess.SW_HIDE
            child = subprocess.Popen(command, startupinfo=startup, **pipes)
        else:
            child = subprocess.Popen([datafs.native(self.exe_path)] + arguments, **pipes)

        # Drained alongside so the child never blocks on a full error pipe; logged once it ended.
        error_lines = []
        drain = threading.Thread(target=lambda: error_lines.extend(child.stderr))
        drain.start()
        with child.stdout:
            for line in child.stdout:
                line = _strip_line(line)
                if line:
                    self.log.info("%r", line)
        drain.join()
        child.stderr.close()
        returncode = child.wait()
        for line in error_lines:
            line = _strip_line(line)
            if line:
                self.log.warning("%r", line)
        self.log.info("returncode: {0}".format(returncode))
        if returncode != 0:
            self.log.warning("hython.exe cmd error")

    # Save version and interpreter choice

    def analyse_dcc_file(self):
        self.version = self.get_save_version(self.hip_file)
        print("houdini_file_save_version = {0}".format(self.version))
        if self.hython_exe is not None:
            self.exe_path = self.hython_exe
            return
        print("Get_hip_save_version_hython is None ,next will use the celint_setting config ! ")
        hython = self.get_client_setting_hython(self.version)
        if hython:
            self.exe_path = hython
            return
        self.find_location()

    def get_save_version(self, hipfile=""):
        if not datafs.exists(hipfile):
            print("The .hip file is not exist.")
            return ""
        version = None
        markers = 0
        with datafs.open_file(hipfile, "rb") as scene:
            for line in scene:
                if _VERSION_MARKER in line:
                    found = _VERSION_PATTERN.search(line)
                    if found is None:
                        raise ValueError("no save version in the version line of %s" % hipfile)
                    version = found.group(0).decode("ascii")
                    markers += 1
                if _HIP_MARKER in line:
                    markers += 1
                if markers >= 2:
                    break
        if version is None:
            raise ValueError("no save version line in %s" % hipfile)
        return version

    def get_client_setting(self):
        path = os.path.join(MODULE_DIR, "client_setting.json").replace("\\", "/")
        if not datafs.exists(path):
            return None
        with datafs.open_file(path, "r", encoding="utf-8") as source:
            return json.load(source)

    def get_client_setting_hython(self, hfs_version):
        entry = self.get_client_setting()
        for key in ("client_setting", "houdini", str(hfs_version)):
            if not isinstance(entry, dict) or key not in entry:
                print("Not find the hython execute from the hip ! ")
                self.log.error("exe_path is not exit.")
                return None
            entry = entry[key]
        path = entry[SETTING_PLATFORM_KEY]["hython_path"]
        if not isinstance(path, str):
            raise TypeError("hython_path of %s is not a text" % hfs_version)
        return path.replace("\\", "/")

    def find_location(self):
        if self.linux_platform:
            path = LINUX_HYTHON_PATTERN % self.version
            if not datafs.isfile(path):
                path = LINUX_HYTHON_PATTERN % (self.version[:2] + ".0")
            print("exe_path---%s" % path)
        else:
            folder = self.location_from_reg(self.version)
            # No registered folder is the same end as a folder without the interpreter.
            path = winpath.join(folder, "bin", self.exe_name) if isinstance(folder, str) and folder else None
        if path is None or not datafs.isfile(path):
            self.log.error("exe_path: {0} is not exit.".format(path))
            self.set_error_warning("未找到hython", ["Houdini install path is not exist."], "886")
        self.exe_path = path
        self.log.info("exe_path: {0}".format(winpath.dirname(path)))

    # Installed versions (Windows registry)

    def location_from_reg(self, version):
        names = []
        key = self._win_regedit(HOUDINI_REG_ROOT)
        if key is not None:
            with key:
                try:
                    while True:
                        name = registry.enum_key(key, len(names))
                        self.log.debug("{}".format(name))
                        names.append(name)
                except OSError:
                    pass  # the end of the subkeys
        if not names:
            self.log.error("Cannot found houdini version: %s" % version)
            if version != "":
                self.set_error_warning("50006", ["Cannot found any houdini version."], "887")
            return None
        self.allhfs = names
        wanted = "{} {}".format(self.name, version)
        if wanted in names:
            return self._get_install_path(version)
        parts = wanted.split(".", 2)
        if len(parts) < 2:
            return None
        prefix = parts[0] + "." + parts[1]
        for name in names:
            if prefix in name:
                folder_version = name.split()[-1]
                print("Match large version===>", folder_version)
                return self._get_install_path(folder_version)
        self.log.warning("Your houdini Software version is not any match {0}".format(version))
        self.set_error_warning("50009", ["Your houdini Software version is not any match"], "887")

    def _get_install_path(self, version):
        result = None
        path = "{0}\\{1}".format(HOUDINI_REG_ROOT, "{0} {1}".format(self.name, version))
        self.log.debug(path)
        key = self._win_regedit(path)
        if key is None:
            self.log.error("registry key not found: {0}".format(path))
            return None
        try:
            with key:
                data, kind = registry.query_value(key, "InstallPath")
                result = data
                self.log.debug("{0} {1}".format(data, kind))
        except OSError:
            self.log.error(traceback.format_exc())
        return result

    @classmethod
    def _win_regedit(cls, strings):
        """Open a key read-only, in the default view and else in the 64-bit view; None when it is not there."""
        try:
            return cls._win32_regedit(strings)
        except OSError:
            pass
        try:
            return cls._win64_regedit(strings)
        except OSError:
            return None

    @staticmethod
    def _win32_regedit(strings):
        return registry.open_key(strings, _registry.KEY_READ)

    @staticmethod
    def _win64_regedit(strings):
        return registry.open_key(strings, _registry.KEY_WOW64_64KEY | _registry.KEY_READ)

    # Result files and asset records

    def handle_analyse_result(self):
        dcc_info = {"dcc_name": "houdini", "dcc_version": str(self.version)}
        paths = self.asset_json["assets"]
        paths.append(self.hip_file)
        assets = [self.assembly_file_path(path, filetype=2)[0] for path in paths]
        pathhints = self.remove_repeated(self.get_pathhints(assets))
        self.parms_json["dcc_info"] = dcc_info
        self.parms_json["Assets"] = assets
        self.parms_json["pathhints"] = pathhints
        self.WriteFile(assets, self.quick_upload_json_path, "json")
        self.WriteFile(self.parms_json, self._task_json_path, "json")
        if self.ignore_miss:
            self.WriteFile({}, self._warning_path, "json")

    def assembly_file_path(self, file_path, filetype):
        assets, miss, udim_file = [], [], []

        def assembly_path(file_list):
            # Only the paths given are expanded: a found file whose own name holds a token would match its
            # own pattern again and the pass would never end.
            given = len(file_list)
            index = 0
            while index < len(file_list):
                path = file_list[index]
                exists = datafs.isfile(path)
                token = next((t for t in TOKENS if t in path), None) if index < given else None
                if token is not None:
                    found, missed, matched = self.glob_all_file(token, path.replace(token, "*"))
                    file_list.extend(found)
                    if not exists:
                        miss.extend(missed)
                    udim_file.extend(matched)
                drive = winpath.splitdrive(path)[0]
                if not exists:
                    miss.append(path.replace("\\", "/") if ":" in drive else path)
                assets.append({"FullPath": path.replace("/", "\\"), "missing": 0 if exists else 1,
                               "RemoteName": _server_path(path), "FileType": filetype})
                index += 1

        if file_path is None:
            return None
        if isinstance(file_path, list):
            assembly_path(file_path)
            return assets, sorted(set(m for m in miss if m not in udim_file))
        assembly_path([file_path])
        return assets[0], (miss[0] if miss else "")

    def glob_all_file(self, sequence, file_udim):
        matches = datafs.glob(file_udim)
        if not matches:
            return [], [file_udim.replace("*", sequence)], []
        return [m.replace("\\", "/") for m in matches], [], [file_udim.replace("*", sequence)]

    def get_pathhints(self, assets_list):
        hints = []
        for record in assets_list:
            if record.get("FileType") != 2:
                continue
            drive, rest = winpath.splitdrive(record["FullPath"])
            pieces = rest.split("\\")
            # A drive-relative path ("C:a.exr", "C:") names no first folder to hint at.
            if ":" not in drive or len(pieces) < 2:
                continue
            drive = drive.lower()
            hints.append({"orig_path": drive + "\\" + pieces[1],
                          "server_path": "houdini_{}\\{}".format(drive.replace(":", ""), pieces[1])})
        return hints

    def remove_repeated(self, item_list):
        kept = []
        for item in item_list:
            if not any(list(item.items()) == list(k.items()) for k in kept):
                kept.append(item)
        return kept


def _server_path(path):
    """Farm-side name: "houdini_<drive letter>" for drive paths, "houdini_unc" for all others."""
    if ":" in winpath.splitdrive(path)[0]:
        pieces = path.split(":")
        return "houdini_{}{}".format(pieces[0].lower(), pieces[1]).replace("/", "\\")
    rest = winpath.splitdrive(path.replace("/", "\\"))[1]
    if rest.startswith("\\"):
        rest = rest[1:]
    return "houdini_unc\\" + rest
