"""Looks for secrets in a guest's physical memory, read while the test kernel or the restore stub (the restore
code of a sleep image) holds after its report.

The tool that made the machine names its secrets (the "Secrets" list of its system.json "Made" block):

    {"Name": "passphrase of ada", "Hex": "...", "Where": "KeyStore"}   # may lie only inside the key store
    {"Name": "volume key 0", "Hex": "...", "Where": "Nowhere"}          # may lie nowhere in memory

`scan(read_chunk, size, secrets)` reads memory in chunks (read_chunk(start, length) -> bytes) and gives every
place a secret was found; `judge(hits, key_store)` turns the ones outside where they may be into problem texts.
A text secret is also looked for in UTF-16 (the form the login window types it in), which may lie nowhere.
"""
import dataclasses
import re

CHUNK = 128 << 20
HOLD_FILE = "opt/velmar/hold-for-scan"
# What either program says on the debug console once it holds (testkernel/scan_hold.c).
HOLD_TEXT = re.compile(r"^(testkernel|restore): holding for a memory scan", re.M)
WHERE = ("KeyStore", "Nowhere")


@dataclasses.dataclass(frozen=True)
class Pattern:
    name: str
    data: bytes
    where: str


@dataclasses.dataclass(frozen=True)
class Hit:
    name: str
    address: int
    length: int
    where: str


def patterns(secrets):
    """The byte strings to look for: each secret's bytes, and for a text secret its UTF-16 form too."""
    found = []
    for s in secrets:
        where = s.get("Where", "Nowhere")
        if where not in WHERE:
            raise ValueError(f"secret {s.get('Name')!r}: Where must be one of {WHERE}")
        if "Text" in s:
            found.append(Pattern(s["Name"], s["Text"].encode("utf-8"), where))
            found.append(Pattern(s["Name"] + " (UTF-16)", s["Text"].encode("utf-16-le"), "Nowhere"))
        else:
            found.append(Pattern(s["Name"], bytes.fromhex(s["Hex"]), where))
    for p in found:
        if len(p.data) < 4:
            raise ValueError(f"secret {p.name!r} is too short to look for")
        steps = {(b - a) & 0xFF for a, b in zip(p.data, p.data[1:])}
        if len(steps) == 1 and steps <= {0, 1, 0xFF}:  # 0xa0, 0xa1, ... lies in every table of the firmware
            raise ValueError(f"secret {p.name!r} is a run of bytes that count up or down, found by chance anywhere")
    return found


def scan(read_chunk, size, secrets, chunk=CHUNK):
    """Every place in [0, size) where a secret lies, each once, in address order."""
    wanted = patterns(secrets)
    if not wanted:
        return []
    overlap = max(len(p.data) for p in wanted) - 1
    hits = set()
    tail = b""
    start = 0
    while start < size:
        length = min(chunk, size - start)
        data = tail + read_chunk(start, length)
        base = start - len(tail)
        for p in wanted:
            at = data.find(p.data)
            while at >= 0:
                hits.add(Hit(p.name, base + at, len(p.data), p.where))
                at = data.find(p.data, at + 1)
        tail = data[-overlap:] if overlap else b""
        start += length
    return sorted(hits, key=lambda h: (h.address, h.name))


def judge(hits, key_store):
    """Problem texts for the hits outside where they may be. key_store: (physical address, size) or None."""
    problems = []
    for h in hits:
        inside = key_store is not None and key_store[0] <= h.address and \
            h.address + h.length <= key_store[0] + key_store[1]
        if h.where == "KeyStore" and inside:
            continue
        place = "inside the key store" if inside else "outside the key store" if h.where == "KeyStore" else ""
        problems.append(f"memory scan: {h.name} at {h.address:#x} {place}".rstrip())
    return problems
