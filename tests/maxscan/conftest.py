"""Fixtures of the analyser's tests; the layout itself is shared in testing.max_fixtures.layout."""
import pytest

import maxscan  # noqa: F401  (loaded once, at collection: loading prints when help_code is absent)
from testing.max_fixtures.layout import Layout, load_fixture_help_code


@pytest.fixture
def layout(tmp_path):
    return Layout(tmp_path)


@pytest.fixture
def help_code(monkeypatch):
    """The fixture help texts as the loaded `help_code` of the analyser in this process."""
    from maxscan import helptexts
    module = load_fixture_help_code()
    monkeypatch.setattr(helptexts, "help_code", module)
    return module


@pytest.fixture
def make_max(tmp_path):
    """Builds a `Max` in this process on a project folder below tmp_path."""
    from maxscan import Max

    def build(**changes):
        job = tmp_path / "job"
        job.mkdir(exist_ok=True)
        settings = {
            "maxfile": str(tmp_path / "scene" / "shot.max"),
            "max_version": 2018,
            "max_exe": "C:/Program Files/Autodesk/3ds Max 2018/3dsmax.exe",
            "language_code": "ENU",
            "json_file": str(job / "task.json"),
        }
        settings.update(changes)
        return Max(arg=settings)
    return build
