"""Fixtures of the asset-collection tests."""
import json
import logging

import pytest

from .fixture_scene import SCENE, Scene
from maxscan import Max


@pytest.fixture
def scene(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return Scene()


@pytest.fixture
def make_max(scene, caplog):
    """An analyser object whose raw results are `raw` (parsed twice, as the
    driver loads them)."""
    caplog.set_level(logging.DEBUG, logger="max")

    def build(raw, max_file=SCENE):
        m = Max(arg={"maxfile": max_file, "max_version": None,
                     "max_exe": "C:/3dsmax/3dsmax.exe", "language_code": "ENU",
                     "json_file": "P:/project/info_origin.cfg"})
        text = json.dumps(raw)
        m.asset_json = json.loads(text)
        m.parms_json = json.loads(text)
        return m
    return build
