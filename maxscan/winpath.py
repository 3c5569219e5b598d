"""Windows path rules as text rules, for the paths that 3ds Max reports.

The scene's paths are Windows paths whatever platform the analyser runs on,
so they are never handed to os.path: "\\" and "/" both separate, a drive part
is "X:" or a "\\\\host\\share" prefix, and joins put in "\\".
"""

SEPS = "\\/"


def splitdrive(path):
    """Split `path` into (drive part, rest)."""
    if len(path) >= 2 and path[1] == ":":
        return path[:2], path[2:]
    if len(path) >= 3 and path[0] in SEPS and path[1] in SEPS \
            and path[2] not in SEPS:
        host_end = _find_sep(path, 2)
        if host_end < 0:
            return "", path
        share_end = _find_sep(path, host_end + 1)
        if share_end == host_end + 1:
            # "\\host\\share": an empty share is no network prefix.
            return "", path
        if share_end < 0:
            return path, ""
        return path[:share_end], path[share_end:]
    return "", path


def _find_sep(path, start):
    for index in range(start, len(path)):
        if path[index] in SEPS:
            return index
    return -1


def split(path):
    """(folder part, file name) of `path`."""
    drive, rest = splitdrive(path)
    cut = len(rest)
    while cut > 0 and rest[cut - 1] not in SEPS:
        cut -= 1
    head, tail = rest[:cut], rest[cut:]
    stripped = head.rstrip(SEPS)
    return drive + (stripped or head), tail


def dirname(path):
    return split(path)[0]


def basename(path):
    return split(path)[1]


def join(first, second):
    """Join two parts with one "\\"; a rooted or drive-carrying second part
    replaces the first as Windows joins do."""
    drive, rest = splitdrive(first)
    second_drive, second_rest = splitdrive(second)
    if second_rest[:1] in ("\\", "/") and second_rest:
        if second_drive or not drive:
            return second_drive + second_rest
        return drive + second_rest
    if second_drive:
        if second_drive.lower() != drive.lower():
            return second
        # Same drive, relative second part: continue from the first.
        drive, second = second_drive, second_rest
    if rest and rest[-1] not in SEPS:
        return drive + rest + "\\" + second
    if not rest and second and drive and drive[-1] != ":":
        # A network prefix is no bare drive: "\\host\share" + "\\" + name.
        return drive + "\\" + second
    return drive + rest + second


def splitext(path):
    """(root, extension); a "." that only leads the file name starts none."""
    name = basename(path)
    dot = name.rfind(".")
    if dot <= 0 or not name[:dot].strip("."):
        return path, ""
    cut = len(path) - len(name) + dot
    return path[:cut], path[cut:]


def stem(path):
    return splitext(basename(path))[0]


def trimmed(text):
    return text.rstrip()


def backslashed(path):
    return path.replace("/", "\\")
