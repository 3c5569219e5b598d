import json
import os

import pytest

from testing.max_fixtures.layout import EMPTY_RAW


def _raw_fixture():
    raw = {"Maxrend": "scanline", "core_version": "0.9",
           "Assets": [{"FileName": "D:\\贴图\\wood.png", "FullPath": "D:\\贴图\\wood.png"}]}
    for key, value in EMPTY_RAW.items():
        raw.setdefault(key, value)
    raw["AreatypeProperties"] = {"RegionRendering": True}
    raw["VrayProperties"] = {"vray_gi_on": False}
    raw["gamma"] = 2.2
    raw["note"] = 'tab\there "q" \\ \x01'
    return raw


EXPECTED_RECORD = r'''{
  "Maxrend": "scanline",
  "core_version": "1.01",
  "Assets": [
    {
      "FileType": 1,
      "FullPath": "D:\\jobs\\shot 01\\scene.max",
      "RemoteName": "scene.max",
      "missing": 0
    }
  ],
  "cameras": [],
  "frames": "1-10",
  "RenderNth": "1",
  "RenderWidth": "640",
  "RenderHeight": "480",
  "RenderOutput": "",
  "SaveFile": false,
  "AreatypeProperties": {
    "RegionRendering": true
  },
  "VrayProperties": {
    "vray_gi_on": false
  },
  "cache_file": {
    "VR_volume": [],
    "RS_volume": []
  },
  "Assets_abc": [],
  "RealflowProperties": {},
  "phoenixProperties": {},
  "FumefxProperties": {},
  "gamma": 2.2,
  "note": "tab\there \"q\" \\ \u0001",
  "file_language_code": "CHS",
  "render_cameras": [
    {}
  ],
  "dcc_info": {
    "dcc_name": "max",
    "dcc_version": "2018"
  },
  "missing": [
    "D:\\贴图\\wood.png"
  ],
  "pathhints": [],
  "plugins_config": {
    "VrayProperties": {}
  },
  "help_info": {
    "help_code_version": "7",
    "warning": {
      "002-000-001-001": [
        "场景单位不是厘米。"
      ],
      "002-000-005-035": [
        "Region rendering is on."
      ]
    },
    "error": {}
  }
}'''

EXPECTED_QUICK_UPLOAD = r'''[
  {
    "FileName": "D:\\贴图\\wood.png",
    "FullPath": "D:\\贴图\\wood.png"
  }
]'''


def test_result_files_are_byte_exact(layout):
    settings = layout.settings(maxfile="D:\\jobs\\shot 01\\scene.max", language_code="CHS")
    scenario = {"info_raw": _raw_fixture(), "files": {"warning.txt": {"text": "002-000-001-001\n"}}}
    done = layout.analyse(settings, scenario)
    assert done.returncode == 0, done.stderr.decode()
    assert layout.read_job_file("info_origin.cfg") == EXPECTED_RECORD.replace("\n", "\r\n").encode("utf-8")
    assert layout.read_job_file("quick_upload.json") == EXPECTED_QUICK_UPLOAD.replace("\n", "\r\n").encode("utf-8")
    assert not [name for name in os.listdir(layout.job) if name.endswith(".tmp")]


@pytest.mark.parametrize("raw_bytes", [
    None,                                                 # no raw results: the collection fails
    b"\xef\xbb\xbf" + json.dumps(EMPTY_RAW).encode(),    # a mark before the JSON text
    b"{not json",
    b"[1, 2]",                                            # no object at the top
])
def test_unusable_raw_results_write_no_result_file(layout, raw_bytes):
    scenario = {}
    if raw_bytes is not None:
        scenario["files"] = {"info_raw.cfg": {"hex": raw_bytes.hex()}}
    done = layout.analyse(layout.settings(), scenario)
    assert done.returncode == 1
    assert "End of analyse end." not in done.stderr.decode()
    assert not os.path.exists(layout.job_file("info_origin.cfg"))
    assert not os.path.exists(layout.job_file("quick_upload.json"))


def test_raw_results_are_loaded_twice(make_max, tmp_path):
    m = make_max()
    (tmp_path / "job" / "over.txt").mkdir()          # a folder counts as the marker too
    (tmp_path / "job" / "info_raw.cfg").write_text('{"Assets": [1], "中": "文"}', encoding="utf-8")
    m.load_output_json()
    assert m.asset_json == m.parms_json == {"Assets": [1], "中": "文"}
    m.parms_json["Assets"].append(2)
    assert m.asset_json["Assets"] == [1]
    assert m.get_take_info(str(tmp_path / "absent.cfg")) == []


def test_missing_marker_exits_886_before_reading(make_max, tmp_path):
    m = make_max()
    (tmp_path / "job" / "info_raw.cfg").write_text("not even JSON")
    with pytest.raises(SystemExit) as stop:
        m.load_output_json()
    assert stop.value.code == 886
    assert not hasattr(m, "asset_json")


@pytest.mark.parametrize("info, text", [
    ([], "[]"),
    ({}, "{}"),
    ({"a": [], "b": {}, "c": [None, True, 1, -0.5, 1e+100]},
     '{\n  "a": [],\n  "b": {},\n  "c": [\n    null,\n    true,\n    1,\n    -0.5,\n    1e+100\n  ]\n}'),
    ({"s": "\"\\\n\r\t\b\f\x1f\x7f中\u2028"}, '{\n  "s": "\\"\\\\\\n\\r\\t\\b\\f\\u001f\x7f中\u2028"\n}'),
])
def test_json_layout(tmp_path, info, text):
    from maxscan import Max
    path = str(tmp_path / "out.json")
    Max.WriteFile(info, path, "json")
    with open(path, "rb") as f:
        assert f.read() == text.replace("\n", "\r\n").encode("utf-8")


def test_write_file_replaces_and_plain_text(tmp_path):
    from maxscan import Max
    path = tmp_path / "out.txt"
    path.write_bytes(b"a much longer earlier content")
    Max.WriteFile("one\ntwo", str(path))
    assert path.read_bytes() == b"one\r\ntwo"
    with pytest.raises(TypeError):
        Max.WriteFile(info=[1], file=str(path), types="JSON")  # letter case counts: plain text
    assert path.read_bytes() == b"one\r\ntwo"
    target = tmp_path / "taken"
    target.mkdir()
    with pytest.raises(OSError):
        Max.WriteFile({}, str(target), "json")
    assert sorted(os.listdir(str(tmp_path))) == ["out.txt", "taken"]
