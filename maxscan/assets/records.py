"""Asset records, server paths and path hints.

An asset entry {"FileName", "FullPath"} becomes an asset record
{"FullPath", "missing", "RemoteName", "FileType"}: the local file to upload
and the path under which the farm keeps it.
"""
from maxscan import fsys, winpath

NETWORK_PREFIX = "max_unc"
ALEMBIC_PREFIX = "max_abc"


def _drive_form(path):
    letter, _, rest = path.partition(":")
    rest = rest.split(":", 1)[0]
    return "max_{}{}".format(letter.lower(), rest).replace("/", "\\")


def _network_rest(path):
    if winpath.splitdrive(path)[0] and not path.startswith("\\\\"):
        # "//host/share/x" is the same network path as "\\host\share\x".
        path = path.replace("/", "\\")
    return "\\".join(path.split("\\")[2:]).lstrip("\\")


def _has_drive_letter(path):
    return ":" in winpath.splitdrive(path)[0]


def server_path(path, fallback=None):
    """Server path of `path` in its own case, the drive letter lower-cased.

    A path too short for the network form (a bare name, a relative path of
    one or two pieces) would give every such file the same server path; it
    takes the server path of `fallback` (where the file was found) instead,
    and when that is too short or empty as well, "max_unc" joined with the
    file name.
    """
    for candidate in (path, fallback):
        if not candidate:
            continue
        if _has_drive_letter(candidate):
            return _drive_form(candidate)
        rest = _network_rest(candidate)
        if rest:
            return winpath.join(NETWORK_PREFIX, rest)
    name = winpath.basename(path) or winpath.basename(fallback or "")
    return winpath.join(NETWORK_PREFIX, name)


def get_remote_path(m, local_path):
    try:
        if not local_path:
            return ""
        return server_path(local_path)
    except Exception:
        return ""


def _record(full_path, remote_name, filetype):
    return {"FullPath": full_path, "missing": 0,
            "RemoteName": remote_name.lower(), "FileType": filetype}


def assembly_path(m, file_list, assets, filetype):
    """The record rule: one record per entry whose file is found, in entry
    order; the "FileName" of an entry found nowhere goes to `missing_list`."""
    for entry in file_list:
        filename = entry["FileName"]
        fullpath = entry["FullPath"]
        named = fsys.exists(filename)
        if named or fsys.exists(fullpath):
            if fullpath.endswith(".abc"):
                print("filename={}".format(filename))
                print("fullpath={}".format(fullpath))
                if fsys.isfile(fullpath):
                    remote = winpath.join(ALEMBIC_PREFIX,
                                          winpath.basename(fullpath))
                    assets.append(_record(fullpath, remote, filetype))
            elif named:
                if fsys.isfile(filename):
                    assets.append(_record(
                        filename, server_path(filename, fullpath), filetype))
            else:
                assets.append(_record(
                    fullpath, server_path(filename, fullpath), filetype))
            continue
        beside_scene = winpath.backslashed(winpath.join(
            winpath.dirname(m.max_file), winpath.basename(filename)))
        if fsys.isfile(beside_scene):
            # The scene finds it beside itself: upload that file under the
            # server path the scene names.
            assets.append(_record(
                beside_scene, server_path(filename, beside_scene), filetype))
        elif filename != "undefined" and not fsys.exists(beside_scene):
            # A folder there (an empty name, or one ending in a separator,
            # names the scene's own folder) is neither uploaded nor missing.
            m.missing_list.append(filename)


def assembly_file_path(m, file_path, filetype):
    assets = []
    if file_path is None:
        return None
    if isinstance(file_path, list):
        assembly_path(m, file_path, assets, filetype)
        return assets
    assembly_path(m, [file_path], assets, filetype)
    return assets[0], ""


def get_pathhints(m, assets_list):
    hints = []
    for record in assets_list:
        filetype = record.get("FileType")
        if filetype != 2:
            continue
        remote = record["RemoteName"]
        pieces = remote.split("\\")
        driver_name = pieces[0].rsplit("_", 1)[-1]
        if len(driver_name) != 1 or len(pieces) < 2:
            # Network and Alembic forms, and a bare drive without a folder.
            continue
        first_folder = pieces[1]
        driver_name = driver_name.lower()
        hints.append({"orig_path": driver_name + ":\\" + first_folder,
                      "server_path": "max_{}\\{}".format(driver_name,
                                                         first_folder)})
    return hints


def remove_repeated(m, item_list):
    seen = set()
    new_item_list = []
    for item in item_list:
        item_tuple = tuple(item.items())
        if item_tuple not in seen:
            seen.add(item_tuple)
            new_item_list.append(item)
    return new_item_list
