"""The binding's records and codes against the engine's header: any drift corrupts every call that crosses."""
import ctypes
import importlib.util
import os
import re
import subprocess

import pytest

from .conftest import BINDING_DIR, HEADER_DIR, compile_c

HEADER_RECORDS = {
    "TAG_TRANS_PARAS": ["max_upload_files", "max_download_files", "file_max_upload_speed",
                        "file_max_download_speed", "hash_type", "restapi_prefix", "dlapi_prefix"],
    "TAG_TRANS_UPLOAD_ENTRY": ["file_type", "local_path", "remote_path"],
    "TAG_TRANS_DOWNLOAD_ENTRY": ["remote_path", "file_size", "modify_time", "is_dir"],
    "TAG_JOB_TRANS_PROGRESS": ["job_id", "speed", "progress", "status", "file_total_count", "file_done_count"],
    "TAG_DOWNLOAD_JOB_TRANS_PROGRESS": ["job_id", "speed", "progress", "status"],
}


@pytest.fixture(scope="module")
def binding():
    spec = importlib.util.spec_from_file_location("TransferControl_records",
                                                  os.path.join(BINDING_DIR, "TransferControl.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def c_layout(tmp_path_factory):
    """{record: (size, {field: (offset, size)})} as the C compiler lays out the header's records."""
    folder = tmp_path_factory.mktemp("layout")
    lines = ['#include <stddef.h>', '#include <stdio.h>', '#include "transfer.h"', "int main(void) {"]
    for record, fields in HEADER_RECORDS.items():
        lines.append('printf("%s - %%zu %%zu\\n", (size_t)0, sizeof(%s));' % (record, record))
        for name in fields:
            lines.append('printf("%s %s %%zu %%zu\\n", offsetof(%s, %s), sizeof(((%s*)0)->%s));'
                         % (record, name, record, name, record, name))
    lines += ["return 0;", "}"]
    source = folder / "layout.c"
    source.write_text("\n".join(lines) + "\n")
    program = compile_c(str(source), str(folder / "layout"), shared=False)
    layout = {}
    for line in subprocess.run([program], stdout=subprocess.PIPE, universal_newlines=True,
                               check=True).stdout.splitlines():
        record, name, offset, size = line.split()
        entry = layout.setdefault(record, [0, {}])
        if name == "-":
            entry[0] = int(size)
        else:
            entry[1][name] = (int(offset), int(size))
    return layout


@pytest.mark.parametrize("record", sorted(HEADER_RECORDS))
def test_records_lie_as_the_engine_reads_them(binding, c_layout, record):
    c_size, c_fields = c_layout[record]
    structure = getattr(binding, record)
    py_fields = dict((name, (getattr(structure, name).offset, getattr(structure, name).size))
                     for name, _ in structure._fields_)
    assert py_fields == c_fields
    if record == "TAG_TRANS_PARAS":
        # Packed: the engine's record only adds three bytes of tail padding that it never reads.
        assert ctypes.sizeof(structure) == 1041 == c_size - 3
    else:
        assert ctypes.sizeof(structure) == c_size


@pytest.mark.parametrize("record, size", [("TAG_FILE_INFO", 1048), ("TAG_JOB_STATE_CHANGED_CALLBACK", 24)])
def test_records_for_callers_have_their_natural_size(binding, record, size):
    assert ctypes.sizeof(getattr(binding, record)) == size


def header_codes():
    with open(os.path.join(HEADER_DIR, "transfer.h")) as header:
        text = header.read()
    codes = dict((name, int(value)) for name, value in
                 re.findall(r"#define ((?:JOB|ERROR)_\w+) \(?(-?\d+)\)?", text))
    commands = dict((name, int(value)) for name, value in re.findall(r"(JOB_CONTROL_\w+_CMD) = (\d+)", text))
    return codes, commands


def test_codes_and_commands_match_the_header(binding):
    codes, commands = header_codes()
    control = binding.TransferControl
    assert codes and commands
    mismatched = dict((name, value) for name, value in codes.items()
                      if not name.startswith("JOB_KIND_") and getattr(control, name, None) != value)
    assert mismatched == {}
    assert dict((name, getattr(binding.TAG_JOB_OPERATE_CMD, name)) for name in commands) == commands
    assert dict((name, getattr(control, "CONTROL_CMD_" + name)) for name in commands) == commands


def test_every_result_name_names_its_value(binding):
    control = binding.TransferControl
    table = control.JOB_CONTROL_RETURN_DICT
    assert dict((value, getattr(control, name.rstrip())) for value, name in table.items()) == \
        dict((value, value) for value in table)
    assert table[16] == "ERROR_NO_SUCH_JOB "
    # Callers list the names in the table's order: results, states, then the transfer errors.
    assert list(table) == [0, -1, -2, -3, -4, -5, 1, 2, 3, 7, 4, 5, 6] + list(range(8, 20))
