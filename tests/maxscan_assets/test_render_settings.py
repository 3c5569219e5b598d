"""Render cameras, output names, image size and the region warning."""
import logging

import pytest

from .fixture_scene import messages

REGION_TEXT = ("Renderer has set to region render ,When use region render ,"
               "it will not support tile rendering ! ")


def scene_raw(**more):
    raw = {"Maxrend": "scanline", "RenderOutput": "D:/out/frame_.tga", "SaveFile": True,
           "frames": "1-100", "RenderNth": 1, "RenderWidth": 1920, "RenderHeight": 1080,
           "cameras": True}
    raw.update(more)
    return raw


def common(**more):
    infos = {"Frames": "1-100", "RenderNth": "1", "OutputName": "frame_",
             "RenderWidth": "1920", "RenderHeight": "1080"}
    infos.update(more)
    return infos


def test_cameras_in_first_order_sharing_one_record(make_max, scene):
    m = make_max(scene_raw())
    m.asset_json["cameras"] = ["Cam01", "", None, "Cam02", "Cam01", 7]
    cameras = m.set_render_cameras()
    assert list(cameras) == ["Cam01", "Cam02", "7"]
    assert list(cameras["Cam01"]) == ["Frames", "RenderNth", "OutputName",
                                      "RenderWidth", "RenderHeight"]
    assert cameras["Cam01"] == common() and cameras["Cam02"] is cameras["Cam01"]
    assert m.Update_Vray_Properties() == {}


@pytest.mark.parametrize("more, expected", [
    ({"SaveFile": False}, common(OutputName="None")),
    ({"RenderOutput": ""}, common(OutputName="None")),
    ({"RenderOutput": "D:/out/"}, common(OutputName="None")),
    ({"RenderWidth": 1920.0, "frames": None, "RenderNth": -2},
     common(RenderWidth="1920.0", Frames="None", RenderNth="-2")),
    ({"frames": [1, "a\\b"], "RenderHeight": 1e16, "RenderWidth": 0.00001},
     common(Frames="[1, 'a\\\\b']", RenderHeight="1e+16", RenderWidth="1e-05")),
    ({"frames": True, "RenderNth": {"a": False}},
     common(Frames="True", RenderNth="{'a': False}")),
])
def test_common_record_text_forms(make_max, scene, more, expected):
    m = make_max(scene_raw(**more))
    m.asset_json["cameras"] = ["Cam"]
    assert m.set_render_cameras() == {"Cam": expected}


@pytest.mark.parametrize("cameras", [False, []])
def test_no_cameras_when_unset(make_max, scene, cameras):
    m = make_max(scene_raw(cameras=cameras))
    del m.asset_json["cameras"]
    assert m.set_render_cameras() == {}


def vray_output(**props):
    base = {"vray_gi_on": False, "vray_output_on": "true",
            "vray_output_saveRawFile": "true", "vray_output_rawFileName": "D:/out/beauty.vrimg",
            "vray_output_splitgbuffer": "false", "vray_output_splitfilename": "undefined",
            "vray_output_getsetsfrommax": "true", "vray_output_width": 1280,
            "vray_output_height": 720}
    base.update(props)
    return scene_raw(Maxrend="vray", VrayProperties=base, cameras=[1])


@pytest.mark.parametrize("props, name, size", [
    ({}, "beauty", ("1920", "1080")),
    ({"vray_output_rawFileName": "undefined", "vray_output_splitgbuffer": "true",
      "vray_output_splitfilename": "D:/out/split.exr"}, "split", ("1920", "1080")),
    ({"vray_output_saveRawFile": "false", "vray_output_splitgbuffer": "true",
      "vray_output_splitfilename": "undefined"}, "frame_", ("1920", "1080")),
    ({"vray_output_on": True}, "frame_", ("1920", "1080")),
    ({"vray_output_getsetsfrommax": "false"}, "beauty", ("1280", "720")),
    ({"vray_output_getsetsfrommax": True}, "beauty", ("1280", "720")),
])
def test_vray_output_name_and_size(make_max, scene, props, name, size):
    m = make_max(vray_output(**props))
    m.asset_json["cameras"] = ["Cam"]
    info = m.set_render_cameras()["Cam"]
    assert (info["OutputName"], (info["RenderWidth"], info["RenderHeight"])) == (name, size)


@pytest.mark.parametrize("raw, error", [
    (vray_output(vray_output_rawFileName=None), TypeError),
    (scene_raw(RenderOutput=5), TypeError),
    ({"Maxrend": "scanline", "RenderOutput": "", "frames": 1, "RenderNth": 1,
      "RenderWidth": 1}, KeyError),
])
def test_render_settings_failures(make_max, scene, raw, error):
    m = make_max(raw)
    with pytest.raises(error):
        m.set_render_cameras()


@pytest.mark.parametrize("area, warned", [
    ({"RegionRendering": True}, True),
    ({"RegionRendering": "false"}, True),
    ({"RegionRendering": False}, False),
    ({}, False),
    (None, False),
])
def test_region_rendering_warning(make_max, scene, caplog, area, warned):
    m = make_max({"AreatypeProperties": area})
    m.get_area_warn()
    assert m.warning_list == (["002-000-005-035"] if warned else [])
    assert messages(caplog, logging.INFO) == ([REGION_TEXT] if warned else [])


def test_region_check_needs_its_member(make_max, scene):
    with pytest.raises(KeyError):
        make_max({"AreatypeProperties": {"x": 1}}).get_area_warn()
