"""Render settings: render cameras, output name, image size, region warning
and the server paths of the V-Ray cache load files."""
from maxscan import winpath
from maxscan.assets.records import get_remote_path
from maxscan.assets.vray import vray_properties

REGION_RENDER = "002-000-005-035"
REGION_RENDER_TEXT = ("Renderer has set to region render ,When use region "
                      "render ,it will not support tile rendering ! ")


def _stem(path):
    if not isinstance(path, str):
        raise TypeError("output path must be a text, not {}"
                        .format(type(path).__name__))
    return winpath.stem(path)


def get_vray_output_name(m):
    properties = vray_properties(m)
    if properties is None or properties["vray_output_on"] != "true":
        return "None"
    save_raw = properties["vray_output_saveRawFile"] == "true"
    if not save_raw and properties["vray_output_splitgbuffer"] != "true":
        return "None"
    if save_raw and properties["vray_output_rawFileName"] != "undefined":
        return _stem(properties["vray_output_rawFileName"])
    if properties["vray_output_splitgbuffer"] == "true" \
            and properties["vray_output_splitfilename"] != "undefined":
        return _stem(properties["vray_output_splitfilename"])
    return "None"


def get_default_output_name(m):
    output = m.parms_json["RenderOutput"]
    if output and m.parms_json["SaveFile"]:
        return _stem(output)
    return False


def get_vfb_resolution(m):
    width = m.parms_json["RenderWidth"]
    height = m.parms_json["RenderHeight"]
    properties = vray_properties(m)
    if properties is not None \
            and properties["vray_output_getsetsfrommax"] != "true":
        return properties["vray_output_width"], properties["vray_output_height"]
    return width, height


def set_render_cameras(m):
    render_cameras_dict = {}
    output_name = get_vray_output_name(m)
    if output_name == "None":
        output_name = get_default_output_name(m) or "None"
    frames = m.parms_json["frames"]
    render_nth = m.parms_json["RenderNth"]
    width, height = get_vfb_resolution(m)
    common_infos = {
        "Frames": "{}".format(frames),
        "RenderNth": "{}".format(render_nth),
        "OutputName": "{}".format(output_name),
        "RenderWidth": "{}".format(width),
        "RenderHeight": "{}".format(height),
    }
    if m.parms_json["cameras"]:
        for name in m.asset_json["cameras"]:
            if name is not None and name != "":
                render_cameras_dict.setdefault("{}".format(name), common_infos)
    return render_cameras_dict


def get_area_warn(m):
    properties = m.parms_json["AreatypeProperties"]
    if properties and properties["RegionRendering"]:
        m.log.info(REGION_RENDER_TEXT)
        m.warning_list.append(REGION_RENDER)


def Update_Vray_Properties(m):
    record = {}
    if vray_properties(m) is None:
        return record
    # With global illumination off the cache steps assign no load names:
    # the scene then loads no cache file.
    irrmap = getattr(m, "origin_irrmap_filename", "")
    lightcache = getattr(m, "origin_lightcache_filename", "")
    m.log.debug(irrmap)
    m.log.debug(lightcache)
    record["vray_adv_irradmap_loadFileName"] = get_remote_path(m, irrmap)
    record["vray_lightcache_loadFileName"] = get_remote_path(m, lightcache)
    return record
