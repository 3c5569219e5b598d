"""3ds Max version detection and the generation of "run.ms" from its template."""
import os
import re
import sys

from maxscan.encoding import KQCommonUtil, get_file_encode

# Exit status when the script template is missing: the analysis did not happen.
TEMPLATE_MISSING_STATUS = 1

_PLACEHOLDERS = ("{{scenefile}}", "{{script_path}}", "{{jsonfile}}", "{{scene_loaded}}")
_DIGITS = re.compile(r"\s*([0-9]+)\s*\Z")


def whole_number(value):
    """A version as a whole number: an int as is, a text of decimal digits read in decimal."""
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    match = _DIGITS.match(value) if isinstance(value, str) else None
    if match is None:
        raise ValueError("3ds Max version is not a whole number: {!r}".format(value))
    return int(match.group(1))


def script_encoding(max_version):
    return "utf-8" if whole_number(max_version) > 2012 else "GB18030"


def get_max_version(self):
    self.log.debug("properties_lines ={}".format(self.exe_path))
    try:
        found = re.findall(r"3ds Max(.+?)\/", self.exe_path, re.I)
        number = whole_number(found[0])
    except Exception:
        return self.analyse_dcc_file()
    self.max_version = number
    return number


def analyse_dcc_file(self):
    self.log.debug("---------check DCC-Max version---------")
    self.log.debug("Get max file path ={}".format(self.max_file))
    if not self.max_file.endswith(".max"):
        return None
    with open(self.max_file, "rb") as scene:
        # Scenes are large binary files: look at one line at a time.
        line = next((candidate for candidate in scene if b"3ds Max" in candidate), None)
    if line is None:
        return None
    captures = re.findall(rb"3ds Max(.+?)\.", line, re.I)
    self.log.debug("r={}".format(captures))
    text = KQCommonUtil.bytes_to_str(captures[0])
    self.log.debug("result={}".format(text))
    number = whole_number(text.split(":")[-1])
    self.max_version = number if number <= 9 else 2008 + number - 10
    self.log.debug("Get max file version ={}".format(self.max_version))
    return self.max_version


def get_parse(self):
    if not os.path.exists(self.parse_full_path):
        print("The .max file is not exist.")
        # The line above is the client's; this one names what is missing and where it belongs.
        self.log.error("missing MAXScript template {}: the client supplies scripts/parse.ms beside the maxscan "
                       "package".format(self.parse_full_path))
        sys.exit(TEMPLATE_MISSING_STATUS)
    encoding = script_encoding(self.max_version)
    self.log.debug("parse_full_path is exists={}".format(self.parse_full_path))
    values = (self.max_file, self._script_path, self._json_path, "0")
    template_encoding = get_file_encode().file_encoding(self.parse_full_path)
    # newline="" on both sides: each line keeps the line end the template gave it.
    with open(self.parse_full_path, "r", encoding="utf-8", newline="") as template, \
            open(self._run_path, "a", encoding=encoding, newline="") as script:
        for line in template:
            for placeholder, value in zip(_PLACEHOLDERS, values):
                if placeholder in line:
                    line = line.replace(placeholder, value)
            self.log.debug("save parse encode={}".format(template_encoding))
            script.write(line)
