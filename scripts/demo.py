"""The road of one job, as far as the system stands: load the engine and report what it is."""
import ctypes
import os
import sys


def main(build_dir):
    lib = ctypes.CDLL(os.path.abspath(os.path.join(build_dir, "lib", "libtransfer.so")))
    lib.Vostrel_LibVersion.restype = ctypes.c_char_p
    print("transfer engine", lib.Vostrel_LibVersion().decode())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build"))
