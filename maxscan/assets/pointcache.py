"""Point caches: ".xml" descriptions and the ".mc" channel files they name."""
import re

from maxscan import fsys, winpath
from maxscan.encoding import get_file_encode

CHANNEL_NAME = re.compile(r'ChannelName="(.*?)"', re.IGNORECASE)


def _description_lines(m, path):
    """The description's lines, or None when it decodes in no encoding the
    detector knows (such a description names no channel we could trust)."""
    encoding = get_file_encode().file_encoding(fsys.native(path))
    try:
        return fsys.read_lines(path, encoding)
    except (LookupError, UnicodeError) as error:
        m.log.debug("ext cache description not decodable, skipped ={} ({})"
                    .format(path, error))
        return None


def get_all_cache_ext(m):
    result = []
    entries = m.asset_json["Assets_abc"]
    for entry in entries or ():
        file_name = entry["FileName"]
        full_path = entry["FullPath"]
        if not fsys.exists(full_path):
            m.log.debug("ext cache missing file append to list ={}"
                        .format(file_name))
            m.missing_list.append(file_name)
            continue
        if not full_path.endswith(".xml"):
            continue
        folder = winpath.dirname(full_path)
        lines = _description_lines(m, full_path)
        for line in lines or ():
            if "ChannelName" not in winpath.trimmed(line):
                continue
            found = CHANNEL_NAME.search(line)
            if found is None:
                m.log.debug("ext cache channel line without a name, skipped ={}"
                            .format(winpath.trimmed(line)))
                continue
            matches = fsys.glob(winpath.join(folder, found.group(1) + "*.mc"))
            if not matches:
                missing = winpath.join(folder, "*.mc")
                m.log.debug("ext cache add to missing list ={}".format(missing))
                m.missing_list.append(missing)
                continue
            scene_folder = winpath.dirname(winpath.trimmed(file_name))
            for match in matches:
                m.log.debug("add to assets list = {}".format(match))
                mc_file_path = winpath.join(scene_folder,
                                            winpath.basename(match))
                m.log.debug("mc_file_path = {}".format(mc_file_path))
                result.append({"FileName": mc_file_path,
                               "FullPath": winpath.trimmed(match)})
    m.log.debug("all_cache_ext={}".format(result))
    return result
