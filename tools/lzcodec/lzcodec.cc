// lzcodec encode|decode lzss|lzvn [--level N] IN OUT
//
// Encodes with our encoders, decodes with the loader's decoders. --level (1 to 9) sets the LZVN encoder's
// trade between a stream that expands fastest (1) and the smallest one (9). Neither stream records the expanded length,
// so decoding retries with a larger buffer while the result fills the one it had.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/lzss.h"
#include "kernel/lzvn.h"
#include "lzcodec/lzss_encode.h"
#include "lzcodec/lzvn_encode.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: lzcodec encode|decode lzss|lzvn [--level 1-%d] IN OUT\n", lzcodec::kLzvnMaxLevel);
  return 2;
}

bool ReadFile(const char *path, std::vector<uint8_t> *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteFile(const char *path, const std::vector<uint8_t> &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

bool Decode(bool lzvn, const std::vector<uint8_t> &in, std::vector<uint8_t> *out) {
  size_t capacity = std::max<size_t>(in.size() * 4, 1 << 16);
  for (;;) {
    out->resize(capacity);
    const size_t n = lzvn ? DecompressLZVN(out->data(), capacity, in.data(), in.size())
                          : DecompressLZSS(out->data(), capacity, in.data(), in.size());
    if (n < capacity) {
      // An LZVN stream that is nothing but the end marker expands to nothing; any other 0 is a refusal.
      if (lzvn && n == 0 && !(in.size() >= 8 && in[0] == 0x06)) return false;
      out->resize(n);
      return true;
    }
    capacity *= 2;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5 && argc != 7) return Usage();
  const std::string mode = argv[1], codec = argv[2];
  if ((mode != "encode" && mode != "decode") || (codec != "lzss" && codec != "lzvn")) return Usage();
  const bool lzvn = codec == "lzvn";
  int level = lzcodec::kLzvnDefaultLevel;
  if (argc == 7) {
    const std::string option = argv[3], value = argv[4];
    if (option != "--level" || mode != "encode" || !lzvn || value.size() != 1 || value[0] < '1' ||
        value[0] > '0' + lzcodec::kLzvnMaxLevel) {
      return Usage();
    }
    level = value[0] - '0';
    argv += 2;
  }

  std::vector<uint8_t> in, out;
  if (!ReadFile(argv[3], &in)) {
    std::fprintf(stderr, "lzcodec: cannot read %s\n", argv[3]);
    return 1;
  }
  if (mode == "encode") {
    out = lzvn ? lzcodec::LzvnEncode(in.data(), in.size(), level) : lzcodec::LzssEncode(in.data(), in.size());
  } else if (!Decode(lzvn, in, &out)) {
    std::fprintf(stderr, "lzcodec: %s is not a valid %s stream\n", argv[3], codec.c_str());
    return 1;
  }
  if (!WriteFile(argv[4], out)) {
    std::fprintf(stderr, "lzcodec: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
