"""The 3ds Max analyser that the client's analysis service loads and calls once per scene.

Loading puts the module folder (the folder that holds this package, where
`help_code` and "scripts" stand) at the end of the module search path and loads
`help_code` from there. An analysis is one blocking call; its results are files
in the project folder, and its fatal conditions are exit requests.
"""
from maxscan import helptexts  # noqa: F401  (loads help_code first)
from maxscan.encoding import KQCommonUtil, get_file_encode
from maxscan.analyser import Max

SETTINGS_KEYS = ("maxfile", "max_version", "max_exe", "language_code", "json_file")
BANNER = "-" * 34 + "START TO ANALYSE BASE INFOS" + "-" * 34

__all__ = ["analyse", "scenescan", "set_infos", "run_test", "Max", "KQCommonUtil",
           "get_file_encode"]


def analyse(infos):
    print(BANNER)
    scenescan(infos)


def scenescan(infos):
    settings = set_infos(infos)
    Max(arg=settings).run_max()


def set_infos(infos):
    print("\n")
    settings = {}
    if len(infos) == 0:
        return settings
    for key in SETTINGS_KEYS:
        settings[key] = infos[key]
    return settings


def run_test():
    settings = {
        "max_version": None,
        "language_code": "ENU",
        "max_exe": "C:/Program Files/Autodesk/3ds Max 2016/3dsmax.exe",
        "maxfile": "D:/samples/teapot.max",
        "json_file": "C:/renderfarm/analyse/1000001/info_origin.cfg",
    }
    Max(arg=settings).run_max_test()
