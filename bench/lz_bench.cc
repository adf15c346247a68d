// The kernel-cache decoders against their peers on one corpus, the installed qemu-system-x86_64 (about 18 MB):
// LZVN and LZSS decoding of our encoders' streams against liblz4's LZ4_decompress_safe on LZ4_compress_default's
// stream, against memcpy of the same bytes, and LZSS against a plain byte-at-a-time ring-buffer decoder. All
// rates are of expanded bytes. The summary prints each ratio (ours / peer) beside its goal, and the sizes.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kernel/lzss.h"
#include "kernel/lzvn.h"
#include "lzcodec/lzss_encode.h"
#include "lzcodec/lzvn_encode.h"
#include "ratio_reporter.h"

namespace {

// Measures how fast one real file is expanded by several decoders. Shared() reads the file once
// and compresses it with the three encoders; small adapters give the decoders and memcpy one
// signature, so that Run can check and time any of them. They write to the same Out buffer, which
// Run fills with a marker before its check. If the file cannot be read, Error is set and the
// benchmarks are skipped with that text.
constexpr const char *kCorpusPath = "/usr/bin/qemu-system-x86_64";

// When Error is not empty the compressed streams and Out were never filled, so users test it
// first.
struct Corpus {
  std::vector<uint8_t> Plain, Lz4, Lzvn, Lzss, Out;
  std::string Error;
};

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

Corpus &Shared() {
  static Corpus *corpus = [] {
    auto *c = new Corpus;
    std::ifstream in(kCorpusPath, std::ios::binary);
    c->Plain.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that did not open also ends up here, as the iterators then yield nothing.
    if (c->Plain.empty()) {
      c->Error = std::string("cannot read ") + kCorpusPath;
      return c;
    }
    const int size = static_cast<int>(c->Plain.size());
    c->Lz4.resize(LZ4_compressBound(size));
    // The buffer first has LZ4's worst-case size, so compression cannot run out of room, and is
    // then cut to the bytes produced.
    c->Lz4.resize(LZ4_compress_default(reinterpret_cast<const char *>(c->Plain.data()),
                                       reinterpret_cast<char *>(c->Lz4.data()), size,
                                       static_cast<int>(c->Lz4.size())));
    c->Lzvn = lzcodec::LzvnEncode(c->Plain.data(), c->Plain.size());
    c->Lzss = lzcodec::LzssEncode(c->Plain.data(), c->Plain.size());
    c->Out.resize(c->Plain.size());
    return c;
  }();
  return *corpus;
}

using Decoder = size_t (*)(Corpus &);

size_t DecodeLzvn(Corpus &c) { return DecompressLZVN(c.Out.data(), c.Out.size(), c.Lzvn.data(), c.Lzvn.size()); }
size_t DecodeLzss(Corpus &c) { return DecompressLZSS(c.Out.data(), c.Out.size(), c.Lzss.data(), c.Lzss.size()); }
// Reads the same stream as DecodeLzss, so their ratio reflects the decoders alone.
size_t DecodeRing(Corpus &c) { return RingLzss(c.Out.data(), c.Out.size(), c.Lzss.data(), c.Lzss.size()); }
size_t DecodeLz4(Corpus &c) {
  const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(c.Lz4.data()), reinterpret_cast<char *>(c.Out.data()),
                                    static_cast<int>(c.Lz4.size()), static_cast<int>(c.Out.size()));
  // An LZ4 error is negative; 0 can never equal the size of the non-empty corpus, so Run's check
  // rejects it.
  return n < 0 ? 0 : static_cast<size_t>(n);
}
size_t Copy(Corpus &c) {
  std::memcpy(c.Out.data(), c.Plain.data(), c.Plain.size());
  return c.Plain.size();
}

void Run(benchmark::State &state, Decoder decode) {
  Corpus &c = Shared();
  if (!c.Error.empty()) {
    state.SkipWithError(c.Error.c_str());
    return;
  }
  // Wipes what the previous decoder left; otherwise a decoder that wrote nothing could pass on
  // another's correct bytes.
  std::memset(c.Out.data(), 0xA5, c.Out.size());
  if (decode(c) != c.Plain.size() || c.Out != c.Plain) {
    state.SkipWithError("decoded bytes differ from the corpus");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode(c));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.Plain.size()));
}

const std::vector<bench::Comparison> kComparisons = {
    {"LZVN/ours", "LZ4/liblz4", 0.8},
    {"LZSS/ours", "LZSS/ring-buffer", 2.0},
    {"LZVN/ours", "memcpy", 0},
    {"LZSS/ours", "memcpy", 0},
    {"LZSS/ours", "LZ4/liblz4", 0},
    {"LZ4/liblz4", "memcpy", 0},
};

// Sizes are percentages of the original, so lower is better. If a filter kept the benchmarks from
// running, Shared() does its compression here.
void PrintCorpus() {
  const Corpus &c = Shared();
  if (!c.Error.empty()) return;
  const double plain = static_cast<double>(c.Plain.size());
  std::printf("\n%s: %zu bytes; compressed to LZVN %.1f%%, LZSS %.1f%%, LZ4 %.1f%%\n", kCorpusPath, c.Plain.size(),
              100.0 * c.Lzvn.size() / plain, 100.0 * c.Lzss.size() / plain, 100.0 * c.Lz4.size() / plain);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> args = bench::WithInterleaving(argc, argv);
  argc = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&argc, args.data());
  bench::Measured(benchmark::RegisterBenchmark("LZVN/ours", Run, DecodeLzvn));
  bench::Measured(benchmark::RegisterBenchmark("LZ4/liblz4", Run, DecodeLz4));
  bench::Measured(benchmark::RegisterBenchmark("LZSS/ours", Run, DecodeLzss));
  bench::Measured(benchmark::RegisterBenchmark("LZSS/ring-buffer", Run, DecodeRing));
  bench::Measured(benchmark::RegisterBenchmark("memcpy", Run, Copy));
  bench::RatioReporter reporter("throughput ratio", kComparisons);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  PrintCorpus();
  benchmark::Shutdown();
  return 0;
}
