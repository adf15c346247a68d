#!/usr/bin/python3
"""signkeys makes the development pair once, builds the trusted-key table from public keys, certificates and
private keys alike, refuses keys the loader cannot check, and decrypts an encrypted key (OVMF's test key) into
an owner-only copy."""
import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIGNKEYS = os.path.join(HERE, "signkeys.py")
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"


def run(*args, env=None, check=True):
    return subprocess.run(["/usr/bin/python3", SIGNKEYS, *args], capture_output=True, text=True, env=env, check=check)


def read(path):
    with open(path) as f:
        return f.read()


def openssl(*args):
    subprocess.run(["openssl", *args], capture_output=True, check=True)


class SignKeys(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_the_pair_is_made_once_and_private_to_its_owner(self):
        key, public = self.path("keys/k.key"), self.path("keys/k.pub.pem")
        run("generate", "--key", key, "--public", public, "--bits", "2048")
        first = read(key)
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        run("generate", "--key", key, "--public", public, "--bits", "2048")
        self.assertEqual(read(key), first)

    def test_the_table_holds_each_modulus_and_refuses_what_the_loader_cannot_check(self):
        key = self.path("a.key")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key)
        openssl("pkey", "-in", key, "-pubout", "-out", self.path("a.pub.pem"))
        modulus = subprocess.run(["openssl", "rsa", "-in", key, "-noout", "-modulus"], capture_output=True,
                                 text=True, check=True).stdout.split("=")[1].strip().lower()
        out = self.path("keys.cc")
        run("embed", "--out", out, self.path("a.pub.pem"), key, SNAKEOIL_CERT)
        text = read(out)
        self.assertEqual(len(re.findall(r"kModulus\d\[256\]", text)), 3)  # the snakeoil certificate is 2048 bits too
        body = text.split("kModulus0[256] = {")[1].split("};")[0]
        self.assertEqual("".join(re.findall(r"0x([0-9a-f]{2})", body)), modulus)
        self.assertIn("kTrustedKernelKeyCount = sizeof", text)

        run("embed", "--out", out)
        self.assertIn("kTrustedKernelKeyCount = 0", read(out))

        for bits, options, complaint in ((1024, [], "1024-bit"), (2048, ["-pkeyopt", "rsa_keygen_pubexp:3"], "exponent 3")):
            with self.subTest(complaint):
                weak = self.path(f"weak{bits}.key")
                openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}", *options, "-out", weak)
                result = run("embed", "--out", out, weak, check=False)
                self.assertEqual(result.returncode, 1)
                self.assertIn(complaint, result.stderr)

    def test_an_encrypted_key_is_decrypted_with_the_passphrase_from_the_environment(self):
        out = self.path("sb.key")
        env = dict(os.environ, VELMAR_SB_KEY_PASSPHRASE="snakeoil")
        run("decrypt", "--key", SNAKEOIL_KEY, "--out", out, env=env)
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
        self.assertTrue(read(out).startswith("-----BEGIN RSA PRIVATE KEY-----"))
        wrong = run("decrypt", "--key", SNAKEOIL_KEY, "--out", self.path("no.key"),
                    env=dict(os.environ, VELMAR_SB_KEY_PASSPHRASE="wrong"), check=False)
        self.assertEqual(wrong.returncode, 1)
        self.assertFalse(os.path.exists(self.path("no.key")))


if __name__ == "__main__":
    unittest.main()
