"""The one place where the analyser touches files named by Windows-form data paths.

On Windows a path is used as it is; elsewhere every "\\" becomes "/", so that the data path D:\\proj\\a.exr
is the file "D:/proj/a.exr" below the working folder. A query that fails answers "no".
"""
import fnmatch
import os
import re

from houdini import winpath


def native(path):
    return path if os.name == "nt" else path.replace("\\", "/")


def exists(path):
    try:
        return os.path.exists(native(path))
    except (OSError, ValueError):
        return False


def isfile(path):
    try:
        return os.path.isfile(native(path))
    except (OSError, ValueError):
        return False


def isdir(path):
    try:
        return os.path.isdir(native(path))
    except (OSError, ValueError):
        return False


def listdir(path):
    """Names in the folder's own order; a folder that cannot be listed has none."""
    try:
        return os.listdir(native(path) or ".")
    except (OSError, ValueError):
        return []


def open_file(path, mode="r", **options):
    return open(native(path), mode, **options)


def remove(path):
    """Remove a file when it is there; any other failure is the caller's."""
    try:
        os.remove(native(path))
    except FileNotFoundError:
        pass


def _has_magic(component):
    return any(c in component for c in "*?[")


def glob(pattern):
    """Expand "*", "?" and "[...]" within each component, case-insensitively, in folder-listing order.

    Matches are built from the pattern's own text with "/" between components.
    """
    drive, rest = winpath.splitdrive(pattern.replace("\\", "/"))
    root = drive
    while rest[:1] == "/":
        root += "/"
        rest = rest[1:]
    components = [c for c in rest.split("/") if c]
    if not components:
        return []
    found = [root]
    for index, component in enumerate(components):
        last = index == len(components) - 1
        grown = []
        for base in found:
            if _has_magic(component):
                matcher = re.compile(fnmatch.translate(component), re.IGNORECASE)
                names = [n for n in listdir(base) if matcher.match(n)]
            else:
                names = [component]
            for name in names:
                candidate = _join(base, name)
                if exists(candidate) if last else isdir(candidate):
                    grown.append(candidate)
        found = grown
    return found


def _join(base, name):
    if not base or base.endswith("/") or (len(base) == 2 and base[1] == ":"):
        return base + name
    return base + "/" + name
