#!/usr/bin/python3
"""Seeds of the panic-loop target: a report in chunks with no log, with a log of four earlier panics (the loop),
with the same report seen before, with a log of the wrong size, magic or index, and with an oversized chunk."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DEBUG, VOLUME, LOG = 1, 2, 4


def efi_time(year=2024, month=5, day=1, hour=12, minute=0, second=0):
    return struct.pack("<HBBBBBBIhBB", year, month, day, hour, minute, second, 0, 0, 0x7FF, 0, 0)


def log(newest, crc, times, magic=0x1234):
    times = times + [bytes(16)] * (5 - len(times))
    return struct.pack("<III", magic, newest, crc) + b"".join(times)


def seed(flags, volume, log_bytes, chunks):
    body = bytes([flags, volume, len(log_bytes), len(chunks)]) + log_bytes
    for c in chunks:
        body += struct.pack("<H", 0xFFFF if c is None else len(c)) + (c or b"x" * 64)
    return body


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    report = [b"panic: first part ", b"and the rest"]
    earlier = [efi_time(minute=m) for m in (57, 58, 59)] + [efi_time(hour=11, minute=59, second=30)]
    seeds = {
        "first-panic": seed(VOLUME, 0x80, b"", report),
        "debug-no-volume": seed(DEBUG, 0, b"", report),
        "loop": seed(VOLUME | LOG, 0x80, log(3, 0x1111, earlier), report),
        "seen-before": seed(DEBUG | LOG, 0, log(0, 0, [efi_time()]), report),
        "bad-log-size": seed(DEBUG | LOG, 0, log(0, 0, [])[:60], report),
        "bad-log-index": seed(DEBUG | LOG, 0, log(7, 0, []), report),
        "oversized-chunk": seed(DEBUG, 0, b"", [b"a" * 40, None]),
        "sixteen-chunks": seed(DEBUG, 0, b"", [bytes([i]) * 3 for i in range(17)]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
