"""Houdini scene analyser; the client imports `houdini.scenescan`."""
