// simfw's ACPI tables as a reader finds them: through the configuration table, checksummed, in ACPI memory,
// with the fields the loader reads at their offsets.
#include <gtest/gtest.h>

#include <cstring>

#include "efi/system_table.h"
#include "sim/acpi_tables.h"
#include "sim/simfw.h"

namespace {

// Copies the bytes out with memcpy, so the offset needs no alignment and packed fields can be
// read. There is no bounds check: the caller keeps offset plus sizeof(T) inside the table.
template <class T>
T Read(const void *base, size_t offset) {
  T v;
  memcpy(&v, static_cast<const uint8_t *>(base) + offset, sizeof(v));
  return v;
}

// Scans the system table's entries and returns the first whose GUID matches byte for byte. Null
// means the GUID isn't published, which the revision 0 test relies on.
void *ConfigurationTable(const EFI_GUID &guid) {
  const EFI_SYSTEM_TABLE *st = simfw::SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++)
    if (!memcmp(&st->ConfigurationTable[i].VendorGuid, &guid, sizeof(guid))) return st->ConfigurationTable[i].VendorTable;
  return nullptr;
}

// Finds the descriptor whose half-open range holds the address, so a pointer just past a region
// belongs to the next one. An unmapped address gives EfiMaxMemoryType, which matches neither type
// expected below.
uint32_t MapType(const void *p) {
  const uint64_t a = reinterpret_cast<uintptr_t>(p);
  for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap())
    if (a >= d.PhysicalStart && a < d.PhysicalStart + d.NumberOfPages * 4096) return d.Type;
  return EfiMaxMemoryType;
}

TEST(AcpiTables, Revision2TablesAreLinkedAndChecksummed) {
  simfw::Reset();
  simfw::AcpiTables t;
  ASSERT_EQ(simfw::InstallAcpiTables({.dsdt_oem_table_id = "BOARD1"}, &t), EFI_SUCCESS);
  EXPECT_EQ(ConfigurationTable(EFI_ACPI_20_TABLE_GUID), t.Rsdp);
  EXPECT_EQ(ConfigurationTable(ACPI_TABLE_GUID), t.Rsdp);

  const uint8_t *rsdp = reinterpret_cast<const uint8_t *>(t.Rsdp);
  // The first sum covers the 20-byte revision 0 part, the second the whole 36-byte structure. Both
  // must come to zero modulo 256.
  EXPECT_EQ(AcpiChecksum(rsdp, 20), 0);
  EXPECT_EQ(AcpiChecksum(rsdp, 36), 0);
  EXPECT_EQ(Read<uint64_t>(rsdp, 24), reinterpret_cast<uintptr_t>(t.Xsdt));
  // This field holds 32 bits but is compared with the full pointer, so the check also fails if the
  // RSDT lies above 4 GiB.
  EXPECT_EQ(Read<uint32_t>(rsdp, 16), reinterpret_cast<uintptr_t>(t.Rsdt));
  for (const ACPI_SDT_HEADER *h : {&t.Xsdt->Header, &t.Rsdt->Header, &t.Facp->Header, t.Dsdt, &t.Mcfg->Header}) {
    EXPECT_TRUE(simfw::AcpiTableChecksumValid(h)) << std::string(reinterpret_cast<const char *>(&h->Signature), 4);
    EXPECT_EQ(MapType(h), EfiACPIReclaimMemory);
  }
  // A 36-byte header and two 8-byte entries make 52. It is an ASSERT because the reads at 36 and
  // 44 need both entries to exist.
  ASSERT_EQ(t.Xsdt->Header.Length, 36u + 2 * 8);
  EXPECT_EQ(Read<uint64_t>(t.Xsdt, 36), reinterpret_cast<uintptr_t>(t.Facp));
  EXPECT_EQ(Read<uint64_t>(t.Xsdt, 44), reinterpret_cast<uintptr_t>(t.Mcfg));
  EXPECT_EQ(Read<uint32_t>(t.Rsdt, 36), reinterpret_cast<uintptr_t>(t.Facp));

  const uint16_t port = simfw::Config().processor.pm_timer_port;
  EXPECT_EQ(t.Facp->Header.Length, 276u);
  EXPECT_EQ(Read<uint32_t>(t.Facp, 76), port);
  EXPECT_EQ(t.Facp->XPmTmrBlk.AddressSpaceId, ACPI_ADDRESS_SPACE_SYSTEM_IO);
  EXPECT_EQ(Read<uint64_t>(t.Facp, offsetof(ACPI_FADT, XPmTmrBlk) + 4), port);  // packed: read, not bound
  EXPECT_EQ(Read<uint32_t>(t.Facp, 36), reinterpret_cast<uintptr_t>(t.Facs));
  EXPECT_EQ(Read<uint64_t>(t.Facp, 132), reinterpret_cast<uintptr_t>(t.Facs));
  EXPECT_EQ(Read<uint64_t>(t.Facp, 140), reinterpret_cast<uintptr_t>(t.Dsdt));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t.Facs) % 64, 0u);
  EXPECT_EQ(MapType(t.Facs), EfiACPIMemoryNVS);
  EXPECT_EQ(Read<uint32_t>(t.Facs, 8), 0x1C0FFEE5u);
  // The field is eight bytes with no terminator, hence the explicit length and the two padding
  // spaces after BOARD1.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&t.Dsdt->OemTableId), 8), "BOARD1  ");
  // The first allocation follows the 36-byte header and 8 reserved bytes. Its end bus number is at
  // 44 + 8 + 2 + 1 = 55, after base, segment and start bus.
  EXPECT_EQ(Read<uint64_t>(t.Mcfg, 44), 0xE0000000u);
  EXPECT_EQ(Read<uint8_t>(t.Mcfg, 55), 0xFF);
}

TEST(AcpiTables, Revision0HasOnlyTheRsdtAndTheOldGuid) {
  simfw::Reset();
  simfw::AcpiTables t;
  ASSERT_EQ(simfw::InstallAcpiTables({.rsdp_revision = 0, .facp_revision = 2, .pm_timer_port = 0}, &t), EFI_SUCCESS);
  EXPECT_EQ(ConfigurationTable(EFI_ACPI_20_TABLE_GUID), nullptr);
  EXPECT_EQ(ConfigurationTable(ACPI_TABLE_GUID), t.Rsdp);
  EXPECT_EQ(t.Xsdt, nullptr);
  // Only 20 bytes are summed, since a revision 0 RSDP ends there.
  EXPECT_EQ(AcpiChecksum(reinterpret_cast<const uint8_t *>(t.Rsdp), 20), 0);
  // At 244 bytes the table still contains XPmTmrBlk, so the 64-bit read below stays within its
  // length.
  EXPECT_EQ(t.Facp->Header.Length, 244u);
  EXPECT_TRUE(simfw::AcpiTableChecksumValid(&t.Facp->Header));
  EXPECT_EQ(t.Facp->PmTmrBlk, 0u);
  EXPECT_EQ(Read<uint64_t>(t.Facp, offsetof(ACPI_FADT, XPmTmrBlk) + 4), 0u);
}

}  // namespace
