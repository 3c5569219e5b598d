"""A rich scene analysed end to end: the driver, the fake 3ds Max and every
collector, checked byte for byte against the expected result files."""
import json
import os
import shutil
import subprocess

from .fixture_scene import Scene

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(REPO, "testing", "max_fixtures")
FAKE_MAX = os.path.join(REPO, "testing", "fake_max", "fake_max")


def e(file_name, full_path=None):
    return {"FileName": file_name, "FullPath": file_name if full_path is None else full_path}


RAW = {
    "Maxrend": "vray",
    "Assets": [
        e("D:\\proj\\maps\\Wood.PNG"),
        e("\\\\Srv\\Share\\Tex\\metal.jpg", "E:\\local\\metal.jpg"),
        e("D:\\proj\\seq\\clouds.ifl"),
        e("C:\\Sim\\Cache_01.abc"),
        e("F:\\old\\wall.tga"),
        e("D:\\gone\\lost.png"),
        e("undefined"),
        e("D:\\proj\\fx\\Smoke_0001.fxd"),
        e("D:\\proj\\fx\\Smoke_0002.fxd"),
    ],
    "Assets_abc": [e("D:/proj/cache/pc.xml", "D:\\proj\\cache\\pc.xml")],
    "VrayProperties": {
        "vray_gi_on": True,
        "vray_adv_irradmap_mode": "2",
        "vray_adv_irradmap_loadFileName": "D:/proj/irr/A.vrmap",
        "vray_adv_irradmap_autoSaveFileName": "",
        "vray_lightcache_mode": "3",
        "vray_lightcache_loadFileName": "",
        "vray_lightcache_autoSaveFileName": "",
        "vray_output_on": "true",
        "vray_output_saveRawFile": "true",
        "vray_output_rawFileName": "D:/out/beauty.vrimg",
        "vray_output_splitgbuffer": "false",
        "vray_output_splitfilename": "undefined",
        "vray_output_getsetsfrommax": "true",
        "vray_output_width": 640,
        "vray_output_height": 480,
    },
    "cache_file": {"VR_volume": ["D:\\proj\\vol\\fog.vdb"], "RS_volume": []},
    "phoenixProperties": {
        "PHX_liquidsimes_info": [{"liquidsim_input": "D:\\proj\\phx\\Liquid_####.aur"}],
        "PHX_simulators_info": [], "PHX_firesmokes_info": []},
    "RealflowProperties": {"RFMeshLoader": [{"Path": "D:\\proj\\rf", "Prefix": "Fluid01_"}],
                           "ParticleLoader": []},
    "FumefxProperties": {"fumefx_info": [{"fxname": "Smoke.fxd"}]},
    "AreatypeProperties": {"RegionRendering": True},
    "cameras": ["Cam01", "Cam02"],
    "frames": "1-100",
    "RenderNth": 1,
    "RenderWidth": 1920,
    "RenderHeight": 1080,
    "RenderOutput": "D:/out/frame_.tga",
    "SaveFile": True,
}

FILES = ["D:/proj/maps/Wood.PNG", "E:/local/metal.jpg", "D:/proj/seq/cloud_01.tga",
         "C:/Sim/Cache_01.abc", "D:/proj/wall.tga", "D:/proj/fx/Smoke_0001.fxd",
         "D:/proj/fx/Smoke_0002.fxd", "D:/proj/cache/pos1.mc", "D:/proj/irr/A.vrmap",
         "D:/proj/vol/fog.vdb", "D:/proj/phx/Liquid_0001.aur", "D:/proj/rf/Fluid01_00001.bin"]


def build_scene(root):
    scene = Scene()
    scene.files(*FILES)
    scene.file("D:/proj/seq/clouds.ifl", b"\xef\xbb\xbfcloud_01.tga\r\ncloud_02.tga\r\n")
    scene.file("D:/proj/cache/pc.xml", '<Channel ChannelName="pos" />\n')
    module_folder = os.path.join(root, "mod")
    os.makedirs(os.path.join(module_folder, "scripts"))
    os.symlink(os.path.join(REPO, "maxscan"), os.path.join(module_folder, "maxscan"))
    shutil.copy(os.path.join(FIXTURES, "help_code.py"), module_folder)
    shutil.copy(os.path.join(FIXTURES, "scripts", "parse.ms"),
                os.path.join(module_folder, "scripts"))
    exe_folder = os.path.join(root, "3ds Max 2018")
    os.makedirs(exe_folder)
    os.symlink(FAKE_MAX, os.path.join(exe_folder, "3dsmax.exe"))
    os.makedirs(os.path.join(root, "job"))
    with open(os.path.join(root, "scenario.json"), "w", encoding="utf-8") as f:
        json.dump({"info_raw": RAW}, f)
    return module_folder


def analyse(root, module_folder):
    settings = {"maxfile": "D:\\proj\\shot.max", "max_version": None,
                "max_exe": os.path.join(root, "3ds Max 2018", "3dsmax.exe"),
                "language_code": "ENU", "json_file": os.path.join(root, "job", "task.json")}
    env = dict(os.environ, PYTHONPATH=module_folder, PYTHONDONTWRITEBYTECODE="1",
               FAKE_MAX_SCENARIO=os.path.join(root, "scenario.json"))
    return subprocess.run(
        ["/usr/bin/python3", "-c", "import maxscan\nmaxscan.analyse({!r})\n".format(settings)],
        cwd=root, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, timeout=120)


def expected(name):
    with open(os.path.join(HERE, "rich_scene", name), "rb") as f:
        return f.read()


def test_rich_scene_result_files(scene, tmp_path):
    root = str(tmp_path)
    done = analyse(root, build_scene(root))
    assert done.returncode == 0, done.stderr.decode()
    out = done.stdout.decode()
    assert "filename=C:\\Sim\\Cache_01.abc\nfullpath=C:\\Sim\\Cache_01.abc\n" in out
    for name in ("quick_upload.json", "info_origin.cfg"):
        with open(os.path.join(root, "job", name), "rb") as f:
            assert f.read() == expected(name), name
