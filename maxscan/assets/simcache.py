"""Simulation caches: RealFlow, Phoenix and FumeFX."""
from maxscan import fsys, winpath

# Phoenix blocks: list member, path member, path log, expansion log (None:
# the block writes none), missing log.
PHOENIX_BLOCKS = (
    ("PHX_liquidsimes_info", "liquidsim_input", "liq_file_path={}",
     "Glob file ={}", "liquidsim_input is missing add to missing list ={}"),
    ("PHX_simulators_info", "simulators_input", "sim_file_path={}",
     "Sim Glob file ={}", "simulators_input is missing add to missing list ={}"),
    ("PHX_firesmokes_info", "firesmoke_input", "fire_file_path={}",
     None, "firesmoke_input is missing add to missing list ={}"),
)


def _scene_folder(m):
    return winpath.backslashed(winpath.dirname(m.max_file))


def _cache_base(m, folder, prefix):
    if fsys.isdir(folder):
        return winpath.join(folder, prefix)
    return winpath.join(_scene_folder(m), prefix)


def get_all_realflow_assets(m):
    meshes, particles = [], []
    properties = m.asset_json["RealflowProperties"]
    if not properties:
        return []
    mesh_loaders = properties["RFMeshLoader"]
    particle_loaders = properties["ParticleLoader"]
    for loader in mesh_loaders or ():
        prefix = loader["Prefix"]
        folder = loader["Path"]
        base = _cache_base(m, folder, prefix)
        m.log.debug("{}".format(folder))
        if not base:
            continue
        for match in fsys.glob(base + "*"):
            name = winpath.basename(match)
            m.log.debug(name)
            m.log.debug(winpath.join(folder, name))
            meshes.append({"FileName": winpath.join(folder, name),
                           "FullPath": winpath.trimmed(match)})
    for loader in particle_loaders or ():
        prefix = loader["BinPrefix"]
        folder = loader["BinPath"]
        base = _cache_base(m, folder, prefix)
        if not base:
            continue
        file_name = winpath.join(folder, winpath.basename(base))
        for match in fsys.glob(base):
            particles.append({"FileName": file_name,
                              "FullPath": winpath.trimmed(match)})
    return meshes + particles


def _phoenix_record(m, record, block, result):
    _, member, path_log, glob_log, missing_log = block
    value = record[member]
    if not value:
        return
    own = value.replace("#", "*")
    matches = fsys.glob(own) if fsys.isdir(winpath.dirname(value)) else []
    if matches:
        pattern = own
    else:
        pattern = winpath.join(_scene_folder(m),
                               winpath.basename(value).replace("#", "*"))
        matches = fsys.glob(pattern) if pattern else []
    m.log.debug(path_log.format(pattern))
    m.log.debug(path_log.format(pattern))
    if not pattern:
        return
    if glob_log is not None:
        m.log.debug(glob_log.format(matches))
    if not matches:
        m.log.debug(missing_log.format(pattern))
        m.missing_list.append(value)
        return
    folder = winpath.dirname(value)
    for match in matches:
        result.append({"FileName": winpath.join(folder, winpath.basename(match)),
                       "FullPath": winpath.trimmed(match)})


def get_all_phoenix_assets(m):
    result = []
    properties = m.asset_json["phoenixProperties"]
    if not properties:
        return result
    lists = [properties[block[0]] for block in PHOENIX_BLOCKS]
    for block, records in zip(PHOENIX_BLOCKS, lists):
        for record in records or ():
            # One broken record costs only its own entries.
            try:
                _phoenix_record(m, record, block, result)
            except Exception:
                continue
    return result


def get_all_fumefx_assets(m, path_list):
    """FumeFX caches beside the scene assets that belong to a simulation.

    Every frame of a cache is itself a scene asset and leads to the same
    expansion; each distinct expansion is done once, so a cache of n frames
    costs n entries, not n squared.
    """
    result = []
    done = set()
    for asset in path_list:
        properties = m.asset_json["FumefxProperties"]
        if not properties or not properties["fumefx_info"]:
            continue
        for record in properties["fumefx_info"]:
            name = record["fxname"]
            full_path = asset["FullPath"]
            if not full_path:
                continue
            if not isinstance(name, str) or not name:
                # An empty name is in every file name: it would pull in
                # every file beside every asset.
                m.log.debug("fumefx record without fxname skipped")
                continue
            stem = winpath.splitext(name)[0]
            asset_name = winpath.basename(full_path)
            if stem not in asset_name:
                continue
            pattern = winpath.join(
                winpath.dirname(full_path),
                stem + "*" + winpath.splitext(asset_name)[1])
            scene_folder = winpath.dirname(asset["FileName"])
            if (pattern, scene_folder) in done:
                continue
            done.add((pattern, scene_folder))
            for match in fsys.glob(pattern):
                result.append({
                    "FileName": winpath.trimmed(winpath.join(
                        scene_folder, winpath.basename(match))),
                    "FullPath": winpath.trimmed(match)})
    m.log.debug("all_fumefx_assets={}".format(result))
    return result
