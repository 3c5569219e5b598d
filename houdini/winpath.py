"""Windows path rules as text rules, the same on every platform.

Houdini's data holds Windows paths, and the records the analyser writes are in Windows form, so these rules
never ask the running platform: "\\" and "/" both separate, and a drive is a letter with its colon or a
network prefix (two separators, the host and the share).
"""

SEPARATORS = "\\/"


def splitdrive(path):
    """Return (drive, rest); the network form needs both a host and a share."""
    if len(path) >= 2:
        norm = path.replace("/", "\\")
        if norm[:2] == "\\\\" and norm[2:3] != "\\":
            host_end = norm.find("\\", 2)
            if host_end == -1:
                return "", path
            share_end = norm.find("\\", host_end + 1)
            if share_end == host_end + 1:
                return "", path
            if share_end == -1:
                share_end = len(path)
            return path[:share_end], path[share_end:]
        if norm[1:2] == ":":
            return path[:2], path[2:]
    return "", path


def split(path):
    """Return (folder part, file name); the folder keeps its separators only when they form the root."""
    drive, rest = splitdrive(path)
    cut = len(rest)
    while cut and rest[cut - 1] not in SEPARATORS:
        cut -= 1
    head, name = rest[:cut], rest[cut:]
    return drive + (head.rstrip(SEPARATORS) or head), name


def dirname(path):
    return split(path)[0]


def join(first, *others):
    """Join with "\\"; a later part that is rooted or carries another drive replaces what came before."""
    result_drive, result_path = splitdrive(first)
    for part in others:
        drive, path = splitdrive(part)
        if path[:1] and path[0] in SEPARATORS:
            if drive or not result_drive:
                result_drive = drive
            result_path = path
            continue
        if drive and drive != result_drive:
            if drive.lower() != result_drive.lower():
                result_drive, result_path = drive, path
                continue
            result_drive = drive
        if result_path and result_path[-1] not in SEPARATORS:
            result_path += "\\"
        result_path += path
    if result_path and result_path[0] not in SEPARATORS and result_drive and result_drive[-1] != ":":
        return result_drive + "\\" + result_path
    return result_drive + result_path
