"""The platform maker's GUIDs and the format keys, read from include/platform/settings.h.

The header is the one source of these values; a build that overrides a value with -DVELMAR_NAME=...
gives the tools the same text in the environment variable VELMAR_NAME.

    import settings
    settings.guid("kOrvelBootVariableGuid")        # uuid.UUID; .bytes_le is the order UEFI stores
    settings.constant("kHibernateCbcInitialVector")  # bytes
"""

import hashlib
import os
import re
import uuid

HEADER = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include", "platform", "settings.h"))

_DEFINE = re.compile(r"^#define\s+(VELMAR_\w+)\s+(\{.*\})\s*$")
_BIND = re.compile(r"^inline constexpr (EFI_GUID|UINT8)\s+(k\w+)(\[\d+\])?\s*=\s*(VELMAR_\w+);\s*$")
_NUMBER = r"0[xX][0-9A-Fa-f]+|\d+"
_GUID = re.compile(r"^\{\s*(%s)\s*,\s*(%s)\s*,\s*(%s)\s*,\s*\{([^{}]*)\}\s*\}$" % (_NUMBER, _NUMBER, _NUMBER))


class SettingsError(ValueError):
    pass


def _numbers(text, what):
    items = [t.strip() for t in text.split(",")]
    if not items or any(not re.fullmatch(_NUMBER, t) for t in items):
        raise SettingsError("%s: not a list of numbers: %r" % (what, text))
    return [int(t, 0) for t in items]


def parse_guid(text, what="GUID"):
    """{0x12345678, 0x1234, 0x1234, {0x12, ...}} -> uuid.UUID."""
    m = _GUID.match(text.strip())
    if not m:
        raise SettingsError("%s: not a GUID initialiser: %r" % (what, text))
    data1, data2, data3 = (int(m.group(i), 0) for i in (1, 2, 3))
    data4 = _numbers(m.group(4), what)
    if data1 >> 32 or data2 >> 16 or data3 >> 16 or len(data4) != 8 or any(b >> 8 for b in data4):
        raise SettingsError("%s: GUID field out of range: %r" % (what, text))
    return uuid.UUID(fields=(data1, data2, data3, data4[0], data4[1], int.from_bytes(bytes(data4[2:]), "big")))


def parse_bytes(text, length, what="constant"):
    """{0x01, 0x02, ...} -> bytes of exactly length."""
    body = text.strip()
    if not (body.startswith("{") and body.endswith("}")) or "{" in body[1:-1]:
        raise SettingsError("%s: not a byte-array initialiser: %r" % (what, text))
    values = _numbers(body[1:-1], what)
    if len(values) != length or any(v >> 8 for v in values):
        raise SettingsError("%s: want %d bytes, got %r" % (what, length, text))
    return bytes(values)


class Settings:
    def __init__(self, header_text, environ=None):
        environ = os.environ if environ is None else environ
        defines = {}
        self.guids = {}
        self.constants = {}
        for line in header_text.splitlines():
            line = line.strip()
            m = _DEFINE.match(line)
            if m:
                defines[m.group(1)] = m.group(2)
                continue
            m = _BIND.match(line)
            if not m:
                continue
            kind, name, array, macro = m.groups()
            if macro not in defines:
                raise SettingsError("%s: %s has no one-line #define" % (name, macro))
            text = environ.get(macro, defines[macro])
            if kind == "EFI_GUID":
                self.guids[name] = parse_guid(text, name)
            else:
                if not array:
                    raise SettingsError("%s: a byte constant must be an array" % name)
                self.constants[name] = parse_bytes(text, int(array[1:-1]), name)
        if not self.guids:
            raise SettingsError("no settings found")

    def guid(self, name):
        return self.guids[name]

    def constant(self, name):
        return self.constants[name]

    def name_guid(self, name):
        """The GUID the loader makes for a firmware file name: SHA-1 over the namespace as stored in memory
        and the name bytes, in the version-5 layout, taken as the bytes of an EFI_GUID."""
        digest = bytearray(hashlib.sha1(self.guids["kOrvelNameGuidNamespace"].bytes_le + bytes(name)).digest()[:16])
        digest[6] = (digest[6] & 0x0F) | 0x50
        digest[8] = (digest[8] & 0x3F) | 0x80
        return uuid.UUID(bytes_le=bytes(digest))


def load(path=HEADER, environ=None):
    with open(path, encoding="utf-8") as f:
        return Settings(f.read(), environ)


_default = load()
guids = _default.guids
constants = _default.constants
guid = _default.guid
constant = _default.constant
name_guid = _default.name_guid
