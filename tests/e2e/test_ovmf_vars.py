#!/usr/bin/python3
"""The variable-flash reader on a store built here, and on OVMF's own empty one."""
import os
import struct
import sys
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovmf_vars  # noqa: E402

GLOBAL = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")


def variable(name, data, state=ovmf_vars.VAR_ADDED, attributes=7, guid=GLOBAL):
    encoded = (name + "\0").encode("utf-16-le")
    head = struct.pack("<HBxIQ16sIII", ovmf_vars.START_ID, state, attributes, 0, bytes(16), 0, len(encoded),
                       len(data)) + guid.bytes_le
    body = head + encoded + data
    return body + bytes(-len(body) % 4)


def store(*variables):
    volume = bytearray(72)
    volume[40:44] = b"_FVH"
    struct.pack_into("<H", volume, 48, 72)
    records = b"".join(variables)
    header = ovmf_vars.AUTHENTICATED_STORE.bytes_le + struct.pack("<IBBHI", 28 + len(records) + 64, 0x5A, 0xFE, 0, 0)
    return bytes(volume) + header + records + b"\xff" * 64


class Store(unittest.TestCase):
    def test_states_decide_what_is_stored(self):
        image = store(variable("BootNext", b"\x81\x00"),
                      variable("BootNext", b"", state=0x3C),                       # deleted
                      variable("recovery-boot-mode", b"old", state=0x3E),          # being replaced ...
                      variable("recovery-boot-mode", b"fde-recovery"),             # ... by this one
                      variable("Boot0081", b"opt", state=0x3E),                    # replaced, no successor yet
                      variable("Gone", b"x", state=0x3D))
        found = ovmf_vars.parse(image)
        key = lambda name: (str(GLOBAL), name)  # noqa: E731
        self.assertEqual(found[key("BootNext")], (7, b"\x81\x00"))
        self.assertEqual(found[key("recovery-boot-mode")][1], b"fde-recovery")
        self.assertEqual(found[key("Boot0081")][1], b"opt")
        self.assertNotIn(key("Gone"), found)

    def test_a_later_delete_removes_an_added_variable(self):
        # The firmware marks the old copy deleted in place: its state byte changes, no new record follows.
        image = store(variable("BootNext", b"\x81\x00", state=0x3C))
        self.assertEqual(ovmf_vars.parse(image), {})

    def test_refuses_what_is_not_a_store(self):
        with self.assertRaises(ovmf_vars.StoreError):
            ovmf_vars.parse(bytes(4096))
        broken = bytearray(store(variable("BootNext", b"\x81\x00")))
        struct.pack_into("<I", broken, 72 + 28 + 40, 1 << 20)  # a data size past the store
        with self.assertRaises(ovmf_vars.StoreError):
            ovmf_vars.parse(bytes(broken))

    @unittest.skipUnless(os.path.isfile("/usr/share/OVMF/OVMF_VARS_4M.fd"), "no OVMF")
    def test_reads_ovmf_s_own_store(self):
        self.assertIsInstance(ovmf_vars.stored_variables("/usr/share/OVMF/OVMF_VARS_4M.fd"), dict)


if __name__ == "__main__":
    unittest.main()
