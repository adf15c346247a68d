// The resume on simfw: what reaches the restore code (the decrypted image, the header fields, the hand-off
// records, the restore pages and their checksum), and each reason a resume stops and the machine resets.
#include "diag/performance_records.h"
#include "hibernate/hibernate_read_plan.h"
#include "unit/hibernate/hibernate_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class HibernateRestoreTest : public HibernateTest {
 protected:
  // An image with the SMC's mask, resumed inside the check.
  simfw::Outcome Resume(const sleep_image::Spec &spec, simfw::SmcValues smc = {},
                        const std::function<void(HibernationImageHeader *)> &change = nullptr) {
    uint8_t mask[32] = {};
    for (int i = 0; i < 16; i++) mask[i] = static_cast<uint8_t>(0xC3 ^ i);
    smc["HBKP"] = Bytes(mask, mask + 32);
    UseSmc(smc);
    SetRecord(spec.key, mask);
    WriteImage(spec, change);
    SetBootImage(Hex(spec.image_offset) + ":" + kVolumeUuidText);
    return RunCheck();
  }
  void ExpectImageDecrypted(const simfw::Outcome &o) {
    const uint64_t area = image_.header.HeaderAreaSize;
    EXPECT_TRUE(BufferImage(o, area, image_.plain.size()) == PlainImage(area, image_.plain.size()));
  }
};

TEST_F(HibernateRestoreTest, ResumeHandsTheRestoreCodeEverythingItChecks) {
  sleep_image::Spec spec = DefaultSpec();
  spec.extent_lengths = {0x3000 + 4096, 0x20000, 0x800};  // scattered, the map continues after the header area
  spec.payload = 3 << 20;
  simfw::Outcome o = Resume(spec);
  ASSERT_EQ(o.kind, simfw::Outcome::Kernel) << simfw::OutcomeKindName(o.kind) << simfw::ConsoleText();
  EXPECT_EQ(o.entry, spec.restore_page * 4096ull + spec.restore_offset);
  EXPECT_FALSE(o.interrupts_enabled_at_entry);
  EXPECT_TRUE(simfw::BootServicesExited());
  ExpectImageDecrypted(o);

  const HibernationImageHeader &h = HeaderCopy(o);
  EXPECT_EQ(h.WakeReason & 0xFF00u, 0x5300u);
  EXPECT_NE(h.SystemTableOffset, 0u);
  const auto *moved = reinterpret_cast<const EFI_SYSTEM_TABLE *>(spec.runtime_page * 4096ull + h.SystemTableOffset);
  EXPECT_EQ(moved->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);

  // Restore pages at their page, and the sum of word (j + seed) mod 1024 of page j.
  const uint8_t *pages = reinterpret_cast<const uint8_t *>(spec.restore_page * 4096ull);
  const uint64_t restore_at = image_.restore_buffer_offset - 512 + spec.header_area;
  EXPECT_EQ(std::memcmp(pages, image_.plain.data() + restore_at, spec.restore_pages * 4096ull), 0);
  uint32_t sum = 0;
  for (uint32_t j = 0; j < spec.restore_pages; j++) sum += 0x50000000u + j * 0x10000u + (j + 0x167) % 1024;
  EXPECT_EQ(h.RestoreChecksum, sum);

  std::vector<Record> records = HandoffRecords(o);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].type, kHandoffGraphics);
  ASSERT_EQ(records[0].data.size(), 748u);
  HibernateGraphicsInfo graphics;
  std::memcpy(&graphics, records[0].data.data(), sizeof graphics);
  EXPECT_EQ(graphics.Width, 1024u);
  EXPECT_EQ(graphics.Height, 768u);
  EXPECT_NE(graphics.FrameBufferBase, 0u);
  EXPECT_EQ(h.Options & kHibernateOptionNoFrameBuffer, 0u);
  EXPECT_EQ(records[1].type, kHandoffCryptChain);
  EXPECT_EQ(records[1].data, image_.last_cipher_block);
  EXPECT_EQ(records[2].type, kHandoffDeviceTree);
  EXPECT_GT(records[2].data.size(), 8u);
  EXPECT_EQ(records[3].type, kHandoffMemoryMap);
  EXPECT_EQ(records[3].data.size() % simfw::Config().descriptor_size, 0u);
  EXPECT_EQ(records[4].type, kHandoffEnd);
  EXPECT_TRUE(records[4].data.empty());

  // The runtime descriptors of the handed-on map lie in the image's runtime area.
  for (size_t at = 0; at + sizeof(EFI_MEMORY_DESCRIPTOR) <= records[3].data.size(); at += simfw::Config().descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, records[3].data.data() + at, sizeof d);
    if (!(d.Attribute & EFI_MEMORY_RUNTIME) || (d.Type != EfiRuntimeServicesCode && d.Type != EfiRuntimeServicesData))
      continue;
    EXPECT_GE(d.PhysicalStart, spec.runtime_page * 4096ull);
    EXPECT_LE(d.PhysicalStart + d.NumberOfPages * 4096, (spec.runtime_page + spec.runtime_pages) * 4096ull);
  }

  // The key is gone from the loader's memory once it is no longer needed.
  EXPECT_EQ(Bytes(gHibernate.Key, gHibernate.Key + 16), Bytes(16, 0));
  EXPECT_TRUE(simfw::FirmwareErrors().empty());
}

// Reads follow the extents in chunks of at most 1 MiB at partition offsets (Disk I/O), or at disk blocks
// with the partition's base added (block reader), and both give the same image.
TEST_F(HibernateRestoreTest, ReadsFollowTheExtentsInChunksOfAtMostOneMebibyte) {
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "block reader" : "disk I/O");
    FreshMachine();
    if (reader) UseBlockReader();
    sleep_image::Spec spec = DefaultSpec();
    spec.payload = 0x280000;
    spec.extent_lengths = {0x1A0000};
    simfw::ClearCallLog();
    simfw::Outcome o = Resume(spec);
    ASSERT_EQ(o.kind, simfw::Outcome::Kernel) << simfw::OutcomeKindName(o.kind) << simfw::ConsoleText();
    ExpectImageDecrypted(o);
    std::vector<std::pair<uint64_t, uint64_t>> want;
    for (size_t i = 0; i < image_.extents.size(); i++) {
      uint64_t at = image_.extents[i].Offset + (i == 0 ? spec.header_area : 0);
      for (uint64_t left = image_.extents[i].Length - (i == 0 ? spec.header_area : 0); left;) {
        const uint64_t chunk = std::min<uint64_t>(left, 1 << 20);
        want.push_back({at, chunk});
        at += chunk;
        left -= chunk;
      }
    }
    ASSERT_EQ(want.size(), 3u);  // 1 MiB and the rest of the first extent, the second in one
    std::vector<std::pair<uint64_t, uint64_t>> got;
    if (reader) {
      for (const simfw::CallRecord &c : simfw::CallsTo("HibernateReader.StartRead"))
        got.push_back({c.args[1] * 512 - spec.device_base, c.args[2]});
    } else {
      for (const simfw::CallRecord &c : simfw::CallsTo("DiskIo.ReadDisk"))
        if (c.args[2] != 512) got.push_back({c.args[1], c.args[2]});  // not the header read
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(HibernateRestoreTest, EmptyEncryptedRangeIsReadButNothingDecrypted) {
  sleep_image::Spec spec = DefaultSpec();
  spec.encrypted_start = spec.encrypted_end = 0x4000;
  simfw::Outcome o = Resume(spec);
  ASSERT_EQ(o.kind, simfw::Outcome::Kernel) << simfw::OutcomeKindName(o.kind);
  ExpectImageDecrypted(o);
  std::vector<Record> records = HandoffRecords(o);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[1].data, Bytes(kHibernateCbcInitialVector, kHibernateCbcInitialVector + 16));
}

TEST_F(HibernateRestoreTest, ExitBootServicesMayFindTheMapChangedFourTimes) {
  for (uint32_t failures : {4u, 5u}) {
    SCOPED_TRACE(failures);
    FreshMachine();
    simfw::FailExitBootServices(failures);
    simfw::Outcome o = Resume(DefaultSpec());
    EXPECT_EQ(o.kind, failures == 4 ? simfw::Outcome::Kernel : simfw::Outcome::Reset) << simfw::OutcomeKindName(o.kind);
    EXPECT_EQ(simfw::CallsTo("ExitBootServices").size(), failures == 4 ? 5u : 5u);
  }
}

// Each of these stops the resume before anything is handed over, and the machine resets.
TEST_F(HibernateRestoreTest, RefusedImagesResetTheMachine) {
  struct Row {
    const char *what;
    void (*spec)(sleep_image::Spec *);
    void (*header)(HibernationImageHeader *);
  } rows[] = {
      {"save-only signature", [](sleep_image::Spec *s) { s->signature = kHibernateSignatureSaveOnly; }, nullptr},
      {"another machine", [](sleep_image::Spec *s) { s->machine_signature = 0x1C0FFEE6; }, nullptr},
      {"encrypted range not whole blocks", [](sleep_image::Spec *s) { s->encrypted_end = 0x4008; }, nullptr},
      {"extent map encrypted", [](sleep_image::Spec *s) {
         s->extent_lengths = {0x2000, 0x2000};
         s->encrypted_start = s->header_area;
       }, nullptr},
      {"runtime area elsewhere than its virtual pages lead", [](sleep_image::Spec *s) { s->runtime_page = 0x50000; }, nullptr},
      {"runtime area too small for the runtime regions", [](sleep_image::Spec *s) { s->runtime_pages = 16; }, nullptr},
      {"restore pages beyond image1", nullptr, [](HibernationImageHeader *h) { h->RestorePageCount = 400; }},
      {"extent map too long", nullptr, [](HibernationImageHeader *h) { h->ExtentMapSize = 4144; }},
      {"first extent shorter than the header area", nullptr, [](HibernationImageHeader *h) { h->Extents[0].Length = 512; }},
      {"more extents named than the image holds", nullptr,
       [](HibernationImageHeader *h) { h->ExtentMapSize = 48; h->Image1Size += 4096; }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    FreshMachine();
    sleep_image::Spec spec = DefaultSpec();
    if (row.spec) row.spec(&spec);
    simfw::Outcome o = Resume(spec, {}, row.header);
    EXPECT_EQ(o.kind, simfw::Outcome::Reset) << simfw::OutcomeKindName(o.kind);
    EXPECT_EQ(o.reset_type, EfiResetCold);
    EXPECT_FALSE(simfw::BootServicesExited());
    EXPECT_FALSE(HasBootVariable(u"boot-switch-vars"));  // the next start is an ordinary one
  }
}

// The header check by itself, at the edges where a sum could pass 2^64 or a range reach back into the header
// area (which is never read as image data).
TEST(HibernationHeaderCheck, RangesThatWrapOrReachIntoTheHeaderAreaAreRefused) {
  struct Row {
    const char *what;
    void (*change)(HibernationImageHeader *);
    EFI_STATUS status;
  } rows[] = {
      {"as written", [](HibernationImageHeader *) {}, EFI_SUCCESS},
      {"one-entry map, encrypted from the header area's end",
       [](HibernationImageHeader *h) {
         h->ExtentMapSize = 16;
         h->EncryptedStart = h->HeaderAreaSize;
       },
       EFI_SUCCESS},
      {"one-entry map, encrypted from 16 bytes inside the header area",
       [](HibernationImageHeader *h) {
         h->ExtentMapSize = 16;
         h->EncryptedStart = h->HeaderAreaSize - 16;
       },
       EFI_INVALID_PARAMETER},
      {"first extent ending at the last disk byte",
       [](HibernationImageHeader *h) { h->Extents[0].Offset = ~0ull - h->Extents[0].Length; }, EFI_SUCCESS},
      {"first extent ending past 2^64",
       [](HibernationImageHeader *h) { h->Extents[0].Offset = ~0ull - h->Extents[0].Length + 1; },
       EFI_INVALID_PARAMETER},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    HibernationImageHeader header = sleep_image::Build(sleep_image::Spec()).header;
    row.change(&header);
    EXPECT_EQ(CheckHibernationHeader(&header), row.status);
  }
}

// The wrong key decrypts to garbage; nothing in the loader can tell, but the chaining value still is the
// last ciphertext block (the restore code checks the image itself).
TEST_F(HibernateRestoreTest, VolumeKeyUnmasksTheImageKeyAfterTheLoginWindow) {
  sleep_image::Spec spec = DefaultSpec();
  uint8_t volume_key[16];
  for (int i = 0; i < 16; i++) volume_key[i] = static_cast<uint8_t>(0x91 + 7 * i);
  SetRecord(spec.key, volume_key);
  WriteImage(spec);
  SetBootImage(Hex(spec.image_offset) + ":" + kVolumeUuidText);
  uint8_t given[16];
  std::memcpy(given, volume_key, 16);
  simfw::Outcome o = RunAsImage([&] {
    DTInit();
    HibernateDescriptor d = {};
    ASSERT_TRUE(CheckHibernate(&d));
    gBoot.BootFlags |= kBootHibernateResume;
    FinishFDEHibernate(given, sizeof given);
  });
  ASSERT_EQ(o.kind, simfw::Outcome::Kernel) << simfw::OutcomeKindName(o.kind);
  ExpectImageDecrypted(o);
  EXPECT_EQ(Bytes(given, given + 16), Bytes(16, 0));
}

TEST_F(HibernateRestoreTest, FinishWithoutAMatchingKeyResets) {
  sleep_image::Spec spec = DefaultSpec();
  SetRecord(spec.key);
  WriteImage(spec);
  SetBootImage(Hex(spec.image_offset) + ":" + kVolumeUuidText);
  uint8_t key[32] = {1};
  simfw::Outcome o = RunAsImage([&] {
    DTInit();
    HibernateDescriptor d = {};
    ASSERT_TRUE(CheckHibernate(&d));
    FinishFDEHibernate(key, sizeof key);  // a length the record does not have
  });
  EXPECT_EQ(o.kind, simfw::Outcome::Reset);
  EXPECT_EQ(simfw::CallsTo("ExitBootServices").size(), 0u);
}

}  // namespace

namespace {

// The block reader takes only whole blocks at block boundaries; a failed start is reported on the console.
// Either stops the resume and the machine resets.
TEST_F(HibernateRestoreTest, BlockReaderRefusalsStopTheResume) {
  {
    SCOPED_TRACE("partition base not on a block");
    UseBlockReader();
    sleep_image::Spec spec = DefaultSpec();
    spec.device_base += 256;
    simfw::Outcome o = Resume(spec);
    EXPECT_EQ(o.kind, simfw::Outcome::Reset) << simfw::OutcomeKindName(o.kind);
    EXPECT_TRUE(simfw::CallsTo("HibernateReader.StartRead").empty());
  }
  {
    SCOPED_TRACE("read fault");
    FreshMachine();
    UseBlockReader();
    sleep_image::Spec spec = DefaultSpec();
    spec.payload = 3 << 20;
    simfw::FailReadAt("disk0", spec.device_base + spec.image_offset + (2 << 20));  // in the second chunk
    simfw::Outcome o = Resume(spec);
    EXPECT_EQ(o.kind, simfw::Outcome::Reset) << simfw::OutcomeKindName(o.kind);
    EXPECT_NE(simfw::ConsoleText().find("!Read(8000000000000007) 111000, 1088, 100000, "), std::string::npos)
        << simfw::ConsoleText();
  }
  {
    SCOPED_TRACE("a read that never finishes");
    FreshMachine();
    UseBlockReader({.latency_ns = 1ull << 62});
    sleep_image::Spec spec = DefaultSpec();
    simfw::Outcome o = Resume(spec);
    EXPECT_EQ(o.kind, simfw::Outcome::Reset) << simfw::OutcomeKindName(o.kind);
    EXPECT_EQ(o.reset_type, EfiResetCold);
    EXPECT_NE(simfw::ConsoleText().find("!Read(8000000000000012) "), std::string::npos) << simfw::ConsoleText();
    EXPECT_EQ(simfw::CallsTo("HibernateReader.StartRead").size(), 1u);
  }
}

}  // namespace

namespace {

// The image names where the performance records of the resume go; the read is recorded with its sizes.
TEST_F(HibernateRestoreTest, PerformanceRecordsGoWhereTheImageSays) {
  sleep_image::Spec spec = DefaultSpec();
  spec.performance_address = 0x20000000;
  spec.performance_size = 0x2000;
  simfw::Outcome o = Resume(spec);
  ASSERT_EQ(o.kind, simfw::Outcome::Kernel) << simfw::OutcomeKindName(o.kind);
  const auto *buffer = reinterpret_cast<const PerfBuffer *>(static_cast<uintptr_t>(spec.performance_address));
  ASSERT_EQ(std::string(buffer->Signature, 8), "bifeltoo");
  std::vector<std::string> texts;
  const uint8_t *at = reinterpret_cast<const uint8_t *>(buffer + 1);
  for (uint32_t i = 0; i < buffer->RecordCount; i++) {
    const auto *record = reinterpret_cast<const PerfRecord *>(at);
    texts.push_back(reinterpret_cast<const char *>(record + 1));
    at += sizeof *record + record->TextAreaLength;
  }
  char end[96];
  snprintf(end, sizeof end, "End hibernate read (bytes 0x%llx, encrypted 0x%llx)",
           static_cast<unsigned long long>(image_.header.Image1Size),
           static_cast<unsigned long long>(image_.header.EncryptedEnd - image_.header.EncryptedStart));
  // The boot screen's own records come between; the last is the one just before the jump.
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts.front(), "Start");
  EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
            (std::vector<std::string>{"Start hibernate read", end, "End"}));
}

}  // namespace
