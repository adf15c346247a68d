#!/usr/bin/python3
"""Refuses a UEFI binary that is not a PE32+ x86-64 EFI application, or that imports anything; with
--sbverify-cert, also one whose Secure Boot signature does not verify against that certificate (sbverify).

Usage: pecheck.py FILE [--subsystem 10] [--sbverify-cert CERT.pem]
"""
import argparse
import struct
import subprocess
import sys

IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
SUBSYSTEMS = {10: "EFI application", 11: "EFI boot service driver", 12: "EFI runtime driver"}


def check(data, subsystem):
    problems = []
    if data[:2] != b"MZ":
        return ["no MZ header"]
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe_offset:pe_offset + 4] != b"PE\0\0":
        return ["no PE signature"]
    machine, nsections, _, _, _, opt_size, characteristics = struct.unpack_from("<HHIIIHH", data, pe_offset + 4)
    if machine != IMAGE_FILE_MACHINE_AMD64:
        problems.append(f"machine 0x{machine:x}, not x86-64")
    if characteristics & 0x0001:
        problems.append("relocations stripped: firmware could not place it")
    opt = pe_offset + 24
    (magic,) = struct.unpack_from("<H", data, opt)
    if magic != PE32_PLUS:
        return problems + [f"optional header magic 0x{magic:x}, not PE32+"]
    (image_subsystem,) = struct.unpack_from("<H", data, opt + 68)
    if image_subsystem != subsystem:
        problems.append(f"subsystem {image_subsystem}, not {subsystem} ({SUBSYSTEMS.get(subsystem)})")
    (ndirs,) = struct.unpack_from("<I", data, opt + 108)
    dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(ndirs)]
    if ndirs > 1 and dirs[1][1] != 0:
        problems.append("it has an import table")
    if ndirs > 13 and dirs[13][1] != 0:
        problems.append("it has a delay-import table")
    sections = []
    sec = opt + opt_size
    for i in range(nsections):
        name = data[sec + 40 * i:sec + 40 * i + 8].rstrip(b"\0").decode("latin-1")
        sections.append(name)
    if ".text" not in sections:
        problems.append("no .text section")
    return problems


def signature_problems(path, cert):
    """sbverify's complaint when the file's signature does not verify against the certificate."""
    try:
        proc = subprocess.run(["sbverify", "--cert", cert, path], capture_output=True, text=True)
    except OSError as e:
        return [f"sbverify could not run ({e})"]
    if proc.returncode == 0:
        return []
    said = " ".join((proc.stdout + proc.stderr).split())
    return [f"its signature does not verify against {cert} ({said})"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--subsystem", type=int, default=10)
    ap.add_argument("--sbverify-cert", help="also require a Secure Boot signature that verifies against this PEM")
    args = ap.parse_args()
    data = open(args.file, "rb").read()
    problems = check(data, args.subsystem)
    if args.sbverify_cert:
        problems += signature_problems(args.file, args.sbverify_cert)
    if problems:
        for p in problems:
            print(f"{args.file}: {p}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
