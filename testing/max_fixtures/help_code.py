# -*- coding: utf-8 -*-
"""Help texts for the tests: the codes that the analyser produces itself and a few that the
3ds Max side writes into "warning.txt" and "error.txt"."""
VERSION = 7

warning = {
    "002-000-004-002": ["Plug-in missing: ", "Install the plug-in: "],
    "002-000-005-033": ["Irradiance map not found.", "Check the map path."],
    "002-000-005-034": ["Light cache not found."],
    "002-000-005-035": ["Region rendering is on."],
    "002-000-001-001": ["场景单位不是厘米。"],
}

error = {
    "01007": ["Light cache mode 'from file' needs a file."],
    "01008": ["Irradiance map mode 'multiframe incremental' is not supported."],
    "01009": ["Irradiance map mode 'incremental add' is not supported."],
    "10010": ["The camera does not exist."],
}
