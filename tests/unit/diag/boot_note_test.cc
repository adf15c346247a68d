// The payload key's two hand-over paths on simfw: the SMC key and the copies a boot note names in memory.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diag/boot_note.h"
#include "lib/firmware_services.h"
#include "platform/settings.h"
#include "sim/boot_note_memory.h"
#include "sim/crc32.h"
#include "sim/simfw.h"
#include "sim/smc_io_protocol.h"
#include "unit/lib/lib_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// As 37 is odd, no value repeats within 256 bytes: seed 1 gives 1, 38, 75. At most one byte can be
// zero, so a wiped copy cannot be mistaken for a key.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + 37 * i);
  return b;
}

// Copies the bytes out, so the result keeps its value if the memory is wiped later. The address is
// used directly as a pointer and must be readable.
Bytes At(uint64_t address, size_t n) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
  return Bytes(p, p + n);
}

Bytes RecordBytes(const PayloadKeyRecord &r, size_t n) { return Bytes(r.Bytes, r.Bytes + n); }

// A different key of the same length whose CRC-32 equals `key`'s: its first bytes changed, its last four solved
// for backwards through the table (each table entry has its own top byte).
Bytes CrcTwin(const Bytes &key) {
  // The usual table for the reflected CRC-32, built one bit at a time. It is needed here because
  // solving backwards looks entries up by their top byte.
  std::array<uint32_t, 256> table;
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  Bytes twin = key;
  // Changes all but the last four bytes, so for a 16-byte key indices 0 to 11 differ for certain.
  // The key must be longer than four bytes for this to hold.
  for (size_t i = 0; i + 4 < twin.size(); i++) twin[i] ^= 0x5A;
  // CRC-32 inverts its register at the end; inverting again gives the raw register after the
  // changed bytes. The next line does the same for the whole original key, which is the value to
  // arrive at.
  uint32_t state = ~simfw::Crc32(twin.data(), twin.size() - 4);
  uint32_t r = ~simfw::Crc32(key.data(), key.size());
  uint8_t index[4];
  // A forward step shifts the register right by 8 and XORs in a table entry, so the top byte of
  // the result comes from the entry alone and identifies it. Working back from the last byte gives
  // all four entries.
  for (int j = 3; j >= 0; j--) {
    for (uint32_t k = 0; k < 256; k++)
      if ((table[k] >> 24) == (r >> 24)) index[j] = static_cast<uint8_t>(k);
    // Undoes one step. The low byte of the earlier register stays unknown and is left as zero,
    // which does no harm because only top bytes are examined in the four rounds.
    r = (r ^ table[index[j]]) << 8;
  }
  for (int j = 0; j < 4; j++) {
    // A forward step picks its entry by the low register byte XOR the data byte, so XORing the
    // register with the wanted index gives the data byte: 0x3C with index 0xA1 gives 0x9D.
    twin[twin.size() - 4 + j] = static_cast<uint8_t>((state ^ index[j]) & 0xFF);
    state = (state >> 8) ^ table[index[j]];
  }
  return twin;
}

// The end of a free range that the firmware's own memory follows directly.
uint64_t FreeRangeEndingBeforeFirmwareMemory() {
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = simfw::MemoryMap();
  for (const EFI_MEMORY_DESCRIPTOR &d : map) {
    if (d.Type != EfiConventionalMemory) continue;
    const uint64_t end = d.PhysicalStart + d.NumberOfPages * 4096;
    // The neighbour must begin exactly where the free range ends, and 8 bytes there must lie in
    // the arena, because the straddling key below writes that far past the end.
    for (const EFI_MEMORY_DESCRIPTOR &next : map)
      if (next.PhysicalStart == end && next.Type != EfiConventionalMemory && simfw::InArena(end, 8)) return end;
  }
  // Fails the test here, with a reason, if the memory layout offers no such place; the 0 is only
  // there because a value must be returned.
  ADD_FAILURE() << "no free range is followed by firmware memory";
  return 0;
}

class BootNote : public LibMachine {
 protected:
  void SetUp() override {
    LibMachine::SetUp();
    ASSERT_EQ(simfw::InstallSmcIo({}), EFI_SUCCESS);
    // Filled with 0xEE instead of zeros, so that RecordUntouched also notices a record that was
    // merely cleared.
    memset(&record_, 0xEE, sizeof(record_));
    sentinel_ = record_;
  }
  static bool NotePresent() { return simfw::FindVariable(kOrvelBootVariableGuid, u"boot-note"); }
  bool RecordUntouched() const { return memcmp(&record_, &sentinel_, sizeof(record_)) == 0; }

  PayloadKeyRecord record_, sentinel_;
};

TEST_F(BootNote, SmcKeyIsReadOnceAndOverwrittenWithZeros) {
  const Bytes key = Pattern(32, 1);
  simfw::SetSmcValue("HBKP", key);
  ASSERT_EQ(ReadSmcPayloadKey(&record_), EFI_SUCCESS);
  // All 32 bytes are handed over, but Length gives the size of one of the two XTS keys.
  EXPECT_EQ(record_.Length, 16u);
  EXPECT_EQ(RecordBytes(record_, 32), key);
  Bytes now;
  ASSERT_TRUE(simfw::SmcValue("HBKP", &now));
  EXPECT_EQ(now, Bytes(32, 0));
  // Exactly one write: the zeros that replace the key.
  ASSERT_EQ(simfw::CallsTo("SmcIo.SmcWriteValue").size(), 1u);
}

TEST_F(BootNote, SmcFailuresReturnTheirStatusAndWriteNothing) {
  const struct {
    const char *name;
    bool smc;
    // Runs after the reset and the optional SMC installation, since it places or breaks the key on
    // the fresh machine.
    std::function<void()> setup;
    EFI_STATUS expected;
  } cases[] = {
      {"no SMC protocol", false, [] {}, EFI_NOT_FOUND},
      {"no HBKP key", true, [] {}, EFI_NOT_FOUND},
      {"HBKP read fails", true, [] { simfw::SetSmcValue("HBKP", Pattern(32, 2)); simfw::FailSmcRead("HBKP"); },
       EFI_DEVICE_ERROR},
      {"HBKP of another size", true, [] { simfw::SetSmcValue("HBKP", Pattern(16, 3)); }, EFI_BAD_BUFFER_SIZE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    simfw::Reset();
    ASSERT_EQ(EfiInitializeDriverLib(nullptr, simfw::SystemTable()), EFI_SUCCESS);
    if (c.smc) ASSERT_EQ(simfw::InstallSmcIo({}), EFI_SUCCESS);
    c.setup();
    Bytes before;
    // Presence is recorded as well as the value, so the comparison after the call also catches a
    // key that was created or removed.
    const bool had = simfw::SmcValue("HBKP", &before);
    EXPECT_EQ(ReadSmcPayloadKey(&record_), c.expected);
    EXPECT_TRUE(RecordUntouched());
    // A key that could not be taken must not be zeroed either, or it would be lost without having
    // been used.
    EXPECT_TRUE(simfw::CallsTo("SmcIo.SmcWriteValue").empty());
    Bytes after;
    EXPECT_EQ(simfw::SmcValue("HBKP", &after), had);
    EXPECT_EQ(after, before);
  }
}

TEST_F(BootNote, MatchingCopyIsTakenAndWipedForBothKeyLengths) {
  for (size_t length : {16u, 32u}) {
    SCOPED_TRACE(length);
    const Bytes key = Pattern(length, 9);
    const Bytes decoy = Pattern(length, 77);
    // The decoy is listed first, so taking the first address without checking its CRC would give
    // the wrong key.
    std::vector<uint64_t> at = simfw::PlaceInFreeMemory({decoy, key});
    simfw::PutBootNote(simfw::BootNoteBytes(length, simfw::Crc32(key.data(), key.size()), at));
    ASSERT_EQ(RecoverKeyFromBootNote(&record_), EFI_SUCCESS);
    EXPECT_EQ(record_.Length, 16u);  // the record's length, whatever the copy's
    EXPECT_EQ(RecordBytes(record_, length), key);
    EXPECT_EQ(At(at[1], length), Bytes(length, 0));
    EXPECT_EQ(At(at[0], length), decoy);
    EXPECT_FALSE(NotePresent());
  }
}

TEST_F(BootNote, EveryMatchIsWipedAndTheLastOneWins) {
  const Bytes first = Pattern(16, 3);
  const Bytes second = CrcTwin(first);
  // Checks the helper first: without two different keys that share a CRC, the test would say
  // nothing about several matches.
  ASSERT_NE(first, second);
  ASSERT_EQ(simfw::Crc32(first.data(), 16), simfw::Crc32(second.data(), 16));
  std::vector<uint64_t> at = simfw::PlaceInFreeMemory({first, second});
  simfw::PutBootNote(simfw::BootNoteBytes(16, simfw::Crc32(first.data(), 16), at));
  ASSERT_EQ(RecoverKeyFromBootNote(&record_), EFI_SUCCESS);
  // The later key is in the record and both copies are gone, so the search has to go on after its
  // first match.
  EXPECT_EQ(RecordBytes(record_, 16), second);
  EXPECT_EQ(At(at[0], 16), Bytes(16, 0));
  EXPECT_EQ(At(at[1], 16), Bytes(16, 0));
}

TEST_F(BootNote, UnusableNotesAreDeletedAndFindNothing) {
  const Bytes key24 = Pattern(24, 5);
  const struct {
    const char *name;
    size_t key_length;
    size_t note_size;  // the note's bytes are cut to this size
  } cases[] = {
      {"key length 24", 24, 24},
      {"key length 0", 0, 24},
      {"note under 24 bytes", 16, 16},
      {"note of one word", 16, 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> at = simfw::PlaceInFreeMemory({key24});
    // The CRC is taken over as many bytes as the note claims, so the copy would match if the note
    // were accepted. Only the note's own form can cause the refusal.
    Bytes note = simfw::BootNoteBytes(c.key_length, simfw::Crc32(key24.data(), c.key_length), at);
    note.resize(c.note_size);
    simfw::PutBootNote(note);
    // An unusable note gives the same status as no note; a usable one whose candidates all fail
    // gives EFI_CRC_ERROR, as the next test shows.
    EXPECT_EQ(RecoverKeyFromBootNote(&record_), EFI_NOT_FOUND);
    EXPECT_FALSE(NotePresent());
    EXPECT_TRUE(RecordUntouched());
    EXPECT_EQ(At(at[0], 24), key24);
  }
  EXPECT_EQ(RecoverKeyFromBootNote(&record_), EFI_NOT_FOUND);  // no note at all
}

TEST_F(BootNote, WithoutAMatchTheNoteIsStillDeleted) {
  const Bytes key = Pattern(16, 4);
  const Bytes other = Pattern(16, 40);
  std::vector<uint64_t> at = simfw::PlaceInFreeMemory({other});
  simfw::PutBootNote(simfw::BootNoteBytes(16, simfw::Crc32(key.data(), 16), at));
  EXPECT_EQ(RecoverKeyFromBootNote(&record_), EFI_CRC_ERROR);
  EXPECT_FALSE(NotePresent());
  EXPECT_TRUE(RecordUntouched());
  EXPECT_EQ(At(at[0], 16), other);
}

// Only free memory is looked at. Each refused candidate below would match; the device window and the wrapping
// address would fault if they were read.
TEST_F(BootNote, CandidatesOutsideFreeMemoryAreNeitherReadNorWiped) {
  const Bytes key = Pattern(16, 6);
  void *firmware_data = simfw::FirmwareAllocate(EfiBootServicesData, 16);
  ASSERT_NE(firmware_data, nullptr);
  memcpy(firmware_data, key.data(), 16);
  const uint64_t hole = simfw::ReserveFirmwareMemory(EfiReservedMemoryType, 1, EFI_MEMORY_WB, false, 0x40000000);
  ASSERT_NE(hole, 0u);
  memcpy(reinterpret_cast<void *>(hole + 8), key.data(), 16);
  // The 16-byte key starts 8 bytes before the boundary, so a check of its first address alone
  // would accept it; the end must be free memory too.
  const uint64_t straddling = FreeRangeEndingBeforeFirmwareMemory() - 8;  // half free, half the firmware's
  memcpy(reinterpret_cast<void *>(straddling), key.data(), 16);
  // Left out of the first note on purpose: a matching key in free memory must not be found unless
  // the note names its address.
  std::vector<uint64_t> free_copy = simfw::PlaceInFreeMemory({key});
  // The last address is 0xFFFFFFFFFFFFFFF8. Adding 16 wraps to 8, so a range check that just
  // compares the computed end could let it through.
  const std::vector<uint64_t> refused = {0, reinterpret_cast<uintptr_t>(firmware_data), hole + 8, straddling,
                                         0xFED00000, ~0ull - 7};
  simfw::PutBootNote(simfw::BootNoteBytes(16, simfw::Crc32(key.data(), 16), refused));
  EXPECT_EQ(RecoverKeyFromBootNote(&record_), EFI_CRC_ERROR);
  EXPECT_EQ(At(reinterpret_cast<uintptr_t>(firmware_data), 16), key);
  EXPECT_EQ(At(hole + 8, 16), key);
  EXPECT_EQ(At(straddling, 16), key);

  // The same note with the free copy added finds that one.
  std::vector<uint64_t> with_free = refused;
  // Added last, so it is reached only if the six refused addresses are skipped and do not end the
  // search.
  with_free.push_back(free_copy[0]);
  simfw::PutBootNote(simfw::BootNoteBytes(16, simfw::Crc32(key.data(), 16), with_free));
  EXPECT_EQ(RecoverKeyFromBootNote(&record_), EFI_SUCCESS);
  EXPECT_EQ(RecordBytes(record_, 16), key);
  EXPECT_EQ(At(reinterpret_cast<uintptr_t>(firmware_data), 16), key);
}

// A firmware that reports a map larger than the buffer it filled: nothing past the buffer may be walked, so
// no candidate is examined (the free copy below would otherwise be found and wiped).
EFI_BOOT_SERVICES *gLyingServices;
// Kept in a global because the replacement is a plain function pointer and has no other way to
// reach the original.
decltype(EFI_BOOT_SERVICES::GetMemoryMap) gHonestGetMemoryMap;
EFI_STATUS EFIAPI GetMemoryMapOverstating(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
                                          UINT32 *version) {
  EFI_STATUS status = gHonestGetMemoryMap(size, map, key, descriptor_size, version);
  // Only a successful call is falsified, so a first call that asks for the needed size still gets
  // a true answer. A map of 2000 bytes is then reported as 128000.
  if (status == EFI_SUCCESS) *size *= 64;
  return status;
}

TEST_F(BootNote, MapLargerThanItsBufferIsNotWalked) {
  const Bytes key = Pattern(16, 8);
  std::vector<uint64_t> at = simfw::PlaceInFreeMemory({key});
  simfw::PutBootNote(simfw::BootNoteBytes(16, simfw::Crc32(key.data(), 16), at));
  gLyingServices = gFirmware.BootServices;
  gHonestGetMemoryMap = gLyingServices->GetMemoryMap;
  gLyingServices->GetMemoryMap = GetMemoryMapOverstating;
  const EFI_STATUS status = RecoverKeyFromBootNote(&record_);
  gLyingServices->GetMemoryMap = gHonestGetMemoryMap;
  EXPECT_EQ(status, EFI_CRC_ERROR);
  EXPECT_EQ(At(at[0], 16), key);
  EXPECT_TRUE(RecordUntouched());
  EXPECT_FALSE(NotePresent());
}

}  // namespace
