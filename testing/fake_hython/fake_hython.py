#!/usr/bin/python3
"""Stands in for Houdini's `hython` running the analysis script.

Command line: <script> -project <scene> -taskinfos <file> -assets <file> -warning <file> -overfile <file>
[-getaset 0]. Anything else ends it with status 2 and a message on standard error.

What it does comes from the JSON plan named by $FAKE_HYTHON_PLAN (every member optional):
  "record":  path where its argument list (without the program) is written as a JSON list
  "files":   {"taskinfos"|"assets"|"warning"|"overfile": value}: written to the path given for that option;
             a text is written as it is, any other value as JSON
  "stderr_fill": number of bytes written to standard error first (lines of "e"), more than a pipe holds
  "stdout", "stderr": lines (texts, UTF-8) printed on each stream, standard output first
  "exit":    exit status (default 0)
"""
import json
import os
import sys

OPTIONS = ("-project", "-taskinfos", "-assets", "-warning", "-overfile")


def parse(arguments):
    if len(arguments) not in (11, 13) or arguments[1:11:2] != list(OPTIONS):
        return None
    values = dict(zip(arguments[1::2], arguments[2::2]))
    if len(arguments) == 13 and (arguments[11] != "-getaset" or arguments[12] != "0"):
        return None
    return values


def main():
    arguments = sys.argv[1:]
    with open(os.environ["FAKE_HYTHON_PLAN"], encoding="utf-8") as source:
        plan = json.load(source)
    if "record" in plan:
        with open(plan["record"], "w", encoding="utf-8") as target:
            json.dump(arguments, target)
    values = parse(arguments)
    if values is None:
        sys.stderr.write("fake hython: unexpected command line %r\n" % (arguments,))
        return 2
    for name, content in plan.get("files", {}).items():
        with open(values["-" + name], "w", encoding="utf-8") as target:
            target.write(content if isinstance(content, str) else json.dumps(content, indent=2))
    fill = plan.get("stderr_fill", 0)
    while fill > 0:
        chunk = min(fill, 1000)
        sys.stderr.buffer.write(b"e" * (chunk - 1) + b"\n")
        fill -= chunk
    sys.stderr.buffer.flush()
    for stream, name in ((sys.stdout, "stdout"), (sys.stderr, "stderr")):
        for line in plan.get(name, []):
            stream.buffer.write(line.encode("utf-8") + b"\n")
        stream.buffer.flush()
    return plan.get("exit", 0)


if __name__ == "__main__":
    sys.exit(main())
