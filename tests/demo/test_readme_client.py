"""The newcomer's road from the READMEs alone: the top README's client script, run against the fake farm exactly
as testing/fakefarm/README.md shows, sends one upload and fetches one download, and runs again in the same work
folder."""
import os
import re
import subprocess

import pytest

SOURCE = os.environ.get("TRANSFER_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
INSTALL = os.environ.get("TRANSFER_INSTALL_DIR", "")


def block(readme, language):
    with open(os.path.join(SOURCE, readme), encoding="utf-8") as text:
        found = re.findall(r"```%s\n(.*?)```" % language, text.read(), re.S)
    assert len(found) == 1, "%s holds %d %s blocks" % (readme, len(found), language)
    return found[0]


def test_the_readme_client_uploads_and_downloads_against_the_fake_farm_and_runs_again(tmp_path):
    if not INSTALL or not os.path.isfile(os.path.join(INSTALL, "transfer", "libtransfer.so")):
        pytest.skip("TRANSFER_INSTALL_DIR names no installed deliverable")
    client = tmp_path / "client.py"
    client.write_text(block("README.md", "python"), encoding="utf-8")
    steps = block(os.path.join("testing", "fakefarm", "README.md"), "sh")
    assert "client.py P/transfer" in steps
    steps = steps.replace("client.py P/transfer", "%s %s" % (client, os.path.join(INSTALL, "transfer")))
    # A second run with the same work folder finds both jobs stored already, and waits for them as the first did.
    run = re.search(r"^APPDATA=.*?\n(?:  .*\n)*", steps, re.M).group(0)
    steps = steps.replace(run, run + "echo second run\n" + run)
    # Whatever happens, the farm started in the background does not outlive the test.
    script = "trap 'kill %%1 2>/dev/null' EXIT\nset -e\n%s" % steps
    environment = dict(os.environ, TMPDIR=str(tmp_path), PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run(["bash", "-c", script], cwd=SOURCE, env=environment, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=600)
    assert done.returncode == 0, done.stdout
    lines = done.stdout.splitlines()
    assert "second run" in lines, done.stdout
    second = lines.index("second run")
    for run in (lines[:second], lines[second:]):
        reports = [line for line in run if line.startswith(("upload: ", "download: "))]
        assert len(reports) == 2 and all("'status': 3" in line and "'progress': 100" in line for line in reports), \
            done.stdout
    assert "beauty_0001.exr" in lines and "beauty_0002.exr" in lines, done.stdout
    # The first run hears of its jobs' ends; the second finds both jobs done, hears of none and says so.
    states = [line for line in lines if line.startswith("last job state: ")]
    assert len(states) == 2 and re.match(r"last job state: job 100[12], type [12], status 3$", states[0]), \
        done.stdout
    assert states[1] == "last job state: no report came", done.stdout
    assert '"path": "max_d\\\\proj\\\\wood.png"' in done.stdout, done.stdout


def test_the_readme_c_line_builds_a_client_that_runs_from_anywhere(tmp_path):
    if not INSTALL or not os.path.isfile(os.path.join(INSTALL, "transfer", "libtransfer.so")):
        pytest.skip("TRANSFER_INSTALL_DIR names no installed deliverable")
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as text:
        lines = re.findall(r"^    (cc .*)$", text.read(), re.M)
    assert len(lines) == 1, lines
    (tmp_path / "client.c").write_text(
        '#include <stdio.h>\n#include "transfer.h"\n'
        'int main(void) {\n    int32_t started = Vostrel_InitTransfer("CClient");\n'
        '    printf("%s %d\\n", Vostrel_LibVersion(), (int)started);\n    Vostrel_CleanupTransfer();\n'
        '    return started;\n}\n', encoding="utf-8")
    subprocess.run(lines[0].replace("P/", INSTALL + "/"), shell=True, cwd=str(tmp_path), check=True)
    # Started from another folder, without LD_LIBRARY_PATH: the recorded path finds the library and the templates.
    environment = dict(os.environ, APPDATA=str(tmp_path / "appdata"))
    environment.pop("LD_LIBRARY_PATH", None)
    done = subprocess.run([str(tmp_path / "client")], cwd="/", env=environment, stdout=subprocess.PIPE,
                          universal_newlines=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "1.3.42.2008 0\n")
    # Its engine copied the template store, for the user alone; a first start without a configuration is normal.
    work = tmp_path / "appdata" / "CClient"
    assert os.stat(str(work / "storage.dat")).st_mode & 0o777 == 0o600
    log = (work / "transfer.log").read_text(encoding="utf-8")
    assert "[error]" not in log and "No config file" in log, log
