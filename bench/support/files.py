"""Files of random bytes for the benchmarks, and their SHA-1 digests to check what arrived."""
import hashlib
import os

CHUNK = 8 << 20


def write_random(path, size):
    """Writes `size` random bytes to `path`; returns their SHA-1 (hex)."""
    digest = hashlib.sha1()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as stream:
        left = size
        while left > 0:
            data = os.urandom(min(CHUNK, left))
            digest.update(data)
            stream.write(data)
            left -= len(data)
    return digest.hexdigest()


def sha1_of(path):
    digest = hashlib.sha1()
    with open(path, "rb") as stream:
        for data in iter(lambda: stream.read(CHUNK), b""):
            digest.update(data)
    return digest.hexdigest()


def wrong_files(expected):
    """The paths of `expected` ({path: sha1}) that are missing or hold other bytes, sorted."""
    return [path for path, digest in sorted(expected.items()) if not os.path.isfile(path) or sha1_of(path) != digest]


def check_files(expected):
    """Raises SystemExit unless every path of `expected` ({path: sha1}) holds bytes of that digest."""
    wrong = wrong_files(expected)
    if wrong:
        raise SystemExit("%d of %d files missing or wrong, first %s" % (len(wrong), len(expected), wrong[0]))
