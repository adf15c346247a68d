"""The harness's own replay of a measured boot, and its check against what the TPM and the event log show.

A scenario's `Expect.Measurements` names what the loader must have measured, in order:

    {"Pcr9": [{"File": "disk0-p2/System/Library/PrelinkedKernels/prelinkedkernel",
               "Event": "System\\\\Library\\\\PrelinkedKernels\\\\prelinkedkernel"}, ...],
     "Pcr12": "the kernel command line"}

`File` is a file of the staged disk trees (WORK/diskD-pN/...), `Event` the path the event's data must hold. The
expected PCR values are worked out here with hashlib from those files and that text alone (PCR = SHA-256(PCR ||
SHA-256(data)), from zeros), and compared with the PCRs the TPM itself reports; the event log handed to the
kernel must hold exactly these events in PCRs 9 and 12 (EV_IPL), and replay to the same values.
"""
import hashlib
import pathlib
import struct

EV_IPL = 0x0D
EV_NO_ACTION = 0x03
TPM_ALG_SHA256 = 0x000B
PCRS = (9, 12)


def extend(pcr, data):
    return hashlib.sha256(pcr + hashlib.sha256(data).digest()).digest()


def expected(wanted, work):
    """{pcr: (value, [(digest, event data)])} from the scenario's files and command line."""
    events = {9: [], 12: []}
    for entry in wanted.get("Pcr9", []):
        data = (pathlib.Path(work) / entry["File"]).read_bytes()
        events[9].append((hashlib.sha256(data).digest(), entry.get("Event", "").encode()))
    if "Pcr12" in wanted:
        line = wanted["Pcr12"].encode()
        events[12].append((hashlib.sha256(line).digest(), line))
    values = {}
    for pcr, list_ in events.items():
        value = bytes(32)
        for digest, _ in list_:
            value = hashlib.sha256(value + digest).digest()
        values[pcr] = (value, list_)
    return values


class LogError(Exception):
    pass


def parse_log(data):
    """The crypto-agile log: [(pcr, type, {alg: digest}, event data)], the ID record left out."""
    if len(data) < 32:
        raise LogError("shorter than its first record")
    _, kind, _, size = struct.unpack_from("<II20sI", data, 0)
    id_event = data[32:32 + size]
    if kind != EV_NO_ACTION or not id_event.startswith(b"Spec ID Event03\0"):
        raise LogError("the first record is no ID record")
    count, = struct.unpack_from("<I", id_event, 24)
    sizes = dict(struct.unpack_from("<HH", id_event, 28 + 4 * i) for i in range(count))
    offset, events = 32 + size, []
    while offset < len(data):
        pcr, kind, digests = struct.unpack_from("<III", data, offset)
        offset += 12
        values = {}
        for _ in range(digests):
            alg, = struct.unpack_from("<H", data, offset)
            if alg not in sizes:
                raise LogError(f"digest of unknown algorithm {alg:#x} at {offset}")
            values[alg] = data[offset + 2:offset + 2 + sizes[alg]]
            offset += 2 + sizes[alg]
        size, = struct.unpack_from("<I", data, offset)
        events.append((pcr, kind, values, data[offset + 4:offset + 4 + size]))
        offset += 4 + size
    if offset != len(data):
        raise LogError(f"the last record runs {offset - len(data)} bytes past the log's end")
    return events


def check(wanted, work, pcrs, log):
    """Problems, as texts. pcrs: {pcr: value} as the TPM reported them; log: the events (None: no log handed
    over, itself a problem)."""
    problems = []
    try:
        want = expected(wanted, work)
    except OSError as e:
        return [f"a file the loader should have measured cannot be read: {e}"]
    for pcr in PCRS:
        value, _ = want[pcr]
        if pcr not in pcrs:
            problems.append(f"the TPM's PCR {pcr} was not reported")
        elif pcrs[pcr] != value:
            problems.append(f"PCR {pcr} is {pcrs[pcr].hex()}, the replay of the disk's files gives {value.hex()}")
    if log is None:
        return problems + ["no event log was handed to the kernel"]
    for pcr in PCRS:
        mine = [(v.get(TPM_ALG_SHA256), data, kind) for p, kind, v, data in log if p == pcr]
        _, wanted = want[pcr]
        got = [(d, data) for d, data, _ in mine]
        if got != wanted:
            problems.append(f"the log's PCR {pcr} events {[(d.hex() if d else None, e) for d, e in got]} are not "
                            f"the expected {[(d.hex(), e) for d, e in wanted]}")
        if any(kind != EV_IPL for _, _, kind in mine):
            problems.append(f"a PCR {pcr} event of the log is not EV_IPL")
        replay = bytes(32)
        for digest, _, _ in mine:
            replay = hashlib.sha256(replay + (digest or b"")).digest()
        if pcr in pcrs and replay != pcrs[pcr]:
            problems.append(f"the log's PCR {pcr} events replay to {replay.hex()}, not the TPM's value")
    return problems
