"""Every Python module of the project must load in the client's Python 3.7 runtime."""
import ast
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIP_DIRS = {".git", "build", "build-asan", "__pycache__", "node_modules"}


def project_modules():
    for folder, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if name.endswith(".py"):
                yield os.path.relpath(os.path.join(folder, name), ROOT)


@pytest.mark.parametrize("path", list(project_modules()))
def test_parses_at_python_37(path):
    with open(os.path.join(ROOT, path), "rb") as source:
        ast.parse(source.read(), filename=path, feature_version=(3, 7))
