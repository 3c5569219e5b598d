"""Loads the help-text module `help_code` that is supplied beside the analyser.

The module folder is the folder that holds this package; `help_code` and the
folder "scripts" stand there. The folder goes on the module search path (at its
end) before the import, so a `help_code` placed beside the package is found.
A failed import is printed and loading goes on; the first use then fails.
"""
import os
import sys

MODULE_FOLDER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

sys.path.append(MODULE_FOLDER)
try:
    import help_code
except Exception as e:  # any failure of the supplied module: the analyser still loads
    print(e)
    help_code = None


def tables():
    """The loaded `help_code`; fails naming it when its import failed."""
    if help_code is None:
        raise NameError("name 'help_code' is not defined: the help-text module could not be loaded")
    return help_code
