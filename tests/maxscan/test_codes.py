import copy
import logging

import pytest

from testing.max_fixtures.layout import load_fixture_help_code

PLUGIN = ["Plug-in missing: ", "Install the plug-in: "]
REGION = ["Region rendering is on."]
UNITS = ["场景单位不是厘米。"]
IRRMAP = ["Irradiance map not found.", "Check the map path."]


def _tips(m, warning=None, error=None):
    if warning is not None:
        with open(m._warning_path, "wb") as f:
            f.write(warning)
    if error is not None:
        with open(m._error_path, "wb") as f:
            f.write(error)
    m.check_tips()
    return m.warning_dict, m.error_dict


PLAIN_LINES = '002-000-005-035\r\n"002-000-001-001"  \u3000\r 002-000-005-034\n"002-000-005-033 "\nunknown\n'


@pytest.mark.parametrize("data", [
    PLAIN_LINES.encode("utf-8"),
    b"\xef\xbb\xbf" + PLAIN_LINES.encode("utf-8"),          # the mark must not hide the first code
    PLAIN_LINES.encode("utf-16"),                           # with its mark: the second pass reads it
    PLAIN_LINES.encode("utf-16-le"),                        # no mark: "decodes" as UTF-8 with NULs
], ids=["utf-8", "utf-8-bom", "utf-16", "utf-16-le"])
def test_plain_warning_codes_in_every_encoding(make_max, help_code, data):
    warnings, errors = _tips(make_max(), warning=data)
    assert list(warnings.items()) == [("002-000-005-035", REGION), ("002-000-001-001", UNITS)]
    assert errors == {}


@pytest.mark.parametrize("default", ["utf-8", "cp1252", "gbk"])
def test_utf8_mark_in_any_default_code_page(make_max, help_code, monkeypatch, default):
    from maxscan.driver import codes
    monkeypatch.setattr(codes.locale, "getpreferredencoding", lambda do_setlocale=True: default)
    warnings, _ = _tips(make_max(), warning=b"\xef\xbb\xbf002-000-005-035\r\n002-000-004-002|X\r\n")
    assert warnings == {"002-000-005-035": REGION, "002-000-004-002": [t + "X" for t in PLUGIN]}


def test_code_and_text_lines_extend_a_copy_of_the_texts(make_max, help_code):
    pristine = copy.deepcopy(help_code.warning)
    data = ('002-000-005-035\n'
            '"002-000-004-002| X "\n'
            '002-000-004-002|Y|Z\n'
            '002-000-005-035 | see 002-000-004-002\n').encode("utf-8")
    warnings, _ = _tips(make_max(), warning=data)
    assert list(warnings.items()) == [
        ("002-000-005-035", [REGION[0] + "see 002-000-004-002"]),
        ("002-000-004-002", [PLUGIN[0] + "X" + "Y|Z", PLUGIN[1] + "X" + "Y|Z"]),
    ]
    assert help_code.warning == pristine
    # The next analysis starts from the table's texts.
    warnings, _ = _tips(make_max(), warning=b"002-000-004-002|W\n")
    assert warnings == {"002-000-004-002": [PLUGIN[0] + "W", PLUGIN[1] + "W"]}


def test_extended_texts_reach_the_listed_codes(make_max, help_code):
    m = make_max()
    _tips(m, warning=b"002-000-004-002|X\n")
    m.warning_list += ["002-000-005-035", "002-000-004-002"]
    info = m.check_helpinfo()
    assert list(info["warning"].items()) == [("002-000-004-002", [t + "X" for t in PLUGIN]),
                                             ("002-000-005-035", REGION)]


def test_text_code_without_separator_switches_to_plain_codes(make_max, help_code):
    data = b"002-000-005-035\n002-000-004-002|X\n002-000-004-002\n002-000-001-001\n"
    warnings, _ = _tips(make_max(), warning=data)
    assert list(warnings.items()) == [("002-000-005-035", REGION),
                                      ("002-000-004-002", [t + "X" for t in PLUGIN]),  # this analysis's texts
                                      ("002-000-001-001", UNITS)]


def test_error_file_alone_in_a_chinese_code_page(make_max, help_code, caplog, monkeypatch):
    from maxscan.driver import codes
    monkeypatch.setattr(codes.locale, "getpreferredencoding", lambda do_setlocale=True: "utf-8")
    caplog.set_level(logging.DEBUG, logger="max")
    data = "01007\r\n中文\r\n10010".encode("gbk") + b"\n"
    m = make_max()
    warnings, errors = _tips(m, error=data)
    assert warnings == {}
    assert list(errors) == ["01007", "10010"]
    assert errors["10010"] == help_code.error["10010"]
    # The GBK bytes fail the UTF-8 first pass whole, so only the second pass logs: for every
    # line, each code of the table and then the cleaned line; matched texts are not logged.
    expected = ["Found warning_file = " + m._warning_path, "Found error_file = " + m._error_path]
    for line in ("01007", "中文", "10010"):
        for code in help_code.error:
            expected += [code, line]
    assert [r.getMessage() for r in caplog.records] == expected


def test_code_file_that_nothing_decodes_fails(make_max, help_code):
    with pytest.raises(Exception):
        _tips(make_max(), error=b"\xff\xfe\x00")


def test_help_info_from_the_lists(make_max, help_code, caplog):
    caplog.set_level(logging.DEBUG, logger="max")
    m = make_max()
    _tips(m, warning=b"002-000-005-033\n")
    m.warning_list += ["002-000-005-035", "no-such-warning", "002-000-005-033"]
    m.error_list += ["01009", "no-such-error"]
    info = m.check_helpinfo()
    assert list(info) == ["help_code_version", "warning", "error"]
    assert info["help_code_version"] == "7"
    assert list(info["warning"].items()) == [("002-000-005-033", IRRMAP), ("002-000-005-035", REGION)]
    assert list(info["error"]) == ["01009"]
    assert info["warning"] is m.warning_dict
    messages = [r.getMessage() for r in caplog.records]
    assert messages.count("Has not match warning code = no-such-warning") == 1
    assert messages.count("Has not match error code = no-such-error") == 1


def test_nothing_reported(make_max, help_code):
    m = make_max()
    m.check_tips()
    assert m.check_helpinfo() == {"help_code_version": "7", "warning": {}, "error": {}}


def test_absent_help_code_fails_naming_it(make_max, monkeypatch):
    from maxscan import helptexts
    monkeypatch.setattr(helptexts, "help_code", None)
    m = make_max()
    m.check_tips()
    with pytest.raises(NameError, match="help_code"):
        m.check_helpinfo()
    with pytest.raises(NameError, match="help_code"):
        _tips(make_max(), warning=b"002-000-005-035\n")


def test_fixture_tables_hold_the_analyser_codes():
    module = load_fixture_help_code()
    assert {"002-000-005-033", "002-000-005-034", "002-000-005-035"} <= set(module.warning)
    assert {"01007", "01008", "01009"} <= set(module.error)
