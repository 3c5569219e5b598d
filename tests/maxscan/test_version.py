import pytest

SCENE_2020 = b"\x00\xd0\xcf binary\n\x00S\x00a\x00v\x00e\n3ds Max Version: 22.00 junk\n3ds Max Version: 9.0\n"


@pytest.mark.parametrize("exe, scene, caller, expected", [
    ("C:/Program Files/Autodesk/3ds Max 2016/3dsmax.exe", None, None, 2016),   # the scene is not read
    ("C:\\Autodesk\\3DS MAX 2020\\3dsmax.exe", None, None, 2020),
    ("C:/Autodesk/3ds Max 2018 /3dsmax.exe", None, None, 2018),
    ("C:/3ds Max 2015/3ds Max 2017/3dsmax.exe", None, None, 2015),
    ("C:/Autodesk/3ds Max Design 2014/3dsmax.exe", SCENE_2020, None, 2020),
    ("C:/Autodesk/3dsmax.exe", SCENE_2020, 2016, 2020),
    ("C:/Autodesk/3dsmax.exe", b"3ds Max Version: 9.0\n", None, 9),
    ("C:/Autodesk/3dsmax.exe", b"3ds max 10.x\n", None, None),      # letter case counts in the search
    ("C:/Autodesk/3dsmax.exe", b"a 3ds Max 10.x\n", None, 2008),
    ("C:/Autodesk/3dsmax.exe", b"no version line\n", "2017", "2017"),
])
def test_version_from_path_then_scene(make_max, tmp_path, exe, scene, caller, expected):
    scene_path = tmp_path / "scene" / "shot.max"
    if scene is not None:
        scene_path.parent.mkdir()
        scene_path.write_bytes(scene)
    m = make_max(max_exe=exe, max_version=caller)
    assert m.get_max_version() == (expected if expected != caller else None)
    assert m.max_version == expected


def test_scene_path_not_ending_in_max_is_not_read(make_max, tmp_path):
    m = make_max(max_exe="C:/bin/3dsmax.exe", maxfile=str(tmp_path / "shot.MAX"), max_version=2014)
    assert m.get_max_version() is None
    assert m.max_version == 2014


@pytest.mark.parametrize("scene", [
    b"3ds Max without a dot\n3ds Max Version: 22.0\n",   # only the first line is examined
    b"3ds Max Version: twenty.0\n",
])
def test_unreadable_scene_version_fails(make_max, tmp_path, scene):
    path = tmp_path / "scene" / "shot.max"
    path.parent.mkdir()
    path.write_bytes(scene)
    m = make_max(max_exe="C:/bin/3dsmax.exe", max_version=2016)
    with pytest.raises(Exception):
        m.get_max_version()


def _with_template(m, tmp_path, text_bytes):
    scripts = tmp_path / "scripts"
    scripts.mkdir(exist_ok=True)
    (scripts / "parse.ms").write_bytes(text_bytes)
    m._script_path = str(scripts) + "/"
    m.parse_full_path = m._script_path + "parse.ms"


TEMPLATE = ('scene = "{{scenefile}}"\r\n'
            'json = "{{jsonfile}}" -- again: {{jsonfile}}\n'
            '-- 场景 {{scene_loaded}} {{script_path}}\r\n'
            'unchanged line').encode("utf-8")


@pytest.mark.parametrize("version, encoding", [
    (2012, "GB18030"), ("2012", "GB18030"), (2013, "utf-8"), (" 2013 ", "utf-8"),
])
def test_run_script_from_template(make_max, tmp_path, version, encoding):
    m = make_max(max_version=version, maxfile="D:\\proj\\a.max")
    _with_template(m, tmp_path, TEMPLATE)
    m.get_parse()
    with open(m._run_path, "rb") as f:
        written = f.read()
    json_path = str(tmp_path / "job" / "info_raw.cfg")
    expected = ('scene = "D:/proj/a.max"\r\n'
                'json = "{0}" -- again: {0}\n'
                '-- 场景 0 {1}\r\n'
                'unchanged line').format(json_path, m._script_path)
    assert written == expected.encode(encoding)


@pytest.mark.parametrize("version", [None, "2013.5", "unknown"])
def test_no_usable_version_writes_no_script(make_max, tmp_path, version):
    m = make_max(max_version=version)
    _with_template(m, tmp_path, TEMPLATE)
    with pytest.raises(ValueError):
        m.get_parse()
    assert not (tmp_path / "job" / "run.ms").exists()


def test_missing_template_is_a_failed_exit_naming_the_file(make_max, tmp_path, capsys, caplog):
    m = make_max(max_version=None)
    m.parse_full_path = str(tmp_path / "absent" / "parse.ms")
    with pytest.raises(SystemExit) as stop:
        m.get_parse()
    assert stop.value.code != 0
    assert capsys.readouterr().out == "The .max file is not exist.\n"
    assert [record.getMessage() for record in caplog.records if record.levelname == "ERROR"] == [
        "missing MAXScript template %s: the client supplies scripts/parse.ms beside the maxscan package"
        % m.parse_full_path]
    assert not (tmp_path / "job" / "run.ms").exists()
