// The companion's device-properties and network-boot protocols, as the loader reads them.
#include <gtest/gtest.h>

#include "common/platform_data_protocols.h"
#include "handoff/chosen_node.h"
#include "handoff/efi_node.h"
#include "unit/handoff/handoff_machine.h"

namespace {

// Installs the device-properties and network-boot protocols into the simulated firmware, runs the
// loader's readers inside RunLoader, and compares the device-tree properties they leave with the
// data put in. The protocols must be installed and filled before RunLoader, because the readers
// take what is there when they run.
class CompanionProtocols : public HandoffMachine {};

const uint8_t kPciPath[] = {1, 1, 6, 0, 0, 0x1F, 0x7F, 0xFF, 4, 0};
const EFI_DEVICE_PATH_PROTOCOL *PciPath() { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(kPciPath); }

TEST_F(CompanionProtocols, TheStoreBecomesTheDevicePropertiesBlob) {
  ASSERT_EQ(InstallDeviceProperties(simfw::BootServices()), EFI_SUCCESS);
  ORVEL_DEVICE_PROPERTIES_PROTOCOL *props = nullptr;
  ASSERT_EQ(simfw::BootServices()->LocateProtocol(&gOrvelDevicePropertiesProtocolGuid, nullptr, reinterpret_cast<void **>(&props)),
            EFI_SUCCESS);
  const uint32_t layout = 7;
  ASSERT_EQ(props->SetProperty(props, PciPath(), u"layout-id", &layout, 4), EFI_SUCCESS);
  // Setting a name again must overwrite its value; a second entry would raise the property count
  // and lengthen the blob.
  ASSERT_EQ(props->SetProperty(props, PciPath(), u"layout-id", &layout, 4), EFI_SUCCESS) << "replaces";
  ASSERT_EQ(props->SetProperty(props, PciPath(), u"x", nullptr, 0), EFI_SUCCESS);
  ASSERT_EQ(props->RemoveProperty(props, PciPath(), u"x"), EFI_SUCCESS);
  EXPECT_EQ(props->RemoveProperty(props, PciPath(), u"x"), EFI_NOT_FOUND);
  // One byte over the limit is refused, so this property must not show up in the sizes and counts
  // below.
  std::vector<uint8_t> too_big(kDevicePropertyMaxValue + 1);
  EXPECT_EQ(props->SetProperty(props, PciPath(), u"big", too_big.data(), static_cast<UINT32>(too_big.size())),
            EFI_OUT_OF_RESOURCES);

  std::vector<uint8_t> blob;
  RunLoader([&] {
    AddDeviceProperties();
    Property("/efi", "device-properties", &blob);
  });
  // Header, one device of one property: "layout-id" (10 units) and its 4 bytes.
  const size_t name_bytes = 20;
  // The sum is 12 + 8 + 10 + 4 + 20 + 4 + 4 = 62 bytes. The name counts nine characters and its
  // terminator, at two bytes each.
  const size_t expected = 12 + 8 + sizeof kPciPath + 4 + name_bytes + 4 + 4;
  ASSERT_EQ(blob.size(), expected);
  uint32_t words[3];
  memcpy(words, blob.data(), 12);
  EXPECT_EQ(words[0], expected);
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(words[2], 1u);
  // The path follows the 12 header bytes and 8 device bytes, hence offset 20.
  EXPECT_EQ(memcmp(blob.data() + 20, kPciPath, sizeof kPciPath), 0);
  EXPECT_EQ(memcmp(blob.data() + expected - 4, &layout, 4), 0);
}

TEST_F(CompanionProtocols, RepliesAreAskedForBySizeFirst) {
  device_ = AddVolume();
  // The replies differ in length and content, so swapping them would be noticed.
  const uint8_t dhcp[] = {2, 1, 6, 0}, bsdp[] = {9, 9};
  ASSERT_EQ(InstallNetBootInfo(simfw::BootServices(), device_, dhcp, sizeof dhcp, bsdp, sizeof bsdp), EFI_SUCCESS);
  std::vector<uint8_t> got_dhcp, got_bsdp;
  RunLoader([&] {
    AddNetworkReplies();
    Property("/chosen", "dhcp-response", &got_dhcp);
    Property("/chosen", "bsdp-response", &got_bsdp);
  });
  EXPECT_EQ(got_dhcp, std::vector<uint8_t>(dhcp, dhcp + sizeof dhcp));
  EXPECT_EQ(got_bsdp, std::vector<uint8_t>(bsdp, bsdp + sizeof bsdp));
  std::vector<uint8_t> huge(kNetBootReplyMaxSize + 1);
  EXPECT_EQ(InstallNetBootInfo(simfw::BootServices(), nullptr, huge.data(), huge.size(), nullptr, 0), EFI_BAD_BUFFER_SIZE);
}

}  // namespace
