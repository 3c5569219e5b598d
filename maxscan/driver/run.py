"""Running 3ds Max silently on "run.ms" and relaying its output line by line."""
import os
import subprocess
import sys
import time

from maxscan.driver.version import whole_number
from maxscan.encoding import KQCommonUtil

MAX_OPTIONS = "-mip -silent -U MAXScript"
CMD_MARKER = "<cmd><code>"
RETRY_PAUSE_SECONDS = 1

# Files that a 3ds Max run writes: an old one must never pass for this run's.
_RUN_OUTPUTS = ("_success_path", "_task_json_path", "_warning_path", "_error_path")


def max_get_info(self):
    self.get_parse()
    command = '"{}" {}  "{}"'.format(self.exe_path, MAX_OPTIONS, self._run_path)
    for attribute in _RUN_OUTPUTS:
        path = getattr(self, attribute)
        if os.path.exists(path):
            os.remove(path)
    self.log.info("Start 3dsmax.exe ------")
    self.log.info("analyse_command = {}".format(command))
    self.cmd(command, my_log=self.log, continue_on_error=True, my_shell=False)
    self.log.info("End 3dsmax.exe ------")


def split_command_line(command):
    """Arguments of a Windows command line, as the C runtime of a program splits it."""
    args = []
    current = []
    in_arg = False
    quoted = False
    index = 0
    while index < len(command):
        char = command[index]
        if char == "\\":
            run_end = index
            while run_end < len(command) and command[run_end] == "\\":
                run_end += 1
            count = run_end - index
            if run_end < len(command) and command[run_end] == '"':
                current.append("\\" * (count // 2))
                if count % 2:
                    current.append('"')
                    run_end += 1
            else:
                current.append("\\" * count)
            in_arg = True
            index = run_end
            continue
        if char == '"':
            quoted = not quoted
            in_arg = True
        elif char in " \t" and not quoted:
            if in_arg:
                args.append("".join(current))
                current = []
                in_arg = False
        else:
            current.append(char)
            in_arg = True
        index += 1
    if in_arg:
        args.append("".join(current))
    return args


def _relay_encoding(self):
    if whole_number(self.max_version) > 2012:
        return sys.getfilesystemencoding()
    return "GB18030"


def _print_framed(text):
    print("-----------print cmd------")
    sys.stdout.flush()
    print("\r")
    print(text)
    print("\n")
    sys.stdout.flush()


def cmd(self, cmd_str, my_log=None, try_count=1, continue_on_error=False, my_shell=True,
        callback_func=None):
    cmd_str = KQCommonUtil.bytes_to_str(cmd_str)
    KQCommonUtil.log_print(my_log, "cmd..." + cmd_str)
    result_code, result_str = 0, ""
    if my_shell or os.name == "nt":
        args = cmd_str
    else:
        # Without a shell a POSIX system takes an argument list, not a command line.
        args = split_command_line(cmd_str)
    runs = 0
    while runs < try_count:
        runs += 1
        # 3ds Max reads nothing from its input: give it one that is at its end.
        with subprocess.Popen(args, shell=my_shell, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT) as child:
            if callback_func is None:
                _relay(self, child)
            else:
                self.max_cmd_callback(child, my_log)
            result_str = child.stdout.read().decode(sys.getfilesystemencoding(), "replace")
            result_code = child.wait()
        if result_code == 0:
            break
        time.sleep(RETRY_PAUSE_SECONDS)
    if my_log is not None:
        my_log.info("resultStr..." + result_str)
        my_log.info("resultCode..." + str(result_code))
    if not continue_on_error and result_code != 0:
        sys.exit(result_code)
    return result_code, result_str


def _relay(self, child):
    """Prints the child's lines up to the end of its output, so that no line is lost to the
    moment at which the child ends."""
    for line in iter(child.stdout.readline, b""):
        text = line.strip().decode(_relay_encoding(self), "replace")
        if CMD_MARKER in text:
            _print_framed(text)
        else:
            print(text)


def max_cmd_callback(self, my_popen, my_log):
    for line in iter(my_popen.stdout.readline, b""):
        text = KQCommonUtil.str_to_unicode(line.strip())
        if CMD_MARKER in text:
            _print_framed(text)
        else:
            try:
                KQCommonUtil.log_print(my_log, text)
            except Exception:
                pass
