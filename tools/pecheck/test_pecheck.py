#!/usr/bin/python3
"""pecheck accepts what the efi build writes and refuses binaries firmware must not be given."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PECHECK = os.path.join(HERE, "pecheck.py")
EFI_BUILD = os.environ.get("VELMAR_EFI_BUILD", os.path.join(ROOT, "build", "efi"))

ENTRY = 'extern "C" unsigned long long %s entry(void *, void *) { return %s; }\n'


SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"


def pecheck(path, *options):
    return subprocess.run([sys.executable, PECHECK, path, *options], capture_output=True, text=True)


class BuiltBinaries(unittest.TestCase):
    def test_loader_and_companion_are_efi_applications(self):
        for name in ("quarn.efi", "BOOTX64.EFI"):
            path = os.path.join(EFI_BUILD, name)
            self.assertTrue(os.path.exists(path), f"{path} missing: build the efi preset first")
            self.assertEqual(pecheck(path).returncode, 0)
            description = subprocess.run(["file", "-b", path], capture_output=True, text=True).stdout
            self.assertIn("PE32+ executable (EFI application) x86-64", description)

    def test_signed_copies_verify_and_unsigned_ones_do_not(self):
        # The efi build signs with the default pair (Debian OVMF's test key) unless it was configured otherwise.
        for unsigned, signed in (("quarn.efi", "quarn.signed.efi"), ("BOOTX64.EFI", "BOOTX64.signed.efi")):
            with self.subTest(signed):
                path = os.path.join(EFI_BUILD, signed)
                self.assertTrue(os.path.exists(path), f"{path} missing: build the efi preset first")
                self.assertEqual(pecheck(path, "--sbverify-cert", SNAKEOIL_CERT).returncode, 0)
                refused = pecheck(os.path.join(EFI_BUILD, unsigned), "--sbverify-cert", SNAKEOIL_CERT)
                self.assertEqual(refused.returncode, 1)
                self.assertIn("signature does not verify", refused.stderr)


class RefusedBinaries(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def link(self, source, target="x86_64-unknown-windows", flags=(), libs=()):
        src = os.path.join(self.dir.name, "a.cc")
        obj = os.path.join(self.dir.name, "a.obj")
        out = os.path.join(self.dir.name, "a.efi")
        with open(src, "w") as f:
            f.write(source)
        subprocess.run(["clang++", f"--target={target}", "-ffreestanding", "-c", src, "-o", obj], check=True)
        machine = "/machine:x64" if target.startswith("x86_64") else "/machine:x86"
        subprocess.run(["lld-link", "/nodefaultlib", "/entry:entry", machine, *flags, obj, *libs, f"/out:{out}"],
                       check=True, capture_output=True)
        return out

    def test_a_plain_efi_application_passes(self):
        self.assertEqual(pecheck(self.link(ENTRY % ("", "0"), flags=["/subsystem:efi_application"])).returncode, 0)

    def test_refusals(self):
        imports = os.path.join(self.dir.name, "firmware.def")
        with open(imports, "w") as f:
            f.write("LIBRARY firmware.dll\nEXPORTS\n  Helper\n")
        implib = os.path.join(self.dir.name, "firmware.lib")
        subprocess.run(["llvm-dlltool", "-m", "i386:x86-64", "-d", imports, "-l", implib], check=True, capture_output=True)
        importing = 'extern "C" unsigned long long Helper();\n' + ENTRY % ("", "Helper()")
        cases = [
            ("console subsystem", ENTRY % ("", "0"), "x86_64-unknown-windows", ["/subsystem:console"], [], "subsystem"),
            ("32-bit image", ENTRY % ("", "0"), "i686-unknown-windows", ["/subsystem:efi_application"], [], "PE32+"),
            ("imports", importing, "x86_64-unknown-windows", ["/subsystem:efi_application"], [implib], "import"),
            ("fixed base", ENTRY % ("", "0"), "x86_64-unknown-windows", ["/subsystem:efi_application", "/fixed"], [],
             "relocations"),
        ]
        for name, source, target, flags, libs, reason in cases:
            with self.subTest(name):
                result = pecheck(self.link(source, target, flags, libs))
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(reason, result.stderr)

    def test_not_a_pe_file(self):
        path = os.path.join(self.dir.name, "elf")
        with open(path, "wb") as f:
            f.write(b"\x7fELF" + bytes(60))
        self.assertIn("no MZ header", pecheck(path).stderr)


if __name__ == "__main__":
    unittest.main()
