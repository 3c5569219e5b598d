"""The small part of the Windows registry that the analyser reads, behind one interface.

`windows_registry()` gives the real registry (it needs `winreg`, so only on Windows); `MemoryRegistry` is filled
by tests. Both offer: `open_key(path, access)` for a key below HKEY_LOCAL_MACHINE, usable in a `with` block;
`enum_key(key, index)` and `query_value(key, name)` -> (data, type number). Failures are `OSError`s, a missing
key or value a `FileNotFoundError` and a refused access a `PermissionError`, as the platform reports them.
"""

KEY_READ = 0x20019
KEY_WOW64_64KEY = 0x0100
REG_SZ = 1


class _WinregRegistry(object):
    def __init__(self, winreg):
        self._winreg = winreg

    def open_key(self, path, access):
        return self._winreg.OpenKey(self._winreg.HKEY_LOCAL_MACHINE, path, 0, access)

    def enum_key(self, key, index):
        return self._winreg.EnumKey(key, index)

    def query_value(self, key, name):
        return self._winreg.QueryValueEx(key, name)


def windows_registry():
    """The machine's registry; fails with ImportError where the platform has none."""
    import winreg
    return _WinregRegistry(winreg)


class _MemoryKey(object):
    def __init__(self, subkeys, values):
        self.subkeys = subkeys
        self.values = values

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


class MemoryRegistry(object):
    """Keys of HKEY_LOCAL_MACHINE held in memory: the default view and a separate 64-bit view.

    Subkeys enumerate in the order they were added. Opening with more than read access is refused, as it is for
    a normal user on Windows. `opened` lists every (path, access) asked for.
    """

    def __init__(self):
        self.opened = []
        self._views = {False: {}, True: {}}

    def add_key(self, path, values=None, view64=False):
        """Create `path` (and its parents) with `values`: {name: (data, type number)}."""
        tree = self._views[view64]
        parts = path.split("\\")
        for depth in range(1, len(parts) + 1):
            tree.setdefault("\\".join(parts[:depth]).lower(), (parts[depth - 1], {}))
        if values:
            tree[path.lower()][1].update(values)

    def open_key(self, path, access):
        self.opened.append((path, access))
        if access & ~(KEY_READ | KEY_WOW64_64KEY):
            raise PermissionError(5, "Access is denied")
        tree = self._views[bool(access & KEY_WOW64_64KEY)]
        if path.lower() not in tree:
            raise FileNotFoundError(2, "The system cannot find the file specified")
        prefix = path.lower() + "\\"
        subkeys = [name for full, (name, _) in tree.items()
                   if full.startswith(prefix) and "\\" not in full[len(prefix):]]
        return _MemoryKey(subkeys, tree[path.lower()][1])

    def enum_key(self, key, index):
        if index >= len(key.subkeys):
            raise OSError(259, "No more data is available")
        return key.subkeys[index]

    def query_value(self, key, name):
        if name not in key.values:
            raise FileNotFoundError(2, "The system cannot find the file specified")
        return key.values[name]
