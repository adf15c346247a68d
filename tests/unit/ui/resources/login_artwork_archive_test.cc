// The archives the build draws for the login window, read by the loader's archive code and decoded by simfw's
// image conversion: every picture opens at its stored size, and at double density the stored "@2x" variant
// is the one chosen.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/pool.h"
#include "sim/image_conversion_protocol.h"
#include "ui/drawing/screen.h"
#include "ui/resources/archive_images.h"
#include "ui/resources/resource_archive.h"
#include "unit/ui/ui_machine.h"

#ifdef VELMAR_LOGIN_ARTWORK_DIR

namespace {

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Width and height from the PNG header, read here without a decoder.
DUSize PngSize(const uint8_t *png, size_t length) {
  auto be32 = [png](size_t at) {
    return static_cast<INT32>(png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]);
  };
  return length < 24 ? DUSize{} : DUSize{be32(20), be32(16)};
}

class LoginArtworkArchive : public UiMachine, public ::testing::WithParamInterface<const char *> {
 protected:
  bool WithDisplay() override { return false; }
  void SetUp() override {
    UiMachine::SetUp();
    LWPixelBufferForgetDecoder();
    DUSetDoubleDensity(false);
    ASSERT_EQ(simfw::InstallImageConversion(), EFI_SUCCESS);
    bytes_ = ReadFile(std::string(VELMAR_LOGIN_ARTWORK_DIR) + "/" + GetParam());
    ASSERT_FALSE(bytes_.empty()) << GetParam() << " was not built";
    ASSERT_EQ(ArchiveCreateWithData(bytes_.data(), bytes_.size(), &archive_), 0u);
  }
  void TearDown() override {
    ArchiveRelease(archive_);
    DUSetDoubleDensity(false);
    LWPixelBufferForgetDecoder();
    UiMachine::TearDown();
  }

  // The entry names in file order, read straight from the table.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    const UINT16 count = static_cast<UINT16>(bytes_[2] | bytes_[3] << 8);
    for (UINT16 i = 0; i < count; ++i) {
      const auto *entry = reinterpret_cast<const ArchiveEntry *>(bytes_.data() + kArchiveHeaderSize + i * kArchiveEntrySize);
      names.emplace_back(entry->name);
    }
    return names;
  }

  struct Picture {
    DUSize size = {};
    std::vector<uint8_t> pixels;
  };
  // doubleDensity: through ArchiveCopyPNGImage with double density on; raw: the entry itself, never doubled.
  Picture Decode(const std::string &name, bool doubleDensity, bool raw = false) {
    DUSetDoubleDensity(doubleDensity);
    DUPixel *pixels = nullptr;
    Picture picture;
    UINTN bytes = 0;
    const UINTN result = raw ? _ArchiveCopyPNGImage(archive_, name.c_str(), &pixels, &picture.size, &bytes, true)
                             : ArchiveCopyPNGImage(archive_, name.c_str(), &pixels, &picture.size, &bytes, true);
    EXPECT_EQ(result, 0u) << name;
    if (pixels) {
      const auto *p = reinterpret_cast<const uint8_t *>(pixels);
      picture.pixels.assign(p, p + static_cast<size_t>(picture.size.width) * picture.size.height * sizeof(DUPixel));
      FreePoolIfAny(pixels);
    }
    return picture;
  }

  DUSize Stored(const std::string &name) {
    VOID *data = nullptr;
    UINT64 length = 0;
    EXPECT_EQ(ArchiveGetData(archive_, name.c_str(), false, &data, &length, true), 0u) << name;
    return data ? PngSize(static_cast<const uint8_t *>(data), length) : DUSize{};
  }

  std::vector<uint8_t> bytes_;
  Archive *archive_ = nullptr;
};

TEST_P(LoginArtworkArchive, EveryPictureDecodesAtItsSizeAndDoubleDensityTakesTheStoredVariant) {
  int pictures = 0;
  for (const std::string &name : Names()) {
    const size_t at = name.rfind(".png");
    if (at == std::string::npos || at + 4 != name.size() || name.find("@2x") != std::string::npos) continue;
    const std::string variant = name.substr(0, at) + "@2x.png";
    const DUSize single = Stored(name), doubled = Stored(variant);
    ASSERT_GT(single.width, 0) << name;
    const Picture one = Decode(name, false), two = Decode(name, true), stored = Decode(variant, false, true);
    EXPECT_EQ(one.size.width, single.width) << name;
    EXPECT_EQ(one.size.height, single.height) << name;
    EXPECT_EQ(two.size.width, doubled.width) << name;
    EXPECT_EQ(two.size.height, doubled.height) << name;
    EXPECT_TRUE(two.pixels == stored.pixels) << name << ": double density did not take " << variant;
    ++pictures;
  }
  EXPECT_GT(pictures, 50);
  // A refused picture or a name the loader cannot compose a variant name for would have been logged.
  EXPECT_EQ(Console(), "");
}

INSTANTIATE_TEST_SUITE_P(Archives, LoginArtworkArchive,
                         ::testing::Values("loginui.efires", "Lucida13.efires", "Lucida13White.efires"));

TEST_F(UiMachine, LoginArchiveHoldsTheDefaultKeyboardLayout) {
  std::vector<uint8_t> bytes = ReadFile(std::string(VELMAR_LOGIN_ARTWORK_DIR) + "/loginui.efires");
  const std::vector<uint8_t> layout =
      ReadFile(std::string(VELMAR_LOGIN_ARTWORK_DIR) + "/keyboard_layouts/loginui_keyboard_layout.uchr");
  Archive *archive = nullptr;
  ASSERT_EQ(ArchiveCreateWithData(bytes.data(), bytes.size(), &archive), 0u);
  VOID *data = nullptr;
  UINT64 length = 0;
  ASSERT_EQ(ArchiveGetData(archive, "loginui_keyboard_layout.uchr", false, &data, &length, true), 0u);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + length), layout);
  ArchiveRelease(archive);
}

}  // namespace

#endif
