#!/usr/bin/python3
"""Seeds: the test kernel as the build writes it (compressed, thin and fat), run after a host build."""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
BUILD = os.environ.get("VELMAR_HOST_BUILD", os.path.join(ROOT, "build", "host"))


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    shutil.copyfile(os.path.join(BUILD, "testkernel.kernelcache"), os.path.join(out, "comp_lzvn"))
    shutil.copyfile(os.path.join(BUILD, "testkernel.macho"), os.path.join(out, "thin_macho"))
    kcache = os.path.join(ROOT, "tools", "kcache", "kcache.py")
    subprocess.run([sys.executable, kcache, "fat", "-o", os.path.join(out, "fat_little"), "--little-endian",
                    os.path.join(BUILD, "testkernel.macho")], check=True)


if __name__ == "__main__":
    main()
