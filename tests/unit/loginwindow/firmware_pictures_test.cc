// Firmware pictures: name GUIDs through the firmware's hash service, the "GuidList" table and the density
// variants of a picture.
#include <gtest/gtest.h>

#include "lib/pool.h"
#include "ui/drawing/screen.h"
#include "ui/resources/name_guid.h"
#include "unit/loginwindow/login_ui_fixture.h"

namespace {

// These tests serve name-to-GUID entries and PNG pictures from simulated firmware and check what
// the loader makes of them. Table() is installed as a raw file under NameGuid("GuidList"), and
// Lookup reads names back from it. A picture is stored under its own GUID, but its double-density
// variant is reached through the table: GUID to "cursor", then to NameGuid("cursor_2x"). The
// density cases therefore need the table as well as the pictures. The GUIDs differ only in their
// last byte, so a partial comparison would take one for another.
const EFI_GUID kCursor = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
const EFI_GUID kArrow = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
const EFI_GUID kHidden = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};

class FirmwarePictures : public LoginUiMachine {
 protected:
  // cursor and arrow, an empty entry that ends the table, then an entry nobody may find.
  static std::vector<uint8_t> Table() {
    std::vector<uint8_t> table;
    for (const auto &e : {GuidListEntry(kCursor, u"cursor"), GuidListEntry(kArrow, u"arrow"),
                          GuidListEntry(kHidden, u""), GuidListEntry(kHidden, u"hidden")})
      table.insert(table.end(), e.begin(), e.end());
    return table;
  }
  // The buffer has 64 units whatever the callee is told, so units must not exceed 64. It counts
  // the terminator: 3 leaves room for "cu". The buffer starts zeroed, so it converts to an empty
  // string if a failed lookup writes nothing.
  static std::string Lookup(const EFI_GUID &guid, UINTN units, EFI_STATUS *status) {
    CHAR16 name[64] = {};
    *status = LookupGuidListName(name, units, &guid);
    return simfw::Utf16ToUtf8(std::u16string(name));
  }
};

// The 16 namespace bytes come before the name: 24 and 25 bytes for the short names, which fit one
// 64-byte SHA-1 block with padding, but 86 for the long one.
TEST_F(FirmwarePictures, NameGuidIsVersionFiveSha1OverTheNamespaceAndName) {
  // 70 bytes: the digest spans two blocks and the name is fed as an extension of the namespace's digest.
  for (const std::string &name : {std::string("GuidList"), std::string("cursor_2x"), std::string(70, 'n')}) {
    EFI_GUID guid;
    ASSERT_EQ(MakeNameGuid(&guid, name.data(), name.size()), EFI_SUCCESS);
    EFI_GUID expected = NameGuid(name);
    EXPECT_EQ(memcmp(&guid, &expected, 16), 0) << name;
  }
}

TEST_F(FirmwarePictures, GuidListLookups) {
  InstallPictures({RawFile(NameGuid("GuidList"), Table())});
  EFI_STATUS status;
  EXPECT_EQ(Lookup(kArrow, 64, &status), "arrow");
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(Lookup(kCursor, 3, &status), "cu") << "cut to the buffer, terminated";
  EXPECT_EQ(status, EFI_SUCCESS);
  Lookup(kHidden, 64, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND) << "the empty name ends the table";
  // Two units are refused outright, not filled with one letter and a terminator.
  Lookup(kArrow, 2, &status);
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(LookupGuidListName(nullptr, 64, &kArrow), EFI_INVALID_PARAMETER);

  // Read once and kept: a second lookup reads no file.
  simfw::ClearCallLog();
  // The log was cleared after the lookups above had loaded the table, so a read seen here could
  // only come from this one.
  Lookup(kCursor, 64, &status);
  EXPECT_TRUE(simfw::CallsTo("FirmwareVolume.ReadSection").empty());
}

TEST_F(FirmwarePictures, GuidListEdges) {
  // A last entry cut short is not read; a name filling all 32 units is taken whole.
  std::vector<uint8_t> table = GuidListEntry(kCursor, std::u16string(32, u'x'));
  // Only 40 bytes of this entry are added, fewer than the 64 that the 32 name units take by
  // themselves.
  std::vector<uint8_t> cut = GuidListEntry(kArrow, u"arrow");
  table.insert(table.end(), cut.begin(), cut.begin() + 40);
  InstallPictures({RawFile(NameGuid("GuidList"), table)});
  EFI_STATUS status;
  EXPECT_EQ(Lookup(kCursor, 64, &status), std::string(32, 'x'));
  Lookup(kArrow, 64, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
}

TEST_F(FirmwarePictures, NoTableNoName) {
  EFI_STATUS status;
  Lookup(kCursor, 64, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
}

// The factor and variant set up the machine; width, height and colour (0xRRGGBB) are what the load
// must return.
struct DensityCase {
  const char *what;
  UINT32 factor;
  bool variant;
  int width, height;
  uint32_t colour;
};

class PictureDensity : public FirmwarePictures, public ::testing::WithParamInterface<DensityCase> {};

TEST_P(PictureDensity, VariantAtItsOwnSizeElseEnlarged) {
  const DensityCase &c = GetParam();
  std::vector<simfw::FirmwareFile> files = {RawFile(NameGuid("GuidList"), Table()),
                                            RawFile(kCursor, Png(4, 3, 0x102030))};
  // The variant is drawn apart: 10 x 7 is no enlargement of 4 x 3.
  if (c.variant) files.push_back(RawFile(NameGuid("cursor_2x"), Png(10, 7, 0xA0B0C0)));
  InstallPictures(files);
  ASSERT_EQ(DUSetImageScaleFactor(c.factor), EFI_SUCCESS);
  DUPixel *pixels = nullptr;
  UINTN bytes = 0;
  DUSize size = {};
  ASSERT_EQ(LoadFirmwareImageByGuid(&kCursor, &pixels, &bytes, &size), EFI_SUCCESS);
  EXPECT_EQ(size.width, c.width);
  EXPECT_EQ(size.height, c.height);
  EXPECT_EQ(bytes, static_cast<UINTN>(c.width * c.height * 4));
  EXPECT_EQ((pixels[0].red << 16) | (pixels[0].green << 8) | pixels[0].blue, c.colour);
  EXPECT_EQ(pixels[0].transparency, 0) << "an opaque picture stays opaque";
  FreePoolIfAny(pixels);
}

// The first case installs the variant too, which shows that factor 1 ignores it. At factor 2 the
// variant keeps its 10 x 7 and is not doubled again, while the plain 4 x 3 picture grows to 8 x 6.
INSTANTIATE_TEST_SUITE_P(Cases, PictureDensity,
                         ::testing::Values(DensityCase{"single", 1, true, 4, 3, 0x102030},
                                           DensityCase{"double_with_variant", 2, true, 10, 7, 0xA0B0C0},
                                           DensityCase{"double_without_variant", 2, false, 8, 6, 0x102030}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(FirmwarePictures, MissingPictureOrArguments) {
  DUPixel *pixels = nullptr;
  UINTN bytes = 0;
  DUSize size = {};
  EXPECT_EQ(LoadFirmwareImageByGuid(nullptr, &pixels, &bytes, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoadFirmwareImageByGuid(&kCursor, &pixels, &bytes, &size), EFI_NOT_FOUND);
}

}  // namespace
