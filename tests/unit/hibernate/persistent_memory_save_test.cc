// The persistent-memory save: the region goes into the sleep image's extents after the header area, the
// header is marked, and the variables say it was served.
#include "lib/firmware_services.h"
#include "unit/hibernate/hibernate_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class PersistentMemorySaveTest : public HibernateTest {
 protected:
  // A region of `length` bytes in RAM with a pattern, and the note that names it.
  uint64_t PlaceRegion(uint64_t length) {
    EFI_PHYSICAL_ADDRESS address = 0;
    EXPECT_EQ(gFirmware.BootServices->AllocatePages(AllocateAnyPages, EfiLoaderData, (length + 4095) / 4096, &address),
              EFI_SUCCESS);
    region_.resize(length);
    for (uint64_t i = 0; i < length; i++) region_[i] = static_cast<uint8_t>(i * 29 + (i >> 8) + 1);
    std::memcpy(reinterpret_cast<void *>(address), region_.data(), length);
    SetNote(length, address);
    return address;
  }
  void SetNote(uint64_t length, uint64_t address, size_t size = 24) {
    uint64_t note[3] = {length, 0xDEADBEEF, address};
    Bytes bytes(reinterpret_cast<uint8_t *>(note), reinterpret_cast<uint8_t *>(note) + 24);
    bytes.resize(size);
    simfw::PutVariable(kOrvelBootVariableGuid, u"Persistent-memory-note", 7, bytes);
  }
  Bytes PartitionBytes(uint64_t offset, uint64_t length) {
    Bytes b(length);
    EXPECT_TRUE(SimBlockDeviceReadBytes(*partition_, offset, b.data(), length));
    return b;
  }
  uint32_t DiskSignature() {
    uint32_t signature = 0;
    Bytes h = PartitionBytes(image_.extents[0].Offset, 512);
    std::memcpy(&signature, h.data() + 88, 4);
    return signature;
  }
  EFI_STATUS Save() {
    EFI_STATUS status = EFI_NOT_STARTED;
    RunAsImage([&] { status = SavePersistentMemory(); });
    return status;
  }
  Bytes region_;
};

TEST_F(PersistentMemorySaveTest, RegionGoesIntoTheExtentsAndTheHeaderIsMarked) {
  for (uint32_t signature : {kHibernateSignatureSaveOnly, kHibernateSignatureResumable}) {
    SCOPED_TRACE(signature);
    // A successful save replaces the note and deletes boot-image, so the second signature needs a
    // new machine.
    FreshMachine();
    sleep_image::Spec spec = DefaultSpec();
    spec.signature = signature;
    // Build adds a fourth extent for the rest of the image. The header area takes 0x1000 of the
    // first, so the first three hold 0x3800 bytes of the region and 0x345 go into e[3].
    spec.extent_lengths = {0x2000, 0x1800, 0x1000};
    spec.payload = 0x20000;
    WriteImage(spec);
    SetBootImage(Hex(spec.image_offset));
    // More than the first three extents hold after the header area, less than all of them.
    const uint64_t length = 0x1000 + 0x1800 + 0x1000 + 0x345;
    PlaceRegion(length);
    ASSERT_EQ(Save(), EFI_SUCCESS);
    EXPECT_EQ(DiskSignature(), kHibernateSignatureMemorySaved);
    const auto &e = image_.extents;
    Bytes written = PartitionBytes(e[0].Offset + spec.header_area, 0x1000);
    for (size_t i = 1; i < e.size(); i++) {
      // The minimum matters only for the last extent, where 0x3B45 - 0x3800 leaves 0x345 bytes to
      // read.
      Bytes more = PartitionBytes(e[i].Offset, std::min<uint64_t>(e[i].Length, length - written.size()));
      written.insert(written.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(written == region_);
    // The rest of the last extent touched is left as it was.
    const uint64_t after = e[3].Offset + 0x345;
    // The last extent holds the tail of the stored image, so its byte 0x345 is found by counting
    // back from the end. 0x345 is not a multiple of 512, so this sector holds both region bytes
    // and old image bytes.
    EXPECT_EQ(PartitionBytes(after, 16), Bytes(image_.stored.end() - (e[3].Length - 0x345), image_.stored.end() - (e[3].Length - 0x345) + 16));
    EXPECT_FALSE(HasBootVariable(u"boot-image"));
    simfw::Variable note;
    ASSERT_TRUE(simfw::FindVariable(kOrvelBootVariableGuid, u"Persistent-memory-note", &note));
    EXPECT_EQ(std::string(note.data.begin(), note.data.end()), "sleepimage");
    EXPECT_EQ(note.attributes, 7u);
  }
}

// A first extent that holds nothing but the header area is passed over: writing begins with the second.
TEST_F(PersistentMemorySaveTest, FirstExtentOfOnlyTheHeaderAreaIsSkipped) {
  sleep_image::Spec spec = DefaultSpec();
  spec.signature = kHibernateSignatureSaveOnly;
  spec.extent_lengths = {spec.header_area, 0x3000};
  WriteImage(spec);
  SetBootImage(Hex(spec.image_offset));
  PlaceRegion(0x2800);
  ASSERT_EQ(Save(), EFI_SUCCESS);
  EXPECT_TRUE(PartitionBytes(image_.extents[1].Offset, 0x2800) == region_);
  EXPECT_EQ(DiskSignature(), kHibernateSignatureMemorySaved);
}

TEST_F(PersistentMemorySaveTest, RefusalsLeaveTheImageAlone) {
  struct Row {
    const char *what;
    uint32_t signature;
    size_t note_size;
    bool outside_memory;
    std::string boot_image;
    EFI_STATUS status;
    bool boot_image_deleted;
    void (*header)(HibernationImageHeader *) = nullptr;
  } rows[] = {
      {"no note", kHibernateSignatureSaveOnly, 0, false, "10000", EFI_INVALID_PARAMETER, false},
      {"note of the wrong size", kHibernateSignatureSaveOnly, 23, false, "10000", EFI_INVALID_PARAMETER, false},
      {"image already saved", kHibernateSignatureMemorySaved, 24, false, "10000", EFI_INVALID_PARAMETER, true},
      {"image offset 0", kHibernateSignatureSaveOnly, 24, false, "0", EFI_NOT_FOUND, true},
      {"no boot image", kHibernateSignatureSaveOnly, 24, false, "", EFI_ABORTED, true},
      {"region outside memory", kHibernateSignatureSaveOnly, 24, true, "10000", EFI_INVALID_PARAMETER, true},
      // Its data would begin at 2^64 + 0x800, which wraps to the partition's first sectors.
      {"first extent's data beyond 2^64", kHibernateSignatureSaveOnly, 24, false, "10000", EFI_INVALID_PARAMETER, true,
       [](HibernationImageHeader *h) { h->Extents[0].Offset = 0x800 - static_cast<uint64_t>(h->HeaderAreaSize); }},
      // Extents that end before the region: no part of it is written and the header is not marked.
      {"an empty extent map", kHibernateSignatureSaveOnly, 24, false, "10000", EFI_VOLUME_FULL, true,
       [](HibernationImageHeader *h) { h->ExtentMapSize = 0; }},
      {"one extent shorter than the region", kHibernateSignatureSaveOnly, 24, false, "10000", EFI_VOLUME_FULL, true,
       [](HibernationImageHeader *h) {
         h->ExtentMapSize = sizeof(HibernateExtent);
         h->Extents[0].Length = h->HeaderAreaSize + 0x800;
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    FreshMachine();
    sleep_image::Spec spec = DefaultSpec();
    spec.signature = row.signature;
    WriteImage(spec, row.header);
    if (!row.boot_image.empty()) SetBootImage(row.boot_image);
    if (row.note_size) {
      const uint64_t address = PlaceRegion(0x1000);
      SetNote(0x1000, row.outside_memory ? 0x7FFF0000000ull : address, row.note_size);
    }
    const Bytes before = PartitionBytes(0, spec.image_offset + 0x3000);
    EXPECT_EQ(Save(), row.status);
    EXPECT_TRUE(PartitionBytes(0, spec.image_offset + 0x3000) == before);
    if (!row.boot_image.empty()) EXPECT_EQ(!HasBootVariable(u"boot-image"), row.boot_image_deleted);
    simfw::Variable note;
    if (row.note_size) {
      ASSERT_TRUE(simfw::FindVariable(kOrvelBootVariableGuid, u"Persistent-memory-note", &note));
      EXPECT_EQ(note.data.size(), row.note_size);
    }
  }
}

}  // namespace
