"""The scene's asset list and image-file lists."""
import logging

import pytest

from .fixture_scene import entry, messages

NO_CACHES = {"Assets_abc": [], "Maxrend": "scanline", "cache_file": {},
             "AreatypeProperties": {}, "RealflowProperties": {},
             "phoenixProperties": {}, "FumefxProperties": {}}


def raw(assets, **more):
    result = dict(NO_CACHES, Assets=assets)
    result.update(more)
    return result


def test_lists_are_expanded_in_place_and_entries_trimmed(make_max, scene, caplog):
    scene.file("D:/proj/seq.ifl", "one.tga\r\nsub\\two.tga\n")
    m = make_max(raw([entry("D:\\a.tga \t", "E:\\a.tga\n"),
                      entry("D:\\proj\\seq.ifl", "D:\\proj\\seq.ifl "),
                      entry("D:\\maps.IFL", "D:\\maps.IFL"),
                      entry("D:\\b.tga")]))
    assert m.get_all_asset() == [
        entry("D:\\a.tga", "E:\\a.tga"),
        entry("D:\\proj\\one.tga"),
        entry("D:\\proj\\two.tga"),
        entry("D:\\proj\\seq.ifl"),
        entry("D:\\maps.IFL"),
        entry("D:\\b.tga"),
    ]
    info = messages(caplog, logging.INFO)
    assert info == ["Start process ifl ",
                    "fumefx_list count = 0", "phoenix_list count = 0",
                    "realflow_list count = 0", "xml_cache_list count = 0",
                    "vray irrmap count = 0", "vray lighting cache count = 0",
                    "vray cache_volume_list count = 0", "asset_list count = 6"]


@pytest.mark.parametrize("line, found, expected", [
    # Case A: the list lies where the scene names it.
    ("C:\\abs\\img.tga", ["C:/abs/img.tga"], entry("C:\\abs\\img.tga")),
    ("textures\\wall.tga", [], entry("D:\\proj\\wall.tga")),
    ("img.tga", [], entry("D:\\proj\\img.tga")),
    ("", [], entry("D:\\proj\\")),
])
def test_list_found_where_named(make_max, scene, line, found, expected):
    scene.files(*found)
    scene.file("D:/proj/seq.ifl", line + "\n")
    m = make_max({})
    assert m.read_ifl_list("D:\\proj\\seq.ifl", "E:\\copy\\seq.ifl") == [expected]


@pytest.mark.parametrize("line, found, expected, logs", [
    ("C:\\abs\\img.tga", ["C:/abs/img.tga"], entry("D:\\proj\\img.tga", "C:\\abs\\img.tga"),
     ["has file dirname path and rebuild the fullpath"]),
    ("textures\\wall.tga", [], entry("D:\\proj\\wall.tga", "E:\\copy\\wall.tga"),
     ["has file dirname path and rebuild the fullpath",
      "never do path and file has exists"]),
    ("img.tga  ", [], entry("D:\\proj\\img.tga", "E:\\copy\\img.tga"),
     ["use fullpath  rebuild the fullpath"]),
])
def test_list_found_only_on_this_machine(make_max, scene, caplog, line, found,
                                         expected, logs):
    scene.files(*found)
    scene.file("E:/copy/seq.ifl", line)
    m = make_max({})
    assert m.read_ifl_list("D:\\proj\\seq.ifl", "E:\\copy\\seq.ifl") == [expected]
    assert messages(caplog, logging.DEBUG) == ["ifl file name=E:\\copy\\seq.ifl"] + logs


@pytest.mark.parametrize("data, first", [
    # A byte-order mark must not become part of the first image's name.
    (b"\xef\xbb\xbfa.tga\r\nb.tga", "D:\\proj\\a.tga"),
    ("\u6d4b\u8bd5.tga\nb.tga".encode("gb2312"), "D:\\proj\\\u6d4b\u8bd5.tga"),
    (b"a.tga\rb.tga\r", "D:\\proj\\a.tga"),
])
def test_list_encodings_and_line_ends(make_max, scene, data, first):
    scene.file("D:/proj/seq.ifl", data)
    m = make_max({})
    result = m.read_ifl_list("D:\\proj\\seq.ifl", "D:\\proj\\seq.ifl")
    assert [e["FileName"] for e in result] == [first, "D:\\proj\\b.tga"]


def test_unusable_lists_leave_no_entry(make_max, scene):
    scene.file("D:/proj/empty.ifl")
    m = make_max(raw([entry("D:\\proj\\empty.ifl"),
                      entry("D:\\proj\\gone.ifl", "E:\\gone.ifl ")]))
    assert m.get_all_asset() == []
    assert m.missing_list == ["D:\\proj\\gone.ifl"]


def test_undecodable_list_is_left_out_and_not_missing(make_max, scene, monkeypatch):
    monkeypatch.setattr("locale.getpreferredencoding", lambda *a: "ascii")
    scene.file("D:/proj/bad.ifl", b"\xff\xfe\xfd\x80")
    m = make_max({})
    assert m.read_ifl_list("D:\\proj\\bad.ifl", "D:\\proj\\bad.ifl") is None
    assert m.missing_list == []


def test_list_that_is_a_folder_fails(make_max, scene):
    scene.folder("D:/proj/dir.ifl")
    m = make_max(raw([entry("D:\\proj\\dir.ifl")]))
    with pytest.raises(OSError):
        m.get_all_asset()


def test_collectors_follow_the_scene_entries_in_their_own_order(make_max, scene):
    scene.files("D:/irr/a.vrmap", "D:/lc/c.vrlmap", "D:/sim/Smoke_0001.fxd",
                "D:/phx/L_1.aur", "D:/rf/Fluid_1.bin", "D:/pc/pc.xml",
                "D:/pc/pos1.mc", "D:/vol/v.vdb")
    scene.file("D:/pc/pc.xml", '<c ChannelName="pos" />\n')
    m = make_max(raw(
        [entry("D:\\sim\\Smoke_0001.fxd")],
        Maxrend="vray",
        VrayProperties={"vray_gi_on": True, "vray_adv_irradmap_mode": "2",
                        "vray_adv_irradmap_loadFileName": "D:/irr/a.vrmap",
                        "vray_adv_irradmap_autoSaveFileName": "",
                        "vray_lightcache_mode": "2",
                        "vray_lightcache_loadFileName": "D:/lc/c.vrlmap",
                        "vray_lightcache_autoSaveFileName": ""},
        FumefxProperties={"fumefx_info": [{"fxname": "Smoke.fxd"}]},
        phoenixProperties={"PHX_liquidsimes_info": [{"liquidsim_input": "D:\\phx\\L_#.aur"}],
                           "PHX_simulators_info": [], "PHX_firesmokes_info": []},
        RealflowProperties={"RFMeshLoader": [{"Path": "D:\\rf", "Prefix": "Fluid_"}],
                            "ParticleLoader": []},
        Assets_abc=[entry("D:\\pc\\pc.xml")],
        cache_file={"VR_volume": ["D:\\vol\\v.vdb"], "RS_volume": []}))
    assert m.get_all_asset() == [
        entry("D:\\sim\\Smoke_0001.fxd"),
        entry("D:\\irr\\a.vrmap", ""),
        entry("D:\\lc\\c.vrlmap", ""),
        entry("D:\\sim\\Smoke_0001.fxd"),
        entry("D:\\phx\\L_1.aur"),
        entry("D:\\rf\\Fluid_1.bin"),
        entry("D:\\pc\\pos1.mc"),
        entry("D:\\vol\\v.vdb")]


@pytest.mark.parametrize("asset_json, error", [
    ([], TypeError),
    ({}, KeyError),
    ({"Assets": [{"FileName": "a"}]}, KeyError),
    ({"Assets": [{"FileName": 3, "FullPath": "a"}]}, AttributeError),
])
def test_unreadable_raw_results_fail(make_max, scene, asset_json, error):
    m = make_max({})
    m.asset_json = asset_json
    with pytest.raises(error):
        m.get_all_asset()
