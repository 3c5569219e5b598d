"""Text-encoding utilities: the encoding detector and the byte/text conversions.

3ds Max and its script write files and output in whatever encoding the user's
system gives them, so every reader tries fixed lists of encodings, strictly.
Neither class keeps anything between calls but its constants.
"""
import sys

# Values that stand for "nothing" in the conversions below.
_EMPTY_MARKERS = ("", "Null", "null")


def _fs_encoding():
    return sys.getfilesystemencoding()


class get_file_encode(object):
    """Tells in which of four encodings a byte string or a whole file decodes."""

    def __init__(self):
        self.CODES = ["UTF-8", "UTF-16", "GB18030", "BIG5"]
        self.UTF_8_BOM = b"\xef\xbb\xbf"

    def string_encoding(self, b):
        for code in self.CODES:
            try:
                b.decode(code)
            except Exception:
                continue
            if code == "UTF-8" and b.startswith(self.UTF_8_BOM):
                return "UTF-8-SIG"
            return code
        return "unknow coding "

    def file_encoding(self, file_path):
        with open(file_path, "rb") as f:
            data = f.read()
        return self.string_encoding(data)


class KQCommonUtil(object):
    """Conversions between byte strings and text, and a print-or-log helper."""

    def __init__(self):
        self.py_version = sys.version_info[0]

    @staticmethod
    def log_print(my_log, log_str):
        if my_log is None:
            print(log_str)
        else:
            my_log.info(log_str)

    @staticmethod
    def bytes_to_str(str1, str_decode="default"):
        if isinstance(str1, str):
            return str1
        try:
            if str_decode != "default":
                return str1.decode(str_decode.lower())
            for encoding in ("utf-8", "gbk"):
                try:
                    return str1.decode(encoding)
                except Exception:
                    pass
            return str1.decode(_fs_encoding())
        except Exception as e:
            print("[err]bytes_to_str:decode %s to str failed" % (str1,))
            print(e)
            return str1

    @staticmethod
    def get_encode(encode_str):
        if isinstance(encode_str, str):
            return "unicode"
        for encoding in ("utf-8", _fs_encoding(), "gb18030", "ascii", "gbk", "gb2312"):
            try:
                encode_str.decode(encoding)
            except Exception:
                continue
            return encoding
        return None

    @staticmethod
    def str_to_unicode(encode_str):
        if encode_str is None or _is_empty_marker(encode_str):
            return ""
        if isinstance(encode_str, str):
            return encode_str
        return encode_str.decode(KQCommonUtil.get_encode(encode_str))

    def to_gbk(self, encode_str):
        if isinstance(encode_str, bytes):
            return encode_str
        return encode_str.decode(self.get_encode(encode_str))

    def unicode_to_str(self, str1, str_encode="system"):
        if str1 is None or _is_empty_marker(str1):
            return ""
        if isinstance(str1, str):
            name = str_encode.lower()
            encoding = {"system": _fs_encoding(), "utf-8": "utf-8", "gbk": "gbk"}.get(name, str_encode)
            result = str1
            try:
                result = str1.encode(encoding)
            except Exception as e:
                print("[err]unicode_to_str:encode " + str1 + " to " + str(str_encode) + " failed")
                print(e)
            return str(result)
        if isinstance(str1, bytes):
            return str1
        print("%s is not unicode " % (str1,))
        return str(str1)


def _is_empty_marker(value):
    # Only texts can equal the markers; comparing is enough for every other value.
    return isinstance(value, str) and value in _EMPTY_MARKERS
