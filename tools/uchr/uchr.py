#!/usr/bin/python3
"""Keyboard layouts in the uchr format, built from a readable JSON description, and read back.

  uchr.py build LAYOUT.json OUT.uchr     write the layout
  uchr.py dump FILE.uchr                 print what a layout holds

A description holds:
  "base"        optional: another description (path relative to this one) whose tables and dead keys this one
                starts from; tables of the same name are merged row by row and key by key.
  "tables"      ordered: name -> {"modifiers": ["", "shift", "shift+caps", ...], "rows": {...}, "keys": {...}}.
                The order gives the table numbers. Modifier names: command, shift, caps, option, control.
                "rows": number (13 keys, from the key left of 1), top (12, from Q), home (12, from A; the 12th is
                the backslash key), bottom (10, from Z), section (the extra ISO key) -> a string, one character
                per key ("\u0000" leaves a key empty). "keys": virtual key code -> value, applied after the rows.
                A value is a string (one UTF-16 unit, or a sequence when longer), {"dead": NAME} or null.
                Editing, navigation and keypad keys are filled in every table unless a table sets
                "specials": false.
  "default_table"  the table for modifier states no table claims (default: the first).
  "dead_keys"   ordered: name -> {"terminator": text, "compose": {base: result}}. State numbers follow the order.
  "keyboards"   keyboard-type entries: [{"first": n, "last": m, "override": {table: {vk: value}}}]. The first is
                the fallback and must exist; the default is one entry covering every type.
"""
import json
import os
import struct
import sys

LAYOUT_FORMAT = 0x1002
FEATURE_INFO_FORMAT = 0x2001
MODIFIERS_FORMAT = 0x3001
CHAR_TABLE_INDEX_FORMAT = 0x4001
STATE_RECORDS_FORMAT = 0x5001
TERMINATORS_FORMAT = 0x6001
SEQUENCES_FORMAT = 0x7001

HEADER_SIZE = 12
ENTRY_SIZE = 28
TABLE_SIZE = 128  # virtual key codes per table
NO_OUTPUT = 0xFFFF
STATE_RECORD = 0x4000
SEQUENCE = 0x8000
INDEX_MASK = 0x3FFF

MODIFIER_BITS = {"command": 0x01, "shift": 0x02, "caps": 0x04, "option": 0x08, "control": 0x10}

# USB HID keyboard usage -> virtual key code (the loader's table, used here to place the rows).
_HID_ROWS = [
    "255 255 255 255 0 11 8 2 14 3 5 4 34 38 40 37",
    "46 45 31 35 12 15 1 17 32 9 13 7 16 6 18 19",
    "20 21 23 22 26 28 25 29 36 53 51 48 49 27 24 33",
    "30 42 42 41 39 50 43 47 44 57 122 120 99 118 96 97",
    "98 100 101 109 103 111 105 107 113 114 115 116 117 119 121 124",
    "123 125 126 71 75 67 78 69 76 83 84 85 86 87 88 89",
    "91 92 82 65 10 110 127 81 105 107 113 106 64 79 80 90",
    "255 255 255 255 255 114 255 255 255 255 255 255 255 255 255 74",
    "72 73 255 255 255 95 255 94 255 93 255 255 255 255 255 255",
]
HID_TO_VK = [int(v) for row in _HID_ROWS for v in row.split()]
HID_TO_VK += [255] * (0xE0 - len(HID_TO_VK))
HID_TO_VK[0x90] = 104
HID_TO_VK[0x91] = 102
HID_TO_VK += [59, 56, 58, 55, 62, 60, 61, 54] + [255] * 24
assert len(HID_TO_VK) == 256


def _vks(usages):
    return [HID_TO_VK[u] for u in usages]


ROWS = {
    "number": _vks([0x35] + list(range(0x1E, 0x28)) + [0x2D, 0x2E]),
    "top": _vks([0x14, 0x1A, 0x08, 0x15, 0x17, 0x1C, 0x18, 0x0C, 0x12, 0x13, 0x2F, 0x30]),
    "home": _vks([0x04, 0x16, 0x07, 0x09, 0x0A, 0x0B, 0x0D, 0x0E, 0x0F, 0x33, 0x34, 0x31]),
    "bottom": _vks([0x1D, 0x1B, 0x06, 0x19, 0x05, 0x11, 0x10, 0x36, 0x37, 0x38]),
    "section": _vks([0x64]),
}

# Keys that give the same unit in every table: editing, navigation, function and keypad keys.
SPECIALS = {
    36: "\r", 48: "\t", 49: " ", 51: "\b", 53: "\x1b", 117: "\x7f", 76: "\x03",
    123: "\x1c", 124: "\x1d", 125: "\x1f", 126: "\x1e",
    115: "\x01", 119: "\x04", 116: "\x0b", 121: "\x0c", 114: "\x05", 71: "\x1b",
    **{vk: "\x10" for vk in (122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90)},
    82: "0", 83: "1", 84: "2", 85: "3", 86: "4", 87: "5", 88: "6", 89: "7", 91: "8", 92: "9",
    65: ".", 75: "/", 67: "*", 78: "-", 69: "+", 81: "=",
}


class LayoutError(Exception):
    pass


def units(text):
    """The UTF-16 units of a text."""
    data = text.encode("utf-16-le", "surrogatepass")
    return list(struct.unpack("<%dH" % (len(data) // 2), data))


def modifier_mask(name):
    mask = 0
    for part in filter(None, name.split("+")):
        if part not in MODIFIER_BITS:
            raise LayoutError("unknown modifier %r" % part)
        mask |= MODIFIER_BITS[part]
    return mask


def load(path):
    """Reads a description, with its base merged in."""
    with open(path, encoding="utf-8") as f:
        desc = json.load(f)
    if "base" not in desc:
        return desc
    base = load(os.path.join(os.path.dirname(os.path.abspath(path)), desc.pop("base")))
    for name, table in desc.pop("tables", {}).items():
        merged = base.setdefault("tables", {}).setdefault(name, {})
        for key in ("rows", "keys"):
            merged.setdefault(key, {}).update(table.get(key, {}))
        for key, value in table.items():
            if key not in ("rows", "keys"):
                merged[key] = value
    base.setdefault("dead_keys", {}).update(desc.pop("dead_keys", {}))
    base.update(desc)
    return base


def _cells(table):
    """Virtual key code -> value for one table of the description."""
    cells = dict(SPECIALS) if table.get("specials", True) else {}
    for row, text in table.get("rows", {}).items():
        if row not in ROWS:
            raise LayoutError("unknown row %r" % row)
        if len(text) > len(ROWS[row]):
            raise LayoutError("row %r has %d keys, at most %d" % (row, len(text), len(ROWS[row])))
        for vk, ch in zip(ROWS[row], text):
            if ch != "\0":
                cells[vk] = ch
    for vk, value in table.get("keys", {}).items():
        cells[_vk(vk)] = value
    return cells


def _vk(text):
    vk = int(text, 0)
    if not 0 <= vk < TABLE_SIZE:
        raise LayoutError("virtual key code %s outside the table" % text)
    return vk


class _Builder:
    def __init__(self, desc):
        self.desc = desc
        self.dead = list(desc.get("dead_keys", {}).items())
        self.state_of = {name: i + 1 for i, (name, _) in enumerate(self.dead)}
        self.sequences = []
        self.records = []
        self.record_of = {}
        # For every base unit, the dead-key states that compose it.
        self.composes = {}
        for name, dead in self.dead:
            for base, result in dead.get("compose", {}).items():
                if len(units(base)) != 1:
                    raise LayoutError("dead key %r composes %r, which is not one unit" % (name, base))
                self.composes.setdefault(base, []).append((self.state_of[name], result))

    def text_output(self, text):
        """The key output of a text: a unit, or a sequence index."""
        u = units(text)
        if len(u) == 1 and (u[0] & 0xC000) not in (STATE_RECORD, SEQUENCE) and u[0] < 0xFFFE:
            return u[0]
        if not u:
            return NO_OUTPUT
        if text not in self.sequences:
            if len(self.sequences) >= INDEX_MASK:
                raise LayoutError("too many sequences")
            self.sequences.append(text)
        return SEQUENCE | self.sequences.index(text)

    def record(self, key, no_state, next_state, entries):
        if key not in self.record_of:
            if len(self.records) >= INDEX_MASK:
                raise LayoutError("too many state records")
            self.record_of[key] = len(self.records)
            self.records.append((no_state, next_state, sorted(entries)))
        return STATE_RECORD | self.record_of[key]

    def output(self, value):
        if value is None:
            return NO_OUTPUT
        if isinstance(value, dict):
            name = value.get("dead")
            if name not in self.state_of:
                raise LayoutError("unknown dead key %r" % name)
            state = self.state_of[name]
            # The dead key pressed twice gives its accent.
            terminator = self.dead[state - 1][1].get("terminator", "")
            return self.record(("dead", name), NO_OUTPUT, state, [(state, self.text_output(terminator))])
        if not isinstance(value, str):
            raise LayoutError("key value %r is neither text, a dead key nor null" % (value,))
        if value in self.composes:
            entries = [(s, self.text_output(r)) for s, r in self.composes[value]]
            return self.record(("char", value), self.text_output(value), 0, entries)
        return self.text_output(value)

    def build(self):
        tables = list(self.desc.get("tables", {}).items())
        if not tables:
            raise LayoutError("a layout needs at least one table")
        names = [name for name, _ in tables]
        default = self.desc.get("default_table", names[0])
        if default not in names:
            raise LayoutError("default table %r does not exist" % default)
        mod_tables = {}
        for number, (name, table) in enumerate(tables):
            for mod in table.get("modifiers", []):
                mask = modifier_mask(mod)
                if mask in mod_tables:
                    raise LayoutError("modifier state %r claimed twice" % mod)
                mod_tables[mask] = number
        mod_count = max(mod_tables) + 1 if mod_tables else 0
        mod_bytes = bytes(mod_tables.get(m, names.index(default)) for m in range(mod_count))

        keyboards = self.desc.get("keyboards", [{"first": 0, "last": 0xFFFFFFFF}])
        if not keyboards:
            raise LayoutError("a layout needs at least one keyboard-type entry")
        base_cells = [_cells(table) for _, table in tables]
        entry_tables = []
        for kb in keyboards:
            override = kb.get("override", {})
            for name in override:
                if name not in names:
                    raise LayoutError("override of unknown table %r" % name)
            per_table = []
            for name, cells in zip(names, base_cells):
                cells = dict(cells)
                for vk, value in override.get(name, {}).items():
                    cells[_vk(vk)] = value
                row = [NO_OUTPUT] * TABLE_SIZE
                for vk, value in cells.items():
                    row[vk] = self.output(value)
                per_table.append(row)
            entry_tables.append(per_table)
        terminators = [self.text_output(dead.get("terminator", "")) for _, dead in self.dead]
        return self.serialise(keyboards, default, names, mod_bytes, entry_tables, terminators)

    def serialise(self, keyboards, default, names, mod_bytes, entry_tables, terminators):
        out = bytearray(HEADER_SIZE + ENTRY_SIZE * len(keyboards))

        def place(blob):
            while len(out) % 4:
                out.append(0)
            at = len(out)
            out.extend(blob)
            return at

        longest = max([1] + [len(units(s)) for s in self.sequences])
        feature = place(struct.pack("<HHI", FEATURE_INFO_FORMAT, 0, longest))
        mods = place(struct.pack("<HHI", MODIFIERS_FORMAT, names.index(default), len(mod_bytes)) + mod_bytes)

        char_indexes = []
        placed_tables = {}
        for tables in entry_tables:
            offsets = []
            for row in tables:
                blob = struct.pack("<%dH" % TABLE_SIZE, *row)
                if blob not in placed_tables:
                    placed_tables[blob] = place(blob)
                offsets.append(placed_tables[blob])
            char_indexes.append(place(struct.pack("<HHI", CHAR_TABLE_INDEX_FORMAT, TABLE_SIZE, len(offsets)) +
                                      struct.pack("<%dI" % len(offsets), *offsets)))

        records = 0
        if self.records:
            record_offsets = []
            for no_state, next_state, entries in self.records:
                blob = struct.pack("<HHHH", no_state, next_state, len(entries), 1)
                blob += b"".join(struct.pack("<HH", s, o) for s, o in entries)
                record_offsets.append(place(blob))
            records = place(struct.pack("<HH", STATE_RECORDS_FORMAT, len(record_offsets)) +
                            struct.pack("<%dI" % len(record_offsets), *record_offsets))
        terms = 0
        if terminators:
            terms = place(struct.pack("<HH%dH" % len(terminators), TERMINATORS_FORMAT, len(terminators),
                                      *terminators))
        seqs = 0
        if self.sequences:
            data = [units(s) for s in self.sequences]
            at = 4 + 2 * (len(data) + 1)
            offsets = []
            for u in data:
                offsets.append(at)
                at += 2 * len(u)
            offsets.append(at)
            if at > 0xFFFF:
                raise LayoutError("sequence data longer than 64 KiB")
            flat = [x for u in data for x in u]
            seqs = place(struct.pack("<HH%dH%dH" % (len(offsets), len(flat)), SEQUENCES_FORMAT, len(data),
                                     *offsets, *flat))

        struct.pack_into("<HHII", out, 0, LAYOUT_FORMAT, 1, feature, len(keyboards))
        for i, kb in enumerate(keyboards):
            struct.pack_into("<7I", out, HEADER_SIZE + ENTRY_SIZE * i, kb.get("first", 0), kb.get("last", 0), mods,
                             char_indexes[i], records, terms, seqs)
        if mods > 0x4000:
            raise LayoutError("the modifier table lies beyond 0x4000")
        return bytes(out)


def build(desc):
    """The uchr bytes of a description (a dict as load returns it)."""
    return _Builder(desc).build()


# ---- Reading a layout back -------------------------------------------------------------------------------------

def _need(data, offset, length, what):
    if offset < 0 or offset + length > len(data):
        raise LayoutError("%s at 0x%X (%d bytes) outside the layout's %d bytes" % (what, offset, length, len(data)))


def _u16(data, offset, what):
    _need(data, offset, 2, what)
    return struct.unpack_from("<H", data, offset)[0]


def _u32(data, offset, what):
    _need(data, offset, 4, what)
    return struct.unpack_from("<I", data, offset)[0]


def _format(data, offset, expected, what):
    got = _u16(data, offset, what)
    if got != expected:
        raise LayoutError("%s format 0x%04X, expected 0x%04X" % (what, got, expected))


def parse(data):
    """Reads every structure of a layout into plain Python values; raises LayoutError on any inconsistency."""
    _format(data, 0, LAYOUT_FORMAT, "header")
    count = _u32(data, 8, "header")
    if count == 0:
        raise LayoutError("no keyboard-type entries")
    _need(data, HEADER_SIZE, ENTRY_SIZE * count, "keyboard-type entries")
    layout = {"keyboards": []}
    for i in range(count):
        first, last, mods, index, records, terms, seqs = struct.unpack_from("<7I", data, HEADER_SIZE + ENTRY_SIZE * i)
        kb = {"first": first, "last": last}
        if mods > 0x4000:
            raise LayoutError("modifier table offset 0x%X beyond 0x4000" % mods)
        _format(data, mods, MODIFIERS_FORMAT, "modifier table")
        default, n = struct.unpack_from("<HI", data, mods + 2)
        _need(data, mods + 8, n, "modifier table")
        kb["default_table"] = default
        kb["modifiers"] = list(data[mods + 8:mods + 8 + n])
        _format(data, index, CHAR_TABLE_INDEX_FORMAT, "key-to-character index")
        size = _u16(data, index + 2, "key-to-character index")
        tables = _u32(data, index + 4, "key-to-character index")
        _need(data, index + 8, 4 * tables, "key-to-character index")
        kb["tables"] = []
        for t in range(tables):
            at = _u32(data, index + 8 + 4 * t, "key-to-character index")
            _need(data, at, 2 * size, "key-to-character table")
            kb["tables"].append(list(struct.unpack_from("<%dH" % size, data, at)))
        kb["records"] = []
        if records:
            _format(data, records, STATE_RECORDS_FORMAT, "state records")
            n = _u16(data, records + 2, "state records")
            for r in range(n):
                at = _u32(data, records + 4 + 4 * r, "state records")
                _need(data, at, 8, "state record")
                no_state, next_state, entries, fmt = struct.unpack_from("<4H", data, at)
                width = {1: 4, 2: 8}.get(fmt)
                if width is None:
                    raise LayoutError("state record %d has entry format %d" % (r, fmt))
                _need(data, at + 8, width * entries, "state record entries")
                if fmt == 1:
                    items = [struct.unpack_from("<HH", data, at + 8 + 4 * e) for e in range(entries)]
                else:
                    items = [struct.unpack_from("<HBBHH", data, at + 8 + 8 * e) for e in range(entries)]
                kb["records"].append({"none": no_state, "next": next_state, "format": fmt, "entries": items})
        kb["terminators"] = []
        if terms:
            _format(data, terms, TERMINATORS_FORMAT, "state terminators")
            n = _u16(data, terms + 2, "state terminators")
            _need(data, terms + 4, 2 * n, "state terminators")
            kb["terminators"] = list(struct.unpack_from("<%dH" % n, data, terms + 4))
        kb["sequences"] = []
        if seqs:
            _format(data, seqs, SEQUENCES_FORMAT, "sequence index")
            n = _u16(data, seqs + 2, "sequence index")
            _need(data, seqs + 4, 2 * (n + 1), "sequence index")
            offs = struct.unpack_from("<%dH" % (n + 1), data, seqs + 4)
            for s in range(n):
                if offs[s + 1] < offs[s]:
                    raise LayoutError("sequence %d ends before it starts" % s)
                _need(data, seqs + offs[s], offs[s + 1] - offs[s], "sequence data")
                raw = data[seqs + offs[s]:seqs + offs[s + 1]]
                kb["sequences"].append(raw.decode("utf-16-le", "surrogatepass"))
        layout["keyboards"].append(kb)
    return layout


def describe_output(kb, value):
    if value in (0xFFFE, 0xFFFF):
        return "-"
    if value & 0xC000 == SEQUENCE and (value & INDEX_MASK) < len(kb["sequences"]):
        return "seq %d %r" % (value & INDEX_MASK, kb["sequences"][value & INDEX_MASK])
    if value & 0xC000 == STATE_RECORD:
        return "record %d" % (value & INDEX_MASK)
    return repr(chr(value)) if not 0xD800 <= value < 0xE000 else "U+%04X" % value


def dump(data, out=sys.stdout):
    layout = parse(data)
    for i, kb in enumerate(layout["keyboards"]):
        print("keyboard types %d..%d: default table %d, modifiers %s" % (
            kb["first"], kb["last"], kb["default_table"], kb["modifiers"]), file=out)
        for t, table in enumerate(kb["tables"]):
            cells = ["%d=%s" % (vk, describe_output(kb, v)) for vk, v in enumerate(table) if v not in (0xFFFE, 0xFFFF)]
            print("  table %d: %s" % (t, " ".join(cells)), file=out)
        for r, rec in enumerate(kb["records"]):
            entries = " ".join("%s->%s" % (e[0], describe_output(kb, e[1] if rec["format"] == 1 else e[3]))
                               for e in rec["entries"])
            print("  record %d: none %s next %d format %d: %s" % (
                r, describe_output(kb, rec["none"]), rec["next"], rec["format"], entries), file=out)
        for s, term in enumerate(kb["terminators"]):
            print("  state %d terminator %s" % (s + 1, describe_output(kb, term)), file=out)
        for s, seq in enumerate(kb["sequences"]):
            print("  sequence %d %r" % (s, seq), file=out)


def main(argv):
    if len(argv) == 4 and argv[1] == "build":
        data = build(load(argv[2]))
        parse(data)
        tmp = argv[3] + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, argv[3])
        return 0
    if len(argv) == 3 and argv[1] == "dump":
        with open(argv[2], "rb") as f:
            dump(f.read())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (LayoutError, OSError, ValueError) as e:
        print("uchr: %s" % e, file=sys.stderr)
        sys.exit(1)
