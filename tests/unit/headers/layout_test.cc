// Every UEFI and platform header compiled together in the host build, and the layout facts that need
// memory rather than the type system.
#include "efi/absolute_pointer.h"
#include "efi/acpi_tables.h"
#include "efi/block_io.h"
#include "efi/console_control.h"
#include "efi/cpu_arch.h"
#include "efi/data_hub.h"
#include "efi/device_path.h"
#include "efi/edid.h"
#include "efi/firmware_volume.h"
#include "efi/graphics_output.h"
#include "efi/hash.h"
#include "efi/load_file.h"
#include "efi/loaded_image.h"
#include "efi/pci_io.h"
#include "efi/pxe_base_code.h"
#include "efi/sas_device_path.h"
#include "efi/serial_io.h"
#include "efi/service_binding.h"
#include "efi/simple_file_system.h"
#include "efi/simple_pointer.h"
#include "efi/simple_text_in.h"
#include "efi/simple_text_out.h"
#include "efi/smbios_tables.h"
#include "efi/status_names.h"
#include "efi/system_table.h"
#include "efi/tcg2.h"
#include "efi/types.h"
#include "efi/uga_draw.h"
#include "efi/usb_io.h"
#include "platform/beep_gen.h"
#include "platform/console_connect.h"
#include "platform/device_properties.h"
#include "platform/device_quiesce.h"
#include "platform/event_protocol.h"
#include "platform/firmware_recovery.h"
#include "platform/framebuffer_info.h"
#include "platform/graphics_config.h"
#include "platform/hd_audio.h"
#include "platform/hibernate_block_reader.h"
#include "platform/image_conversion.h"
#include "platform/key_state.h"
#include "platform/login_window_events.h"
#include "platform/netboot_info.h"
#include "platform/os_info.h"
#include "platform/recovery_policy.h"
#include "platform/settings.h"
#include "platform/smc_io.h"
#include "platform/ui_theme.h"
#include "platform/unused_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Checks that the header definitions agree with the bytes that firmware puts in memory:
// signatures, fields of packed records, checksums and SMC keys. The tests build small buffers or
// records by hand and read them back through the headers' types and helpers, without any simulated
// firmware. The last test instead reads this source file and the include folders from disk, to see
// that the include list above is complete.
TEST(HeaderLayout, TableSignaturesReadAsTheirNamesInMemory) {
  struct Row {
    UINT64 value;
    unsigned size;
    const char *text;
  };
  const Row rows[] = {
      {ACPI_RSDP_SIGNATURE, 8, "RSD PTR "}, {ACPI_RSDT_SIGNATURE, 4, "RSDT"}, {ACPI_XSDT_SIGNATURE, 4, "XSDT"},
      {ACPI_FADT_SIGNATURE, 4, "FACP"},     {ACPI_FACS_SIGNATURE, 4, "FACS"}, {ACPI_DSDT_SIGNATURE, 4, "DSDT"},
      {ACPI_MCFG_SIGNATURE, 4, "MCFG"},     {ACPI_APIC_SIGNATURE, 4, "APIC"},
  };
  for (const Row &row : rows) {
    unsigned char bytes[8];
    // The values are widened to 64 bits, but on a little-endian machine the low bytes come first.
    // A four-character signature therefore fills the first four bytes, and only row.size of them
    // are compared.
    std::memcpy(bytes, &row.value, sizeof(bytes));
    EXPECT_EQ(0, std::memcmp(bytes, row.text, row.size)) << row.text;
  }
}

TEST(HeaderLayout, PackedTablesReadInPlaceAtOddAddresses) {
  // Firmware tables and device paths lie at any byte address and are read through the packed records in
  // place. Values are copied out before comparing: a reference to a packed member may be misaligned.
  alignas(8) unsigned char raw[1 + sizeof(ACPI_FADT)] = {};
  // The array is aligned to 8 and has one spare byte, so the table is certain to begin at an odd
  // address.
  unsigned char *table = raw + 1;
  const UINT32 pm_timer_port = 0x608;
  const UINT64 facs = 0x7FFE1000;
  std::memcpy(table + 76, &pm_timer_port, sizeof(pm_timer_port));
  // The offsets are written out as numbers, so the test does not depend on the record it checks.
  // 132 is not a multiple of 8: without packing, the compiler would move this 64-bit field to 136
  // or beyond and the read would not match.
  std::memcpy(table + 132, &facs, sizeof(facs));
  const ACPI_FADT *fadt = reinterpret_cast<const ACPI_FADT *>(table);
  const UINT32 read_port = fadt->PmTmrBlk;
  const UINT64 read_facs = fadt->XFirmwareCtrl;
  EXPECT_EQ(pm_timer_port, read_port);
  EXPECT_EQ(facs, read_facs);

  alignas(8) unsigned char raw_sas[1 + sizeof(SAS_DEVICE_PATH)] = {};
  const UINT64 address = 0x5000C50012345678ull;
  const UINT16 port = 0x1234;
  // The 1 is the shift to an odd address, and 24 is the field's offset in the record.
  std::memcpy(raw_sas + 1 + 24, &address, sizeof(address));
  std::memcpy(raw_sas + 1 + 42, &port, sizeof(port));
  const SAS_DEVICE_PATH *sas = reinterpret_cast<const SAS_DEVICE_PATH *>(raw_sas + 1);
  const UINT64 read_address = sas->SasAddress;
  const UINT16 read_target_port = sas->RelativeTargetPort;
  EXPECT_EQ(address, read_address);
  EXPECT_EQ(port, read_target_port);
}

TEST(HeaderLayout, AcpiChecksumZeroesAWellFormedTable) {
  ACPI_RSDP rsdp = {};
  rsdp.Signature = ACPI_RSDP_SIGNATURE;
  rsdp.Revision = ACPI_RSDP_REVISION_2_0;
  rsdp.Length = sizeof(rsdp);
  rsdp.XsdtAddress = 0x12345678;
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(&rsdp);
  // The byte is chosen to bring the sum to 0 modulo 256: a sum of 0x30 needs 0xD0, and a sum of 0
  // gives 0x100, which the cast turns into 0. The checksum fields must still be zero when their
  // sum is taken.
  rsdp.Checksum = static_cast<UINT8>(0x100 - AcpiChecksum(bytes, sizeof(ACPI_RSDP_V1)));
  // This sum covers the first checksum too, so it has to come second. The extended byte lies
  // outside the shorter part and does not disturb the result already set there.
  rsdp.ExtendedChecksum = static_cast<UINT8>(0x100 - AcpiChecksum(bytes, sizeof(rsdp)));
  EXPECT_EQ(0, AcpiChecksum(bytes, sizeof(ACPI_RSDP_V1)));
  EXPECT_EQ(0, AcpiChecksum(bytes, sizeof(rsdp)));
}

TEST(HeaderLayout, SmcKeysKeepTheirCharacterOrder) {
  const SMC_KEY key = SmcKey("HBKP");
  // The first character goes into the highest byte, 0x48 for 'H', the reverse of the table
  // signatures above, which have it in the lowest.
  EXPECT_EQ(0x48424B50u, key);
  std::string text;
  for (UINTN i = 0; i < 4; i++) text += SmcKeyChar(key, i);
  EXPECT_EQ("HBKP", text);
}

TEST(HeaderLayout, EveryHeaderIsIncludedHere) {
  // A header added later must join this file, or it is never compiled on its own in the host build.
  // ctest runs the unit tests from the tree's root.
  const std::filesystem::path here("tests/unit/headers/layout_test.cc");
  const std::filesystem::path include("include");
  std::ifstream in(here);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(source.empty());
  for (const char *folder : {"efi", "platform"}) {
    for (const auto &entry : std::filesystem::directory_iterator(include / folder)) {
      if (entry.path().extension() != ".h") continue;
      const std::string line = "#include \"" + std::string(folder) + "/" + entry.path().filename().string() + "\"";
      EXPECT_NE(std::string::npos, source.find(line)) << line;
    }
  }
}

}  // namespace
