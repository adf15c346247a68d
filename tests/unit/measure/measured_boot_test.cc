// Measured boot against simfw's TPM, whose digests come from OpenSSL: what goes into PCRs 9 and 12 and the log,
// that a machine without a TPM sees no change, that a failing TPM is reported once and the boot goes on, that
// the kernel cache is parsed from the bytes that were measured, and the log copy the kernel is handed.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/file_access.h"
#include "handoff/device_tree.h"
#include "lib/kernel_memory.h"
#include "measure/event_log_handoff.h"
#include "measure/measured_boot.h"
#include "sim/simfw.h"
#include "sim/tcg2_protocol.h"
#include "unit/boot/volume_test_support.h"

namespace {

using Digest = std::array<uint8_t, 32>;

// The digest comes from OpenSSL rather than from the code under test, so an expected value can't
// share its mistakes.
Digest Sha256(const std::string &data) {
  Digest d;
  SHA256(reinterpret_cast<const uint8_t *>(data.data()), data.size(), d.data());
  return d;
}

// PCR = SHA-256(PCR || SHA-256(data)) for each item, from zeros.
Digest Replay(const std::vector<std::string> &items) {
  // Order counts and nothing is skipped: Replay({plist, ""}) extends twice, the second time with
  // the SHA-256 of zero bytes, and gives another value than Replay({plist}).
  Digest pcr = {};
  for (const std::string &item : items) {
    const Digest digest = Sha256(item);
    // The explicit length 32 matters because a digest may contain zero bytes, and the first PCR
    // value is all zeros. Each round hashes exactly 64 bytes: the old PCR, then the digest.
    std::string both(reinterpret_cast<const char *>(pcr.data()), 32);
    both.append(reinterpret_cast<const char *>(digest.data()), 32);
    pcr = Sha256(both);
  }
  return pcr;
}

// One log record as the tests compare it. The data keeps its exact byte length, so a stray
// terminator in the log would show up as a difference.
struct LoggedEvent {
  uint32_t pcr, type;
  Digest digest;
  std::string data;
};

// The records after the ID record of simfw's log (one SHA-256 digest each).
std::vector<LoggedEvent> Events(const std::vector<uint8_t> &log) {
  std::vector<LoggedEvent> events;
  uint32_t first = 0;
  // The first record has the older fixed layout: PCR index (4), type (4), a 20-byte digest, then
  // the data size at offset 28. Its data starts at 32, so the next record starts at 32 plus that
  // size.
  memcpy(&first, log.data() + 28, 4);
  for (size_t at = 32 + first; at < log.size();) {
    LoggedEvent e = {};
    memcpy(&e.pcr, &log[at], 4);
    memcpy(&e.type, &log[at + 4], 4);
    // Offsets hold for one SHA-256 digest per record: PCR (0), type (4), digest count (8),
    // algorithm (12), digest (14 to 45), data size (46), data (50). With a second digest in the
    // record, every offset after the first would be wrong.
    memcpy(e.digest.data(), &log[at + 14], 32);
    uint32_t size = 0;
    memcpy(&size, &log[at + 46], 4);
    e.data.assign(reinterpret_cast<const char *>(&log[at + 50]), size);
    events.push_back(e);
    // A record with 6 bytes of data takes 56 bytes. There is no bounds check here, so the function
    // must be given a complete log.
    at += 50 + size;
  }
  return events;
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class MeasuredBoot : public BootVolumeTest {
 protected:
  // The measuring state and the kernel memory range outlive a single test in this process. They
  // are cleared before the test as well as after it, so each test starts fresh whatever ran
  // earlier.
  void SetUp() override {
    BootVolumeTest::SetUp();
    ForgetMeasuredBoot();
    ResetKernelMemory();
  }
  void TearDown() override {
    DTFree();
    ResetKernelMemory();
    ForgetMeasuredBoot();
    BootVolumeTest::TearDown();
  }
};

TEST_F(MeasuredBoot, FilesGoIntoPcr9AndTheCommandLineIntoPcr12WithTheirEvents) {
  ASSERT_EQ(simfw::InstallTcg2(), EFI_SUCCESS);
  const std::string plist = "<plist>configuration</plist>", line = "slide=0 keepsyms=1";
  RunAsImage([&] {
    ASSERT_NE(MeasuringTpm(), nullptr);
    MeasureLoadedFile(u"\\System\\Library\\CoreServices\\com.orvel.Boot.plist", plist.data(), plist.size());
    // An empty file is still measured: a null pointer with size 0 extends PCR 9 and leaves an
    // event, which the replay of "" and the count of three events check.
    MeasureLoadedFile(u"empty", nullptr, 0);
    ASSERT_EQ(DTInit(), EFI_SUCCESS);
    // The copy of the log lies in the kernel region, so some kernel memory is allocated before
    // FinishMeasuredBoot runs.
    UINT64 size = 0x1000, address = 0xFFFFFF8000200000ull;
    ASSERT_NE(AllocateKernelMemory(&size, &address), 0u);
    FinishMeasuredBoot(DTLookup("/chosen", true), line.c_str());
  });
  // The files are replayed in the order they were loaded. The command line goes into a PCR of its
  // own and leaves this value alone.
  EXPECT_EQ(simfw::Tcg2Pcr(9), Replay({plist, ""}));
  EXPECT_EQ(simfw::Tcg2Pcr(12), Replay({line}));
  const auto events = Events(simfw::Tcg2EventLog());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].data, "\\System\\Library\\CoreServices\\com.orvel.Boot.plist");
  EXPECT_EQ(events[1].data, "empty");
  EXPECT_EQ(events[2].pcr, 12u);
  EXPECT_EQ(events[2].data, line);  // no terminator
  for (const auto &e : events) EXPECT_EQ(e.type, EV_IPL);
  EXPECT_EQ(simfw::ConsoleText().find("Measured boot"), std::string::npos);
}

TEST_F(MeasuredBoot, TheKernelGetsACopyOfTheWholeLog) {
  ASSERT_EQ(simfw::InstallTcg2(), EFI_SUCCESS);
  std::vector<uint8_t> copy;
  RunAsImage([&] {
    MeasureLoadedFile(u"kernel", "abc", 3);
    ASSERT_EQ(DTInit(), EFI_SUCCESS);
    UINT64 size = 0x1000, address = 0xFFFFFF8000200000ull;
    ASSERT_NE(AllocateKernelMemory(&size, &address), 0u);
    DTNode *chosen = DTLookup("/chosen", true);
    FinishMeasuredBoot(chosen, "-v");
    DTProperty *property = DTFindProperty(chosen, "tpm-event-log");
    ASSERT_NE(property, nullptr);
    // Two 64-bit values: the address of the copy, then its length in bytes.
    ASSERT_EQ(property->Length, 16u);
    UINT64 where[2];
    memcpy(where, property->Value, sizeof where);
    UINT64 start = 0, end = 0;
    GetKernelMemoryRange(&start, &end);
    EXPECT_GE(where[0], start);  // in the kernel region, which the kernel keeps
    EXPECT_LE(where[0] + where[1], end);
    // The bytes are copied out while the image is still running; the comparison after it needs
    // only this vector.
    copy.assign(reinterpret_cast<const uint8_t *>(where[0]), reinterpret_cast<const uint8_t *>(where[0] + where[1]));
  });
  // The log read here ends with the "-v" record that FinishMeasuredBoot adds itself. The copies
  // are equal only if the command line is measured before the log is copied.
  EXPECT_EQ(copy, simfw::Tcg2EventLog());
}

TEST_F(MeasuredBoot, WithoutATpmNothingIsMeasuredAndTheFileIsReadAsBefore) {
  Write("kernel", "the kernel bytes");
  AddVolume();
  RunAsImage([&] {
    EXPECT_EQ(MeasuringTpm(), nullptr);
    FileHandle file = {};
    ASSERT_EQ(OpenFile(nullptr, OpenRoot(), u"kernel", &file), EFI_SUCCESS);
    EFI_FILE_PROTOCOL *opened = file.File;
    // A pointer that is neither null nor real, so the null seen after the call must have been
    // written by MeasureOpenedFile.
    void *measured = reinterpret_cast<void *>(1);
    EXPECT_EQ(MeasureOpenedFile(&file, u"kernel", &measured), EFI_SUCCESS);
    EXPECT_EQ(measured, nullptr);
    EXPECT_EQ(file.File, opened);  // still the volume's file, nothing read
    EXPECT_EQ(file.Buffer, nullptr);
    CloseFile(&file);
    ASSERT_EQ(DTInit(), EFI_SUCCESS);
    DTNode *chosen = DTLookup("/chosen", true);
    FinishMeasuredBoot(chosen, "-v");
    // With no log there is no property at all, rather than one with a zero address or length.
    EXPECT_EQ(DTFindProperty(chosen, "tpm-event-log"), nullptr);
  });
  EXPECT_TRUE(simfw::CallsTo("Tcg2.HashLogExtendEvent").empty());
}

TEST_F(MeasuredBoot, AnOpenedFileIsParsedFromTheBytesThatWereMeasured) {
  ASSERT_EQ(simfw::InstallTcg2(), EFI_SUCCESS);
  // 3145745 bytes, an odd size, so a reader working in power-of-two blocks has a short last piece
  // to get right.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  // The i * 7 part repeats every 256 bytes; adding i >> 12 makes neighbouring 4096-byte pages
  // differ. Byte 0 is 0 and byte 4096 is 1, so a page read twice in a row is noticed.
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7 + (i >> 12));
  Write("System/Library/PrelinkedKernels/prelinkedkernel", bytes);
  AddVolume();
  std::string read_back;
  RunAsImage([&] {
    FileHandle file = {};
    ASSERT_EQ(OpenFile(nullptr, OpenRoot(), u"System\\Library\\PrelinkedKernels\\prelinkedkernel", &file), EFI_SUCCESS);
    void *measured = nullptr;
    ASSERT_EQ(MeasureOpenedFile(&file, u"System\\Library\\PrelinkedKernels\\prelinkedkernel", &measured), EFI_SUCCESS);
    ASSERT_NE(measured, nullptr);
    EXPECT_EQ(file.File, nullptr);  // the volume file is closed: nothing more comes from the disk
    read_back.resize(bytes.size());
    // The handle has no volume file any more, so this read is served from the measured buffer,
    // through the same ReadFile call a caller would use for the disk.
    UINTN count = read_back.size();
    ASSERT_EQ(ReadFile(&file, &count, read_back.data()), EFI_SUCCESS);
    EXPECT_EQ(count, bytes.size());
    CloseFile(&file);
    // The buffer belongs to the caller, not to the handle. It is freed after CloseFile because the
    // handle reads from it until then.
    FreeTrackedPool(measured);
  });
  EXPECT_EQ(read_back, bytes);
  EXPECT_EQ(simfw::Tcg2Pcr(9), Replay({bytes}));
}

TEST_F(MeasuredBoot, AFailingTpmIsReportedOnceAndTheBootGoesOn) {
  ASSERT_EQ(simfw::InstallTcg2(2), EFI_SUCCESS);  // the first measurement works, every later one fails
  bool went_on = false;
  RunAsImage([&] {
    MeasureLoadedFile(u"one", "1", 1);
    MeasureLoadedFile(u"two", "2", 1);
    MeasureLoadedFile(u"three", "3", 1);
    ASSERT_EQ(DTInit(), EFI_SUCCESS);
    FinishMeasuredBoot(DTLookup("/chosen", true), "-v");
    went_on = true;
  });
  EXPECT_TRUE(went_on);
  // Three measurements fail (files "two" and "three" and the command line), yet the message
  // appears once.
  EXPECT_EQ(Count(simfw::ConsoleText(), "Measured boot: the TPM failed a measurement (0x7); booting on"), 1u)
      << simfw::ConsoleText();
  // The four calls are the three files and the "-v" command line.
  EXPECT_EQ(simfw::CallsTo("Tcg2.HashLogExtendEvent").size(), 4u);  // every measurement is still tried
  // Only "1" reached the PCR; the failed attempts did not extend it.
  EXPECT_EQ(simfw::Tcg2Pcr(9), Replay({"1"}));
}

// The log length the hand-off copies: the ID record's digest sizes size the last record; anything that
// does not add up gives 0, and no copy.
TEST(Tcg2EventLogLength, FollowsTheIdRecordAndRefusesWhatDoesNotAddUp) {
  auto put32 = [](std::vector<uint8_t> *b, uint32_t v) { b->insert(b->end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
  auto put16 = [](std::vector<uint8_t> *b, uint16_t v) { b->insert(b->end(), {uint8_t(v), uint8_t(v >> 8)}); };
  // Each bad row differs from the good one in a single field, so a refusal can be traced to that
  // field.
  struct Case {
    const char *name;
    const char *signature;
    uint32_t algorithms, event_type, last_digest_alg, last_digests;
    bool good;
  } cases[] = {
      {"two banks", "Spec ID Event03", 2, EV_NO_ACTION, TPM_ALG_SHA256, 2, true},
      {"not an ID record", "Spec ID Event02", 2, EV_NO_ACTION, TPM_ALG_SHA256, 2, false},
      {"first record of another type", "Spec ID Event03", 2, EV_IPL, TPM_ALG_SHA256, 2, false},
      {"no algorithms", "Spec ID Event03", 0, EV_NO_ACTION, TPM_ALG_SHA256, 2, false},
      {"more algorithms than any TPM", "Spec ID Event03", 17, EV_NO_ACTION, TPM_ALG_SHA256, 2, false},
      {"digest of an algorithm the log does not name", "Spec ID Event03", 2, EV_NO_ACTION, 0x0012, 2, false},
      {"no digests", "Spec ID Event03", 2, EV_NO_ACTION, TPM_ALG_SHA256, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> id_event(16, 0);
    // The text has 15 characters, so 16 bytes include its terminator, filling the signature field
    // exactly.
    memcpy(id_event.data(), c.signature, 16);
    put32(&id_event, 0);
    id_event.insert(id_event.end(), {0, 2, 0, 2});
    put32(&id_event, c.algorithms);
    // At most two entries are written, so the row claiming 17 algorithms has a count larger than
    // the list that follows it.
    const uint32_t listed = c.algorithms <= 2 ? c.algorithms : 2;
    const uint16_t ids[2] = {TPM_ALG_SHA1, TPM_ALG_SHA256}, sizes[2] = {20, 32};
    for (uint32_t i = 0; i < listed; i++) {
      put16(&id_event, ids[i]);
      put16(&id_event, sizes[i]);
    }
    id_event.push_back(0);
    std::vector<uint8_t> log;
    put32(&log, 0);
    put32(&log, c.event_type);
    log.insert(log.end(), 20, 0);
    put32(&log, static_cast<uint32_t>(id_event.size()));
    log.insert(log.end(), id_event.begin(), id_event.end());
    // Offset of the last record. In the good row the ID data is 16 + 4 + 4 + 4 + 8 + 1 = 37 bytes,
    // so this is 32 + 37 = 69.
    const size_t last = log.size();
    put32(&log, 9);
    put32(&log, EV_IPL);
    put32(&log, c.last_digests);
    // The digest bytes have no length of their own in the log; a reader takes 20 and 32 from the
    // ID record. That is why an algorithm not listed there leaves the record's size unknown.
    if (c.last_digests) {
      put16(&log, TPM_ALG_SHA1);
      log.insert(log.end(), 20, 0xAA);
      put16(&log, c.last_digest_alg);
      log.insert(log.end(), 32, 0xBB);
    }
    put32(&log, 5);
    log.insert(log.end(), {'h', 'e', 'l', 'l', 'o'});
    // The second argument points at the start of the last record, not at the end of the log. In
    // the good row that record takes 12 + 22 + 34 + 4 + 5 = 77 bytes, so the answer is 69 + 77 =
    // 146.
    EXPECT_EQ(Tcg2EventLogLength(log.data(), log.data() + last), c.good ? log.size() : 0u);
    if (c.good) {
      EXPECT_EQ(Tcg2EventLogLength(log.data(), log.data()), last);  // only the ID record
      // A last record lying before the start of the log is refused.
      EXPECT_EQ(Tcg2EventLogLength(log.data() + 1, log.data()), 0u);
    }
  }
}

}  // namespace
