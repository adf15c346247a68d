// Signature checks against OpenSSL's RSA_verify, in the same run: one PKCS#1 v1.5 SHA-256 signature under a
// 2048-, 3072- and 4096-bit key (exponent 65537), the digest given, each side with its key set up once. The
// summary prints each ratio (our checks per second / OpenSSL's) beside its goal.
#include <benchmark/benchmark.h>
#include <openssl/rsa.h>

#include <map>
#include <random>

#include "crypto/rsa_verify.h"
#include "ratio_reporter.h"
#include "unit/crypto/openssl_rsa.h"

// RSA_verify is the peer named for this comparison; OpenSSL 3 marks the low-level RSA calls deprecated.
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

namespace {

namespace ossl = opensslrsa;

struct Fixture {
  ossl::Key Key{nullptr, EVP_PKEY_free};
  RSA *Rsa = nullptr;
  RsaPublicKey Ours = {};
  ossl::Bytes Digest, Signature;
  bool Ready = false;
};

Fixture &Shared(unsigned bits) {
  static std::map<unsigned, Fixture> fixtures;
  Fixture &f = fixtures[bits];
  if (f.Ready) return f;
  std::mt19937 rng(bits);
  ossl::Bytes message(4096);
  for (uint8_t &b : message) b = static_cast<uint8_t>(rng());
  f.Key = ossl::Generate(bits);
  f.Rsa = EVP_PKEY_get1_RSA(f.Key.get());
  ossl::Bytes n = ossl::Modulus(f.Key.get());
  f.Ready = f.Rsa && RsaPublicKeyInit(&f.Ours, n.data(), n.size()) == 0;
  f.Digest = ossl::Sha256(message);
  f.Signature = ossl::Sign(f.Key.get(), message);
  return f;
}

bool OursAccepts(const Fixture &f) {
  return RsaVerifySha256(&f.Ours, f.Digest.data(), f.Signature.data(), f.Signature.size()) == 0;
}

bool OpenSslAccepts(const Fixture &f) {
  return RSA_verify(NID_sha256, f.Digest.data(), static_cast<unsigned>(f.Digest.size()), f.Signature.data(),
                    static_cast<unsigned>(f.Signature.size()), f.Rsa) == 1;
}

void Run(benchmark::State &state, unsigned bits, bool (*verify)(const Fixture &)) {
  Fixture &f = Shared(bits);
  if (!f.Ready || !verify(f)) {
    state.SkipWithError("the signature does not verify");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(verify(f));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

const std::vector<bench::Comparison> kComparisons = {
    {"RSA-2048/ours", "RSA-2048/RSA_verify", 0.5},
    {"RSA-3072/ours", "RSA-3072/RSA_verify", 0.5},
    {"RSA-4096/ours", "RSA-4096/RSA_verify", 0.5},
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> args = bench::WithInterleaving(argc, argv);
  argc = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&argc, args.data());
  for (unsigned bits : {2048u, 3072u, 4096u}) {
    std::string name = "RSA-" + std::to_string(bits);
    bench::Measured(benchmark::RegisterBenchmark((name + "/ours").c_str(), Run, bits, OursAccepts))
        ->Unit(benchmark::kMicrosecond);
    bench::Measured(benchmark::RegisterBenchmark((name + "/RSA_verify").c_str(), Run, bits, OpenSslAccepts))
        ->Unit(benchmark::kMicrosecond);
  }
  bench::RatioReporter reporter("signature checks per second, ratio", kComparisons);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
