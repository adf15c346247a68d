// The kernel-cache codecs against their peers on four inputs: the installed qemu-system-x86_64 and the first
// 18 MiB of libLLVM-14 (executable code and data, about the size of a kernel cache), the licenses in
// /usr/share/common-licenses (text), and qemu-system-x86_64 as zlib compresses it (already compressed).
//
// Decoding: LZVN of our encoder's stream at its default level (and at level 1, the fastest to expand, on the
// two binaries) against liblz4's LZ4_decompress_safe, on the stream of LZ4_compress_default for
// qemu-system-x86_64 and of LZ4 HC level 9 for the others; LZSS against a plain byte-at-a-time ring-buffer
// decoder and memcpy for scale. All rates are of expanded bytes.
//
// Encoding: the LZVN encoder's stream sizes at its default level and at level 9 against LZ4 HC level 9 (what
// `lz4 -9` writes, here in one block), and its speed at those levels beside LZ4 HC 9's on a 4 MiB slice.
//
// The summary prints each ratio (ours / peer) beside its goal, then the sizes.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kernel/lzss.h"
#include "kernel/lzvn.h"
#include "lzcodec/lzss_encode.h"
#include "lzcodec/lzvn_encode.h"
#include "ratio_reporter.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char *kQemu = "/usr/bin/qemu-system-x86_64";
constexpr const char *kLlvm = "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1";
constexpr const char *kLicenses = "/usr/share/common-licenses";
constexpr size_t kLlvmSlice = 18u << 20;
constexpr size_t kEncodeSlice = 4u << 20;
constexpr int kLz4HcLevel = 9;
constexpr double kDecodeGoal = 1.1;
constexpr double kSizeGoal = 0.95;  // of LZ4 HC 9's size

enum class Lz4Stream { Default, HighCompression };

struct Input {
  const char *Name;
  const char *Source;
  Lz4Stream Peer;
  bool FastLevel;  // also decode the level-1 stream
  bool WithLzss;   // also run the LZSS decoders
  Bytes Plain, Lz4, Lz4Hc, Lzvn, LzvnFast, LzvnSmallest, Lzss, Out;
  std::string Error;
};

Bytes ReadFile(const std::string &path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  Bytes b(std::istreambuf_iterator<char>(in), {});
  if (b.size() > limit) b.resize(limit);
  return b;
}

// The regular files of the directory in name order, one after the other.
Bytes ReadDirectory(const char *path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(path, error)) {
    if (entry.is_regular_file() && !entry.is_symlink()) names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());
  Bytes all;
  for (const std::string &name : names) {
    const Bytes b = ReadFile(name, SIZE_MAX);
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

Bytes Deflate(const Bytes &plain) {
  uLongf size = compressBound(plain.size());
  Bytes out(size);
  if (compress2(out.data(), &size, plain.data(), plain.size(), 9) != Z_OK) return {};
  out.resize(size);
  return out;
}

Bytes Lz4Compress(const Bytes &plain, Lz4Stream kind) {
  Bytes out(LZ4_compressBound(static_cast<int>(plain.size())));
  const char *in = reinterpret_cast<const char *>(plain.data());
  char *to = reinterpret_cast<char *>(out.data());
  const int size = static_cast<int>(plain.size()), room = static_cast<int>(out.size());
  out.resize(kind == Lz4Stream::Default ? LZ4_compress_default(in, to, size, room)
                                        : LZ4_compress_HC(in, to, size, room, kLz4HcLevel));
  return out;
}

std::vector<std::unique_ptr<Input>> &Inputs() {
  static std::vector<std::unique_ptr<Input>> inputs = [] {
    std::vector<std::unique_ptr<Input>> v;
    v.push_back(std::make_unique<Input>(Input{"qemu", kQemu, Lz4Stream::Default, true, true}));
    v.push_back(std::make_unique<Input>(Input{"libLLVM", kLlvm, Lz4Stream::HighCompression, true, false}));
    v.push_back(std::make_unique<Input>(Input{"licenses", kLicenses, Lz4Stream::HighCompression, false, false}));
    v.push_back(std::make_unique<Input>(Input{"compressed", kQemu, Lz4Stream::HighCompression, false, false}));
    return v;
  }();
  return inputs;
}

// Reads and compresses an input on first use.
Input &Prepared(Input &in) {
  if (!in.Plain.empty() || !in.Error.empty()) return in;
  const std::string name = in.Name;
  if (name == "licenses") {
    in.Plain = ReadDirectory(in.Source);
  } else {
    in.Plain = ReadFile(in.Source, name == "libLLVM" ? kLlvmSlice : SIZE_MAX);
    if (name == "compressed") in.Plain = Deflate(in.Plain);
  }
  if (in.Plain.empty()) {
    in.Error = std::string("cannot read ") + in.Source;
    return in;
  }
  in.Lz4Hc = Lz4Compress(in.Plain, Lz4Stream::HighCompression);
  in.Lz4 = in.Peer == Lz4Stream::Default ? Lz4Compress(in.Plain, Lz4Stream::Default) : in.Lz4Hc;
  in.Lzvn = lzcodec::LzvnEncode(in.Plain.data(), in.Plain.size());
  in.LzvnSmallest = lzcodec::LzvnEncode(in.Plain.data(), in.Plain.size(), lzcodec::kLzvnMaxLevel);
  if (in.FastLevel) in.LzvnFast = lzcodec::LzvnEncode(in.Plain.data(), in.Plain.size(), 1);
  if (in.WithLzss) in.Lzss = lzcodec::LzssEncode(in.Plain.data(), in.Plain.size());
  in.Out.resize(in.Plain.size());
  return in;
}

// The byte-at-a-time decoder most LZSS code is written as: every byte through the ring.
size_t RingLzss(uint8_t *dst, size_t capacity, const uint8_t *src, size_t length) {
  static uint8_t ring[4096];
  // The window starts as 4078 spaces and 18 zeros, with writing at 4078 = 4096 - 18, where 18 is
  // the longest match. A match may refer to this initial content, so it is restored on each call;
  // the static array still holds the previous call's bytes.
  std::memset(ring, ' ', 4078);
  std::memset(ring + 4078, 0, 18);
  const uint8_t *s = src, *se = src + length;
  uint8_t *d = dst, *de = dst + capacity;
  unsigned r = 4078, flags = 0;
  for (;;) {
    // The ones in 0xFF00 count the eight flag bits: bit 8 stays set for seven shifts after a load
    // and is clear on the eighth, which calls for a new flag byte. Starting from 0 forces the
    // first load. Flag byte 0x05 marks the first and third items as literals and the other six as
    // matches.
    if (((flags >>= 1) & 0x100) == 0) {
      if (s >= se) break;
      flags = *s++ | 0xFF00u;
    }
    if (flags & 1) {
      if (s >= se || d >= de) break;
      const uint8_t c = *s++;
      *d++ = c;
      ring[r] = c;
      r = (r + 1) & 4095;
    } else {
      if (se - s < 2) break;
      // The position is an index into the ring, not a distance back. Bytes 0x34 0x5F give position
      // 0x534 and count 15 + 3 = 18; the shortest match is 3.
      const unsigned position = s[0] | ((s[1] & 0xF0u) << 4), count = (s[1] & 0x0Fu) + 3;
      s += 2;
      for (unsigned k = 0; k < count; ++k) {
        if (d >= de) return static_cast<size_t>(d - dst);
        // Copied byte by byte because a match may run into its own output: with position r - 1 it
        // repeats the last byte count times.
        const uint8_t c = ring[(position + k) & 4095];
        *d++ = c;
        ring[r] = c;
        r = (r + 1) & 4095;
      }
    }
  }
  return static_cast<size_t>(d - dst);
}

enum class Decoder { Lzvn, LzvnFast, Lz4, Lzss, Ring, Copy };

size_t Decode(Input &c, Decoder decoder) {
  switch (decoder) {
    case Decoder::Lzvn:
      return DecompressLZVN(c.Out.data(), c.Out.size(), c.Lzvn.data(), c.Lzvn.size());
    case Decoder::LzvnFast:
      return DecompressLZVN(c.Out.data(), c.Out.size(), c.LzvnFast.data(), c.LzvnFast.size());
    case Decoder::Lzss:
      return DecompressLZSS(c.Out.data(), c.Out.size(), c.Lzss.data(), c.Lzss.size());
    case Decoder::Ring:
      return RingLzss(c.Out.data(), c.Out.size(), c.Lzss.data(), c.Lzss.size());
    case Decoder::Lz4: {
      const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(c.Lz4.data()),
                                        reinterpret_cast<char *>(c.Out.data()), static_cast<int>(c.Lz4.size()),
                                        static_cast<int>(c.Out.size()));
      return n < 0 ? 0 : static_cast<size_t>(n);
    }
    case Decoder::Copy:
      std::memcpy(c.Out.data(), c.Plain.data(), c.Plain.size());
      return c.Plain.size();
  }
  return 0;
}

void RunDecode(benchmark::State &state, Input *input, Decoder decoder) {
  Input &c = Prepared(*input);
  if (!c.Error.empty()) {
    state.SkipWithError(c.Error.c_str());
    return;
  }
  std::memset(c.Out.data(), 0xA5, c.Out.size());
  if (Decode(c, decoder) != c.Plain.size() || c.Out != c.Plain) {
    state.SkipWithError("decoded bytes differ from the input");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(Decode(c, decoder));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.Plain.size()));
}

// Encoding speed on the first 4 MiB of an input: level 0 stands for LZ4 HC 9.
void RunEncode(benchmark::State &state, Input *input, int level) {
  Input &c = Prepared(*input);
  if (!c.Error.empty()) {
    state.SkipWithError(c.Error.c_str());
    return;
  }
  const Bytes slice(c.Plain.begin(), c.Plain.begin() + std::min(c.Plain.size(), kEncodeSlice));
  for (auto _ : state) {
    if (level == 0) {
      benchmark::DoNotOptimize(Lz4Compress(slice, Lz4Stream::HighCompression));
    } else {
      benchmark::DoNotOptimize(lzcodec::LzvnEncode(slice.data(), slice.size(), level));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(slice.size()));
}

// Benchmark names and comparisons live here so that the reporter's pointers stay valid.
const char *Name(const std::string &name) {
  static std::deque<std::string> names;
  names.push_back(name);
  return names.back().c_str();
}

void PrintSizes() {
  std::printf("\n%-48s %8s %6s\n", "size ratio (smaller is better)", "ratio", "goal");
  for (const auto &p : Inputs()) {
    const Input &c = *p;
    if (!c.Error.empty() || c.Plain.empty()) continue;
    const double hc = static_cast<double>(c.Lz4Hc.size());
    for (const auto &[label, stream] :
         {std::pair<std::string, const Bytes *>{"default level", &c.Lzvn}, {"level 9", &c.LzvnSmallest}}) {
      const double ratio = stream->size() / hc;
      const std::string name = "LZVN " + label + " / LZ4 HC 9, " + c.Name;
      // Nothing compresses the compressed input; its literal runs cost either format about the same.
      if (std::string(c.Name) == "compressed") {
        std::printf("%-48s %8.3f\n", name.c_str(), ratio);
        continue;
      }
      std::printf("%-48s %8.3f %6.2f %s\n", name.c_str(), ratio, kSizeGoal, ratio <= kSizeGoal ? "" : "above goal");
    }
  }
  std::printf("\n");
  for (const auto &p : Inputs()) {
    const Input &c = *p;
    if (!c.Error.empty() || c.Plain.empty()) continue;
    const double plain = static_cast<double>(c.Plain.size());
    std::printf("%s (%s): %zu bytes; LZVN %.1f%%, at level 9 %.1f%%", c.Name, c.Source, c.Plain.size(),
                100.0 * c.Lzvn.size() / plain, 100.0 * c.LzvnSmallest.size() / plain);
    if (!c.LzvnFast.empty()) std::printf(", at level 1 %.1f%%", 100.0 * c.LzvnFast.size() / plain);
    std::printf("; LZ4 HC 9 %.1f%%", 100.0 * c.Lz4Hc.size() / plain);
    if (c.Peer == Lz4Stream::Default) std::printf(", LZ4 %.1f%%", 100.0 * c.Lz4.size() / plain);
    if (!c.Lzss.empty()) std::printf(", LZSS %.1f%%", 100.0 * c.Lzss.size() / plain);
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> args = bench::WithInterleaving(argc, argv);
  argc = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&argc, args.data());
  std::vector<bench::Comparison> comparisons;
  for (const auto &p : Inputs()) {
    Input *in = p.get();
    const std::string n = in->Name;
    const char *lzvn = Name("LZVN/" + n), *lz4 = Name("LZ4/" + n);
    bench::Measured(benchmark::RegisterBenchmark(lzvn, RunDecode, in, Decoder::Lzvn));
    bench::Measured(benchmark::RegisterBenchmark(lz4, RunDecode, in, Decoder::Lz4));
    comparisons.push_back({lzvn, lz4, kDecodeGoal});
    if (in->FastLevel) {
      const char *fast = Name("LZVN level 1/" + n);
      bench::Measured(benchmark::RegisterBenchmark(fast, RunDecode, in, Decoder::LzvnFast));
      comparisons.push_back({fast, lz4, kDecodeGoal});
    }
    if (in->WithLzss) {
      const char *lzss = Name("LZSS/" + n), *ring = Name("LZSS ring-buffer/" + n), *copy = Name("memcpy/" + n);
      bench::Measured(benchmark::RegisterBenchmark(lzss, RunDecode, in, Decoder::Lzss));
      bench::Measured(benchmark::RegisterBenchmark(ring, RunDecode, in, Decoder::Ring));
      bench::Measured(benchmark::RegisterBenchmark(copy, RunDecode, in, Decoder::Copy));
      comparisons.push_back({lzss, ring, 2.0});
      comparisons.push_back({lzvn, copy, 0});
      comparisons.push_back({lz4, copy, 0});
    }
  }
  // Encoding speed, on the code-heavy input.
  Input *code = Inputs()[1].get();
  const char *hc = Name("encode LZ4 HC 9/libLLVM 4 MiB");
  bench::Measured(benchmark::RegisterBenchmark(hc, RunEncode, code, 0));
  for (int level : {lzcodec::kLzvnDefaultLevel, lzcodec::kLzvnMaxLevel}) {
    const char *name = Name("encode LZVN level " + std::to_string(level) + "/libLLVM 4 MiB");
    bench::Measured(benchmark::RegisterBenchmark(name, RunEncode, code, level));
    comparisons.push_back({name, hc, 0});
  }
  bench::RatioReporter reporter("throughput ratio", comparisons);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  PrintSizes();
  benchmark::Shutdown();
  return 0;
}
