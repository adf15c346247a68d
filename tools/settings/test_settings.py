import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import settings  # noqa: E402

INCLUDE = os.path.join(os.path.dirname(settings.HEADER), "..")


def header_macros():
    with open(settings.HEADER, encoding="utf-8") as f:
        return [line.split()[1] for line in f if line.startswith("#define VELMAR_")]


class ReadsTheHeader(unittest.TestCase):
    def test_every_define_is_read(self):
        self.assertEqual(len(header_macros()), len(settings.guids) + len(settings.constants))
        for name in ("kOrvelFirmwareVariableGuid", "kOrvelBootVariableGuid", "kOrvelUnlockVariableGuid",
                     "kOrvelSmcIoProtocolGuid", "kOrvelNameGuidNamespace"):
            self.assertIsInstance(settings.guid(name), uuid.UUID)
        for name in ("kRevertKeyEncryptingKey", "kConfigurationTweakKey", "kConfigurationTweak",
                     "kHibernateCbcInitialVector"):
            self.assertEqual(len(settings.constant(name)), 16)

    def test_values_are_distinct(self):
        values = [g.bytes for g in settings.guids.values()] + list(settings.constants.values())
        self.assertEqual(len(values), len(set(values)))

    @unittest.skipUnless(shutil.which("clang++"), "needs clang++")
    def test_bytes_match_what_the_compiler_lays_out(self):
        names = sorted(settings.guids) + sorted(settings.constants)
        lines = ['#include <stdio.h>', '#include "platform/settings.h"',
                 'static void dump(const char *n, const void *p, unsigned len) {',
                 '  printf("%s ", n); for (unsigned i = 0; i < len; i++) printf("%02x", ((const unsigned char *)p)[i]);',
                 '  printf("\\n"); }', 'int main() {']
        lines += ['  dump("%s", &%s, sizeof(%s));' % (n, n, n) for n in names]
        lines.append('  return 0; }')
        with tempfile.TemporaryDirectory() as tmp:
            source, program = os.path.join(tmp, "dump.cc"), os.path.join(tmp, "dump")
            with open(source, "w") as f:
                f.write("\n".join(lines))
            subprocess.run(["clang++", "-std=c++20", "-I", INCLUDE, source, "-o", program], check=True)
            out = subprocess.run([program], check=True, capture_output=True, text=True).stdout
        compiled = dict(line.split() for line in out.splitlines())
        for name in names:
            want = settings.guid(name).bytes_le if name in settings.guids else settings.constant(name)
            self.assertEqual(compiled[name], want.hex(), name)


class Overrides(unittest.TestCase):
    def header_text(self):
        with open(settings.HEADER, encoding="utf-8") as f:
            return f.read()

    def test_environment_replaces_a_value(self):
        env = {"VELMAR_SMC_IO_PROTOCOL_GUID": "{0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}}",
               "VELMAR_CONFIG_TWEAK": "{" + ", ".join(str(i) for i in range(16)) + "}"}
        s = settings.Settings(self.header_text(), env)
        self.assertEqual(s.guid("kOrvelSmcIoProtocolGuid").bytes_le, bytes(range(4, 0, -1)) + bytes([6, 5, 8, 7]) + bytes(range(9, 17)))
        self.assertEqual(s.constant("kConfigurationTweak"), bytes(range(16)))
        self.assertEqual(s.guid("kOrvelBootVariableGuid"), settings.guid("kOrvelBootVariableGuid"))

    def test_malformed_values_are_refused(self):
        bad = [
            ("VELMAR_SMC_IO_PROTOCOL_GUID", "{0x01020304, 0x0506, 0x0708, {0x09, 0x0A}}"),
            ("VELMAR_SMC_IO_PROTOCOL_GUID", "{0x101020304, 0x0506, 0x0708, {0, 0, 0, 0, 0, 0, 0, 0}}"),
            ("VELMAR_SMC_IO_PROTOCOL_GUID", "{0x01020304, 0x0506, 0x0708, {0, 0, 0, 0, 0, 0, 0, 0x100}}"),
            ("VELMAR_CONFIG_TWEAK", "{0x01, 0x02}"),
            ("VELMAR_CONFIG_TWEAK", "{" + ", ".join(["0x1G"] * 16) + "}"),
        ]
        for macro, text in bad:
            with self.subTest(macro=macro, text=text):
                with self.assertRaises(settings.SettingsError):
                    settings.Settings(self.header_text(), {macro: text})


class NameGuid(unittest.TestCase):
    def test_matches_rfc4122_version5_over_the_stored_bytes(self):
        # The loader hashes the namespace as it lies in memory and stores the digest as an EFI_GUID, so in
        # that byte order the result is a plain version-5 UUID.
        namespace = uuid.UUID(bytes=settings.guid("kOrvelNameGuidNamespace").bytes_le)
        for name in ("GuidList", "GuidList_2x", ""):
            with self.subTest(name=name):
                self.assertEqual(settings.name_guid(name.encode()).bytes_le, uuid.uuid5(namespace, name).bytes)


if __name__ == "__main__":
    unittest.main()
