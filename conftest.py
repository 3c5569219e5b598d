"""What the Python suites need from the build, when pytest runs from the sources' top folder.

ctest hands every suite the build's artefacts through the environment (see CMakeLists.txt). A developer who runs
`/usr/bin/python3 -m pytest` here gets the same from the build folder `build` (or the one that TRANSFER_BUILD_DIR
names); a variable already set is kept. Without a build the suites that use it skip, and the header says how to
make one.
"""
import os

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD_COMMAND = "cmake -S . -B build && cmake --build build -j4"


def _from_build(build):
    return {
        "TRANSFER_BUILD_DIR": build,
        "TRANSFER_LIB": os.path.join(build, "lib", "libtransfer.so"),
        "TRANSFER_INSTALL_DIR": os.path.join(build, "install"),
        "PROBE_TOOLS": os.path.join(build, "bin", "tools"),
    }


def _fill_environment():
    """Sets each unset variable that the build can fill; returns the build folder and the variables left unset."""
    build = os.environ.get("TRANSFER_BUILD_DIR") or os.path.join(ROOT, "build")
    missing = []
    for name, value in sorted(_from_build(build).items()):
        if os.environ.get(name):
            continue
        if os.path.exists(value):
            os.environ[name] = value
        else:
            missing.append(name)
    # Child processes of the tests import the sources' packages (testing, maxscan, houdini) as ctest's do.
    os.environ.setdefault("TRANSFER_SOURCE_DIR", ROOT)
    os.environ.setdefault("PYTHONPATH", ROOT)
    os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    return build, missing


# At import: the suites' own conftest modules, loaded right after this one, read the variables when they load.
BUILD, MISSING = _fill_environment()


def pytest_report_header(config):
    if not MISSING:
        return "build: %s" % BUILD
    return ("no build in %s (%s unset): the suites of the engine, the binding, the demo and the probe skip; "
            "build with `%s`, or name a build folder with TRANSFER_BUILD_DIR" % (BUILD, ", ".join(MISSING),
                                                                                 BUILD_COMMAND))


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    if MISSING and terminalreporter.stats.get("skipped"):
        terminalreporter.write_line(pytest_report_header(config))
