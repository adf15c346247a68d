// The platform nodes from the data hub, the board identifier and the SMBIOS scan, against simfw's tables.
#include <gtest/gtest.h>

#include "handoff/platform_nodes.h"
#include "handoff/smbios.h"
#include "platform/settings.h"
#include "sim/data_hub.h"
#include "sim/smbios_tables.h"
#include "unit/handoff/handoff_machine.h"

namespace {

// Fills the simulated firmware with data hub records, a board variable or SMBIOS tables, runs the
// loader's functions through RunLoader, and checks the properties, board identifier and memory
// totals they produce. Tests that go through several cases call NewMachine before installing a
// case's data, so that one case does not see what another installed. Results reach the checks
// through locals captured by reference or through the global gPlatformMemoryConfig. The string
// lookup test needs no firmware and works on bytes it builds itself.
constexpr uint32_t kNvBootRuntime = 7;

class PlatformNodes : public HandoffMachine {};

TEST_F(PlatformNodes, PlatformRecordsOfTheMakerBecomePropertiesOfTheirNamesInUtf8) {
  ASSERT_EQ(simfw::InstallDataHub(), EFI_SUCCESS);
  ASSERT_EQ(simfw::AddPlatformRecord(u"FSBFrequency", {0x00, 0xE1, 0xF5, 0x05, 0, 0, 0, 0}), EFI_SUCCESS);
  // The accented letter is one UTF-16 unit but two bytes, C3 A9, in UTF-8, which is the spelling
  // looked up below.
  ASSERT_EQ(simfw::AddPlatformRecord(u"Mod\u00e9l", {'x'}), EFI_SUCCESS);
  // The second GUID of a record decides whether it is taken: "Foreign" has this one there and is
  // ignored, while "Bare" has it only in first place and is accepted.
  const EFI_GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  ASSERT_EQ(simfw::LogDataHubRecord(other, other, EFI_DATA_RECORD_CLASS_DATA, simfw::PlatformRecordData(u"Foreign", {1})),
            EFI_SUCCESS);
  // A record whose value size runs past its end, and one whose name is not terminated.
  std::vector<uint8_t> lying = simfw::PlatformRecordData(u"Liar", {1, 2});
  // The size now claims at least 255 bytes where two follow. The record must be skipped without
  // ending the walk, since "Bare" is logged after it and still has to appear.
  lying[20] = 0xFF;
  ASSERT_EQ(simfw::LogDataHubRecord(other, kOrvelPlatformDataProducerGuid, EFI_DATA_RECORD_CLASS_DATA, lying), EFI_SUCCESS);
  ASSERT_EQ(simfw::LogDataHubRecord(other, kOrvelPlatformDataProducerGuid, EFI_DATA_RECORD_CLASS_DATA,
                                    simfw::PlatformRecordData(u"Bare", {9}, false)),
            EFI_SUCCESS);

  std::vector<uint8_t> fsb, model, bare;
  RunLoader([&] {
    InitDeviceTree();
    EXPECT_TRUE(Property("/efi/platform", "FSBFrequency", &fsb));
    EXPECT_TRUE(Property("/efi/platform", "Mod\xC3\xA9l", &model));
    EXPECT_TRUE(Property("/efi/platform", "Bare", &bare));
    EXPECT_FALSE(Property("/efi/platform", "Foreign"));
    EXPECT_FALSE(Property("/efi/platform", "Liar"));
  }, false);
  EXPECT_EQ(fsb, (std::vector<uint8_t>{0x00, 0xE1, 0xF5, 0x05, 0, 0, 0, 0}));
  EXPECT_EQ(model, std::vector<uint8_t>{'x'});
  EXPECT_EQ(bare, std::vector<uint8_t>{9});
}

// simfw's one record at every count, with the next count a firmware that does not advance would answer.
decltype(EFI_DATA_HUB_PROTOCOL::GetNextRecord) gLogGetNextRecord;
UINT64 gFirstNext, gThenNext;
int gWalkCalls;
// Asks the real function for the record at count 0 on every call, so the caller gets the same
// record each time, and then overwrites the caller's count with the next value chosen by the test.
EFI_STATUS EFIAPI StuckGetNextRecord(EFI_DATA_HUB_PROTOCOL *hub, UINT64 *count, EFI_EVENT *filter,
                                     EFI_DATA_RECORD_HEADER **record) {
  // Read before the count is overwritten below; it tells the opening call of a walk from the later
  // ones.
  const bool first = *count == 0;
  UINT64 start = 0;
  EFI_STATUS status = gLogGetNextRecord(hub, &start, filter, record);
  *count = ++gWalkCalls > 1000 ? 0 : first ? gFirstNext : gThenNext;  // a walk that never stops still ends here
  return status;
}

TEST_F(PlatformNodes, AWalkWhoseCountDoesNotGrowStops) {
  struct Row {
    const char *what;
    UINT64 first, then;
  } rows[] = {{"the same count again", 7, 7}, {"a count that goes back", 9, 3}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    NewMachine();
    ASSERT_EQ(simfw::InstallDataHub(), EFI_SUCCESS);
    ASSERT_EQ(simfw::AddPlatformRecord(u"Looping", {1}), EFI_SUCCESS);
    EFI_DATA_HUB_PROTOCOL *hub = nullptr;
    ASSERT_EQ(simfw::BootServices()->LocateProtocol(&EFI_DATA_HUB_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&hub)),
              EFI_SUCCESS);
    // The real function must be saved before the pointer is replaced, or the stub would end up
    // calling itself.
    gLogGetNextRecord = hub->GetNextRecord;
    hub->GetNextRecord = StuckGetNextRecord;
    gFirstNext = row.first;
    gThenNext = row.then;
    gWalkCalls = 0;
    bool added = false;
    RunLoader([&] {
      InitDeviceTree();
      added = Property("/efi/platform", "Looping");
    }, false);
    // The pointer goes back before the checks, so the patched protocol does not outlast the walk
    // it was meant for.
    hub->GetNextRecord = gLogGetNextRecord;
    EXPECT_TRUE(added);
    // Two calls are the fewest that can show the fault. With 9 and 3, the first call moves the
    // count from 0 to 9 and the second answers 3, which is not above 9, so the walk ends there.
    EXPECT_EQ(gWalkCalls, 2);
  }
}

TEST_F(PlatformNodes, WithoutADataHubThePlatformNodeIsThereAndEmpty) {
  size_t properties = 0;
  RunLoader([&] {
    InitDeviceTree();
    DTNode *platform = DTLookup("/efi/platform", false);
    // A failed assertion leaves only the lambda. The count then stays 0, and the check after the
    // run fails as well.
    ASSERT_NE(platform, nullptr);
    for (DTProperty *p = platform->FirstProperty; p; p = p->Next) properties++;
  }, false);
  EXPECT_EQ(properties, 1u);  // its name
}

// One arrangement of sources and the answer GetBoardId must give for it. A null board means that
// the identifier pointer must stay null.
struct BoardCase {
  const char *what;
  const char *hw_bid;  // null: no variable
  bool smbios;
  uint8_t baseboard_length;
  uint8_t board_index;
  bool hypervisor;
  EFI_STATUS status;
  const char *board;
};

TEST_F(PlatformNodes, BoardIdentifierSources) {
  const BoardCase cases[] = {
      {"variable first", "Board-Var", true, 17, 2, false, EFI_SUCCESS, "Board-Var"},
      {"SMBIOS baseboard product", nullptr, true, 17, 2, false, EFI_SUCCESS, "SIM-Board-1"},
      {"first string of the set", nullptr, true, 17, 1, false, EFI_SUCCESS, "SIM-Board-1"},
      {"short baseboard", nullptr, true, 15, 2, false, EFI_NOT_FOUND, nullptr},
      {"string index 0", nullptr, true, 17, 0, false, EFI_NOT_FOUND, nullptr},
      {"no SMBIOS", nullptr, false, 17, 2, false, EFI_NOT_FOUND, nullptr},
      {"hypervisor", "Board-Var", true, 17, 2, true, EFI_SUCCESS, "VMM"},
  };
  // The rows also fix the precedence: the variable wins over SMBIOS when both exist, and the
  // hypervisor row has both of them and still answers "VMM".
  for (const BoardCase &c : cases) {
    SCOPED_TRACE(c.what);
    simfw::MachineConfig config;
    config.processor.hypervisor = c.hypervisor;
    NewMachine(config);
    if (c.hw_bid) simfw::PutVariableString(kOrvelFirmwareVariableGuid, u"HW_BID", kNvBootRuntime, c.hw_bid);
    if (c.smbios) {
      simfw::SmbiosTablesConfig smbios;
      smbios.baseboard_length = c.baseboard_length;
      smbios.board_id_index = c.board_index;
      ASSERT_EQ(simfw::InstallSmbiosTables(smbios), EFI_SUCCESS);
    }
    // No row expects EFI_ABORTED, so a run that never reached GetBoardId cannot pass.
    EFI_STATUS status = EFI_ABORTED;
    std::string board = "<null>";
    RunLoader([&] {
      const CHAR8 *id = nullptr;
      status = GetBoardId(&id);
      // A std::string must not be built from a null pointer, so a null identifier leaves the
      // marker text in place.
      if (id) board = id;
    }, false);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(board, c.board ? c.board : "<null>");
  }
}

TEST_F(PlatformNodes, ABoardVariableLongerThan64BytesIsNotTaken) {
  // At 65 bytes the value is one too long. It is passed over rather than shortened, and the SMBIOS
  // product is used instead.
  simfw::PutVariableString(kOrvelFirmwareVariableGuid, u"HW_BID", kNvBootRuntime, std::string(65, 'B'));
  ASSERT_EQ(simfw::InstallSmbiosTables(), EFI_SUCCESS);
  std::string board;
  RunLoader([&] {
    const CHAR8 *id = nullptr;
    ASSERT_EQ(GetBoardId(&id), EFI_SUCCESS);
    board = id;
  }, false);
  EXPECT_EQ(board, "SIM-Board-1");
}

struct MemoryCase {
  const char *what;
  std::vector<simfw::SmbiosMemoryDeviceConfig> devices;
  uint64_t bytes;
};

TEST_F(PlatformNodes, MemoryDeviceSizesAddUp) {
  // The top bit of the size word selects KiB: 0x8010 is 16 KiB, while 0x0400 is 1024 MiB, or 1
  // GiB. 0xFFFF adds nothing. The sum row is therefore 1 GiB + 16 KiB + 0 + 8 GiB.
  const MemoryCase cases[] = {
      {"KiB unit", {{0x8010}}, 16ull << 10},
      {"MiB unit", {{0x0400}}, 1ull << 30},
      {"unknown size", {{0xFFFF}}, 0},
      {"sum", {{0x0400}, {0x8010}, {0xFFFF}, {0x2000}}, (1ull << 30) + (16ull << 10) + (8ull << 30)},
      {"too short to count", {{0x0400, 0, 27}}, 0},
      {"none", {}, 0},
  };
  for (const MemoryCase &c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    simfw::SmbiosTablesConfig smbios;
    smbios.memory = c.devices;
    ASSERT_EQ(simfw::InstallSmbiosTables(smbios), EFI_SUCCESS);
    RunLoader([] { InitMemoryConfig(); }, false);
    // The total is a global, and rows expecting 0 come after rows with a total, so a value carried
    // over from the row before would fail here.
    EXPECT_EQ(gPlatformMemoryConfig.PhysicalMemorySize, c.bytes);
  }
}

TEST_F(PlatformNodes, TheSystemUuidIsKeptOnlyFromAWholeSystemStructure) {
  simfw::SmbiosTablesConfig smbios;
  ASSERT_EQ(simfw::InstallSmbiosTables(smbios), EFI_SUCCESS);
  RunLoader([] { InitMemoryConfig(); }, false);
  ASSERT_TRUE(gPlatformMemoryConfig.SystemUuidValid);
  EXPECT_EQ(memcmp(gPlatformMemoryConfig.SystemUuid, &smbios.system_uuid, 16), 0);

  // The first half leaves the flag true. Only system_length changes in the reused configuration,
  // so the different result comes from that length alone.
  NewMachine();
  smbios.system_length = 24;  // ends inside the uuid
  ASSERT_EQ(simfw::InstallSmbiosTables(smbios), EFI_SUCCESS);
  RunLoader([] { InitMemoryConfig(); }, false);
  EXPECT_FALSE(gPlatformMemoryConfig.SystemUuidValid);
}

TEST_F(PlatformNodes, TheWalkStopsAtATableCutInsideAStructure) {
  simfw::SmbiosTablesConfig smbios;
  // The last memory device's string set reaches past the table's stated end.
  smbios.memory = {{0x0400}, {0x0400}};
  smbios.cut_table_by = 4 + 4 + 2;  // the end marker and the last device's last bytes
  simfw::SmbiosTables tables;
  ASSERT_EQ(simfw::InstallSmbiosTables(smbios, &tables), EFI_SUCCESS);
  std::vector<uint8_t> types;
  RunLoader([&] {
    SmbiosCursor cursor;
    ASSERT_EQ(SmbiosOpen(&cursor), EFI_SUCCESS);
    SmbiosStructure s;
    while (SmbiosNextStructure(&cursor, &s)) {
      // Each structure handed out must lie wholly inside the stated table length, its strings
      // included.
      EXPECT_LE(reinterpret_cast<const uint8_t *>(s.StringsEnd), tables.Table + tables.EntryPoint->TableLength);
      types.push_back(s.Type);
    }
    InitMemoryConfig();
  }, false);
  EXPECT_EQ(types, (std::vector<uint8_t>{0, 1, 2, 17}));
  // Two devices of 1 GiB were installed but only the first is whole, so the total is 1 GiB.
  // InitMemoryConfig must stop where the walk above stopped.
  EXPECT_EQ(gPlatformMemoryConfig.PhysicalMemorySize, 1ull << 30);
}

TEST_F(PlatformNodes, SmbiosStringsByNumber) {
  const std::vector<uint8_t> bytes = simfw::SmbiosStructureBytes(2, 0, std::vector<uint8_t>(13, 0), {"one", "two"});
  // The structure is put together by hand: 4 header bytes and 13 more make 17, and the strings
  // start right after them.
  SmbiosStructure s = {bytes.data(), 2, 17, reinterpret_cast<const CHAR8 *>(bytes.data() + 17),
                       reinterpret_cast<const CHAR8 *>(bytes.data() + bytes.size())};
  EXPECT_STREQ(SmbiosString(&s, 1), "one");
  EXPECT_STREQ(SmbiosString(&s, 2), "two");
  EXPECT_STREQ(SmbiosString(&s, 3), "BadIndex");
  // Strings are numbered from 1. Number 0 and numbers past the last string give the text
  // "BadIndex" rather than a null pointer.
  EXPECT_STREQ(SmbiosString(&s, 0), "BadIndex");
  const std::vector<uint8_t> empty = simfw::SmbiosStructureBytes(2, 0, {}, {});
  SmbiosStructure e = {empty.data(), 2, 4, reinterpret_cast<const CHAR8 *>(empty.data() + 4),
                       reinterpret_cast<const CHAR8 *>(empty.data() + empty.size())};
  EXPECT_STREQ(SmbiosString(&e, 1), "BadIndex");
}

}  // namespace
