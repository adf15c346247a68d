// The authenticated-restart payload on simfw, encrypted by OpenSSL: which key opens it, what is handed on, what
// is deleted, and that no key is left behind.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_globals.h"
#include "diag/boot_info_payload.h"
#include "diag/boot_notes.h"
#include "platform/settings.h"
#include "sim/boot_note_memory.h"
#include "sim/simfw.h"
#include "sim/smc_io_protocol.h"
#include "unit/lib/lib_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kStored = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Values depend on position and seed and wrap at 256: seed 0x10 starts 0x10, 0x2D, 0x4A and has
// 0xF9 at index 8. Different seeds keep the keys distinguishable when they are compared or
// searched for.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + 29 * i + (i >> 3));
  return b;
}

// The default payload carries both keys. The two key fields are always filled to their full 128
// bytes, whatever the flag and the length say, so a test can tell whether unused bytes were handed
// on.
struct Contents {
  uint32_t kek_present = 1;
  Bytes kek = Pattern(128, 0x10);
  uint32_t kernel_key_length = 48;
  Bytes kernel_key = Pattern(128, 0x80);
};

// Lays out the 304 bytes: digest at 0, eight further bytes at 32, KEK flag at 40, KEK at 44,
// kernel key length at 172 and kernel key at 176. The digest is computed last, because it covers
// the 272 bytes from offset 32 to the end.
Bytes Plaintext(const Contents &c) {
  Bytes p(kBootInfoPayloadSize, 0);
  const Bytes covered = Pattern(8, 0x33);
  memcpy(&p[32], covered.data(), 8);
  memcpy(&p[40], &c.kek_present, 4);
  memcpy(&p[44], c.kek.data(), 128);
  memcpy(&p[172], &c.kernel_key_length, 4);
  memcpy(&p[176], c.kernel_key.data(), 128);
  SHA256(&p[32], kBootInfoPayloadSize - 32, &p[0]);
  return p;
}

// AES-128-XTS with key 1 = key[0..15], key 2 = key[16..31], and key 2 as the tweak.
Bytes Encrypt(const Bytes &key, const Bytes &plain) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size());
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_xts(), nullptr, key.data(), key.data() + 16), 1);
  // The whole payload goes through one update, since XTS treats it as a single data unit. The
  // length check below confirms that all of it came out, which is why no final call is needed.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(n, static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

PayloadKeyRecord KeyRecord(const Bytes &key) {
  PayloadKeyRecord r = {};
  // Length counts one XTS key, although all 32 bytes of the pair are copied.
  r.Length = 16;
  memcpy(r.Bytes, key.data(), key.size());
  return r;
}

bool Contains(const uint8_t *hay, size_t hay_size, const Bytes &needle) {
  // Adding to i instead of subtracting from hay_size keeps the bound right when the needle is the
  // longer one, as an unsigned difference would wrap. In a 49152-byte area the last start tried
  // for a 16-byte needle is 49136.
  for (size_t i = 0; i + needle.size() <= hay_size; i++)
    if (memcmp(hay + i, needle.data(), needle.size()) == 0) return true;
  return false;
}

class BootInfoPayload : public LibMachine {
 protected:
  void SetUp() override {
    LibMachine::SetUp();
    ASSERT_EQ(simfw::InstallSmcIo({}), EFI_SUCCESS);
    // Zeroed records are the baseline NothingHandedOn compares against.
    memset(&kek_, 0, sizeof(kek_));
    memset(&kernel_key_, 0, sizeof(kernel_key_));
  }
  void PutPayload(const Bytes &ciphertext) {
    simfw::PutVariable(kOrvelUnlockVariableGuid, u"boot-info-payload", kStored, ciphertext);
  }
  static bool PayloadPresent() { return simfw::FindVariable(kOrvelUnlockVariableGuid, u"boot-info-payload"); }
  static bool NotePresent() { return simfw::FindVariable(kOrvelBootVariableGuid, u"boot-note"); }
  static Bytes Hbkp() {
    Bytes v;
    simfw::SmcValue("HBKP", &v);
    return v;
  }
  int Process(UINT64 flags = 0) { return ProcessBootInfoPayload(flags, &kek_, &kernel_key_); }
  // Compares the whole records, so key bytes written without a length, or a length without bytes,
  // count as handed on.
  bool NothingHandedOn() const {
    const PayloadKeyRecord empty = {};
    return memcmp(&kek_, &empty, sizeof(empty)) == 0 && memcmp(&kernel_key_, &empty, sizeof(empty)) == 0;
  }

  Bytes key_ = Pattern(32, 0x41);  // the payload key: XTS key 1, then key 2
  Contents contents_;
  PayloadKeyRecord kek_, kernel_key_;
};

TEST_F(BootInfoPayload, DigestCoversBytes32To303) {
  const Bytes plain = Plaintext(contents_);
  const Bytes cipher = Encrypt(key_, plain);
  const PayloadKeyRecord key = KeyRecord(key_);
  Bytes out(kBootInfoPayloadSize);
  ASSERT_EQ(DecryptBootInfoPayload(cipher.data(), out.data(), &key), EFI_SUCCESS);
  EXPECT_EQ(out, plain);
  Bytes in_place = cipher;
  ASSERT_EQ(DecryptBootInfoPayload(in_place.data(), in_place.data(), &key), EFI_SUCCESS);
  EXPECT_EQ(in_place, plain);

  // Takes the edges of the fields: the digest's first and last byte, both ends of the eight bytes
  // after it, the KEK flag, the last KEK byte, the first length byte and the last kernel key byte.
  for (size_t offset : {0u, 31u, 32u, 39u, 40u, 171u, 172u, 303u}) {
    SCOPED_TRACE(offset);
    Bytes changed = plain;
    // The bit is flipped before encryption, so exactly one decrypted bit is wrong. At 0 and 31 the
    // stored digest is what changes; at the other offsets it is the data it covers.
    changed[offset] ^= 1;
    EXPECT_EQ(DecryptBootInfoPayload(Encrypt(key_, changed).data(), out.data(), &key), EFI_CRC_ERROR);
  }
  EXPECT_EQ(DecryptBootInfoPayload(cipher.data(), out.data(), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(BootInfoPayload, SmcKeyOpensThePayloadAndBothVariablesGo) {
  PutPayload(Encrypt(key_, Plaintext(contents_)));
  simfw::SetSmcValue("HBKP", key_);
  const std::vector<uint64_t> copies = simfw::LeaveKeyInMemory(key_);  // not needed, so not touched

  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(kek_.Length, 16u);
  EXPECT_EQ(Bytes(kek_.Bytes, kek_.Bytes + 16), Bytes(contents_.kek.begin(), contents_.kek.begin() + 16));
  // The payload's KEK field was full, so zeros here show that only its first 16 bytes are passed
  // on.
  EXPECT_EQ(Bytes(kek_.Bytes + 16, kek_.Bytes + 128), Bytes(112, 0));
  EXPECT_EQ(kernel_key_.Length, 48u);
  EXPECT_EQ(Bytes(kernel_key_.Bytes, kernel_key_.Bytes + 48), Bytes(contents_.kernel_key.begin(), contents_.kernel_key.begin() + 48));
  EXPECT_FALSE(PayloadPresent());
  EXPECT_FALSE(NotePresent());
  // Reading the SMC key uses it up: its value is overwritten with zeros while the key itself
  // stays.
  EXPECT_EQ(Hbkp(), Bytes(32, 0));
  const uint8_t *copy = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(copies[0]));
  // The copy survives because the SMC key already opened the payload; the note was deleted without
  // being followed.
  EXPECT_EQ(Bytes(copy, copy + 32), key_);
}

// The SMC's key has already been used (zeros): the digest fails and the note's copy opens the payload.
TEST_F(BootInfoPayload, ZeroSmcKeyFallsBackToTheBootNote) {
  PutPayload(Encrypt(key_, Plaintext(contents_)));
  simfw::SetSmcValue("HBKP", Bytes(32, 0));
  const std::vector<uint64_t> copies = simfw::LeaveKeyInMemory(key_);

  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(kek_.Length, 16u);
  EXPECT_EQ(Bytes(kek_.Bytes, kek_.Bytes + 16), Bytes(contents_.kek.begin(), contents_.kek.begin() + 16));
  EXPECT_EQ(kernel_key_.Length, 48u);
  EXPECT_FALSE(PayloadPresent());
  EXPECT_FALSE(NotePresent());
  const uint8_t *copy = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(copies[0]));
  // Unlike in the test before, this copy was the one used, so it had to be wiped.
  EXPECT_EQ(Bytes(copy, copy + 32), Bytes(32, 0));
}

// A kernel key alone: the KEK record stays empty, so the unlock still shows the login window.
TEST_F(BootInfoPayload, OnlyAKernelKeyIsHandedOnAlone) {
  Contents c = contents_;
  // The KEK bytes stay in the payload; the cleared flag alone must keep them from being handed on.
  c.kek_present = 0;
  // 128 is the largest length accepted, as it fills the field exactly; 129 is among the refused
  // cases below.
  c.kernel_key_length = 128;
  PutPayload(Encrypt(key_, Plaintext(c)));
  simfw::SetSmcValue("HBKP", key_);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(kek_.Length, 0u);
  EXPECT_EQ(kernel_key_.Length, 128u);
  EXPECT_EQ(Bytes(kernel_key_.Bytes, kernel_key_.Bytes + 128), c.kernel_key);
}

TEST_F(BootInfoPayload, RefusedPayloadsHandNothingOn) {
  // This payload and the oversized one get a correct digest over their odd values, so it is the
  // checks on the contents that must refuse them, not the digest.
  Contents no_keys = contents_;
  no_keys.kek_present = 0;
  no_keys.kernel_key_length = 0;
  Contents oversized = contents_;
  oversized.kernel_key_length = 129;
  const Bytes good = Encrypt(key_, Plaintext(contents_));
  // Each row describes one machine. The 320-byte payload is the only one expected to stay in its
  // variable; the 288-byte one, also the wrong size, is deleted.
  const struct {
    const char *name;
    Bytes payload;  // empty: no variable
    Bytes smc;      // empty: no HBKP
    bool note;      // a copy of the right key in memory
    bool payload_kept;
  } cases[] = {
      {"no payload", {}, key_, true, false},
      {"neither SMC key nor note", good, {}, false, false},
      {"wrong SMC key, no note", good, Pattern(32, 0x99), false, false},
      {"payload short of 304 bytes", Bytes(good.begin(), good.begin() + 288), key_, false, false},
      {"payload above 304 bytes", Bytes(320, 7), key_, false, true},
      {"no key inside", Encrypt(key_, Plaintext(no_keys)), key_, false, false},
      {"kernel key longer than its field", Encrypt(key_, Plaintext(oversized)), key_, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The reset discards what SetUp prepared, so the library and the SMC protocol are set up
    // again. The records are not cleared between rows, which works because a refusal must leave
    // them at zero.
    simfw::Reset();
    ASSERT_EQ(EfiInitializeDriverLib(nullptr, simfw::SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(simfw::InstallSmcIo({}), EFI_SUCCESS);
    if (!c.payload.empty()) PutPayload(c.payload);
    if (!c.smc.empty()) simfw::SetSmcValue("HBKP", c.smc);
    if (c.note) simfw::LeaveKeyInMemory(key_);
    EXPECT_EQ(Process(), -1);
    EXPECT_TRUE(NothingHandedOn());
    EXPECT_EQ(PayloadPresent(), c.payload_kept);
  }
}

TEST_F(BootInfoPayload, HibernationResumeAndRecoverySystemDeleteBothUnread) {
  for (UINT64 flag : {kBootHibernateResume, kBootRecoverySystem}) {
    SCOPED_TRACE(flag);
    PutPayload(Encrypt(key_, Plaintext(contents_)));
    simfw::SetSmcValue("HBKP", key_);
    simfw::LeaveKeyInMemory(key_);
    // Cleared after the setup, so that the reads counted below are those of the call under test.
    simfw::ClearCallLog();
    // Returns 0 although no key is handed on: with these flags, deleting the variables is the
    // complete job, and the SMC key keeps its value.
    EXPECT_EQ(Process(flag), 0);
    EXPECT_FALSE(PayloadPresent());
    EXPECT_FALSE(NotePresent());
    EXPECT_TRUE(simfw::CallsTo("GetVariable").empty());
    EXPECT_TRUE(simfw::CallsTo("SmcIo.SmcReadValue").empty());
    EXPECT_EQ(Hbkp(), key_);
    EXPECT_TRUE(NothingHandedOn());
  }
}

// The step of the boot: the keys wait in their records for the unlock, the seed for the hand-off, which takes
// it once.
TEST_F(BootInfoPayload, TheBootStepKeepsKeysAndSeedForLater) {
  PutPayload(Encrypt(key_, Plaintext(contents_)));
  simfw::SetSmcValue("HBKP", key_);
  // The step takes no arguments, so an ordinary boot is selected through the global state.
  gBoot.BootFlags = 0;
  WriteBootNotesAndEntropySeed();
  // This points at the stored records, not at a copy, so the same pointer can show at the end that
  // they were cleared.
  BootNoteKeys *keys = AuthenticatedRestartKeys();
  EXPECT_EQ(keys->Kek.Length, 16u);
  EXPECT_EQ(keys->KernelKey.Length, 48u);

  UINT8 seed[kEntropySeedLength];
  // A buffer of the wrong size is refused without using up the seed, as the full-size call right
  // after it still succeeds.
  EXPECT_EQ(TakeEntropySeed(seed, 32), EFI_INVALID_PARAMETER);
  ASSERT_EQ(TakeEntropySeed(seed, sizeof(seed)), EFI_SUCCESS);
  EXPECT_NE(Bytes(seed, seed + 64), Bytes(64, 0));
  // The seed was given out once already, so a second request finds none.
  EXPECT_EQ(TakeEntropySeed(seed, sizeof(seed)), EFI_NOT_READY);

  ClearBootNoteSecrets();
  const BootNoteKeys empty = {};
  EXPECT_EQ(memcmp(keys, &empty, sizeof(empty)), 0);
}

// What the payload passes through lives on the stack; after the call none of the keys may be found there.
constexpr size_t kStackArea = 48 * 1024;

// Overwrites what earlier calls left on the stack, so a key found later must come from the call
// under test. It must not be inlined, or the array would become part of the caller's frame;
// volatile keeps stores that nothing reads from being removed.
__attribute__((noinline)) void PaintStack() {
  volatile uint8_t area[kStackArea];
  for (size_t i = 0; i < kStackArea; i++) area[i] = 0xA5;
}

// Copies the dead stack below this frame into `below` (kStackArea bytes, allocated by the caller) right after
// the call, without calling anything else that would reuse it.
__attribute__((noinline)) int ProcessAndCopyStack(PayloadKeyRecord *kek, PayloadKeyRecord *kernel_key, uint8_t *below) {
  uintptr_t sp;
  // The stack grows downwards on x86-64, so the frames of functions called from here lie below
  // this address.
  __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
  // Painting and payload processing start from the same frame, so their stack areas overlap. Use
  // deeper than 48 KiB would be neither painted nor searched.
  PaintStack();
  const int result = ProcessBootInfoPayload(0, kek, kernel_key);
  const volatile uint8_t *from = reinterpret_cast<const volatile uint8_t *>(sp - kStackArea);
  // Reading through volatile keeps this a plain loop; a memcpy call in its place could overwrite
  // part of the stack being copied.
  for (size_t i = 0; i < kStackArea; i++) below[i] = from[i];
  return result;
}

TEST_F(BootInfoPayload, NoKeyIsLeftOnTheStack) {
  // Each needle is 16 bytes, with the two XTS keys searched for separately, so a leftover holding
  // just one of them is still found.
  const std::vector<Bytes> needles = {Bytes(key_.begin(), key_.begin() + 16), Bytes(key_.begin() + 16, key_.end()),
                                      Bytes(contents_.kek.begin(), contents_.kek.begin() + 16),
                                      Bytes(contents_.kernel_key.begin(), contents_.kernel_key.begin() + 16)};
  for (bool through_note : {false, true}) {
    SCOPED_TRACE(through_note ? "boot note" : "SMC");
    PutPayload(Encrypt(key_, Plaintext(contents_)));
    // A zero SMC key fails the digest and forces the second pass through the boot note, so both
    // ways of getting the key are searched for leftovers.
    simfw::SetSmcValue("HBKP", through_note ? Bytes(32, 0) : key_);
    if (through_note) simfw::LeaveKeyInMemory(key_);
    std::vector<uint8_t> below(kStackArea);
    EXPECT_EQ(ProcessAndCopyStack(&kek_, &kernel_key_, below.data()), 0);
    for (const Bytes &needle : needles) EXPECT_FALSE(Contains(below.data(), below.size(), needle));
    EXPECT_EQ(Hbkp(), Bytes(32, 0));
  }
}

}  // namespace
