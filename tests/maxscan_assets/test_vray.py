"""V-Ray cache steps, their codes and origin names, and volume caches."""
import logging

import pytest

from .fixture_scene import entry, messages

IRR_TEXT = ("Not found Vray Irrmap in scene path and max file path ,"
            "It will create error in rendering animaiton ! ")
LC_TEXT = ("Not found Vray lightingcache in scene path and max file path  ,"
           "It will create error in rendering animaiton ! ")


def vray(**props):
    base = {"vray_gi_on": True,
            "vray_adv_irradmap_mode": "0", "vray_adv_irradmap_loadFileName": "",
            "vray_adv_irradmap_autoSaveFileName": "",
            "vray_lightcache_mode": "0", "vray_lightcache_loadFileName": "",
            "vray_lightcache_autoSaveFileName": ""}
    base.update(props)
    return {"Maxrend": "vray", "VrayProperties": base}


def run_both(m):
    return m.get_vray_irradmap(), m.get_vray_lightcache_map()


@pytest.mark.parametrize("irr_mode, lc_mode, errors", [
    ("1", "3", ["01009", "01007"]),
    ("3", "3", ["01008", "01007"]),
    ("0", "0", []),
    (2, 2, []),          # a number is no mode text
    ("", None, []),
])
def test_modes_without_files(make_max, scene, irr_mode, lc_mode, errors):
    m = make_max(vray(vray_adv_irradmap_mode=irr_mode, vray_lightcache_mode=lc_mode,
                      vray_adv_irradmap_loadFileName="D:/irr/a.vrmap"))
    assert run_both(m) == ([], [])
    assert m.error_list == errors and m.warning_list == []
    assert (m.origin_irrmap_filename, m.origin_lightcache_filename) == ("", "")
    assert m.Update_Vray_Properties() == {
        "vray_adv_irradmap_loadFileName": "", "vray_lightcache_loadFileName": ""}


@pytest.mark.parametrize("raw", [
    {"Maxrend": "scanline"},
    {"Maxrend": "vray", "VrayProperties": {}},
    vray(vray_gi_on=False),
    vray(vray_gi_on=None),
    vray(vray_gi_on=0),
    vray(vray_gi_on=""),
])
def test_gate_closed(make_max, scene, raw):
    m = make_max(raw)
    assert run_both(m) == ([], [])
    assert m.error_list == [] and m.warning_list == []
    assert not hasattr(m, "origin_irrmap_filename")


def test_gi_off_still_writes_load_file_record(make_max, scene):
    # Without global illumination no cache is loaded: empty server paths
    # rather than a failed analysis.
    m = make_max(vray(vray_gi_on=False, vray_adv_irradmap_mode="2"))
    run_both(m)
    assert m.Update_Vray_Properties() == {
        "vray_adv_irradmap_loadFileName": "", "vray_lightcache_loadFileName": ""}


@pytest.mark.parametrize("files, load, autosave, expected", [
    (["D:/irr/a.vrmap"], "D:/irr/a.vrmap", "E:/tmp/b.vrmap",
     [entry("D:\\irr\\a.vrmap", "E:\\tmp\\b.vrmap")]),
    (["E:/tmp/b.vrmap"], "D:/irr/a.vrmap", "E:/tmp/b.vrmap",
     [entry("D:\\irr\\a.vrmap", "E:\\tmp\\b.vrmap")]),
    (["D:/proj/a.vrmap"], "D:/irr/a.vrmap", "E:/tmp/b.vrmap",
     [entry("D:\\irr\\a.vrmap", "D:\\proj\\a.vrmap")]),
])
def test_single_file_irradiance_map_and_light_cache(make_max, scene, files, load,
                                                    autosave, expected):
    scene.files(*files)
    m = make_max(vray(vray_adv_irradmap_mode="2", vray_adv_irradmap_loadFileName=load,
                      vray_adv_irradmap_autoSaveFileName=autosave,
                      vray_lightcache_mode="2", vray_lightcache_loadFileName=load,
                      vray_lightcache_autoSaveFileName=autosave))
    assert run_both(m) == (expected, expected)
    assert m.origin_irrmap_filename == load == m.origin_lightcache_filename
    assert m.warning_list == [] and m.missing_list == []


def test_caches_found_nowhere_warn(make_max, scene, caplog):
    m = make_max(vray(vray_adv_irradmap_mode="2", vray_adv_irradmap_loadFileName="D:/Irr/A.vrmap",
                      vray_lightcache_mode="2", vray_lightcache_loadFileName="D:/lc/c.vrlmap"))
    assert run_both(m) == ([], [])
    assert m.warning_list == ["002-000-005-033", "002-000-005-034"]
    assert messages(caplog, logging.INFO) == [IRR_TEXT, LC_TEXT]
    assert m.missing_list == []
    assert m.Update_Vray_Properties() == {
        "vray_adv_irradmap_loadFileName": "max_d\\Irr\\A.vrmap",
        "vray_lightcache_loadFileName": "max_d\\lc\\c.vrlmap"}
    assert m.parms_json["VrayProperties"]["vray_adv_irradmap_loadFileName"] == "D:/Irr/A.vrmap"


def test_sequence_at_the_load_path(make_max, scene, caplog):
    scene.files("D:/irr/anim0002.vrmap", "D:/irr/anim0001.vrmap", "D:/irr/other.vrmap")
    m = make_max(vray(vray_adv_irradmap_mode="7",
                      vray_adv_irradmap_loadFileName="D:/irr/anim.vrmap"))
    assert m.get_vray_irradmap() == [entry("D:\\irr\\anim0001.vrmap"),
                                     entry("D:\\irr\\anim0002.vrmap")]
    assert messages(caplog, logging.INFO) == [
        "Animation irrmap path = D:/irr/anim*.vrmap",
        "D:\\irr\\anim0001.vrmap", "D:\\irr\\anim0002.vrmap"]


def test_sequence_beside_the_scene_and_nowhere(make_max, scene):
    scene.files("D:/proj/anim0001.vrmap")
    m = make_max(vray(vray_adv_irradmap_mode="7",
                      vray_adv_irradmap_loadFileName="D:/irr/anim.vrmap"))
    assert m.get_vray_irradmap() == [
        entry("D:\\irr\\anim0001.vrmap", "D:\\proj\\anim0001.vrmap")]
    m = make_max(vray(vray_adv_irradmap_mode="7",
                      vray_adv_irradmap_loadFileName="D:/irr/ANIM.VRMAP"))
    assert m.get_vray_irradmap() == []
    assert m.warning_list == ["002-000-005-033"]


@pytest.mark.parametrize("raw", [
    {},
    {"Maxrend": "vray"},
    {"Maxrend": "vray", "VrayProperties": {"vray_gi_on": True}},
    vray(vray_adv_irradmap_mode="2", vray_adv_irradmap_loadFileName=None),
])
def test_absent_members_fail(make_max, scene, raw):
    m = make_max(raw)
    with pytest.raises((KeyError, TypeError)):
        m.get_vray_irradmap()


@pytest.mark.parametrize("cache_file, expected, missing", [
    ({"VR_volume": ["C:\\vol\\a.vdb"], "RS_volume": []}, [entry("C:\\vol\\a.vdb")], []),
    ({"VR_volume": ["C:\\gone\\b.vdb"], "RS_volume": ["C:\\gone\\c.vdb"]},
     [entry("C:\\gone\\b.vdb", "D:/proj\\b.vdb"), entry("C:\\gone\\c.vdb", "D:/proj\\c.vdb")], []),
    ({"VR_volume": ["C:\\gone\\x.vdb"], "RS_volume": None},
     [entry("C:\\gone\\x.vdb", "D:/proj\\x.vdb")], ["C:\\gone\\x.vdb"]),
    # An absent list is unset; a bad item costs only itself.
    ({"VR_volume": ["C:\\vol\\a.vdb"]}, [entry("C:\\vol\\a.vdb")], []),
    ({"RS_volume": [None, ["x"], "C:\\vol\\a.vdb"]}, [entry("C:\\vol\\a.vdb")], []),
    ({}, [], []),
    ("odd", [], []),
    # Lists of the wrong kind are no lists of paths; the other still counts.
    ({"VR_volume": 5, "RS_volume": ["C:\\vol\\a.vdb"]}, [entry("C:\\vol\\a.vdb")], []),
    ({"VR_volume": "C:\\gone\\x.vdb", "RS_volume": []}, [], []),
])
def test_volume_caches(make_max, scene, cache_file, expected, missing):
    scene.files("C:/vol/a.vdb", "D:/proj/b.vdb", "D:/proj/c.vdb")
    m = make_max({"cache_file": cache_file})
    assert m.get_all_cache_volume() == expected
    assert m.missing_list == missing


def test_volume_caches_without_the_member(make_max, scene):
    assert make_max({}).get_all_cache_volume() == []
