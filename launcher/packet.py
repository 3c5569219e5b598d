"""The program a user starts first: it records where the client folder "DAVizidi" was unpacked, in "tmp.txt" of the
client's work directory, then runs the client's installer from that folder and waits for it.

It shares nothing at run time with the rest of the client, so it carries its own copy of the work-directory rule.
"""
import os
import subprocess
import sys

CLIENT_FOLDER = "DAVizidi"
RECORD_FILE = "tmp.txt"
INSTALLER = "InstallSetup.exe"


def resource_path():
    """The base folder: where the bundle unpacked itself when it runs from one, else the current folder."""
    if getattr(sys, "frozen", False):
        # A self-unpacking bundle names its unpack folder in this attribute; a plain frozen program has none.
        return getattr(sys, "_MEIPASS", os.path.dirname(os.path.abspath(sys.executable)))
    return os.path.abspath(".")


def windows_path(path):
    return path.replace("/", "\\") if os.name == "nt" else path


def record_folder():
    """%APPDATA%\\DAVizidi; on POSIX the base falls back as the engine's does."""
    base = os.environ.get("APPDATA", "")
    if not base and os.name != "nt":
        base = os.environ.get("XDG_DATA_HOME", "")
        if not base and os.environ.get("HOME"):
            base = os.path.join(os.environ["HOME"], ".local", "share")
    if not base:
        raise EnvironmentError("APPDATA is not set")
    return windows_path(os.path.join(base, CLIENT_FOLDER))


def record_client_folder(client_folder):
    folder = record_folder()
    if not os.path.isdir(folder):
        os.makedirs(folder)
    with open(os.path.join(folder, RECORD_FILE), "w", encoding="utf-8", newline="") as record:
        record.write(client_folder)


def run_installer(client_folder):
    """Runs the installer and waits for it; returns why it could not be started, None once it ran."""
    # An argument list, never a shell: the unpack folder's name must not be read as a command.
    installer = windows_path(os.path.join(client_folder, INSTALLER))
    try:
        subprocess.call([installer], cwd=client_folder)
    except OSError as error:
        return "cannot run %s: %s" % (installer, error)
    # The installer's own exit status is its business: the launch worked.
    return None


def main():
    client_folder = os.path.join(resource_path(), CLIENT_FOLDER)
    try:
        record_client_folder(client_folder)
    except (EnvironmentError, UnicodeError) as error:
        return "cannot record the client folder %s: %s" % (client_folder, error)
    return run_installer(client_folder) or 0


if __name__ == "__main__":
    sys.exit(main())
