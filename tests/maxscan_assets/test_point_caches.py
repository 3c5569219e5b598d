"""Point-cache descriptions and their channel files."""
import logging

import pytest

from .fixture_scene import entry, messages

DESCRIPTION = '<?xml version="1.0"?>\n<Channels>\n  <Channel ChannelName="pos" />\n</Channels>\n'


def test_channel_files_named_beside_the_description_as_the_scene_names_it(
        make_max, scene, caplog):
    scene.file("C:/local/pc.xml", DESCRIPTION)
    scene.files("C:/local/pos2.mc", "C:/local/POS1.mc", "C:/local/other.mc")
    m = make_max({"Assets_abc": [entry("D:/proj/cache/pc.xml", "C:\\local\\pc.xml")]})
    assert m.get_all_cache_ext() == [
        entry("D:/proj/cache\\POS1.mc", "C:\\local\\POS1.mc"),
        entry("D:/proj/cache\\pos2.mc", "C:\\local\\pos2.mc")]
    assert messages(caplog)[-1] == (
        "all_cache_ext=[{'FileName': 'D:/proj/cache\\\\POS1.mc', "
        "'FullPath': 'C:\\\\local\\\\POS1.mc'}, {'FileName': "
        "'D:/proj/cache\\\\pos2.mc', 'FullPath': 'C:\\\\local\\\\pos2.mc'}]")


def test_missing_descriptions_and_channels(make_max, scene):
    scene.file("C:/local/pc.xml", DESCRIPTION)
    scene.files("C:/local/anim.abc", "C:/local/upper.XML")
    m = make_max({"Assets_abc": [entry("D:\\gone.xml ", "C:\\gone.xml"),
                                 entry("C:\\local\\anim.abc"),
                                 entry("C:\\local\\upper.XML"),
                                 entry("C:\\local\\pc.xml")]})
    assert m.get_all_cache_ext() == []
    assert m.missing_list == ["D:\\gone.xml ", "C:\\local\\*.mc"]


@pytest.mark.parametrize("text, found", [
    # Two lines naming the same channel; pos2 files match "pos" too.
    ('ChannelName="pos"\nChannelName="pos"\nChannelName="pos2"\n',
     ["pos1.mc", "pos2.mc", "pos1.mc", "pos2.mc", "pos2.mc"]),
    # Only the first attribute of a line counts; the name's case is free
    # once the exact word is in the line.
    ('<c channelname="pos2" ChannelName="pos" />\n', ["pos2.mc"]),
    # Lines without a usable attribute are skipped, the rest still counts.
    ('ChannelName = "pos"\nChannelName=pos\n\tChannelName="pos1"\n', ["pos1.mc"]),
])
def test_channel_lines(make_max, scene, text, found):
    scene.file("C:/pc/pc.xml", text)
    scene.files("C:/pc/pos1.mc", "C:/pc/pos2.mc")
    m = make_max({"Assets_abc": [entry("C:\\pc\\pc.xml")]})
    assert [e["FullPath"] for e in m.get_all_cache_ext()] == [
        "C:\\pc\\" + name for name in found]


@pytest.mark.parametrize("data", [
    b"\xef\xbb\xbfChannelName=\"pos\"\r\n",
    "ChannelName=\"pos\"\r\n".encode("utf-16"),
    # Odd length: an even one would pass for UTF-16 first.
    "<!-- \u7f13\u5b58 -->\nChannelName=\"pos\" \n".encode("gb18030"),
])
def test_description_encodings(make_max, scene, data):
    scene.file("C:/pc/pc.xml", data)
    scene.file("C:/pc/pos1.mc")
    m = make_max({"Assets_abc": [entry("C:\\pc\\pc.xml")]})
    assert [e["FullPath"] for e in m.get_all_cache_ext()] == ["C:\\pc\\pos1.mc"]


def test_undecodable_description_is_skipped(make_max, scene, caplog):
    scene.file("C:/pc/bad.xml", b"\xff\xff\xff\x81\xff")
    scene.file("C:/pc/pc.xml", DESCRIPTION)
    scene.file("C:/pc/pos1.mc")
    m = make_max({"Assets_abc": [entry("C:\\pc\\bad.xml"), entry("C:\\pc\\pc.xml")]})
    assert [e["FullPath"] for e in m.get_all_cache_ext()] == ["C:\\pc\\pos1.mc"]
    assert any("C:\\pc\\bad.xml" in text for text in messages(caplog, logging.DEBUG))


@pytest.mark.parametrize("value", [[], None, "", {}])
def test_unset_cache_list(make_max, scene, caplog, value):
    m = make_max({"Assets_abc": value})
    assert m.get_all_cache_ext() == []
    assert messages(caplog) == ["all_cache_ext=[]"]
