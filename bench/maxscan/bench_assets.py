#!/usr/bin/python3
"""Benchmark of the 3ds Max analyser's own work on a large scene.

Runs the whole analysis with the fake 3ds Max in a child process and times
the result step (collection, records, hints, result files) alone, once
plain and once under tracemalloc for its peak memory. The scene holds N
texture assets, N/200 image lists of 200 images and an N/10-frame FumeFX
cache whose frames are all scene assets: 10,000 assets with 50 lists and
1,000 frames, and the same scene at a tenth. Linear work grows x10 between
them, quadratic work x100. The peer is one stat of every file the scene
names, the floor of any analysis. The last line holds the figures.

    /usr/bin/python3 bench/maxscan/bench_assets.py
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(REPO, "testing", "max_fixtures")
FAKE_MAX = os.path.join(REPO, "testing", "fake_max", "fake_max")
IMAGES = 200

CHILD = r"""
import json, os, sys, time, tracemalloc
import maxscan
from maxscan import Max
settings, traced = json.loads(sys.argv[1]), sys.argv[2] == "1"
figures = {}
step = Max.handle_analyse_result
def measured(self):
    if traced:
        tracemalloc.start()
    start = time.perf_counter()
    step(self)
    figures["seconds"] = time.perf_counter() - start
    if traced:
        figures["peak"] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
Max.handle_analyse_result = measured
Max(arg=settings).run_max()
peer = time.perf_counter()
with open(settings["json_file"].replace("task.json", "quick_upload.json"), encoding="utf-8") as f:
    for entry in json.load(f):
        try:
            os.stat(entry["FullPath"].replace("\\", "/"))
        except OSError:
            pass
figures["peer"] = time.perf_counter() - peer
print(json.dumps(figures))
"""


def touch(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").close()


def entry(path):
    return {"FileName": path, "FullPath": path}


def build(root, assets):
    """Lays out the scene below `root` and returns the analysis settings."""
    lists, frames = assets // 200, assets // 10
    raw_assets = []
    for index in range(assets):
        touch(os.path.join(root, "D:/bench/tex/t%05d.png" % index))
        raw_assets.append(entry("D:\\bench\\tex\\t%05d.png" % index))
    for number in range(lists):
        folder = "D:/bench/seq%02d" % number
        names = ["img%04d.tga" % index for index in range(IMAGES)]
        for name in names:
            touch(os.path.join(root, folder, name))
        with open(os.path.join(root, folder, "list.ifl"), "w") as f:
            f.write("\n".join(names) + "\n")
        raw_assets.append(entry(folder.replace("/", "\\") + "\\list.ifl"))
    for frame in range(frames):
        touch(os.path.join(root, "D:/bench/fx/Smoke_%04d.fxd" % frame))
        raw_assets.append(entry("D:\\bench\\fx\\Smoke_%04d.fxd" % frame))
    raw = {"Maxrend": "scanline", "Assets": raw_assets, "Assets_abc": [],
           "cache_file": {"VR_volume": [], "RS_volume": []}, "phoenixProperties": {},
           "RealflowProperties": {}, "FumefxProperties": {"fumefx_info": [{"fxname": "Smoke.fxd"}]},
           "AreatypeProperties": {}, "cameras": ["Cam01"], "frames": "1-100", "RenderNth": 1,
           "RenderWidth": 1920, "RenderHeight": 1080, "RenderOutput": "D:/out/f.tga",
           "SaveFile": True}
    module = os.path.join(root, "mod")
    os.makedirs(os.path.join(module, "scripts"))
    os.symlink(os.path.join(REPO, "maxscan"), os.path.join(module, "maxscan"))
    shutil.copy(os.path.join(FIXTURES, "help_code.py"), module)
    shutil.copy(os.path.join(FIXTURES, "scripts", "parse.ms"), os.path.join(module, "scripts"))
    exe = os.path.join(root, "3ds Max 2018", "3dsmax.exe")
    os.makedirs(os.path.dirname(exe))
    os.symlink(FAKE_MAX, exe)
    os.makedirs(os.path.join(root, "job"))
    with open(os.path.join(root, "scenario.json"), "w") as f:
        json.dump({"info_raw": raw}, f)
    return {"maxfile": "D:/bench/scene.max", "max_version": None, "max_exe": exe,
            "language_code": "ENU", "json_file": os.path.join(root, "job", "task.json")}


def run(root, settings, traced):
    env = dict(os.environ, PYTHONPATH=os.path.join(root, "mod"), PYTHONDONTWRITEBYTECODE="1",
               FAKE_MAX_SCENARIO=os.path.join(root, "scenario.json"))
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(settings), "1" if traced else "0"],
                          cwd=root, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=True)
    return json.loads(done.stdout.decode().strip().splitlines()[-1])


def measure(assets):
    root = tempfile.mkdtemp(prefix="bench-maxscan-")
    try:
        settings = build(root, assets)
        best = min((run(root, settings, False) for _ in range(3)), key=lambda f: f["seconds"])
        best["peak"] = run(root, settings, True)["peak"]
        return best
    finally:
        shutil.rmtree(root)


def main():
    small, large = measure(1000), measure(10000)
    for size, figures in ((1000, small), (10000, large)):
        print("assets={} result_step={:.3f}s peak={:.1f}MiB stat_peer={:.3f}s".format(
            size, figures["seconds"], figures["peak"] / 2.0 ** 20, figures["peer"]))
    print("assets=10000 lists=50x200 frames=1000 time={:.3f}s peak_MiB={:.1f} "
          "vs_stat_peer=x{:.1f} growth_1k_to_10k(linear=x10): time=x{:.2f} memory=x{:.2f}".format(
              large["seconds"], large["peak"] / 2.0 ** 20, large["seconds"] / large["peer"],
              large["seconds"] / small["seconds"], large["peak"] / float(small["peak"])))


if __name__ == "__main__":
    main()
