"""Loading the raw results of the 3ds Max run and writing the result files."""
import json
import locale
import os
import sys

from maxscan import winpath

# Exit status when 3ds Max left no completion marker.
NO_COMPLETION_STATUS = 886
CORE_VERSION = "1.01"


def load_output_json(self):
    if not os.path.exists(self._success_path):
        sys.exit(NO_COMPLETION_STATUS)
    self.asset_json = self.get_take_info(self._task_json_path)
    self.parms_json = self.get_take_info(self._task_json_path)


def get_take_info(self, task_file):
    if not os.path.exists(task_file):
        return []
    with open(task_file, "r", encoding="utf-8") as f:
        return json.loads(f.read())


def scene_record(max_file):
    full_path = max_file.replace("/", "\\")
    return {"FileType": 1, "FullPath": full_path, "RemoteName": winpath.basename(full_path),
            "missing": 0}


def handle_analyse_result(self):
    file_language_code = self.file_language_code
    parms_json = self.parms_json
    asset_list = self.get_all_asset()
    render_cameras_dict = self.set_render_cameras()
    assets = self.assembly_file_path(asset_list, filetype=2)
    missing_list = self.missing_list
    pathhints = self.remove_repeated(self.get_pathhints(assets))
    self.log.debug(pathhints)
    max_scene_dict = scene_record(self.max_file)
    try:
        assets.append(max_scene_dict)
    except Exception:
        pass
    dcc_info = {"dcc_name": "max", "dcc_version": str(self.max_version)}
    for key, value in (("core_version", CORE_VERSION),
                       ("file_language_code", file_language_code),
                       ("render_cameras", [render_cameras_dict]),
                       ("dcc_info", dcc_info),
                       ("Assets", assets),
                       ("missing", missing_list),
                       ("pathhints", pathhints)):
        parms_json.update({key: value})
    parms_json.update({"plugins_config": {"VrayProperties": self.Update_Vray_Properties()}})
    parms_json.update({"help_info": self.check_helpinfo()})
    self.WriteFile(asset_list, self.quick_upload_json_path, "json")
    self.WriteFile(parms_json, self.task_json_path, "json")


def json_text(info):
    """The layout of every JSON file that the analyser writes."""
    text = json.dumps(info, ensure_ascii=False, indent=2, separators=(",", ": "))
    # Strings never hold a raw line feed (it is escaped), so every one here ends a line.
    return text.replace("\n", "\r\n")


def WriteFile(info={}, file="", types="flat"):
    if types == "json":
        data = json_text(info).encode("utf-8")
    else:
        if not isinstance(info, str):
            raise TypeError("a plain-text file takes a text, not {}".format(type(info).__name__))
        data = info.replace("\n", "\r\n").encode(locale.getpreferredencoding(False))
    _replace_file(file, data)


def _replace_file(path, data):
    # Readers never see a half-written result: the new file takes the old one's place whole.
    temporary = "{}.{}.tmp".format(path, os.getpid())
    try:
        with open(temporary, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise
