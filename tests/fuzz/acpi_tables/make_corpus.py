#!/usr/bin/python3
"""Seeds of the ACPI target: table sets laid out as firmware writes them (FACP of each revision's length, a FACS,
a DSDT naming the model, an MCFG), and short tables whose Length ends inside their header or fields."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FACP, FACS, DSDT, MCFG = range(4)


def header(signature, length, revision, oem_table_id=b"SIMFW   ", oem_revision=0x00010002):
    return struct.pack("<4sIBB6s8sI4sI", signature, length, revision, 0, b"VELMAR", oem_table_id, oem_revision,
                       b"VLMR", 1)


def table(role, body):
    return struct.pack("<BH", role, len(body)) + body


def facp(revision, length):
    return header(b"FACP", length, revision) + bytes(length - 36)


def seeds():
    facs = b"FACS" + struct.pack("<II", 64, 0x1C0FFEE5) + bytes(52)
    dsdt = header(b"DSDT", 40, 2) + b"\x10\x00\x00\x00"
    mcfg = header(b"MCFG", 60, 1) + bytes(8) + struct.pack("<QHBBI", 0xE0000000, 0, 0, 0xFF, 0)
    every = 1 | 2 | 4 | 8 | 16
    yield "xsdt-rev6", bytes([every]) + table(FACP, facp(6, 276)) + table(FACS, facs) + table(DSDT, dsdt) + table(MCFG, mcfg)
    yield "rsdt-rev1", bytes([2 | 4]) + table(FACP, facp(1, 116)) + table(FACS, facs) + table(DSDT, dsdt)
    yield "xsdt-wide-only", bytes([1 | 8 | 16]) + table(FACP, facp(3, 244)) + table(FACS, facs) + table(DSDT, dsdt)
    yield "short-facp", bytes([every]) + table(FACP, facp(6, 276)[:20]) + table(FACS, facs)
    yield "short-facs-dsdt", bytes([every]) + table(FACP, facp(6, 276)) + table(FACS, facs[:10]) + table(DSDT, dsdt[:12])
    yield "short-mcfg", bytes([1]) + table(MCFG, mcfg[:40])


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
