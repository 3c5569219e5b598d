"""The peers of the transfer figures, each run with its wall time and CPU time measured: curl, and aria2c from
Debian's aria2 package where a figure names it."""
import os
import sys

from support.processes import debian_program, run_measured


def run_curl(arguments, config_lines=None, config_path=None, check=True):
    """The Run of `curl --no-progress-meter -f ARGUMENTS`; `config_lines` go to a -K file written before the clock
    starts. With `check`, a failed curl ends the benchmark; without, the caller checks the files it left."""
    command = ["curl", "--no-progress-meter", "-f"] + list(arguments)
    if config_lines is not None:
        with open(config_path, "w") as stream:
            stream.write("\n".join(config_lines) + "\n")
        command += ["-K", config_path]
    run = run_measured(command)
    if check and run.returncode != 0:
        raise SystemExit("curl failed with %d: %s" % (run.returncode, run.error))
    return run


def config_quote(text):
    """`text` as a double-quoted value of a curl config file."""
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def run_aria2c(downloads, workers, list_path):
    """The Run of aria2c fetching `downloads` ([(url, target path)]) with `workers` files at a time, one connection
    each, from an input list written to `list_path` before the clock starts; None when aria2c cannot be had. A
    failed download shows in the files it left, which the caller checks."""
    program = debian_program("aria2c", ["aria2"])
    if program is None:
        sys.stderr.write("aria2c is missing and could not be installed (apt-get install -y aria2): its peer is "
                         "skipped\n")
        return None
    with open(list_path, "w") as stream:
        for url, target in downloads:
            folder, name = os.path.split(target)
            stream.write("%s\n  dir=%s\n  out=%s\n" % (url, folder, name))
    # Its defaults otherwise: five tries, no wait between them, a resumed reply where the server takes ranges.
    return run_measured([program, "--input-file", list_path, "--max-concurrent-downloads", str(workers),
                         "--max-connection-per-server", "1", "--split", "1", "--file-allocation", "none",
                         "--allow-overwrite", "true", "--auto-file-renaming", "false", "--summary-interval", "0",
                         "--console-log-level", "error", "--download-result", "hide", "--quiet", "true"])
