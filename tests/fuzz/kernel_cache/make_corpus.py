#!/usr/bin/python3
"""Seeds: the test kernel as the build writes it (compressed, thin and fat), and containers around it and around a
small hand-made kernel of the macho target, with both codecs and both slide versions. Run after a host build.

The target reads a file's last byte as the slide index; the slid seeds end with one past their data (a container
ignores what follows its stream, a thin kernel what follows its last segment).
"""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
BUILD = os.environ.get("VELMAR_HOST_BUILD", os.path.join(ROOT, "build", "host"))
KCACHE = os.path.join(ROOT, "tools", "kcache", "kcache.py")
LZCODEC = os.path.join(BUILD, "tools", "lzcodec", "lzcodec")


def macho_seeds():
    spec = importlib.util.spec_from_file_location("macho_seeds", os.path.join(HERE, "..", "macho", "make_corpus.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def comp(path, out, compression="lzvn", slide_version=1):
    subprocess.run([sys.executable, KCACHE, "comp", "--compression", compression, "--lzcodec", LZCODEC,
                    "--slide-version", str(slide_version), path, "-o", out], check=True)


def with_slide(path, index):
    with open(path, "ab") as f:
        f.write(bytes([index]))


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    testkernel = os.path.join(BUILD, "testkernel.macho")
    shutil.copyfile(os.path.join(BUILD, "testkernel.kernelcache"), os.path.join(out, "comp_lzvn"))
    shutil.copyfile(testkernel, os.path.join(out, "thin_macho"))
    subprocess.run([sys.executable, KCACHE, "fat", "-o", os.path.join(out, "fat_little"), "--little-endian",
                    testkernel], check=True)

    shutil.copyfile(os.path.join(BUILD, "testkernel.kernelcache"), os.path.join(out, "comp_lzvn_slid"))
    with_slide(os.path.join(out, "comp_lzvn_slid"), 3)
    comp(testkernel, os.path.join(out, "comp_lzss_slid"), "lzss")
    with_slide(os.path.join(out, "comp_lzss_slid"), 3)
    # Slide version 0: the container turns the slide off and locks it.
    comp(testkernel, os.path.join(out, "comp_slide_version_0"), slide_version=0)
    with_slide(os.path.join(out, "comp_slide_version_0"), 3)

    small = macho_seeds().kernel(pointers=macho_seeds().POINTERS, symbols=macho_seeds().SYMBOLS)[:-2]
    with tempfile.TemporaryDirectory() as scratch:
        raw = os.path.join(scratch, "small")
        with open(raw, "wb") as f:
            f.write(small)
        comp(raw, os.path.join(out, "comp_small_slid"))
        comp(raw, os.path.join(out, "comp_small_lzss_slid"), "lzss")
    with_slide(os.path.join(out, "comp_small_slid"), 1)
    with_slide(os.path.join(out, "comp_small_lzss_slid"), 200)


if __name__ == "__main__":
    main()
