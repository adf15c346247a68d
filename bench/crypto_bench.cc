// The cryptographic primitives against OpenSSL, in the same run: CBC and XTS decryption and SHA-256 of
// 16 MiB, and PBKDF2-HMAC-SHA-256 iterations. A second pass re-executes this program with OpenSSL's AES
// instruction and vector-permute code masked off, so that our table path meets OpenSSL's table code.
// The summary prints each ratio (our throughput / OpenSSL's) beside its goal.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cpuid.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "ratio_reporter.h"
#include "crypto/cbc.h"
#include "crypto/cpu_capabilities.h"
#include "crypto/pbkdf2.h"
#include "crypto/sha256.h"
#include "crypto/xts.h"

namespace {

// Times our AES, SHA-256 and PBKDF2 code and OpenSSL's on identical inputs, so that the pairs can
// be turned into ratios. Shared() makes the plaintext, keys and IV once; before a decryption loop
// is timed OpenSSL encrypts that plaintext, then the side under test decrypts it into the common
// Out buffer, which is compared with the plaintext afterwards. main registers one of two benchmark
// sets according to gTablePass, runs it and prints the summary. The first process then forks and
// re-executes itself with two environment variables set; that child runs the table set and goes no
// further.
constexpr size_t kBulk = 16u << 20;
constexpr uint32_t kPbkdf2Iterations = 4096;
// Bits 57 (AES instructions), 41 (SSSE3, which the vector-permute and bit-sliced AES need) and 28 (hyper-
// threading, on which OpenSSL's CBC loop turns from its full lookup tables to its compact S-box-only code) of
// OpenSSL's capability vector. With all three clear, OpenSSL's CBC runs its full-table rounds; its XTS goes
// through its single-block AES, which is the compact table code whatever the mask says.
constexpr const char *kOpenSslTableMask = "~0x200020010000000";
// Only the presence of this variable is tested, not its value. RunTablePass sets it in the child,
// which is how the re-executed program knows its role.
constexpr const char *kTablePassVariable = "VELMAR_CRYPTO_BENCH_TABLE_PASS";

// Set at the top of main and must be settled before RegisterAll, which picks the benchmark set
// from it.
bool gTablePass = false;

// Builds the capability word from CPUID. The SHA bit needs leaf 7's SHA flag and also SSSE3 and
// SSE4.1 (leaf 1, ECX bits 9 and 19). Those two are read into a bool first, because the leaf 7
// query overwrites the same four registers.
uint32_t HostCapabilities() {
  unsigned a, b, c, d;
  uint32_t word = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    if (c & (1u << 25)) word |= kCpuCapabilityAes;
    const bool vectors = (c & (1u << 9)) && (c & (1u << 19));
    if (vectors && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29))) word |= kCpuCapabilitySha;
  }
  return word;
}

struct Buffers {
  std::vector<uint8_t> Plain, Cipher, Out;
  uint8_t Key1[32], Key2[32], Iv[16];
};

Buffers &Shared() {
  // Built on first use and kept for the life of the process. The fixed seed gives the same bytes
  // in both passes and from one run to the next.
  static Buffers *b = [] {
    auto *n = new Buffers;
    std::mt19937 rng(16);
    n->Plain.resize(kBulk);
    for (auto &x : n->Plain) x = static_cast<uint8_t>(rng());
    for (auto &x : n->Key1) x = static_cast<uint8_t>(rng());
    for (auto &x : n->Key2) x = static_cast<uint8_t>(rng());
    for (auto &x : n->Iv) x = static_cast<uint8_t>(rng());
    n->Out.resize(kBulk);
    return n;
  }();
  return *b;
}

const EVP_CIPHER *CbcCipher(int bits) { return bits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(); }

std::vector<uint8_t> OpenSslEncrypt(const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv) {
  Buffers &b = Shared();
  // Padding is off and kBulk is a multiple of 16, so the ciphertext comes out exactly as long as
  // the plaintext. The 32 spare bytes are only headroom, and the final resize trims them.
  std::vector<uint8_t> out(kBulk + 32);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, b.Plain.data(), static_cast<int>(kBulk));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + tail);
  return out;
}

// OpenSSL takes the two XTS keys as one string, data key first and tweak key second: 16 + 16 = 32
// bytes for AES-128. XtsOurs hands the same two halves to XtsStart separately, so the order here
// must match.
std::vector<uint8_t> XtsKey() {
  Buffers &b = Shared();
  std::vector<uint8_t> k(b.Key1, b.Key1 + 16);
  k.insert(k.end(), b.Key2, b.Key2 + 16);
  return k;
}

void OpenSslDecryptLoop(benchmark::State &state, const EVP_CIPHER *cipher, const uint8_t *key,
                        const std::vector<uint8_t> &ciphertext) {
  Buffers &b = Shared();
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    // Starting afresh in each iteration puts the IV back. Without it a second CBC pass would chain
    // from the last ciphertext block of the first, and the first plaintext block would come out
    // wrong.
    EVP_DecryptInit_ex(ctx, cipher, nullptr, key, b.Iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, b.Out.data(), &n, ciphertext.data(), static_cast<int>(kBulk));
    benchmark::DoNotOptimize(b.Out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  // Checked once, outside the timed loop, so the comparison covers the last iteration's output and
  // costs the measurement nothing.
  if (memcmp(b.Out.data(), b.Plain.data(), kBulk) != 0) state.SkipWithError("OpenSSL decryption mismatch");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBulk);
}

void CbcOurs(benchmark::State &state, int bits, uint32_t capabilities) {
  Buffers &b = Shared();
  const std::vector<uint8_t> ciphertext = OpenSslEncrypt(CbcCipher(bits), b.Key1, b.Iv);
  AesKeySchedule schedule;
  AesDecryptKey(b.Key1, bits, &schedule);
  // CpuCapabilities is a global that selects the code path. Our benchmarks set it themselves
  // before their loops, so the random order in which they run cannot leave them with another one's
  // value.
  CpuCapabilities = capabilities;
  for (auto _ : state) {
    // The length is given in 16-byte blocks: 16 MiB / 16 = 1,048,576. The IV is passed anew on
    // each call, so the iterations repeat the same work.
    AesCbcDecrypt(ciphertext.data(), b.Iv, static_cast<int32_t>(kBulk / 16), b.Out.data(), &schedule);
    benchmark::DoNotOptimize(b.Out.data());
  }
  if (memcmp(b.Out.data(), b.Plain.data(), kBulk) != 0) state.SkipWithError("decryption mismatch");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBulk);
}

void CbcOpenSsl(benchmark::State &state, int bits) {
  Buffers &b = Shared();
  // The ciphertext is made while the arguments are evaluated, before any timing. The temporary
  // lives until the call returns, so the reference held by the loop stays valid.
  OpenSslDecryptLoop(state, CbcCipher(bits), b.Key1, OpenSslEncrypt(CbcCipher(bits), b.Key1, b.Iv));
}

void XtsOurs(benchmark::State &state, uint32_t capabilities) {
  Buffers &b = Shared();
  const std::vector<uint8_t> key = XtsKey();
  const std::vector<uint8_t> ciphertext = OpenSslEncrypt(EVP_aes_128_xts(), key.data(), b.Iv);
  XtsContext ctx;
  XtsStart(0, nullptr, b.Key1, 16, b.Key2, 16, 0, 0, &ctx);
  CpuCapabilities = capabilities;
  for (auto _ : state) {
    // The 16 MiB go through as a single XTS data unit with Iv as its tweak, as in OpenSslEncrypt;
    // splitting the call would restart the tweak and change the result.
    XtsDecrypt(ciphertext.data(), kBulk, b.Out.data(), b.Iv, &ctx);
    benchmark::DoNotOptimize(b.Out.data());
  }
  XtsDone(&ctx);
  if (memcmp(b.Out.data(), b.Plain.data(), kBulk) != 0) state.SkipWithError("decryption mismatch");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBulk);
}

void XtsOpenSsl(benchmark::State &state) {
  Buffers &b = Shared();
  const std::vector<uint8_t> key = XtsKey();
  OpenSslDecryptLoop(state, EVP_aes_128_xts(), key.data(), OpenSslEncrypt(EVP_aes_128_xts(), key.data(), b.Iv));
}

void Sha256Ours(benchmark::State &state) {
  Buffers &b = Shared();
  CpuCapabilities = HostCapabilities();
  uint8_t digest[32];
  for (auto _ : state) {
    Sha256Digest(b.Plain.data(), kBulk, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBulk);
}

void Sha256OpenSsl(benchmark::State &state) {
  Buffers &b = Shared();
  uint8_t digest[32];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(b.Plain.data(), kBulk, digest, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBulk);
}

const char kPassword[] = "correct horse battery staple";
const uint8_t kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void Pbkdf2Ours(benchmark::State &state) {
  CpuCapabilities = HostCapabilities();
  uint8_t key[32];
  for (auto _ : state) {
    // sizeof kPassword - 1 leaves out the terminating null, so both sides use the same 28
    // characters. The 32-byte key is exactly one SHA-256 output block, hence one derivation runs
    // the 4096 iterations once.
    Pbkdf2DeriveKey(kPbkdf2Algorithm, reinterpret_cast<const uint8_t *>(kPassword), sizeof kPassword - 1, kSalt,
                    sizeof kSalt, kPbkdf2PrfHmacSha256, kPbkdf2Iterations, key, sizeof key);
    benchmark::DoNotOptimize(key);
  }
  // Counts PBKDF2 iterations instead of bytes. RatioReporter accepts either counter, but the two
  // sides of a comparison have to use the same one.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPbkdf2Iterations);
}

void Pbkdf2OpenSsl(benchmark::State &state) {
  uint8_t key[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, kSalt, sizeof kSalt, kPbkdf2Iterations, EVP_sha256(),
                      sizeof key, key);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPbkdf2Iterations);
}

// The names must equal the registered ones exactly. One table serves both passes: PrintSummary
// leaves out a pair with no results, so the first process shows the first five rows and the child
// the three tables/ rows.
const std::vector<bench::Comparison> kComparisons = {
    {"CBC-128/ours", "CBC-128/openssl", 0.8},
    {"CBC-256/ours", "CBC-256/openssl", 0.8},
    {"XTS-128/ours", "XTS-128/openssl", 0.6},
    {"SHA-256/ours", "SHA-256/openssl", 0.8},
    {"PBKDF2-HMAC-SHA-256/ours", "PBKDF2-HMAC-SHA-256/openssl", 0.6},
    {"tables/CBC-128/ours", "tables/CBC-128/openssl", 0.8},
    {"tables/CBC-256/ours", "tables/CBC-256/openssl", 0.8},
    {"tables/XTS-128/ours", "tables/XTS-128/openssl", 0.8},
};

void RegisterAll() {
  if (!gTablePass) {
    const uint32_t host = HostCapabilities();
    bench::Measured(benchmark::RegisterBenchmark("CBC-128/ours", CbcOurs, 128, host));
    bench::Measured(benchmark::RegisterBenchmark("CBC-128/openssl", CbcOpenSsl, 128));
    bench::Measured(benchmark::RegisterBenchmark("CBC-256/ours", CbcOurs, 256, host));
    bench::Measured(benchmark::RegisterBenchmark("CBC-256/openssl", CbcOpenSsl, 256));
    bench::Measured(benchmark::RegisterBenchmark("XTS-128/ours", XtsOurs, host));
    bench::Measured(benchmark::RegisterBenchmark("XTS-128/openssl", XtsOpenSsl));
    bench::Measured(benchmark::RegisterBenchmark("SHA-256/ours", Sha256Ours));
    bench::Measured(benchmark::RegisterBenchmark("SHA-256/openssl", Sha256OpenSsl));
    bench::Measured(benchmark::RegisterBenchmark("PBKDF2-HMAC-SHA-256/ours", Pbkdf2Ours));
    bench::Measured(benchmark::RegisterBenchmark("PBKDF2-HMAC-SHA-256/openssl", Pbkdf2OpenSsl));
  } else {
    // A capability word of 0 keeps our side off the AES instructions; the OpenSSL side is held
    // back by the environment mask instead.
    bench::Measured(benchmark::RegisterBenchmark("tables/CBC-128/ours", CbcOurs, 128, 0u));
    bench::Measured(benchmark::RegisterBenchmark("tables/CBC-128/openssl", CbcOpenSsl, 128));
    bench::Measured(benchmark::RegisterBenchmark("tables/CBC-256/ours", CbcOurs, 256, 0u));
    bench::Measured(benchmark::RegisterBenchmark("tables/CBC-256/openssl", CbcOpenSsl, 256));
    bench::Measured(benchmark::RegisterBenchmark("tables/XTS-128/ours", XtsOurs, 0u));
    bench::Measured(benchmark::RegisterBenchmark("tables/XTS-128/openssl", XtsOpenSsl));
  }
}

// Runs this program again for the table pass, with OpenSSL's fast AES paths masked before it initialises.
int RunTablePass(char **argv) {
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    // Must be set before execv, since OpenSSL reads this variable when it starts up. Both setenv
    // calls run in the child only, so the parent's environment is unchanged.
    setenv("OPENSSL_ia32cap", kOpenSslTableMask, 1);
    setenv(kTablePassVariable, "1", 1);
    // /proc/self/exe names the running binary itself, so this works whatever argv[0] or the
    // current directory is.
    execv("/proc/self/exe", argv);
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited from
    // the parent; the parent then returns 127 as its own status.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal has no exit status and is reported as 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char **argv) {
  gTablePass = getenv(kTablePassVariable) != nullptr;
  // The arguments as the user gave them, including the null pointer at argv[argc] that execv needs
  // as terminator. The child adds the interleaving flag for itself.
  std::vector<char *> saved(argv, argv + argc + 1);
  std::vector<char *> args = bench::WithInterleaving(argc, argv);
  // The vector ends in a null pointer that is not an argument. Run without flags it holds the
  // program name, the interleaving flag and the null, so argc becomes 2.
  argc = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&argc, args.data());
  RegisterAll();
  if (gTablePass) {
    std::printf("\nTable pass: both sides on lookup tables (OPENSSL_ia32cap=%s)\n", getenv("OPENSSL_ia32cap"));
    std::fflush(stdout);
  }
  bench::RatioReporter reporter("ours / OpenSSL", kComparisons);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  // Only the first process starts another one; the child returns 0 below, which ends the
  // recursion.
  if (!gTablePass) return RunTablePass(saved.data());
  return 0;
}
