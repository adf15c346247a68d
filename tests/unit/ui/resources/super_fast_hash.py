#!/usr/bin/python3
"""Paul Hsieh's SuperFastHash, written from its published description, as an independent reference for the
archive index. Prints test vectors as a C++ table:

    /usr/bin/python3 tests/unit/ui/resources/super_fast_hash.py > tests/unit/ui/resources/super_fast_hash_vectors.h
"""

M = 0xFFFFFFFF


def get16(data, at):
    return data[at] | (data[at + 1] << 8)


def signed_byte(b):
    return b - 256 if b >= 128 else b


def super_fast_hash(data: bytes) -> int:
    length = len(data)
    if length == 0:
        return 0
    h = length
    at = 0
    for _ in range(length >> 2):
        h = (h + get16(data, at)) & M
        tmp = ((get16(data, at + 2) << 11) ^ h) & M
        h = ((h << 16) ^ tmp) & M
        at += 4
        h = (h + (h >> 11)) & M
    rem = length & 3
    if rem == 3:
        h = (h + get16(data, at)) & M
        h ^= (h << 16) & M
        h ^= (signed_byte(data[at + 2]) << 18) & M
        h = (h + (h >> 11)) & M
    elif rem == 2:
        h = (h + get16(data, at)) & M
        h ^= (h << 11) & M
        h = (h + (h >> 17)) & M
    elif rem == 1:
        h = (h + signed_byte(data[at])) & M
        h ^= (h << 10) & M
        h = (h + (h >> 1)) & M
    h ^= (h << 3) & M
    h = (h + (h >> 5)) & M
    h ^= (h << 4) & M
    h = (h + (h >> 17)) & M
    h ^= (h << 25) & M
    h = (h + (h >> 6)) & M
    return h


# Every remainder of the length by four, tail bytes above 127 (they enter sign-extended), and archive names.
KEYS = [
    b"", b"a", b"ab", b"abc", b"abcd", b"abcde", b"abcdef", b"abcdefg", b"abcdefgh",
    b"\x80", b"\xff\xff", b"\x01\x02\xfe", b"\xc3\xa9t\xc3\xa9", b"zz\x80", b"0123456789\xf0",
    b"transparent.png", b"transparent@2x.png", b"Lucida13/65.png", b"user_tile_selected.png",
    bytes(range(1, 64)), bytes(range(192, 255)),
]


def c_literal(key: bytes) -> str:
    return '"' + "".join("\\x%02x" % b for b in key) + '"'


def main():
    print("// Made by super_fast_hash.py beside this file: each key with its hash by that reference.")
    print("#pragma once")
    print()
    print("#include <cstdint>")
    print()
    print("struct SuperFastHashVector {")
    print("  const char *key;")
    print("  uint32_t length;")
    print("  uint32_t hash;")
    print("};")
    print()
    print("inline constexpr SuperFastHashVector kSuperFastHashVectors[] = {")
    for key in KEYS:
        print("    {%s, %d, 0x%08x}," % (c_literal(key), len(key), super_fast_hash(key)))
    print("};")


if __name__ == "__main__":
    main()
