"""Warning and error codes: the code files of the 3ds Max side and the analyser's own codes,
matched with the help texts of `help_code`.

The tables of `help_code` are shared by every analysis in the process and never changed:
a code whose texts an analysis extends gets a copy that lives on that analysis's object.
"""
import locale
import os

from maxscan import helptexts
from maxscan.encoding import get_file_encode

TEXT_CODE = "002-000-004-002"


class _UnreadableText(ValueError):
    pass


def _clean(line):
    return line.rstrip().replace('"', "")


def _lines(text):
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    if lines[-1] == "":
        lines.pop()
    return lines


def _decode(data, encoding):
    text = data.decode(encoding)
    if "\x00" in text:
        # UTF-16 text without a mark "decodes" as UTF-8 with a NUL in every other place.
        raise _UnreadableText("decoded as {} with NUL characters".format(encoding))
    return text


def _fallback_text(data, detected):
    """The text in the detected encoding or, when that holds NULs, the first of the
    detector's other encodings that decodes it without."""
    failure = None
    for encoding in [detected] + get_file_encode().CODES:
        try:
            return _decode(data, encoding)
        except (LookupError, UnicodeError, _UnreadableText) as e:
            failure = failure or e
    raise failure


def _help_texts(self, table_name, code):
    extended = self._extended_help_texts.get((table_name, code))
    if extended is not None:
        return extended
    return getattr(helptexts.tables(), table_name)[code]


def _enter_plain_code(self, table_name, line, target, first_pass):
    table = getattr(helptexts.tables(), table_name)
    cleaned = _clean(line)
    if table_name == "error":
        for code in table:
            self.log.debug(code)
            self.log.debug(cleaned)
    if cleaned in table:
        texts = _help_texts(self, table_name, cleaned)
        if first_pass and table_name == "warning":
            self.log.debug(texts)
        target[cleaned] = texts


def _extend_help_texts(self, line, target):
    table = helptexts.tables().warning
    code_id, code_string = line.strip().replace('"', "").split("|", 1)
    code_id, code_string = code_id.strip(), code_string.strip()
    if code_id not in table:
        return
    texts = [text + code_string for text in _help_texts(self, "warning", code_id)]
    self._extended_help_texts[("warning", code_id)] = texts
    self.log.debug(texts)
    target[code_id] = texts


def _first_pass_encoding(data):
    # A UTF-8 mark says what the file is; read in a code page it would spoil the first code.
    if data.startswith(get_file_encode().UTF_8_BOM):
        return "utf-8-sig"
    return locale.getpreferredencoding(False)


def _read_code_file(self, path, table_name, target):
    detected = get_file_encode().file_encoding(path)
    with open(path, "rb") as f:
        data = f.read()
    try:
        for line in _lines(_decode(data, _first_pass_encoding(data))):
            if table_name == "warning" and TEXT_CODE in line:
                _extend_help_texts(self, line, target)
            else:
                _enter_plain_code(self, table_name, line, target, True)
    except Exception:
        # What the first pass entered stays; the second pass knows plain codes only.
        for line in _lines(_fallback_text(data, detected)):
            _enter_plain_code(self, table_name, line, target, False)


def check_tips(self):
    self.log.debug("Found warning_file = {}".format(self._warning_path))
    self.log.debug("Found error_file = {}".format(self._error_path))
    self.warning_dict = {}
    self.error_dict = {}
    self._extended_help_texts = {}
    if os.path.exists(self._warning_path):
        _read_code_file(self, self._warning_path, "warning", self.warning_dict)
    if os.path.exists(self._error_path):
        _read_code_file(self, self._error_path, "error", self.error_dict)


def check_helpinfo(self):
    help_info = {"help_code_version": str(helptexts.tables().VERSION)}
    for table_name, codes, target in (("warning", self.warning_list, self.warning_dict),
                                      ("error", self.error_list, self.error_dict)):
        self.log.debug(codes)
        table = getattr(helptexts.tables(), table_name)
        for code in codes:
            if code in table:
                target[code] = _help_texts(self, table_name, code)
            else:
                self.log.debug("Has not match {} code = {}".format(table_name, code))
    help_info["warning"] = self.warning_dict
    help_info["error"] = self.error_dict
    return help_info
