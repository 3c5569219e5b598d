"""RealFlow, Phoenix and FumeFX caches."""
import logging

import pytest

from .fixture_scene import entry, messages


def realflow(meshes=(), particles=()):
    return {"RealflowProperties": {"RFMeshLoader": list(meshes),
                                   "ParticleLoader": list(particles)}}


def test_realflow_meshes_then_particles(make_max, scene, caplog):
    scene.files("D:/rf/Fluid01_00002.bin", "D:/rf/Fluid01_00001.bin", "D:/rf/Other.bin",
                "D:/proj/Drops_00001.bin", "D:/parts/p_0001.prt")
    m = make_max(realflow(
        meshes=[{"Path": "D:\\rf", "Prefix": "Fluid01_"},
                {"Path": "E:\\moved", "Prefix": "Drops_"}],
        particles=[{"BinPath": "D:\\parts", "BinPrefix": "p_0001.prt"},
                   {"BinPath": "D:\\parts", "BinPrefix": "p_"},
                   {"BinPath": "D:\\parts", "BinPrefix": "p_*.prt"}]))
    assert m.get_all_realflow_assets() == [
        entry("D:\\rf\\Fluid01_00001.bin"),
        entry("D:\\rf\\Fluid01_00002.bin"),
        # Found beside the scene, named where the scene expects it.
        entry("E:\\moved\\Drops_00001.bin", "D:\\proj\\Drops_00001.bin"),
        entry("D:\\parts\\p_0001.prt"),
        entry("D:\\parts\\p_*.prt", "D:\\parts\\p_0001.prt"),
    ]
    assert messages(caplog)[:3] == ["D:\\rf", "Fluid01_00001.bin",
                                    "D:\\rf\\Fluid01_00001.bin"]


@pytest.mark.parametrize("raw", [
    {"RealflowProperties": {}}, {"RealflowProperties": None}, {"RealflowProperties": ""},
    {"RealflowProperties": []},
])
def test_realflow_unset(make_max, scene, raw):
    assert make_max(raw).get_all_realflow_assets() == []


def test_realflow_needs_both_loader_lists(make_max, scene):
    m = make_max({"RealflowProperties": {"RFMeshLoader": [{"Path": "D:\\", "Prefix": "a"}]}})
    with pytest.raises(KeyError):
        m.get_all_realflow_assets()


def phoenix(liquid=(), sim=(), fire=()):
    return {"phoenixProperties": {"PHX_liquidsimes_info": list(liquid),
                                  "PHX_simulators_info": list(sim),
                                  "PHX_firesmokes_info": list(fire)}}


def test_phoenix_blocks_own_folder_and_scene_folder(make_max, scene):
    scene.files("C:/cache/Liquid_0001.aur", "C:/cache/Liquid_0002.aur",
                "D:/proj/Sim_01.aur", "C:/fire/Fire_1.f3d")
    m = make_max(phoenix(
        liquid=[{"liquidsim_input": "C:\\cache\\Liquid_####.aur"},
                {"other": 1},
                {"liquidsim_input": None},
                {"liquidsim_input": ["bad"]}],
        sim=[{"simulators_input": "E:\\away\\Sim_##.aur"}],
        fire=[{"firesmoke_input": "C:\\fire\\Fire_#.f3d"}]))
    assert m.get_all_phoenix_assets() == [
        entry("C:\\cache\\Liquid_0001.aur"), entry("C:\\cache\\Liquid_0002.aur"),
        entry("E:\\away\\Sim_01.aur", "D:\\proj\\Sim_01.aur"),
        entry("C:\\fire\\Fire_1.f3d")]
    assert m.missing_list == []


def test_phoenix_cache_found_nowhere(make_max, scene, caplog):
    scene.folder("C:/cache")
    m = make_max(phoenix(liquid=[{"liquidsim_input": "C:\\cache\\Liquid_####.aur"}],
                         fire=[{"firesmoke_input": "C:\\cache\\F_#.f3d"}]))
    assert m.get_all_phoenix_assets() == []
    assert m.missing_list == ["C:\\cache\\Liquid_####.aur", "C:\\cache\\F_#.f3d"]
    pattern = "D:\\proj\\Liquid_****.aur"
    assert messages(caplog, logging.DEBUG) == [
        "liq_file_path=" + pattern, "liq_file_path=" + pattern,
        "Glob file =[]",
        "liquidsim_input is missing add to missing list =" + pattern,
        "fire_file_path=D:\\proj\\F_*.f3d", "fire_file_path=D:\\proj\\F_*.f3d",
        "firesmoke_input is missing add to missing list =D:\\proj\\F_*.f3d"]


def test_phoenix_unset_and_absent(make_max, scene):
    assert make_max({"phoenixProperties": {}}).get_all_phoenix_assets() == []
    with pytest.raises(KeyError):
        make_max({"phoenixProperties": {"PHX_liquidsimes_info": []}}).get_all_phoenix_assets()


def fumefx(*names):
    return {"FumefxProperties": {"fumefx_info": [{"fxname": n} for n in names]}}


def test_fumefx_expands_each_cache_once(make_max, scene, caplog):
    frames = ["D:/sim/Smoke_%04d.fxd" % i for i in range(1, 4)]
    scene.files(*frames)
    scene.files("D:/sim/smoke_9999.fxd", "D:/sim/Smoke_0001.txt")
    assets = [entry("P:\\scene\\" + f[7:], f.replace("/", "\\")) for f in frames]
    m = make_max(fumefx("Smoke.fxd", "smoke.fxd"))
    result = m.get_all_fumefx_assets(assets + [entry("D:\\sim\\other.png")])
    assert result == [
        entry("P:\\scene\\Smoke_0001.fxd", "D:\\sim\\Smoke_0001.fxd"),
        entry("P:\\scene\\Smoke_0002.fxd", "D:\\sim\\Smoke_0002.fxd"),
        entry("P:\\scene\\Smoke_0003.fxd", "D:\\sim\\Smoke_0003.fxd"),
        entry("P:\\scene\\smoke_9999.fxd", "D:\\sim\\smoke_9999.fxd"),
    ]
    assert messages(caplog)[-1].startswith("all_fumefx_assets=[{'FileName': 'P:\\\\scene")


def test_fumefx_same_files_under_another_scene_folder_are_expanded_again(make_max, scene):
    scene.file("D:/sim/Smoke_0001.fxd")
    m = make_max(fumefx("Smoke.fxd"))
    result = m.get_all_fumefx_assets([entry("P:\\a\\x.fxd", "D:\\sim\\Smoke_0001.fxd"),
                                      entry("P:\\b\\x.fxd", "D:\\sim\\Smoke_0001.fxd")])
    assert [e["FileName"] for e in result] == ["P:\\a\\Smoke_0001.fxd", "P:\\b\\Smoke_0001.fxd"]


@pytest.mark.parametrize("name", ["", None])
def test_fumefx_record_without_name_is_skipped(make_max, scene, name):
    scene.files("D:/sim/a.png", "D:/sim/b.png")
    m = make_max(fumefx(name, "a"))
    assert m.get_all_fumefx_assets([entry("D:\\sim\\a.png")]) == [entry("D:\\sim\\a.png")]


def test_fumefx_without_assets_reads_nothing(make_max, scene, caplog):
    assert make_max({}).get_all_fumefx_assets([]) == []
    assert messages(caplog) == ["all_fumefx_assets=[]"]
