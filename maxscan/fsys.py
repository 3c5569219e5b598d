"""The one file-system adapter for the scene's Windows paths.

On Windows a path is used as it is; elsewhere every "\\" becomes "/", so the
data path D:\\proj\\tex.png is the file "D:/proj/tex.png" below the current
folder. A query that fails answers "no". Pattern expansion is our own, with
Windows matching: case-insensitive, matches sorted by upper-cased name (the
order in which NTFS lists a folder).
"""
import io
import os
import re
import stat

from maxscan import winpath

_NATIVE = os.sep == "\\"


def native(path):
    if not isinstance(path, str):
        raise TypeError("path must be a text, not {}".format(type(path).__name__))
    return path if _NATIVE else path.replace("\\", "/")


def _stat(path):
    local = native(path)
    try:
        return os.stat(local)
    except (OSError, ValueError):
        return None


def exists(path):
    return _stat(path) is not None


def isfile(path):
    found = _stat(path)
    return found is not None and stat.S_ISREG(found.st_mode)


def isdir(path):
    found = _stat(path)
    return found is not None and stat.S_ISDIR(found.st_mode)


def read_lines(path, encoding):
    """Every line of the text file, line ends kept (CR, LF and CR LF each end
    a line); strict decoding of the whole file before the lines are handed
    out, so a decoding failure yields none."""
    with io.open(native(path), "r", encoding=encoding, errors="strict",
                 newline="") as stream:
        return stream.readlines()


def listdir(path):
    try:
        return os.listdir(native(path) or ".")
    except (OSError, ValueError):
        return []


def has_magic(text):
    return any(char in text for char in "*?[")


def glob(pattern):
    """Expand `*`, `?` and `[...]` within each component of `pattern`.

    Each match is the pattern's folder part as written joined with the name
    as stored; names beginning with "." match only a component that does too.
    """
    if not has_magic(pattern):
        return [pattern] if exists(pattern) else []
    folder, name = winpath.split(pattern)
    if folder != pattern and has_magic(folder):
        folders = glob(folder)
    else:
        folders = [folder]
    found = []
    for base in folders:
        if has_magic(name):
            found.extend(winpath.join(base, entry) if base else entry
                         for entry in _matching(base, name))
        elif name:
            path = winpath.join(base, name) if base else name
            if exists(path):
                found.append(path)
        elif isdir(base):
            found.append(winpath.join(base, ""))
    return found


def _matching(folder, name_pattern):
    if folder and not isdir(folder):
        return []
    rule = _compile(name_pattern)
    hidden_ok = name_pattern.startswith(".")
    names = [entry for entry in listdir(folder)
             if (hidden_ok or not entry.startswith(".")) and rule.match(entry)]
    names.sort(key=lambda entry: entry.upper())
    return names


def _compile(name_pattern):
    """Translate one component pattern into a case-insensitive expression."""
    out = []
    index, size = 0, len(name_pattern)
    while index < size:
        char = name_pattern[index]
        index += 1
        if char == "*":
            out.append(".*")
        elif char == "?":
            out.append(".")
        elif char == "[":
            close = index
            if close < size and name_pattern[close] == "!":
                close += 1
            if close < size and name_pattern[close] == "]":
                close += 1
            while close < size and name_pattern[close] != "]":
                close += 1
            if close >= size:
                out.append("\\[")
                continue
            body = name_pattern[index:close]
            index = close + 1
            negate = body.startswith("!")
            if negate:
                body = body[1:]
            body = "".join(c if c == "-" else re.escape(c) for c in body)
            out.append("[" + ("^" if negate else "") + body + "]")
        else:
            out.append(re.escape(char))
    try:
        return re.compile("(?s:" + "".join(out) + r")\Z", re.IGNORECASE)
    except re.error:
        # A reversed range such as [z-a]: no name can match it.
        return re.compile(r"(?!)")
