"""Fixture scenes: a test runs in a fresh folder T where the data path
D:\\proj\\tex.png is the file T/D:/proj/tex.png."""
import os

SCENE = "D:/proj/scene.max"


def native(path):
    return path.replace("\\", "/")


class Scene(object):
    """Creates the files of a fixture scene below the current folder."""

    def file(self, path, data=b""):
        local = native(path)
        folder = os.path.dirname(local)
        if folder:
            os.makedirs(folder, exist_ok=True)
        with open(local, "wb") as stream:
            stream.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        return path

    def files(self, *paths):
        for path in paths:
            self.file(path)

    def folder(self, path):
        os.makedirs(native(path), exist_ok=True)
        return path


def entry(file_name, full_path=None):
    return {"FileName": file_name,
            "FullPath": file_name if full_path is None else full_path}


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == "max" and (level is None or r.levelno == level)]
