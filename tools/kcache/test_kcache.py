#!/usr/bin/python3
"""kcache writes Mach-O kernels llvm-objdump accepts, fat files in both byte orders and containers whose
checksum (zlib's Adler-32) and streams (the lzcodec decoders) match what they hold."""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KCACHE = os.path.join(HERE, "kcache.py")
HOST_BUILD = os.environ.get("VELMAR_HOST_BUILD", os.path.join(ROOT, "build", "host"))
LZCODEC = os.path.join(HOST_BUILD, "tools", "lzcodec", "lzcodec")

sys.path.insert(0, HERE)
import kcache  # noqa: E402

KERNEL = {
    "Entry": {"Symbol": "_start"},
    "Segments": [
        {"Name": "__TEXT", "Sections": [{"Name": "__text", "Contents": {"Hex": "f4ebfd"}},
                                        {"Name": "__const", "Align": 3, "Contents": {"Text": "velmar"}}]},
        {"Name": "__DATA", "Sections": [{"Name": "__data", "Contents": {"Quads": [{"Symbol": "_start"}, 7]}},
                                        {"Name": "__bss", "ZeroFill": 8192}]},
    ],
    "Symbols": [{"Name": "_start", "Value": {"Section": "__TEXT,__text"}},
                {"Name": "_local", "Type": "0x0e", "Value": {"Section": "__DATA,__data", "Offset": 8}},
                {"Name": "_stab", "Type": "0x24", "Value": {"Section": "__TEXT,__text", "Offset": 1}}],
    "LocalRelocations": [{"Address": {"Section": "__DATA,__data"}}],
}


def run(*args, check=True):
    return subprocess.run(args, capture_output=True, text=True, check=check)


class Work(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, data):
        mode = "w" if isinstance(data, str) else "wb"
        with open(self.path(name), mode) as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def kcache(self, *args):
        return run("/usr/bin/python3", KCACHE, *args)

    def objdump(self, path, *flags):
        result = run("llvm-objdump", "--macho", *flags, path, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotRegex(result.stderr, "(?i)warning|error", result.stderr)
        return result.stdout


class MachOKernels(Work):
    def test_objdump_reads_back_the_layout(self):
        kernel = self.path("kernel")
        self.kcache("macho", self.write("k.json", json.dumps(KERNEL)), "-o", kernel)
        headers = self.objdump(kernel, "--private-headers")
        self.assertRegex(headers, r"MH_MAGIC_64\s+X86_64\s+ALL\s+0x00\s+EXECUTE\s+6\s+\d+\s+NOUNDEFS PIE")
        segments = re.findall(r"segname (\S+)\n\s+vmaddr (\S+)\n\s+vmsize (\S+)\n\s+fileoff (\d+)\n\s+filesize (\d+)",
                              headers)
        self.assertEqual([(s[0], int(s[1], 16), int(s[2], 16)) for s in segments],
                         [("__TEXT", 0xffffff8000200000, 0x1000), ("__DATA", 0xffffff8000201000, 0x3000),
                          ("__LINKEDIT", 0xffffff8000204000, 0x1000)])
        for _, _, _, fileoff, filesize in segments[:2]:
            self.assertEqual(int(fileoff) % 4096, 0)
            self.assertEqual(int(filesize) % 4096, 0)
        self.assertIn("S_ZEROFILL", headers)
        text = int(re.search(r"sectname __text\n\s+segname __TEXT\n\s+addr (\S+)", headers).group(1), 16)
        self.assertRegex(headers, rf"rip\s+0x{text:016x}")
        self.assertRegex(headers, r"nsyms 3\n")
        self.assertRegex(headers, r"nlocalsym 2\n\s+iextdefsym 2\n\s+nextdefsym 1\n")
        self.assertRegex(headers, r"nlocrel 1\n")

        symbols = run("llvm-nm", "-a", kernel).stdout
        self.assertRegex(symbols, rf"{text:016x} T _start")
        self.assertRegex(symbols, rf"{text + 1:016x} - .* FUN _stab")
        relocations = self.objdump(kernel, "-r")
        self.assertRegex(relocations, r"00000000 False quad\s+False\s+UNSIGND")
        with open(kernel, "rb") as f:
            data = f.read()
        self.assertEqual(struct.unpack_from("<QQ", data, 4096), (text, 7))  # __data holds the resolved pointer
        self.assertEqual(self.objdump(kernel, "-d").count("hlt"), 1)

    def test_options_reach_the_header_and_commands(self):
        desc = {"Pie": False, "CpuSubtype": 8, "NoLinkedit": True, "Entry": "0xffffff8000300010",
                "Segments": [{"Name": "__PAGEZERO", "Address": 0, "Size": 0, "Protection": ""},
                             {"Name": "__TEXT", "Address": "0xffffff8000300000"},
                             {"Name": "__INIT", "Protection": "rwx",
                              "Sections": [{"Name": "__text", "Contents": {"Fill": "0x90", "Size": 5000}}]}]}
        kernel = self.path("kernel")
        self.kcache("macho", self.write("k.json", json.dumps(desc)), "-o", kernel)
        headers = self.objdump(kernel, "--private-headers")
        self.assertRegex(headers, r"X86_64\s+\S+\s+0x00\s+EXECUTE\s+4\s+\d+\s+NOUNDEFS\n")
        self.assertEqual(struct.unpack_from("<I", self.read("kernel"), 8)[0], 8)
        self.assertNotIn("LC_SYMTAB", headers)
        self.assertRegex(headers, r"segname __PAGEZERO\n\s+vmaddr 0x0+\n\s+vmsize 0x0+\n")
        self.assertRegex(headers, r"segname __TEXT\n\s+vmaddr 0xffffff8000300000\n\s+vmsize 0x0+1000\n\s+fileoff 0\n")
        self.assertRegex(headers, r"segname __INIT\n\s+vmaddr 0xffffff8000301000\n\s+vmsize 0x0+2000\n"
                                  r"\s+fileoff 4096\n\s+filesize 8192\n\s+maxprot rwx")
        self.assertRegex(headers, r"rip\s+0xffffff8000300010")

    def test_bad_descriptions_are_reported(self):
        for desc, message in [({"Segments": []}, "at least one segment"),
                              ({"Segments": [{"Name": "__TEXT"}], "Entry": {"Symbol": "_none"}}, "no symbol"),
                              ({"Segments": [{"Name": "__TEXT", "Protection": "rq"}]}, "protection"),
                              ({"Segments": [{"Name": "__TEXT_IS_FAR_TOO_LONG"}]}, "longer than 16")]:
            with self.subTest(message):
                result = run("/usr/bin/python3", KCACHE, "macho", self.write("k.json", json.dumps(desc)),
                             "-o", self.path("out"), check=False)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)


class FatFiles(Work):
    def slices(self):
        paths = []
        for subtype in (3, 8):
            path = self.path(f"k{subtype}")
            self.kcache("macho", self.write(f"k{subtype}.json", json.dumps(dict(KERNEL, CpuSubtype=subtype))),
                        "-o", path)
            paths.append(path)
        return paths

    def test_both_byte_orders_hold_the_slices_aligned(self):
        paths = self.slices()
        for order, magic, fmt in (([], b"\xca\xfe\xba\xbe", ">"), (["--little-endian"], b"\xbe\xba\xfe\xca", "<")):
            with self.subTest(fmt):
                out = self.path("fat")
                self.kcache("fat", *order, "-o", out, paths[0], paths[1] + ":0x01000007:8")
                data = self.read("fat")
                self.assertEqual(data[:4], magic)
                self.assertEqual(struct.unpack_from(fmt + "I", data, 4)[0], 2)
                for index, (path, subtype) in enumerate(zip(paths, (3, 8))):
                    cputype, cpusubtype, offset, size, align = struct.unpack_from(fmt + "5I", data, 8 + 20 * index)
                    self.assertEqual((cputype, cpusubtype, align), (0x01000007, subtype, 12))
                    self.assertEqual(offset % 4096, 0)
                    with open(path, "rb") as f:
                        self.assertEqual(data[offset:offset + size], f.read())
                if fmt == ">":
                    universal = self.objdump(out, "--universal-headers")
                    self.assertEqual(universal.count("cputype CPU_TYPE_X86_64"), 2)
                    self.assertIn("cpusubtype CPU_SUBTYPE_X86_64_H", universal)

    def test_a_slice_that_is_not_mach_o_needs_its_cpu(self):
        blob = self.write("blob", b"\0" * 64)
        result = run("/usr/bin/python3", KCACHE, "fat", "-o", self.path("fat"), blob, check=False)
        self.assertEqual(result.returncode, 1)
        self.kcache("fat", "-o", self.path("fat"), blob + ":0x01000007:3")


class Containers(Work):
    def decode(self, codec, stream):
        self.assertTrue(os.path.exists(LZCODEC), f"{LZCODEC} missing: build the host preset first")
        self.write("stream", stream)
        run(LZCODEC, "decode", codec, self.path("stream"), self.path("plain"))
        return self.read("plain")

    def check(self, container, data, codec, slide_version=1):
        signature, tag, adler, size, compressed, slide = struct.unpack_from(">4s4sIIII", container)
        self.assertEqual((signature, tag), (b"comp", codec.encode()))
        self.assertEqual(adler, zlib.adler32(data))
        self.assertEqual(size, len(data))
        self.assertEqual(compressed, len(container) - 384)
        self.assertEqual(slide, slide_version)
        self.assertEqual(container[24:384], b"\0" * 360)
        self.assertEqual(self.decode(codec, container[384:]), data)

    def test_encoded_and_literal_streams_expand_to_the_image(self):
        kernel = self.path("kernel")
        self.kcache("macho", self.write("k.json", json.dumps(KERNEL)), "-o", kernel)
        data = self.read("kernel")
        for codec in ("lzss", "lzvn"):
            for how in (["--lzcodec", LZCODEC], ["--literals"]):
                with self.subTest(codec=codec, how=how[0]):
                    self.kcache("comp", "--compression", codec, *how, "--slide-version", "0", kernel,
                                "-o", self.path("cache"))
                    container = self.read("cache")
                    self.check(container, data, codec, slide_version=0)
                    if how[0] == "--lzcodec":
                        self.assertLess(len(container), len(data))

    def test_literal_streams_at_their_run_limits(self):
        # 271 bytes is the longest LZVN literal run, 8 the LZSS flag group; one either side of each.
        for length in (0, 1, 7, 8, 9, 15, 16, 270, 271, 272, 1000):
            data = bytes((i * 37) & 0xFF for i in range(length))
            for codec in ("lzss", "lzvn"):
                with self.subTest(length=length, codec=codec):
                    self.check(kcache.build_container(data, codec, literals=True), data, codec)

    def test_build_wraps_fat_images_either_way(self):
        desc = self.write("fat.json", json.dumps({"Slices": [dict(KERNEL, CpuSubtype=3), dict(KERNEL, CpuSubtype=8)]}))
        self.kcache("build", desc, "-o", self.path("outer"), "--compression", "lzvn", "--literals")
        outer = self.read("outer")
        self.assertEqual(outer[:4], b"comp")
        self.assertEqual(self.decode("lzvn", outer[384:])[:4], b"\xca\xfe\xba\xbe")

        self.kcache("build", desc, "-o", self.path("inner"), "--compression", "lzss", "--literals", "--per-slice",
                    "--little-endian")
        inner = self.read("inner")
        self.assertEqual(inner[:4], b"\xbe\xba\xfe\xca")
        for index in range(2):
            _, subtype, offset, size, _ = struct.unpack_from("<5I", inner, 8 + 20 * index)
            self.assertEqual(subtype, (3, 8)[index])
            self.assertEqual(inner[offset:offset + 4], b"comp")

        self.kcache("build", desc, "-o", self.path("plain"))
        self.assertEqual(self.read("plain")[:4], b"\xca\xfe\xba\xbe")

    def test_a_coder_needs_the_encoder_or_literals(self):
        result = run("/usr/bin/python3", KCACHE, "comp", "--compression", "lzvn", self.write("x", b"x"),
                     "-o", self.path("out"), check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("--lzcodec", result.stderr)


class Signatures(Work):
    """--sign writes what `openssl dgst -sha256 -sign` would: openssl itself verifies it, over the file as written."""

    def test_openssl_verifies_the_signature_of_what_was_written(self):
        key, public = self.path("k.pem"), self.path("k.pub.pem")
        run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key)
        run("openssl", "pkey", "-in", key, "-pubout", "-out", public)
        description = self.write("k.json", json.dumps(KERNEL))
        self.kcache("build", description, "--compression", "lzss", "--literals", "--sign", key, "-o", self.path("kc"))
        verify = ["openssl", "dgst", "-sha256", "-verify", public, "-signature", self.path("kc.sig")]
        self.assertIn("Verified OK", run(*verify, self.path("kc")).stdout)
        tampered = bytearray(self.read("kc"))
        tampered[100] ^= 1
        self.assertNotEqual(run(*verify, self.write("bad", bytes(tampered)), check=False).returncode, 0)
        # The same bytes as openssl's own signature (PKCS#1 v1.5 is deterministic).
        ours = self.read("kc.sig")
        run("openssl", "dgst", "-sha256", "-sign", key, "-out", self.path("openssl.sig"), self.path("kc"))
        self.assertEqual(ours, self.read("openssl.sig"))

    def test_a_key_that_does_not_read_is_reported_and_nothing_written(self):
        description = self.write("k.json", json.dumps(KERNEL))
        result = run("/usr/bin/python3", KCACHE, "macho", description, "--sign", self.write("bad.pem", "no key"),
                     "-o", self.path("out"), check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("not a readable private key", result.stderr)
        self.assertFalse(os.path.exists(self.path("out")))


if __name__ == "__main__":
    unittest.main()
