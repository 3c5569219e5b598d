"""V-Ray irradiance maps and light caches, and the volume-grid caches."""
from maxscan import fsys, winpath

IRRMAP_NOT_FOUND = ("Not found Vray Irrmap in scene path and max file path ,"
                    "It will create error in rendering animaiton ! ")
LIGHTCACHE_NOT_FOUND = ("Not found Vray lightingcache in scene path and max "
                        "file path  ,It will create error in rendering "
                        "animaiton ! ")
IRRMAP_MISSING = "002-000-005-033"
LIGHTCACHE_MISSING = "002-000-005-034"
IRRMAP_MODE_1 = "01009"
IRRMAP_MODE_3 = "01008"
LIGHTCACHE_MODE_3 = "01007"


def vray_properties(m):
    """The scene's V-Ray settings when V-Ray renders it and has any, else
    None; "VrayProperties" is read only for V-Ray."""
    if m.parms_json["Maxrend"] == "vray":
        properties = m.parms_json["VrayProperties"]
        if properties:
            return properties
    return None


def _gi_properties(m):
    properties = vray_properties(m)
    if properties is not None and properties["vray_gi_on"]:
        return properties
    return None


def _beside_scene(m, path):
    return winpath.join(winpath.dirname(m.max_file), winpath.basename(path))


def _single_file(m, load_name, autosave_name, not_found, code):
    """Entry of a cache loaded from one file: where the scene loads it, and
    where it was found (the auto-save file, or the load file's name beside
    the scene)."""
    if fsys.exists(load_name) or fsys.exists(autosave_name):
        return [{"FileName": winpath.backslashed(load_name),
                 "FullPath": winpath.backslashed(autosave_name)}]
    beside = _beside_scene(m, load_name)
    if fsys.exists(beside):
        return [{"FileName": winpath.backslashed(load_name),
                 "FullPath": winpath.backslashed(beside)}]
    m.log.info(not_found)
    m.warning_list.append(code)
    return []


def _sequence(m, load_name):
    pattern = load_name.replace(".vrmap", "*.vrmap")
    m.log.info("Animation irrmap path = {}".format(pattern))
    result = []
    for match in fsys.glob(pattern):
        path = winpath.backslashed(match)
        m.log.info(path)
        result.append({"FileName": path, "FullPath": path})
    if result:
        return result
    beside = _beside_scene(m, load_name).replace(".vrmap", "*.vrmap")
    expected_folder = winpath.backslashed(winpath.dirname(load_name))
    for match in fsys.glob(beside):
        path = winpath.backslashed(match)
        m.log.info(path)
        result.append({
            "FileName": winpath.join(expected_folder, winpath.basename(path)),
            "FullPath": path})
    if not result:
        m.log.info(IRRMAP_NOT_FOUND)
        m.warning_list.append(IRRMAP_MISSING)
    return result


def get_vray_irradmap(m):
    properties = _gi_properties(m)
    if properties is None:
        return []
    mode = properties["vray_adv_irradmap_mode"]
    if mode == "2":
        load_name = properties["vray_adv_irradmap_loadFileName"]
        autosave_name = properties["vray_adv_irradmap_autoSaveFileName"]
        m.origin_irrmap_filename = load_name
        return _single_file(m, load_name, autosave_name, IRRMAP_NOT_FOUND,
                            IRRMAP_MISSING)
    if mode == "7":
        load_name = properties["vray_adv_irradmap_loadFileName"]
        m.origin_irrmap_filename = load_name
        return _sequence(m, load_name)
    if mode == "1":
        m.error_list.append(IRRMAP_MODE_1)
    elif mode == "3":
        m.error_list.append(IRRMAP_MODE_3)
    else:
        # Unused, but sound raw results always carry it.
        properties["vray_adv_irradmap_autoSaveFileName"]
    m.origin_irrmap_filename = ""
    return []


def get_vray_lightcache_map(m):
    properties = _gi_properties(m)
    if properties is None:
        return []
    mode = properties["vray_lightcache_mode"]
    if mode == "2":
        load_name = properties["vray_lightcache_loadFileName"]
        autosave_name = properties["vray_lightcache_autoSaveFileName"]
        m.origin_lightcache_filename = load_name
        return _single_file(m, load_name, autosave_name,
                            LIGHTCACHE_NOT_FOUND, LIGHTCACHE_MISSING)
    if mode == "3":
        m.error_list.append(LIGHTCACHE_MODE_3)
    else:
        # Unused, but sound raw results always carry it.
        properties["vray_lightcache_autoSaveFileName"]
    m.origin_lightcache_filename = ""
    return []


def _volume_entry(m, path):
    if fsys.exists(path):
        found = path
    else:
        found = _beside_scene(m, path)
        if not fsys.exists(found):
            m.missing_list.append(path)
    return {"FileName": path, "FullPath": found}


def get_all_cache_volume(m):
    """Volume-grid caches; one bad item costs only its own entry, and an
    absent list counts as an empty one."""
    result = []
    try:
        cache_file = m.asset_json["cache_file"]
        if not cache_file:
            return result
        lists = [cache_file.get("VR_volume"), cache_file.get("RS_volume")]
    except Exception as error:
        m.log.debug("cache_file unreadable, no volume caches: {}".format(error))
        return result
    for paths in lists:
        if not paths:
            continue
        if not isinstance(paths, list):
            # A number cannot be walked, and a lone path text would be
            # walked letter by letter: neither is a list of paths.
            m.log.debug("volume cache list skipped ={!r}".format(paths))
            continue
        for path in paths:
            try:
                result.append(_volume_entry(m, path))
            except Exception as error:
                m.log.debug("volume cache item skipped ={} ({})"
                            .format(path, error))
    return result
