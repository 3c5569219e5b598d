"""The scene's asset list: the files 3ds Max reports, image-file lists
expanded, then what the cache collectors find."""
import locale

from maxscan import fsys, winpath
from maxscan.assets.pointcache import get_all_cache_ext
from maxscan.assets.render import get_area_warn
from maxscan.assets.simcache import (get_all_fumefx_assets,
                                     get_all_phoenix_assets,
                                     get_all_realflow_assets)
from maxscan.assets.vray import (get_all_cache_volume, get_vray_irradmap,
                                 get_vray_lightcache_map)


def _ifl_encodings():
    # "utf-8-sig" reads plain UTF-8 too, and keeps a byte-order mark out of
    # the first image's name.
    return ("utf-8-sig", "gb2312", locale.getpreferredencoding(False))


def _read_lines(m, path):
    for encoding in _ifl_encodings():
        try:
            return fsys.read_lines(path, encoding)
        except UnicodeError as error:
            m.log.debug("{}".format(error))
    return None


def read_ifl_list(m, file_path, full_path):
    m.log.info("Start process ifl ")
    if fsys.exists(file_path):
        list_file, found_as_named = file_path, True
    elif fsys.exists(full_path):
        list_file, found_as_named = full_path, False
    else:
        m.log.debug("ifl missing file append to list ={}".format(file_path))
        m.missing_list.append(file_path)
        return None
    m.log.debug("ifl file name={}".format(full_path))
    lines = _read_lines(m, list_file)
    if lines is None:
        return None
    named_folder = winpath.dirname(file_path)
    read_folder = winpath.dirname(full_path)
    result = []
    for line in lines:
        image = winpath.trimmed(line)
        name = winpath.basename(image)
        has_folder = winpath.dirname(image) != ""
        expected = winpath.join(named_folder, name)
        if found_as_named:
            found = expected
            if has_folder:
                m.log.debug("has path ")
                if fsys.exists(image):
                    m.log.debug("has path and file has exists")
                    expected = found = image
                else:
                    m.log.debug("never do path and file has exists")
        else:
            found = winpath.join(read_folder, name)
            if has_folder:
                m.log.debug("has file dirname path and rebuild the fullpath")
                if fsys.exists(image):
                    found = image
                else:
                    m.log.debug("never do path and file has exists")
            else:
                m.log.debug("use fullpath  rebuild the fullpath")
        result.append({"FileName": winpath.trimmed(expected),
                       "FullPath": winpath.trimmed(found)})
    return result


def _own_entry(entry):
    return {"FileName": winpath.trimmed(entry["FileName"]),
            "FullPath": winpath.trimmed(entry["FullPath"])}


def get_all_asset(m):
    asset_list = []
    raw_assets = m.asset_json["Assets"]
    for entry in raw_assets:
        file_name = entry["FileName"]
        full_path = entry["FullPath"]
        if file_name.endswith(".ifl"):
            images = read_ifl_list(m, file_name, full_path)
            if images:
                asset_list.extend(images)
                asset_list.append(_own_entry(entry))
        else:
            asset_list.append(_own_entry(entry))

    fumefx = get_all_fumefx_assets(m, raw_assets)
    m.log.info("fumefx_list count = {}".format(len(fumefx)))
    phoenix = get_all_phoenix_assets(m)
    m.log.info("phoenix_list count = {}".format(len(phoenix)))
    realflow = get_all_realflow_assets(m)
    m.log.info("realflow_list count = {}".format(len(realflow)))
    xml_cache = get_all_cache_ext(m)
    m.log.info("xml_cache_list count = {}".format(len(xml_cache)))
    irrmap = get_vray_irradmap(m)
    m.log.info("vray irrmap count = {}".format(len(irrmap)))
    lightcache = get_vray_lightcache_map(m)
    m.log.info("vray lighting cache count = {}".format(len(lightcache)))
    volumes = get_all_cache_volume(m)
    m.log.info("vray cache_volume_list count = {}".format(len(volumes)))
    get_area_warn(m)

    for found in (irrmap, lightcache, fumefx, phoenix, realflow, xml_cache,
                  volumes):
        asset_list.extend(found)
    m.log.info("asset_list count = {}".format(len(asset_list)))
    return asset_list
