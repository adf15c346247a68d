// MD5 against the RFC's test suite and against Python's hashlib over every length around the block edges,
// whole and fed in uneven pieces.
#include "lib/md5.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string Hex(const UINT8 *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // High nibble first, so the byte 0xA5 gives "a5".
  for (size_t i = 0; i < n; i++) out += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return out;
}

std::string Md5Hex(const std::string &data) {
  UINT8 digest[kMd5DigestSize];
  Md5Digest(data.data(), data.size(), digest);
  return Hex(digest, sizeof digest);
}

// The digests hashlib gives for each input, one per line.
std::vector<std::string> HashlibMd5(const std::vector<std::string> &inputs) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // input.
  std::string path = testing::TempDir() + "md5_inputs_" + std::to_string(::getpid());
  {
    // The inner scope closes the stream, and so flushes it, before Python opens the file.
    std::ofstream out(path);
    // Hexadecimal keeps newlines and zero bytes in the data from breaking the line format; an
    // empty input becomes a blank line, which still yields a digest.
    for (const std::string &input : inputs) out << Hex(reinterpret_cast<const UINT8 *>(input.data()), input.size()) << "\n";
  }
  // The line break after the import is needed, since Python accepts no for statement after a
  // semicolon.
  std::string command = "/usr/bin/python3 -c 'import sys, hashlib\nfor line in sys.stdin: "
                        "print(hashlib.md5(bytes.fromhex(line.strip())).hexdigest())' < " + path;
  std::vector<std::string> digests;
  FILE *p = popen(command.c_str(), "r");
  // Room for 32 digits, the newline and the NUL; only the digits are kept.
  char line[64];
  while (p && fgets(line, sizeof line, p)) digests.emplace_back(line, 32);
  if (p) pclose(p);
  std::remove(path.c_str());
  return digests;
}

TEST(Md5, TheTestSuiteOfItsDefinition) {
  struct Row {
    const char *input, *digest;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Row &r : rows) EXPECT_EQ(Md5Hex(r.input), r.digest) << '"' << r.input << '"';
}

TEST(Md5, AgreesWithHashlibWholeAndInPieces) {
  std::vector<std::string> inputs;
  // Up to 200 bytes covers the lengths around 56, 120 and 184, where the padding spills into
  // another 64-byte block.
  for (size_t n = 0; n <= 200; n++) {
    std::string data(n, 0);
    for (size_t i = 0; i < n; i++) data[i] = static_cast<char>((n * 31 + i * 17) ^ (i >> 3));
    inputs.push_back(data);
  }
  inputs.push_back(std::string(100000, '\xA5'));
  std::vector<std::string> expected = HashlibMd5(inputs);
  // Must stop the test here, because the loop indexes both vectors with the same k. A failed popen
  // gives an empty list and ends up here too.
  ASSERT_EQ(expected.size(), inputs.size()) << "python3 did not answer";
  for (size_t k = 0; k < inputs.size(); k++) {
    const std::string &data = inputs[k];
    EXPECT_EQ(Md5Hex(data), expected[k]) << data.size() << " bytes";
    // Pieces of 1, 2, 3, ... bytes cross every block edge at a different place.
    Md5Context context;
    Md5Init(&context);
    // Piece sizes run from 1 to 67 and start over, so some exceed a whole 64-byte block. The last
    // piece is cut to what remains; for empty data there is no update at all.
    for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece % 67 + 1)
      Md5Update(&context, data.data() + at, std::min(piece, data.size() - at));
    UINT8 digest[kMd5DigestSize];
    Md5Final(&context, digest);
    EXPECT_EQ(Hex(digest, sizeof digest), expected[k]) << data.size() << " bytes in pieces";
  }
}

}  // namespace
