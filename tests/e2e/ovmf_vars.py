"""Reads the variables OVMF keeps in its variable flash (the OVMF_VARS.fd file QEMU writes through to).

    variables = stored_variables("work/OVMF_VARS.fd")   # {(GUID text, name): (attributes, bytes)}

The file is a firmware volume (its header's length at byte 48) holding a variable store: a 28-byte store header
(a format GUID, the size, then format and state bytes), then the variables from the next 4-byte boundary, each a
header starting 0x55AA, its name (UTF-16, NUL included) and its data, the next at the following 4-byte boundary.
The authenticated format's header is 60 bytes, the plain one's 32. A variable is written in stages by clearing
state bits: it counts once added (0x3F); a copy being replaced (0x3E) counts only until its successor is added;
deleted ones (0x3D and below) do not. Only non-volatile variables are in the flash.
"""
import struct
import uuid

START_ID = 0x55AA
AUTHENTICATED_STORE = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")
PLAIN_STORE = uuid.UUID("ddcf3616-3275-4164-98b6-fe85707ffe7d")
VAR_ADDED = 0x3F
VAR_IN_DELETED_TRANSITION = 0xFE
STORE_HEADER_SIZE = 28


class StoreError(Exception):
    pass


def _align4(n):
    return (n + 3) & ~3


def parse(image):
    """The live variables of a variable flash image, {(GUID text in lower case, name): (attributes, data)}."""
    if len(image) < 64 or image[40:44] != b"_FVH":
        raise StoreError("not a firmware volume (no _FVH signature)")
    (header_length,) = struct.unpack_from("<H", image, 48)
    store = header_length
    if store + STORE_HEADER_SIZE > len(image):
        raise StoreError("the variable store header lies past the file")
    fmt = uuid.UUID(bytes_le=bytes(image[store:store + 16]))
    if fmt not in (AUTHENTICATED_STORE, PLAIN_STORE):
        raise StoreError(f"unknown variable store format {fmt}")
    (size,) = struct.unpack_from("<I", image, store + 16)
    end = min(len(image), store + size)
    header = 60 if fmt == AUTHENTICATED_STORE else 32
    at = _align4(store + STORE_HEADER_SIZE)
    live, replaced = {}, {}
    while at + header <= end:
        start_id, state, attributes = struct.unpack_from("<HBxI", image, at)
        if start_id != START_ID:
            break
        name_size, data_size = struct.unpack_from("<II", image, at + header - 24)
        guid = uuid.UUID(bytes_le=bytes(image[at + header - 16:at + header]))
        name_at = at + header
        if name_at + name_size + data_size > end:
            raise StoreError(f"the variable at {at:#x} runs past the store")
        name = image[name_at:name_at + name_size].decode("utf-16-le").rstrip("\0")
        data = bytes(image[name_at + name_size:name_at + name_size + data_size])
        key = (str(guid), name)
        if state == VAR_ADDED:
            live[key] = (attributes, data)
            replaced.pop(key, None)
        elif state == VAR_ADDED & VAR_IN_DELETED_TRANSITION:
            replaced[key] = (attributes, data)
        at = _align4(name_at + name_size + data_size)
    for key, value in replaced.items():
        live.setdefault(key, value)
    return live


def stored_variables(path):
    with open(path, "rb") as f:
        return parse(f.read())
