// Finding ACPI tables by root-pointer revision, and the model name made from the platform node or the DSDT.
#include <gtest/gtest.h>

#include "handoff/acpi_lookup.h"
#include "handoff/platform_model.h"
#include "sim/acpi_tables.h"
#include "sim/data_hub.h"
#include "unit/handoff/handoff_machine.h"

namespace {

// Checks which ACPI tables the lookup code hands out and which model name it derives, on simulated
// machines. A test builds a machine, installs tables for one case, sometimes damages them in
// place, and then calls the code inside RunLoader. Results leave the run through locals captured
// by reference and are compared with the table addresses the simulator reported. Tables have to be
// installed before the run, and a new machine is made for each row so that no row sees an earlier
// one's tables.
class AcpiLookup : public HandoffMachine {
 protected:
  void Machine(const simfw::AcpiTablesConfig &acpi, simfw::AcpiTables *tables = nullptr) {
    NewMachine();
    ASSERT_EQ(simfw::InstallAcpiTables(acpi, tables), EFI_SUCCESS);
  }
};

TEST_F(AcpiLookup, TheRootPointerRevisionChoosesTheRootTable) {
  struct Row {
    uint8_t revision;
    bool found;
  } rows[] = {{0, true}, {1, false}, {2, true}};
  for (const Row &row : rows) {
    SCOPED_TRACE(int(row.revision));
    simfw::AcpiTablesConfig acpi;
    acpi.rsdp_revision = row.revision;
    simfw::AcpiTables tables;
    Machine(acpi, &tables);
    // Starts at a non-null dummy value, so the null expected at the end must have come from
    // FindAcpiTable.
    const void *facp = nullptr, *mcfg = nullptr, *missing = reinterpret_cast<void *>(1);
    RunLoader([&] {
      facp = FindAcpiTable(ACPI_FADT_SIGNATURE);
      mcfg = FindAcpiTable(ACPI_MCFG_SIGNATURE);
      missing = FindAcpiTable(AcpiSignature32('N', 'O', 'N', 'E'));
    }, false);
    EXPECT_EQ(facp, row.found ? static_cast<void *>(tables.Facp) : nullptr);
    EXPECT_EQ(mcfg, row.found ? static_cast<void *>(tables.Mcfg) : nullptr);
    EXPECT_EQ(missing, nullptr);
  }
}

TEST_F(AcpiLookup, AnXsdtOfImplausibleLengthIsNotWalked) {
  simfw::AcpiTables tables;
  Machine(simfw::AcpiTablesConfig(), &tables);
  // Patched after installation, so the table is otherwise whole and the length alone must stop the
  // walk.
  tables.Xsdt->Header.Length = 0x7FFFFFFF;
  const void *facp = reinterpret_cast<void *>(1);
  RunLoader([&] { facp = FindAcpiTable(ACPI_FADT_SIGNATURE); }, false);
  EXPECT_EQ(facp, nullptr);
}

// A Length that ends inside a table's header, or a FACS's before its hardware signature, makes the table
// unusable: nothing past the Length may be read.
TEST_F(AcpiLookup, TablesTooShortForTheirFieldsAreNotUsed) {
  struct Row {
    const char *what;
    // The short rows sit one byte under a limit: 35 against the 36-byte table header, and 11
    // against the 12 bytes that end the FACS hardware signature (offset 8, size 4). A rejected
    // FACP also costs the FACS and the DSDT, whose addresses it holds, so that row expects the
    // fallback name "ACPI".
    uint32_t facp_length, facs_length, dsdt_length;
    bool facp, facs;
    const char *model;
  } rows[] = {
      {"whole tables", 276, 64, 36, true, true, "SIMFW1,2"},
      {"a FACP shorter than its header", 35, 64, 36, false, false, "ACPI"},
      {"a FACS ending before its signature", 276, 11, 36, true, false, "SIMFW1,2"},
      {"a DSDT shorter than its header", 276, 64, 35, true, true, "ACPI"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    simfw::AcpiTables tables;
    Machine(simfw::AcpiTablesConfig(), &tables);
    tables.Facp->Header.Length = row.facp_length;
    tables.Facs->Length = row.facs_length;
    tables.Dsdt->Length = row.dsdt_length;
    const void *facp = nullptr, *facs = nullptr;
    std::string model;
    RunLoader([&] {
      // The name is remembered once made, so it is dropped here to have it computed from this
      // row's DSDT.
      ForgetPlatformModelName();
      facp = FindAcpiTable(ACPI_FADT_SIGNATURE);
      facs = FindAcpiFacs();
      model = PlatformModelName();
    }, false);
    EXPECT_EQ(facp, row.facp ? static_cast<void *>(tables.Facp) : nullptr);
    EXPECT_EQ(facs, row.facs ? static_cast<void *>(tables.Facs) : nullptr);
    EXPECT_EQ(model, row.model);
  }
}

struct ModelCase {
  const char *what;
  uint8_t facp_revision;
  bool dsdt_32bit, dsdt_64bit;
  bool acpi;
  const char *model;
};

TEST_F(AcpiLookup, ModelNameFromTheDsdtFollowsTheFacpRevision) {
  const ModelCase cases[] = {
      {"revision 2 reads the 32-bit address", 2, true, false, true, "SIMFW1,2"},
      {"revision 2 ignores the 64-bit address", 2, false, true, true, "ACPI"},
      {"revision 6 reads the 64-bit address", 6, false, true, true, "SIMFW1,2"},
      {"revision 6 ignores the 32-bit address", 6, true, false, true, "ACPI"},
      {"no ACPI", 6, true, true, false, "ACPI"},
  };
  for (const ModelCase &c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    if (c.acpi) {
      simfw::AcpiTablesConfig acpi;
      acpi.facp_revision = c.facp_revision;
      acpi.dsdt_32bit = c.dsdt_32bit;
      acpi.dsdt_64bit = c.dsdt_64bit;
      acpi.dsdt_oem_table_id = "SIMFW";
      // The revision supplies the numbers after the table id: high half 1 and low half 2 turn
      // "SIMFW" into "SIMFW1,2".
      acpi.dsdt_oem_revision = 0x00010002;
      ASSERT_EQ(simfw::InstallAcpiTables(acpi), EFI_SUCCESS);
    }
    std::string model;
    RunLoader([&] { model = PlatformModelName(); });
    EXPECT_EQ(model, c.model);
  }
}

TEST_F(AcpiLookup, TheModelPropertyWinsAndIsComputedOnce) {
  // The default tables would give "SIMFW1,2", so a competing name is there for the property to win
  // over.
  Machine(simfw::AcpiTablesConfig());
  ASSERT_EQ(simfw::InstallDataHub(), EFI_SUCCESS);
  const std::u16string model = u"Velbook1,1";
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(model.c_str());
  ASSERT_EQ(simfw::AddPlatformRecord(u"Model", std::vector<uint8_t>(bytes, bytes + (model.size() + 1) * 2)), EFI_SUCCESS);
  std::string first, second;
  RunLoader([&] {
    InitDeviceTree();
    first = PlatformModelName();
    // Throws away the tree holding the property, so the second call can give the same name just
    // from what the first one remembered.
    DTFree();
    DTInit();
    second = PlatformModelName();
  }, false);
  EXPECT_EQ(first, "Velbook1,1");
  EXPECT_EQ(second, "Velbook1,1");
}

}  // namespace
