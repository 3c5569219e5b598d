"""curl, the peer of every transfer figure, run with its wall time measured."""
import subprocess
import time


def run_curl(arguments, config_lines=None, config_path=None):
    """Seconds that `curl --no-progress-meter -f ARGUMENTS` takes; `config_lines` go to a -K file written before the clock starts."""
    command = ["curl", "--no-progress-meter", "-f"] + list(arguments)
    if config_lines is not None:
        with open(config_path, "w") as stream:
            stream.write("\n".join(config_lines) + "\n")
        command += ["-K", config_path]
    start = time.perf_counter()
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit("curl failed with %d: %s" % (result.returncode, result.stderr.decode(errors="replace")[-2000:]))
    return took


def config_quote(text):
    """`text` as a double-quoted value of a curl config file."""
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')

