"""The driver object `Max`: the state of one 3ds Max analysis and its run order.

One object per analysis, owned by the entry function that builds it and used on
that caller's thread only. The steps of the analysis and of the asset collection
are plain functions of their own modules, bound here as operations of the class.
"""
import logging
import os
import sys

from maxscan import assets, winpath
from maxscan.driver import codes, results, run, version
from maxscan.helptexts import MODULE_FOLDER

LOG_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s"


def _slashed(path):
    if not isinstance(path, str):
        raise TypeError("a path must be a text, not {}".format(type(path).__name__))
    return path.replace("\\", "/")


def _project_folder(json_file):
    folder = winpath.dirname(_slashed(json_file))
    if folder == "":
        # "%s/info_raw.cfg" would then name a file at the file-system root.
        raise ValueError('"json_file" has no folder part, so there is no project folder: {!r}'.format(json_file))
    return folder


class Max(object):
    def __init__(self, *args, **kwargs):
        self.arg = kwargs["arg"]
        self.max_file = self.arg["maxfile"]
        self.max_version = self.arg["max_version"]
        self.exe_path = _slashed(self.arg["max_exe"])
        self.file_language_code = self.arg["language_code"]
        self.json_file = self.arg["json_file"]
        self._script_path = _slashed(winpath.join(MODULE_FOLDER, "scripts/"))
        project_folder = _project_folder(self.json_file)
        self._run_path = _slashed(winpath.join(project_folder, "run.ms"))
        self.parse_full_path = self._script_path + "parse.ms"
        self._json_path = _slashed(winpath.join(project_folder, "info_raw.cfg"))
        self.warning_list = []
        self.error_list = []
        if os.path.exists(self._run_path):
            os.remove(self._run_path)
        self.missing_list = []
        self.log = self.set_log()
        self.set_base_data()

    def set_log(self):
        logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format=LOG_FORMAT)
        return logging.getLogger("max")

    def set_base_data(self):
        self.max_file = _slashed(self.arg["maxfile"])
        self._project_folder = _project_folder(self.arg["json_file"])
        self._task_json_path = "%s/info_raw.cfg" % self._project_folder
        self.task_json_path = "%s/info_origin.cfg" % self._project_folder
        self._warning_path = "%s/warning.txt" % self._project_folder
        self._error_path = "%s/error.txt" % self._project_folder
        self.quick_upload_json_path = "%s/quick_upload.json" % self._project_folder
        self._success_path = "%s/over.txt" % self._project_folder

    def run_max(self):
        self.get_max_version()
        self.max_get_info()
        self.load_output_json()
        self.check_tips()
        self.handle_analyse_result()
        self.log.info("End of analyse end.")

    run_max_test = run_max

    # Version detection and the script (steps 1 and 2).
    get_max_version = version.get_max_version
    analyse_dcc_file = version.analyse_dcc_file
    get_parse = version.get_parse

    # The 3ds Max run.
    max_get_info = run.max_get_info
    cmd = run.cmd
    max_cmd_callback = run.max_cmd_callback

    # Raw results and result files.
    load_output_json = results.load_output_json
    get_take_info = results.get_take_info
    handle_analyse_result = results.handle_analyse_result
    WriteFile = staticmethod(results.WriteFile)

    # Codes and their help texts.
    check_tips = codes.check_tips
    check_helpinfo = codes.check_helpinfo

    # Asset and render-settings collection.
    get_all_asset = assets.get_all_asset
    read_ifl_list = assets.read_ifl_list
    get_all_cache_ext = assets.get_all_cache_ext
    get_all_cache_volume = assets.get_all_cache_volume
    get_all_fumefx_assets = assets.get_all_fumefx_assets
    get_all_phoenix_assets = assets.get_all_phoenix_assets
    get_all_realflow_assets = assets.get_all_realflow_assets
    get_vray_irradmap = assets.get_vray_irradmap
    get_vray_lightcache_map = assets.get_vray_lightcache_map
    get_area_warn = assets.get_area_warn
    set_render_cameras = assets.set_render_cameras
    assembly_file_path = assets.assembly_file_path
    assembly_path = assets.assembly_path
    get_pathhints = assets.get_pathhints
    remove_repeated = assets.remove_repeated
    get_remote_path = assets.get_remote_path
    Update_Vray_Properties = assets.Update_Vray_Properties
