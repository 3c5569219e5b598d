"""The scene's save version and the choice of the interpreter: caller, settings file, /opt, registry."""
import json
import subprocess
import sys

import pytest

from houdini import registry as reg
from houdini import scenescan
from .houdini_support import ROOT as REPO, log_messages, touch, write_scene

V = b"set -g _HIP_SAVEVERSION = "
H = b"set -g HIP = '/proj'\n"
MISSING_HYTHON = (b'{\r\n  "\\u672a\\u627e\\u5230hython": [\r\n    "Houdini install path is not exist."\r\n'
                  b'  ]\r\n}')
HOUDINI_KEY = "SOFTWARE\\Side Effects Software"


@pytest.mark.parametrize("content, version", [
    (V + b"'18.0.499'\n" + H + V + b"'19.0.1.1'\n", "18.0.499"),
    (H + V + b"'18.0.499'\n" + V + b"'19.0.1.1'\n", "18.0.499"),
    (b"# header\r\n" + V + b"'build 17.5.229 py3'\r\n" + H, "17.5.229"),
    (V + b"'18.0.499.12'\n" + H, "18.0.499.12"),
    (b"\xff\xfe" + V + b"'18.0.499'\xff\n" + b"opcf /obj\n", "18.0.499"),
    # Two version lines are two markers: the second wins and reading stops there.
    (V + b"'17.5.229'\n" + V + b"'18.0.499'\n" + V + b"'19.0.1.1'\n", "18.0.499"),
    # One line of both kinds counts twice.
    (V + b"'18.0.499'; set -g HIP = '/p'\n" + V + b"'19.0.1.1'\n", "18.0.499"),
    (V + b"'18.0.499'", "18.0.499"),
])
def test_save_version_from_header_lines(analyser, workdir, content, version):
    touch(workdir / "D:/proj/shot.hip", content)
    assert analyser().get_save_version("D:/proj/shot.hip") == version


@pytest.mark.parametrize("content", [V + b"'18.0.5'\n" + H, H + b"opcf /obj\n", b""])
def test_scene_without_a_save_version_fails(analyser, workdir, content):
    touch(workdir / "D:/proj/shot.hip", content)
    with pytest.raises(ValueError):
        analyser().get_save_version("D:/proj/shot.hip")


def test_missing_scene_gives_empty_version(analyser, capsys):
    houdini = analyser()
    capsys.readouterr()
    assert houdini.get_save_version("D:/proj/none.hip") == ""
    assert capsys.readouterr().out == "The .hip file is not exist.\n"


def write_settings(module_dir, content):
    text = content if isinstance(content, str) else json.dumps(content)
    (module_dir / "client_setting.json").write_text(text, encoding="utf-8")


def entry(version, platform, path):
    return {"client_setting": {"houdini": {version: {platform: {"hython_path": path}}}}}


@pytest.mark.parametrize("hython_exe", ["C:\\Program Files\\Houdini\\bin\\hython.exe", ""])
def test_caller_path_wins_unchanged(analyser, workdir, module_dir, windows, capsys, hython_exe):
    write_scene(workdir / "D:/proj/shot.hip")
    write_settings(module_dir, entry("18.0.499", "linux", "/elsewhere/hython"))
    houdini = analyser(hython_exe=hython_exe)
    capsys.readouterr()
    houdini.analyse_dcc_file()
    assert (houdini.version, houdini.exe_path) == ("18.0.499", hython_exe)
    assert capsys.readouterr().out == "houdini_file_save_version = 18.0.499\n"
    assert windows.opened == []


@pytest.mark.parametrize("platform_key", ["win", "linux"])
def test_settings_entry_for_the_scene_version(analyser, workdir, module_dir, windows, monkeypatch, platform_key):
    monkeypatch.setattr(scenescan, "SETTING_PLATFORM_KEY", platform_key)
    write_scene(workdir / "D:/proj/shot.hip")
    settings = entry("18.0.499", platform_key, "C:\\Houdini\\bin\\hython.exe")
    settings["client_setting"]["houdini"]["18.0.532"] = {platform_key: {"hython_path": "C:\\Other\\hython.exe"}}
    write_settings(module_dir, settings)
    houdini = analyser(hython_exe=None)
    houdini.analyse_dcc_file()
    # No existence test on a configured path, and the registry is not asked.
    assert houdini.exe_path == "C:/Houdini/bin/hython.exe"
    assert windows.opened == []


@pytest.mark.parametrize("content, failure", [
    ("{not json", ValueError),
    (entry("18.0.499", "elsewhere", "C:\\h.exe"), KeyError),
    (entry("18.0.499", "linux", 5), TypeError),
    ({"client_setting": {"houdini": {"18.0.499": {"linux": {}}}}}, KeyError),
    ({"client_setting": {"houdini": {"18.0.499": "C:\\h.exe"}}}, TypeError),
])
def test_broken_settings_entry_fails_the_analysis(analyser, workdir, module_dir, monkeypatch, content, failure):
    monkeypatch.setattr(scenescan, "SETTING_PLATFORM_KEY", "linux")
    write_scene(workdir / "D:/proj/shot.hip")
    write_settings(module_dir, content)
    with pytest.raises(failure):
        analyser(hython_exe=None).analyse_dcc_file()


@pytest.mark.parametrize("settings", [
    None,
    entry("18.0.532", "linux", "/x"),
    {"client_setting": {"houdini": ["18.0.499"]}},
    {"client_setting": "houdini"},
    [1, 2],
])
def test_no_settings_entry_falls_back_to_the_installation(analyser, workdir, module_dir, tmp_path, capsys, settings):
    write_scene(workdir / "D:/proj/shot.hip")
    if settings is not None:
        write_settings(module_dir, settings)
    touch(tmp_path / "opt/hfs18.0.499/bin/hython-bin")
    houdini = analyser(hython_exe=None)
    capsys.readouterr()
    houdini.analyse_dcc_file()
    located = str(tmp_path / "opt/hfs18.0.499/bin/hython-bin")
    assert houdini.exe_path == located
    assert capsys.readouterr().out.splitlines() == [
        "houdini_file_save_version = 18.0.499",
        "Get_hip_save_version_hython is None ,next will use the celint_setting config ! ",
        "Not find the hython execute from the hip ! ",
        "exe_path---" + located]
    assert log_messages(workdir) == [("ERROR", "exe_path is not exit."),
                                     ("INFO", "exe_path: " + str(tmp_path / "opt/hfs18.0.499/bin"))]


@pytest.mark.parametrize("version, present, chosen", [
    ("18.0.499", ["18.0.499", "18.0"], "18.0.499"),
    ("18.0.499", ["18.0"], "18.0"),
    ("18.5.462", ["18.0"], "18.0"),
    ("9.5.303", ["9..0"], "9..0"),
])
def test_linux_installation_below_opt(analyser, workdir, tmp_path, version, present, chosen):
    write_scene(workdir / "D:/proj/shot.hip", version)
    for folder in present:
        touch(tmp_path / "opt" / ("hfs" + folder) / "bin/hython-bin")
    houdini = analyser(hython_exe=None)
    houdini.analyse_dcc_file()
    assert houdini.exe_path == str(tmp_path / "opt" / ("hfs" + chosen) / "bin/hython-bin")


@pytest.mark.parametrize("scene_version", ["18.0.499", None])
def test_linux_without_installation_ends_886(analyser, workdir, tmp_path, capsys, scene_version):
    if scene_version:
        write_scene(workdir / "D:/proj/shot.hip", scene_version)
    (tmp_path / "opt/hfs18.0/bin/hython-bin").mkdir(parents=True)  # a folder is no interpreter
    touch(workdir / "D:/jobs/12/warning.cfg", b'{"earlier": 1}')
    houdini = analyser(hython_exe=None)
    with pytest.raises(SystemExit) as end:
        houdini.analyse_dcc_file()
    assert end.value.code == "886"
    assert (workdir / "D:/jobs/12/warning.cfg").read_bytes() == MISSING_HYTHON
    fallback = str(tmp_path / "opt" / ("hfs18.0" if scene_version else "hfs.0") / "bin/hython-bin")
    assert "exe_path---" + fallback in capsys.readouterr().out
    assert ("ERROR", "exe_path: {0} is not exit.".format(fallback)) in log_messages(workdir)
    assert not hasattr(houdini, "exe_path")


def register(registry, *versions, view64=False, install=True):
    registry.add_key(HOUDINI_KEY, view64=view64)
    for version in versions:
        values = {"InstallPath": ("C:\\Apps\\Houdini " + version, reg.REG_SZ)} if install else {}
        registry.add_key(HOUDINI_KEY + "\\Houdini " + version, values, view64=view64)


@pytest.mark.parametrize("registered, version, chosen, printed", [
    (["17.5.460", "18.0.499"], "18.0.499", "18.0.499", ""),
    (["17.5.460", "18.0.499"], "18.0.532", "18.0.499", "Match large version===> 18.0.499\n"),
    (["18.0.499", "18.0.532"], "18.0.600", "18.0.499", "Match large version===> 18.0.499\n"),
])
def test_registered_version_match(analyser, workdir, windows, capsys, registered, version, chosen, printed):
    register(windows, *registered)
    touch(workdir / ("C:/Apps/Houdini " + chosen) / "bin/hython.exe")
    houdini = analyser(hython_exe=None)
    capsys.readouterr()
    houdini.version = version
    houdini.find_location()
    assert houdini.exe_path == "C:\\Apps\\Houdini {}\\bin\\hython.exe".format(chosen)
    assert capsys.readouterr().out == printed
    assert houdini.allhfs == ["Houdini " + v for v in registered]
    assert ("INFO", "exe_path: C:\\Apps\\Houdini {}\\bin".format(chosen)) in log_messages(workdir)


def warning_of(workdir):
    return json.loads((workdir / "D:/jobs/12/warning.cfg").read_text())


@pytest.mark.parametrize("registered, version, code, text, message", [
    (["17.5.460"], "19.0.455", "50009", "Your houdini Software version is not any match",
     ("WARNING", "Your houdini Software version is not any match 19.0.455")),
    ([], "18.0.499", "50006", "Cannot found any houdini version.",
     ("ERROR", "Cannot found houdini version: 18.0.499")),
    (None, "18.0.499", "50006", "Cannot found any houdini version.",
     ("ERROR", "Cannot found houdini version: 18.0.499")),
])
def test_registry_without_a_fit_ends_887(analyser, workdir, windows, registered, version, code, text, message):
    if registered is not None:
        register(windows, *registered)
    houdini = analyser(hython_exe=None)
    houdini.version = version
    with pytest.raises(SystemExit) as end:
        houdini.find_location()
    assert end.value.code == "887"
    assert warning_of(workdir) == {code: [text]}
    assert message in log_messages(workdir)
    assert houdini.allhfs == ["Houdini " + v for v in registered or []]


@pytest.mark.parametrize("registered, version, install", [
    ([], "", True),                          # nothing registered, no version
    (["18.0.499"], "", True),                # a version without a dot matches nothing
    (["18.0.499"], "18", True),
    (["18.0.499"], "18.0.499", False),       # the release's key has no "InstallPath"
    (["18.0.499"], "18.0.532", False),
])
def test_registry_without_an_install_path_ends_886(analyser, workdir, windows, registered, version, install):
    register(windows, *registered, install=install)
    houdini = analyser(hython_exe=None)
    houdini.version = version
    with pytest.raises(SystemExit) as end:
        houdini.find_location()
    assert end.value.code == "886"
    assert (workdir / "D:/jobs/12/warning.cfg").read_bytes() == MISSING_HYTHON


def test_install_folder_without_the_interpreter_ends_886(analyser, workdir, windows):
    register(windows, "18.0.499")
    touch(workdir / "C:/Apps/Houdini 18.0.499/hython.exe")
    houdini = analyser(hython_exe=None)
    houdini.version = "18.0.499"
    with pytest.raises(SystemExit) as end:
        houdini.find_location()
    assert end.value.code == "886"
    assert ("ERROR", "exe_path: C:\\Apps\\Houdini 18.0.499\\bin\\hython.exe is not exit.") in log_messages(workdir)


def test_registry_is_only_read_and_falls_back_to_the_64_bit_view(analyser, workdir, windows):
    register(windows, "18.0.499", view64=True)
    touch(workdir / "C:/Apps/Houdini 18.0.499/bin/hython.exe")
    houdini = analyser(hython_exe=None)
    houdini.version = "18.0.499"
    houdini.find_location()
    assert houdini.exe_path == "C:\\Apps\\Houdini 18.0.499\\bin\\hython.exe"
    assert {access for _, access in windows.opened} == {reg.KEY_READ, reg.KEY_READ | reg.KEY_WOW64_64KEY}


def test_windows_registry_needs_winreg_on_other_platforms():
    probe = ("import sys; sys.platform = 'win32'\n"
             "try:\n    import houdini.scenescan\nexcept ImportError as e:\n    print(e.name)\n")
    out = subprocess.run([sys.executable, "-c", probe], cwd=REPO,
                         stdout=subprocess.PIPE, check=True, universal_newlines=True).stdout
    assert out == "winreg\n"
