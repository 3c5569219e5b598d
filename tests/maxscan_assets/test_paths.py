"""Windows path rules as text, and the file-system adapter's own pattern
expansion."""
import pytest

from maxscan import fsys, winpath


@pytest.mark.parametrize("path, folder, name", [
    ("D:\\Proj\\Maps\\Wood.PNG", "D:\\Proj\\Maps", "Wood.PNG"),
    ("D:/proj/scene.max", "D:/proj", "scene.max"),
    ("C:\\a.png", "C:\\", "a.png"),
    ("D:a.png", "D:", "a.png"),
    ("D:\\x\\\\", "D:\\x", ""),
    ("\\\\Srv\\Share\\Tex\\a.png", "\\\\Srv\\Share\\Tex", "a.png"),
    ("\\\\Srv\\Share\\a.png", "\\\\Srv\\Share\\", "a.png"),
    ("//Srv/Share", "//Srv/Share", ""),
    ("tex\\a.png", "tex", "a.png"),
    ("a.png", "", "a.png"),
    ("x/y\\z", "x/y", "z"),
])
def test_folder_part_and_file_name(path, folder, name):
    assert winpath.split(path) == (folder, name)


@pytest.mark.parametrize("first, second, joined", [
    ("D:\\proj", "a.png", "D:\\proj\\a.png"),
    ("D:/proj/", "a.png", "D:/proj/a.png"),
    ("D:", "a.png", "D:a.png"),
    ("", "a.png", "a.png"),
    ("\\\\Srv\\Share", "a.png", "\\\\Srv\\Share\\a.png"),
    ("max_unc", "srv\\share\\a.png", "max_unc\\srv\\share\\a.png"),
    ("D:\\proj", "\\root\\a.png", "D:\\root\\a.png"),
    ("D:\\proj", "E:\\b\\a.png", "E:\\b\\a.png"),
    ("D:\\proj", "d:sub", "d:\\proj\\sub"),
    ("D:\\proj", "", "D:\\proj\\"),
])
def test_join(first, second, joined):
    assert winpath.join(first, second) == joined


@pytest.mark.parametrize("path, stem", [
    ("D:/out/beauty.exr", "beauty"),
    ("a.b.exr", "a.b"),
    (".exr", ".exr"),
    ("..exr", "..exr"),
    ("D:/out/", ""),
    ("D:\\out.d\\frame", "frame"),
])
def test_stem(path, stem):
    assert winpath.stem(path) == stem


def test_adapter_maps_backslashes_and_answers_no_on_failure(scene):
    scene.file("D:\\proj\\tex.png")
    assert fsys.isfile("D:\\proj\\tex.png") and fsys.exists("D:/proj/tex.png")
    assert fsys.isdir("D:\\proj") and not fsys.isfile("D:\\proj")
    assert not fsys.exists("D:\\proj\\none.png")
    assert not fsys.exists("D:\\proj\\bad\x00name")
    assert not fsys.exists("")
    with pytest.raises(TypeError):
        fsys.exists(None)


def test_glob_is_case_insensitive_sorted_and_keeps_the_folder_as_written(scene):
    for name in ("anim0002.VRMAP", "Anim0001.vrmap", "anim0010.vrmap",
                 ".anim0003.vrmap", "other.vrmap"):
        scene.file("D:/irr/" + name)
    assert fsys.glob("D:/irr/anim*.vrmap") == [
        "D:/irr\\Anim0001.vrmap", "D:/irr\\anim0002.VRMAP",
        "D:/irr\\anim0010.vrmap"]
    assert fsys.glob("D:\\irr\\.anim*") == ["D:\\irr\\.anim0003.vrmap"]
    assert fsys.glob("D:\\irr\\anim000[!2].vrmap") == ["D:\\irr\\Anim0001.vrmap"]
    assert fsys.glob("D:\\irr\\anim00?0.vrmap") == ["D:\\irr\\anim0010.vrmap"]


@pytest.mark.parametrize("pattern, expected", [
    ("D:\\c*\\*\\f_*.bin", ["D:\\cache\\a\\f_1.bin", "D:\\cache\\b\\f_2.bin"]),
    ("D:\\cache\\[ab]\\f_1.bin", ["D:\\cache\\a\\f_1.bin"]),
    ("D:\\cache\\a\\f_1.bin", ["D:\\cache\\a\\f_1.bin"]),
    ("D:\\cache\\a\\", ["D:\\cache\\a\\"]),
    ("D:\\cach?\\*\\", ["D:\\cache\\a\\", "D:\\cache\\b\\"]),
    ("D:\\nowhere\\*.bin", []),
    ("D:\\cache\\a\\[z-a].bin", []),
    ("D:\\cache\\a\\f_[1.bin", []),
    ("D:\\cache\\a\\F_[1-3].BIN", ["D:\\cache\\a\\f_1.bin"]),
])
def test_glob_patterns(scene, pattern, expected):
    scene.files("D:/cache/a/f_1.bin", "D:/cache/b/f_2.bin", "D:/cache/b/g.bin")
    assert fsys.glob(pattern) == expected
