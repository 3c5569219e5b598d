import logging

import pytest

from maxscan import KQCommonUtil, get_file_encode

GBK_ZHONGWEN = "中文".encode("gbk")  # D6 D0 CE C4


@pytest.mark.parametrize("data, expected", [
    (b"", "UTF-8"),
    (b"plain ascii", "UTF-8"),
    ("中文".encode("utf-8"), "UTF-8"),
    (b"\xef\xbb\xbfcode", "UTF-8-SIG"),
    (b"\xef\xbb\xbf\xff", "UTF-16"),               # the mark, then invalid UTF-8 of even length
    (b"\xff\xfea\x00b\x00", "UTF-16"),
    (GBK_ZHONGWEN, "UTF-16"),                       # even length: UTF-16 is tried first
    (GBK_ZHONGWEN + b"a", "GB18030"),
    (b"\xff\xfe\x00", "unknow coding "),
    ("text, not bytes", "unknow coding "),
    (None, "unknow coding "),
])
def test_string_encoding(data, expected):
    assert get_file_encode().string_encoding(data) == expected


def test_file_encoding_reads_the_whole_file(tmp_path):
    detector = get_file_encode()
    assert (detector.CODES, detector.UTF_8_BOM) == (["UTF-8", "UTF-16", "GB18030", "BIG5"], b"\xef\xbb\xbf")
    empty = tmp_path / "empty.txt"
    empty.write_bytes(b"")
    sig = tmp_path / "sig.txt"
    sig.write_bytes(b"\xef\xbb\xbf" + "代码".encode("utf-8"))
    assert detector.file_encoding(str(empty)) == "UTF-8"
    assert detector.file_encoding(str(sig)) == "UTF-8-SIG"
    with pytest.raises(OSError):
        detector.file_encoding(str(tmp_path / "absent.txt"))


@pytest.mark.parametrize("value, decode, expected", [
    ("already text", "default", "already text"),
    ("D:/场景/a.max".encode("utf-8"), "default", "D:/场景/a.max"),
    (GBK_ZHONGWEN, "default", "中文"),
    ("é".encode("utf-8"), "UTF-8", "é"),
    ("é".encode("utf-8"), "latin-1", "Ã©"),
])
def test_bytes_to_str(value, decode, expected):
    assert KQCommonUtil.bytes_to_str(value, decode) == expected


def test_bytes_to_str_failure_prints_and_returns_the_bytes(capsys):
    assert KQCommonUtil.bytes_to_str(b"\xff") == b"\xff"
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "[err]bytes_to_str:decode b'\\xff' to str failed"
    assert len(lines) == 2 and lines[1]
    assert KQCommonUtil.bytes_to_str(b"\xff", "ascii") == b"\xff"


@pytest.mark.parametrize("value, expected", [
    ("text", "unicode"),
    (b"ascii", "utf-8"),
    (b"\xd6\xd0", "gb18030"),
    (b"\xff", None),
    (12, None),
])
def test_get_encode(value, expected):
    assert KQCommonUtil.get_encode(value) == expected


@pytest.mark.parametrize("value, expected", [
    (None, ""), ("", ""), ("Null", ""), ("null", ""), (b"", ""),
    ("text", "text"),
    (b"\xd6\xd0\xce\xc4", "中文"),
])
def test_str_to_unicode(value, expected):
    assert KQCommonUtil.str_to_unicode(value) == expected


@pytest.mark.parametrize("value", [b"\xff", 12])
def test_str_to_unicode_fails_without_a_decoding(value):
    with pytest.raises(Exception):
        KQCommonUtil.str_to_unicode(value)


def test_log_print(capsys, caplog):
    caplog.set_level(logging.INFO)
    KQCommonUtil.log_print(None, "to the console")
    KQCommonUtil.log_print(logging.getLogger("max"), "to the log")
    assert capsys.readouterr().out == "to the console\n"
    assert [r.getMessage() for r in caplog.records] == ["to the log"]


def test_object_conversions(capsys):
    util = KQCommonUtil()
    assert util.py_version == 3
    assert util.to_gbk(b"\xd6\xd0") == b"\xd6\xd0"
    with pytest.raises(Exception):
        util.to_gbk("text")
    assert util.unicode_to_str(None) == ""
    assert util.unicode_to_str("中", "gbk") == str("中".encode("gbk"))
    assert util.unicode_to_str("abc", "UTF-8") == "b'abc'"
    assert util.unicode_to_str(b"raw") == b"raw"
    assert capsys.readouterr().out == ""
    assert util.unicode_to_str("中", "ascii") == "中"
    assert util.unicode_to_str(5) == "5"
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "[err]unicode_to_str:encode 中 to ascii failed"
    assert lines[2] == "5 is not unicode "
