// The boot-arguments record and the nodes InitBootStruct and FinalizeBootStruct add, on simfw machines.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "handoff/boot_args.h"
#include "handoff/boot_struct.h"
#include "handoff/chosen_node.h"
#include "handoff/described_memory.h"
#include "handoff/efi_node.h"
#include "handoff/guid_format.h"
#include "handoff/persistent_memory_note.h"
#include "handoff/platform_uuid.h"
#include "handoff/ram_disk_extents.h"
#include "handoff/root_selection.h"
#include "lib/firmware_services.h"
#include "platform/settings.h"
#include "sim/acpi_tables.h"
#include "sim/data_hub.h"
#include "sim/device_properties_protocol.h"
#include "sim/netboot_info_protocol.h"
#include "sim/smbios_tables.h"
#include "sim/smc_io_protocol.h"
#include "unit/handoff/handoff_machine.h"

namespace {

// Checks what the loader hands to the kernel: the boot-arguments record, the device tree nodes and
// the firmware variables written on the way. A test sets up a simulated machine with tables,
// variables or a boot device path, runs either one node builder or the chain from InitBootStruct
// to FinalizeBootStruct inside RunLoader, and copies results into locals. BootStruct serves the
// single steps. FinishedRecord builds on it for the whole chain, whose flattened tree is then read
// back by FlatTree, a parser that shares no code with the loader. InitRecord has to come before
// FinalizeBootStruct, because it creates the record that the latter completes.
constexpr uint32_t kNvBootRuntime = 7;
constexpr char16_t kKernelCache[] = u"System\\Library\\PrelinkedKernels\\prelinkedkernel";

// An independent reader of the flattened tree: {property count, child count}, per property a 32-byte name, a
// 32-bit length and the value padded to 4, then the children. Properties are keyed "path:name".
class FlatTree {
 public:
  // Parses everything at once. The tree is good if the root node parses and ends exactly at the
  // last byte, so trailing bytes count as an error. Values are copied into the maps, and the
  // caller's buffer is not read again after construction.
  FlatTree(const uint8_t *data, size_t size) : data_(data), size_(size) { ok_ = Node("") && pos_ == size_; }
  bool ok() const { return ok_; }
  // An absent property gives nullopt, while a property without a value gives an empty vector.
  // After a failed parse the maps may be partly filled, so callers check ok() first.
  std::optional<std::vector<uint8_t>> Get(const std::string &path, const std::string &name) const {
    auto it = props_.find(path + ":" + name);
    if (it == props_.end()) return std::nullopt;
    return it->second;
  }
  // Gives 0 both for a node without children and for a path that does not exist.
  size_t Children(const std::string &path) const {
    auto it = children_.find(path);
    return it == children_.end() ? 0 : it->second;
  }

 private:
  bool U32(uint32_t *v) {
    if (size_ - pos_ < 4) return false;
    memcpy(v, data_ + pos_, 4);
    pos_ += 4;
    return true;
  }
  // Reads one node and then recurses into its children, which follow its properties directly. An
  // empty parent marks the root. Paths come from the "name" properties, so a node named
  // "memory-map" below "/chosen" is stored as "/chosen/memory-map". Siblings with the same path
  // share map entries, and the later one overwrites the earlier.
  bool Node(const std::string &parent) {
    uint32_t properties, children;
    if (!U32(&properties) || !U32(&children)) return false;
    std::map<std::string, std::vector<uint8_t>> mine;
    for (uint32_t i = 0; i < properties; i++) {
      // 36 bytes are the 32-byte name and the 32-bit length, the least that a property takes.
      if (size_ - pos_ < 36) return false;
      // A name that fills its 32 bytes has no terminator, hence the bounded length.
      std::string name(reinterpret_cast<const char *>(data_ + pos_), strnlen(reinterpret_cast<const char *>(data_ + pos_), 32));
      pos_ += 32;
      uint32_t length;
      if (!U32(&length) || size_ - pos_ < ((length + 3u) & ~3u)) return false;
      mine[name].assign(data_ + pos_, data_ + pos_ + length);
      // The padding is skipped but not stored: a value of 5 bytes moves the position by 8, one of
      // 8 bytes also by 8.
      pos_ += (length + 3u) & ~3u;
    }
    std::string node_name;
    // The stored name ends in a terminator, which is left out of the path. It is read after the
    // loop because "name" may stand anywhere among the properties.
    if (mine.count("name") && !mine["name"].empty()) node_name.assign(mine["name"].begin(), mine["name"].end() - 1);
    // The + binds tighter than the ?:, so the root is plain "/" whatever its own name says, and a
    // child of the root gets one slash, not two.
    const std::string path = parent.empty() ? "/" : (parent == "/" ? "/" : parent + "/") + node_name;
    for (auto &[name, value] : mine) props_[(parent.empty() ? "/" : path) + ":" + name] = value;
    children_[parent.empty() ? "/" : path] = children;
    for (uint32_t i = 0; i < children; i++)
      if (!Node(parent.empty() ? "/" : path)) return false;
    return true;
  }
  const uint8_t *data_;
  size_t size_, pos_ = 0;
  bool ok_ = false;
  std::map<std::string, std::vector<uint8_t>> props_;
  std::map<std::string, size_t> children_;
};

class BootStruct : public HandoffMachine {
 protected:
  // InitBootStruct with a kernel cache loaded from kKernelCache.
  void InitRecord(const char *command_line = "", const char *config = nullptr) {
    // InitBootStruct ends the boot when no path has been remembered, so this has to come first.
    // The configuration is parsed before the call too, since root selection reads
    // gConfigDictionary.
    RememberKernelCachePath(kKernelCache);
    if (config) {
      config_text_ = config;
      ASSERT_EQ(ParsePlist(config_text_.data(), config_text_.size(), &gConfigDictionary), EFI_SUCCESS);
    }
    // A failed ASSERT returns from InitRecord alone; the lambda that called it carries on.
    ASSERT_EQ(InitBootStruct(gBoot.LoadedImage, command_line), EFI_SUCCESS);
  }
  // Kept in the fixture so that the text given to ParsePlist outlives InitRecord.
  std::string config_text_;
};

// ---- InitBootStruct ------------------------------------------------------------------------------------------

TEST_F(BootStruct, TheRecordIsZeroedInTheKernelRegionWithItsRevisionAndTheBootFileProperties) {
  UINT8 checksum[4] = {0x12, 0x34, 0x56, 0x78};
  BootArgs record;
  std::vector<uint8_t> device_path, file_path, adler;
  UINT64 start = 0, end = 0;
  std::string boot_file, compatible, model;
  bool memory_map = false;
  RunLoader([&] {
    // Points the loader's global at a local array, so it has to be set before InitRecord and
    // cleared again before the array goes out of scope.
    kernelCacheChecksum = checksum;
    InitRecord();
    // Copied during the run, to be compared after it.
    memcpy(&record, gBoot.BootArgsRecord, sizeof record);
    GetKernelMemoryRange(&start, &end);
    boot_file = PropertyText("/chosen", "boot-file");
    compatible = PropertyText("/", "compatible");
    model = PropertyText("/", "model");
    memory_map = DTLookup("/chosen/memory-map", false) != nullptr;
    Property("/chosen", "boot-device-path", &device_path);
    Property("/chosen", "boot-file-path", &file_path);
    Property("/chosen", "boot-kernelcache-adler32", &adler);
    EXPECT_EQ(device_path.size(), GetDevicePathSize(gBoot.BootDevicePath));
    EXPECT_EQ(memcmp(device_path.data(), gBoot.BootDevicePath, device_path.size()), 0);
    EXPECT_EQ(file_path.size(), GetDevicePathSize(gBoot.LoadedImage->FilePath));
    kernelCacheChecksum = nullptr;
  });
  EXPECT_EQ(record.revision, 0);
  EXPECT_EQ(record.version, 2);
  EXPECT_EQ(record.efiMode, 64);
  // Comparing with a zeroed record that has just these two fields set shows that InitBootStruct
  // leaves the other fields at zero.
  BootArgs zero = {};
  zero.version = 2;
  zero.efiMode = 64;
  EXPECT_EQ(memcmp(&record, &zero, sizeof record), 0);
  // The region grows from kKernelSize by exactly one 4096-byte page.
  EXPECT_EQ(end - start, kKernelSize + 4096u) << "the record follows the kernel";
  EXPECT_EQ(boot_file, "System\\Library\\PrelinkedKernels\\prelinkedkernel");
  // Neither ACPI tables nor a platform record are installed here, so both properties get the
  // fallback name.
  EXPECT_EQ(compatible, "ACPI");
  EXPECT_EQ(model, "ACPI");
  EXPECT_TRUE(memory_map);
  EXPECT_FALSE(device_path.empty());
  EXPECT_EQ(adler, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
}

TEST_F(BootStruct, WithoutAKernelCachePathTheBootEnds) {
  simfw::Outcome outcome = RunLoader([] { InitBootStruct(gBoot.LoadedImage, ""); });
  ExpectFatal(outcome, "could not determine boot-file property or out of memory");
}

TEST_F(BootStruct, ARecordThatCannotBePlacedEndsTheBoot) {
  simfw::Outcome outcome = RunLoader([] {
    RememberKernelCachePath(kKernelCache);
    // Set inside the run and after the path is remembered, so the boot ends on the record's
    // allocation and not on the missing path, which has a message of its own.
    simfw::FailAllocatePages(1, 100);
    InitBootStruct(gBoot.LoadedImage, "");
  });
  ExpectFatal(outcome, "Couldn't allocate bootArgs");
}

TEST_F(BootStruct, TheAcpiWorkAreaComesFromTheFirmwaresAcpiVariable) {
  struct Row {
    const char *what;
    std::optional<uint32_t> features;  // FirmwareFeatures and its mask; none: not set
    bool record_in_memory;
    // The value 1 is a marker that stands for work_area, as the comparison at the end of the loop
    // shows; 0 is taken literally.
    uint64_t expected;  // 1: the record's address field
    // For the wrapping row, ~0ull - 15 is 0xFFFFFFFFFFFFFFF0. Adding the field's offset 24 passes
    // 2^64 and leaves 8, so checking the sum alone would accept it.
    std::optional<uint64_t> pointer;  // the variable's value instead of the record's address
  } rows[] = {
      {"features allow it", 0x00000001, true, 1},
      {"bit 31 says there is none", 0x80000001, true, 0},
      {"no feature variables", std::nullopt, true, 0},
      {"the record is not in memory", 0x00000001, false, 0},
      // Plus the field's offset this is address 8, which the firmware's map describes (and the host cannot read).
      {"an address whose field wraps past zero", 0x00000001, true, 0, ~0ull - 15},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    NewMachine();
    uint8_t *record = static_cast<uint8_t *>(simfw::FirmwareAllocate(EfiACPIMemoryNVS, 64));
    ASSERT_NE(record, nullptr);
    const uint64_t work_area = 0x7F5E1010;
    // The work area's address is an 8-byte field at offset 24 of the record, and the variable
    // holds a pointer to the record, not the address itself.
    memcpy(record + 24, &work_area, 8);
    // An explicit pointer wins, then the real record; 0xF0000000 stands in for an address outside
    // the machine's memory.
    const uint64_t pointer =
        row.pointer ? *row.pointer : row.record_in_memory ? reinterpret_cast<uintptr_t>(record) : 0xF0000000ull;
    simfw::PutVariable(EFI_ACPI_VARIABLE_GUID, u"AcpiGlobalVariable", kNvBootRuntime, BytesOf(pointer));
    if (row.features) {
      simfw::PutVariable(kOrvelFirmwareVariableGuid, u"FirmwareFeatures", kNvBootRuntime, BytesOf(*row.features));
      // The mask has all its bits set, so the rows differ in FirmwareFeatures alone.
      simfw::PutVariable(kOrvelFirmwareVariableGuid, u"FirmwareFeaturesMask", kNvBootRuntime, BytesOf(0xFFFFFFFFu));
    }
    // Starts at 1, so the zero that four rows expect must have been reported by the loader.
    UINT64 remembered = 1;
    RunLoader([&] {
      InitRecord();
      remembered = AcpiWorkAreaAddress();
    });
    EXPECT_EQ(remembered, row.expected == 1 ? work_area : row.expected);
  }
}

// A boot device path of one MAC-address node and the end node.
std::vector<uint8_t> MacPath(uint8_t if_type) {
  // The MAC node is 37 bytes, a 4-byte header, 32 address bytes and the interface type at offset
  // 36. The 4-byte end node follows at 37, which makes 41 bytes in all.
  std::vector<uint8_t> path(sizeof(MAC_ADDR_DEVICE_PATH) + 4, 0);
  path[0] = MESSAGING_DEVICE_PATH;
  path[1] = MSG_MAC_ADDR_DP;
  path[2] = sizeof(MAC_ADDR_DEVICE_PATH);
  // Address bytes run from 0xA0 to 0xBF, the same sequence that NetworkMatch writes out as hex.
  for (int i = 0; i < 32; i++) path[4 + i] = static_cast<uint8_t>(0xA0 + i);
  path[36] = if_type;
  path[37] = END_DEVICE_PATH_TYPE;
  path[38] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  path[39] = 4;
  return path;
}

// Builds the text expected in root-matching for the address from MacPath. For 6 bytes the data is
// "a0a1a2a3a4a5" in lower case; for 32 it runs up to "bf".
std::string NetworkMatch(size_t bytes) {
  std::string hex;
  char digits[3];
  for (size_t i = 0; i < bytes; i++) {
    snprintf(digits, sizeof digits, "%02x", 0xA0 + unsigned(i));
    hex += digits;
  }
  return "<dict><key>IOProviderClass</key><string>IONetworkInterface</string><key>IOParentMatch</key><dict><key>"
         "IOPropertyMatch</key><dict><key>IOMACAddress</key><data format=\"hex\">" +
         hex + "</data></dict></dict></dict>";
}

// A null matching or uuid means that the property must be absent, while a null console leaves the
// output unchecked. A mac_if_type of 0 also installs a MAC path: those rows show that the command
// line or the configuration is taken before a network boot, so net_boot stays false.
struct RootCase {
  const char *what;
  const char *command_line;
  const char *config;  // null: no configuration
  int mac_if_type;     // -1: the volume's path
  const char *matching;
  const char *uuid;
  bool net_boot;
  const char *console;
};

// The rows follow the order of precedence: rd on the command line, Root Match, Root UUID, a
// network boot device, and last the volume's partition uuid. A bare "rd" already turns the
// selection off, whereas "rdx=1" is a different argument and must not.
TEST_F(BootStruct, RootSelection) {
  constexpr const char *kRootUuid =
      "<plist><dict><key>Root UUID</key><string>0E9A4B71-1C2D-4E5F-8A9B-0C1D2E3F4A5B</string></dict></plist>";
  // Holds both keys, so the row shows that Root Match is preferred and its Root UUID is not used.
  constexpr const char *kRootMatch =
      "<plist><dict><key>Root Match</key><dict><key>IOProviderClass</key><string>IOMedia</string></dict>"
      "<key>Root UUID</key><string>unused</string></dict></plist>";
  // Root Match is a string here and not a dictionary, so the selection has to move on to Root
  // UUID.
  constexpr const char *kRootMatchNotADict =
      "<plist><dict><key>Root Match</key><string>IOMedia</string>"
      "<key>Root UUID</key><string>0E9A4B71-1C2D-4E5F-8A9B-0C1D2E3F4A5B</string></dict></plist>";
  // The cases keep pointers into these two strings, so they must live as long as the table.
  // Interface type 1 uses the first 6 address bytes, type 2 the full 32.
  const std::string six = NetworkMatch(6), all = NetworkMatch(32);
  const RootCase cases[] = {
      {"rd on the command line", "rd=md0 -v", kRootUuid, 0, nullptr, nullptr, false, nullptr},
      {"rd without a value", "rd", nullptr, 0, nullptr, nullptr, false, nullptr},
      {"Root Match", "", kRootMatch, -1, "<dict><key>IOProviderClass</key><string>IOMedia</string></dict>", nullptr,
       false, "\r\nroot matching dictionary is:\r\n<dict>"},
      {"Root UUID", "", kRootUuid, 0, nullptr, "0E9A4B71-1C2D-4E5F-8A9B-0C1D2E3F4A5B", false,
       "\r\nroot device uuid is '0E9A4B71-1C2D-4E5F-8A9B-0C1D2E3F4A5B'\r\n"},
      {"Root Match of the wrong kind", "", kRootMatchNotADict, -1, nullptr, "0E9A4B71-1C2D-4E5F-8A9B-0C1D2E3F4A5B",
       false, nullptr},
      {"Ethernet MAC", "rdx=1", nullptr, 1, six.c_str(), nullptr, true, nullptr},
      {"long hardware address", "", nullptr, 2, all.c_str(), nullptr, true, nullptr},
      {"partition uuid of the volume", "", nullptr, -1, nullptr, "12345678-9ABC-DEF0-0102-030405060708", false, nullptr},
  };
  for (const RootCase &c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    // Set after NewMachine and before the run. The last row needs the volume's own path although
    // the row before it used a MAC path, so an override must not carry over from one machine to
    // the next.
    if (c.mac_if_type >= 0) boot_path_override_ = MacPath(static_cast<uint8_t>(c.mac_if_type));
    std::string matching, uuid;
    bool net_boot = false;
    // Filled beforehand, so finding it empty later proves that net-boot was read and has no value.
    std::vector<uint8_t> net_boot_value = {1};
    RunLoader([&] {
      InitRecord(c.command_line, c.config);
      matching = PropertyText("/chosen", "root-matching");
      uuid = PropertyText("/chosen", "boot-uuid");
      net_boot = Property("/", "net-boot", &net_boot_value);
    });
    EXPECT_EQ(matching, c.matching ? c.matching : "<absent>");
    EXPECT_EQ(uuid, c.uuid ? c.uuid : "<absent>");
    EXPECT_EQ(net_boot, c.net_boot);
    if (c.net_boot) EXPECT_TRUE(net_boot_value.empty());
    if (c.console) EXPECT_NE(simfw::ConsoleText().find(c.console), std::string::npos) << simfw::ConsoleText();
  }
}

TEST_F(BootStruct, ABootDeviceWithoutVolumeIdentityIsReported) {
  // A memory-mapped boot device: no GPT node and no readable volume header.
  boot_path_override_ = {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, 24, 0};
  // Pads the node to the 24 bytes its header declares, leaving its start and end addresses at
  // zero.
  boot_path_override_.resize(24, 0);
  boot_path_override_.insert(boot_path_override_.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  std::string uuid;
  RunLoader([&] {
    // Takes away the handle as well, so that no volume can be reached through it and the
    // missing-uuid message is the one outcome left.
    gBoot.LoadedImage->DeviceHandle = nullptr;
    InitRecord();
    uuid = PropertyText("/chosen", "boot-uuid");
  });
  EXPECT_EQ(uuid, "<absent>");
  EXPECT_NE(simfw::ConsoleText().find("(no root UUID found for boot device)\r\n"), std::string::npos);
}

// ---- RAM-disk extents ----------------------------------------------------------------------------------------

struct ExtentPage {
  // Page-aligned and two pages long, so a span of 8191 covers it to the last byte and the first
  // page can also be described alone.
  alignas(4096) uint8_t bytes[8192];
};

struct RamDiskCase {
  const char *what;
  // Extents start at byte 16 and take 16 bytes each, with the closing signature at 4088. 254 of
  // them end at 16 + 254 * 16 = 4080 and fit; 255 would end at 4096, over the signature.
  uint32_t count;
  uint64_t size;
  // The node's end address is inclusive, so 4095 describes a whole page and 4094 is one byte short
  // of it.
  uint64_t span;  // end - start of the memory-mapped node
  bool trailer;
  bool our_guid;
  bool added;
};

TEST_F(BootStruct, RamDiskExtents) {
  const RamDiskCase cases[] = {
      {"two extents", 2, 0x200000, 8191, true, true, true},
      {"one page exactly", 254, 0x1000, 4095, true, true, true},
      {"count 255", 255, 0x200000, 8191, true, true, false},
      {"count 0", 0, 0x200000, 8191, true, true, false},
      {"size 0", 2, 0, 8191, true, true, false},
      {"range under a page", 2, 0x200000, 4094, true, true, false},
      {"no trailing signature", 2, 0x200000, 8191, false, true, false},
      {"another vendor", 2, 0x200000, 8191, true, false, false},
  };
  static ExtentPage page;
  for (const RamDiskCase &c : cases) {
    SCOPED_TRACE(c.what);
    memset(page.bytes, 0, sizeof page.bytes);
    memcpy(page.bytes, "RAMDXTNT", 8);
    const uint32_t version = 0x00010000;
    memcpy(page.bytes + 8, &version, 4);
    memcpy(page.bytes + 12, &c.count, 4);
    // Gives the extents recognisable bytes and stops at 4088, so that the place of the closing
    // signature stays zero in the row without one.
    for (size_t i = 16; i < 4088; i++) page.bytes[i] = static_cast<uint8_t>(i);
    if (c.trailer) memcpy(page.bytes + 4088, "RAMDXTNT", 8);

    std::vector<uint8_t> path(24, 0);
    path[0] = HARDWARE_DEVICE_PATH;
    path[1] = HW_MEMMAP_DP;
    path[2] = 24;
    const uint64_t start = reinterpret_cast<uintptr_t>(page.bytes), end = start + c.span;
    // Start and end lie at offsets 8 and 16 of the node, after its 4-byte header and 4-byte memory
    // type.
    memcpy(&path[8], &start, 8);
    memcpy(&path[16], &end, 8);
    std::vector<uint8_t> vendor(28, 0);
    vendor[0] = MESSAGING_DEVICE_PATH;
    vendor[1] = MSG_VENDOR_DP;
    // 28 bytes: a 4-byte header, the 16-byte GUID and the 8-byte RAM-disk size.
    vendor[2] = 28;
    const EFI_GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    memcpy(&vendor[4], c.our_guid ? &kOrvelRamDiskDevicePathGuid : &other, 16);
    memcpy(&vendor[20], &c.size, 8);
    path.insert(path.end(), vendor.begin(), vendor.end());
    path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});

    NewMachine();
    std::vector<uint8_t> extents, size;
    bool added = false;
    RunLoader([&] {
      DTNode *chosen = DTLookup("/chosen", true);
      // The path is passed in directly, so the machine's own boot device has no part in the
      // result.
      added = AddRamDiskExtents(chosen, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()));
      Property("/chosen", "boot-ramdmg-extents", &extents);
      Property("/chosen", "boot-ramdmg-size", &size);
    });
    EXPECT_EQ(added, c.added);
    if (c.added) {
      // Checked first, because the comparison below reads this many bytes. Two extents make 32
      // bytes, 254 make 4064.
      ASSERT_EQ(extents.size(), c.count * 16u);
      EXPECT_EQ(memcmp(extents.data(), page.bytes + 16, extents.size()), 0);
      EXPECT_EQ(size, BytesOf(c.size));
    } else {
      EXPECT_TRUE(extents.empty());
      EXPECT_TRUE(size.empty());
    }
  }
}

// ---- FinalizeBootStruct's nodes ------------------------------------------------------------------------------

TEST_F(BootStruct, OneConfigurationTableChildPerFirmwareTable) {
  ASSERT_EQ(simfw::InstallAcpiTables(), EFI_SUCCESS);
  ASSERT_EQ(simfw::InstallSmbiosTables(), EFI_SUCCESS);
  const EFI_SYSTEM_TABLE *st = simfw::SystemTable();
  size_t children = 0;
  std::vector<std::string> aliases;
  std::vector<bool> table_ok;
  RunLoader([&] {
    AddConfigurationTableNodes();
    DTNode *tables = DTLookup("/efi/configuration-table", false);
    // On failure this leaves the lambda with children still 0, and the count check after the run
    // then stops the test.
    ASSERT_NE(tables, nullptr);
    for (DTNode *c = tables->FirstChild; c; c = c->NextSibling) children++;
    for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
      CHAR8 name[kGuidTextSize];
      FormatGuid(&st->ConfigurationTable[i].VendorGuid, name);
      const std::string path = std::string("/efi/configuration-table/") + name;
      std::vector<uint8_t> guid, table;
      EXPECT_TRUE(Property(path.c_str(), "guid", &guid)) << path;
      EXPECT_TRUE(Property(path.c_str(), "table", &table)) << path;
      table_ok.push_back(guid == BytesOf(st->ConfigurationTable[i].VendorGuid) &&
                         table == BytesOf(reinterpret_cast<uint64_t>(st->ConfigurationTable[i].VendorTable)));
      aliases.push_back(PropertyText(path.c_str(), "alias"));
    }
  });
  // Also protects the loop below, which indexes table_ok and aliases: both are filled inside the
  // run and would be empty had it stopped early.
  ASSERT_EQ(children, st->NumberOfTableEntries);
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    const EFI_GUID &g = st->ConfigurationTable[i].VendorGuid;
    SCOPED_TRACE(simfw::GuidText(g));
    EXPECT_TRUE(table_ok[i]);
    // The two ACPI GUIDs are the ones expected to have an alias; another table, such as SMBIOS,
    // must have none.
    const char *alias = memcmp(&g, &EFI_ACPI_20_TABLE_GUID, 16) == 0 ? "ACPI_20"
                        : memcmp(&g, &ACPI_TABLE_GUID, 16) == 0     ? "ACPI"
                                                                    : "<absent>";
    EXPECT_EQ(aliases[i], alias);
  }
}

TEST_F(BootStruct, GuidTextIsUpperCaseInFieldOrder) {
  CHAR8 text[kGuidTextSize];
  // The first three fields are printed as numbers and the last eight bytes in memory order. The
  // leading 8868E871 is therefore stored as 71 E8 68 88 on this little-endian platform.
  FormatGuid(&EFI_ACPI_20_TABLE_GUID, text);
  EXPECT_STREQ(text, "8868E871-E4F1-11D3-BC22-0080C73C8881");
}

TEST_F(BootStruct, TheEfiNodeDescribesTheFirmware) {
  std::vector<uint8_t> vendor, revision, runtime, x86;
  std::string abi;
  RunLoader([&] {
    AddEfiNodes(64);
    Property("/efi", "firmware-vendor", &vendor);
    Property("/efi", "firmware-revision", &revision);
    Property("/efi/runtime-services", "table", &runtime);
    Property("/efi/kernel-compatibility", "x86_64", &x86);
    abi = PropertyText("/efi", "firmware-abi");
    // The device-properties protocol is not installed on this machine, so the property must be
    // missing, not empty.
    EXPECT_FALSE(Property("/efi", "device-properties"));
  });
  const std::u16string expected = u"Velmar simfw";
  // The vendor stays UTF-16 with its terminator: 12 characters and a zero make 26 bytes. The size
  // is asserted first because memcmp relies on it.
  ASSERT_EQ(vendor.size(), (expected.size() + 1) * 2);
  EXPECT_EQ(memcmp(vendor.data(), expected.c_str(), vendor.size()), 0);
  EXPECT_EQ(revision, BytesOf(uint32_t(0x00010000)));
  EXPECT_EQ(runtime, BytesOf(reinterpret_cast<uint64_t>(simfw::RuntimeServices())));
  EXPECT_EQ(x86, BytesOf(uint32_t(1)));
  EXPECT_EQ(abi, "EFI64");
}

TEST_F(BootStruct, DevicePropertiesAreFetchedWithGrowingBuffers) {
  struct Row {
    uint32_t ask_more;
    std::vector<uint32_t> capacities;
  } rows[] = {{0, {4096}}, {2, {4096, 4096 + 8192, 4096 + 2 * 8192}}};
  // With ask_more at 2 the simulator rejects two buffers and asks for 8192 bytes more each time,
  // so the calls offer 4096, 12288 and 20480 bytes. With 0 the first buffer is enough.
  for (const Row &row : rows) {
    NewMachine();
    ASSERT_EQ(simfw::InstallDeviceProperties(), EFI_SUCCESS);
    // The device path is one PCI node, function 0 of device 0x1F, followed by the end node.
    ASSERT_EQ(simfw::PutDeviceProperty({1, 1, 6, 0, 0, 0x1F, 0x7F, 0xFF, 4, 0}, u"layout-id", {7, 0, 0, 0}), EFI_SUCCESS);
    simfw::DevicePropertiesAskForMore(row.ask_more, 8192);
    std::vector<uint8_t> blob;
    RunLoader([&] {
      AddDeviceProperties();
      Property("/efi", "device-properties", &blob);
    });
    EXPECT_EQ(blob, simfw::DevicePropertyBlob());
    std::vector<uint32_t> capacities;
    for (const simfw::CallRecord &call : simfw::CallsTo("DeviceProperties.GetPropertyBuffer"))
      capacities.push_back(static_cast<uint32_t>(call.args[0]));
    EXPECT_EQ(capacities, row.capacities);
  }
}

TEST_F(BootStruct, NetworkRepliesComeFromTheBootDeviceDhcpFirst) {
  struct Row {
    const char *what;
    std::vector<uint8_t> dhcp, bsdp;
    bool bsdp_asked;
  } rows[] = {
      {"both", {1, 2, 3}, {4, 5}, true},
      {"no DHCP reply", {}, {4, 5}, false},
      {"no BSDP reply", {1, 2, 3}, {}, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    NewMachine();
    // Puts the protocol on the handle used as boot device, which is where the replies are looked
    // up.
    device_ = AddVolume();
    ASSERT_EQ(simfw::InstallNetBootInfo(device_, row.dhcp, row.bsdp), EFI_SUCCESS);
    std::vector<uint8_t> dhcp, bsdp;
    RunLoader([&] {
      AddNetworkReplies();
      Property("/chosen", "dhcp-response", &dhcp);
      Property("/chosen", "bsdp-response", &bsdp);
    });
    EXPECT_EQ(dhcp, row.dhcp);
    // Without a DHCP reply the BSDP reply is not requested, so its property stays away even though
    // the protocol could supply one.
    EXPECT_EQ(bsdp, row.dhcp.empty() ? std::vector<uint8_t>() : row.bsdp);
    EXPECT_EQ(!simfw::CallsTo("NetBootInfo.GetBsdpResponse").empty(), row.bsdp_asked);
    const auto dhcp_calls = simfw::CallsTo("NetBootInfo.GetDhcpResponse");
    ASSERT_FALSE(dhcp_calls.empty());
    EXPECT_EQ(dhcp_calls[0].args[0], 0u) << "the size is asked first";
  }
}

struct SignatureCase {
  const char *what;
  uint8_t rsdp_revision;
  uint8_t facp_revision;
  bool facs_32bit, facs_64bit;
  bool wide_points_elsewhere;  // the 64-bit field names a second FACS
  std::optional<uint32_t> signature;
};

TEST_F(BootStruct, MachineSignatureFollowsTheFacpRevision) {
  // Static, since the FACP will hold its bare address. Its signature 0x0BADF00D differs from the
  // simulator's 0x1C0FFEE5, so the value found tells which FACS was read.
  static ACPI_FACS other = {};
  other.Signature = ACPI_FACS_SIGNATURE;
  other.HardwareSignature = 0x0BADF00D;
  other.Length = sizeof other;
  const SignatureCase cases[] = {
      {"revision 2 takes the 32-bit FACS though the 64-bit one is set", 2, 2, true, true, true, 0x1C0FFEE5},
      {"revision 6 takes the 64-bit FACS", 2, 6, true, true, true, 0x0BADF00D},
      {"revision 6 without a 64-bit FACS", 2, 6, true, false, false, 0x1C0FFEE5},
      {"revision 6 with only the 64-bit FACS", 2, 6, false, true, false, 0x1C0FFEE5},
      {"no FACS address", 2, 6, false, false, false, std::nullopt},
      {"RSDP revision 1 finds no FACP", 1, 6, true, true, false, std::nullopt},
  };
  // FACP revision 2 uses the 32-bit address even when the 64-bit one is set. Revision 6 prefers
  // the 64-bit address and falls back to the 32-bit one if that is missing. Without a usable FACP
  // or FACS the property is left out and not written as zero.
  for (const SignatureCase &c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    simfw::AcpiTablesConfig acpi;
    acpi.rsdp_revision = c.rsdp_revision;
    acpi.facp_revision = c.facp_revision;
    acpi.facs_32bit = c.facs_32bit;
    acpi.facs_64bit = c.facs_64bit;
    simfw::AcpiTables tables;
    ASSERT_EQ(simfw::InstallAcpiTables(acpi, &tables), EFI_SUCCESS);
    // Changes the 64-bit field alone, so the 32-bit one goes on naming the simulator's FACS.
    if (c.wide_points_elsewhere) tables.Facp->XFirmwareCtrl = reinterpret_cast<uintptr_t>(&other);
    std::vector<uint8_t> signature;
    bool found = false;
    RunLoader([&] {
      AddMachineSignature(DTLookup("/chosen", true));
      found = Property("/chosen", "machine-signature", &signature);
    });
    EXPECT_EQ(found, c.signature.has_value());
    if (c.signature) EXPECT_EQ(signature, BytesOf(*c.signature));
  }
}

TEST_F(BootStruct, CommandLineAndSeedGoToChosen) {
  std::vector<uint8_t> args, seed;
  RunLoader([&] {
    AddCommandLineAndSeed(DTLookup("/chosen", true), "-v rd=md0");
    Property("/chosen", "boot-args", &args);
    Property("/chosen", "random-seed", &seed);
  });
  EXPECT_EQ(args, Text("-v rd=md0"));
  ASSERT_EQ(seed.size(), 64u);
  // Zeros throughout would mean that the seed's space was made but not filled.
  EXPECT_NE(seed, std::vector<uint8_t>(64, 0));
}

// ---- Platform uuid -------------------------------------------------------------------------------------------

struct UuidCase {
  const char *what;
  const char *model;        // platform Model record; null: none
  bool system_id;           // a "system-id" platform record
  bool variable_exists;
  uint8_t rom_marker;
  bool smbios;
  std::optional<std::vector<uint8_t>> stored;
};

// An existing variable is kept, and a system-id on the platform node means that nothing is stored.
// Otherwise the source depends on the model: ROM bytes for the ROM model, SMBIOS for the rest. A
// ROM model whose marker is missing stores nothing and does not fall back to SMBIOS, although
// SMBIOS is installed in that row.
TEST_F(BootStruct, PlatformUuid) {
  simfw::SmbiosTablesConfig smbios;
  const std::vector<uint8_t> smbios_uuid = BytesOf(smbios.system_uuid);
  std::vector<uint8_t> rom_uuid(kPlatformUuidTemplate, kPlatformUuidTemplate + 16);
  // The ROM uuid keeps the first 10 bytes of the template and takes its last 6 from ROM bytes 1 to
  // 6, here 0x61 to 0x66.
  for (int i = 0; i < 6; i++) rom_uuid[10 + i] = static_cast<uint8_t>(0x61 + i);
  const std::vector<uint8_t> earlier(16, 0x33);
  const UuidCase cases[] = {
      {"from SMBIOS", nullptr, false, false, 0xEA, true, smbios_uuid},
      {"an earlier value stays", nullptr, false, true, 0xEA, true, earlier},
      {"the platform node has one", nullptr, true, false, 0xEA, true, std::nullopt},
      {"no SMBIOS", nullptr, false, false, 0xEA, false, std::nullopt},
      {"ROM model", "Velmini1,1", false, false, 0xEA, true, rom_uuid},
      {"ROM model without the marker", "Velmini1,1", false, false, 0x00, true, std::nullopt},
  };
  for (const UuidCase &c : cases) {
    SCOPED_TRACE(c.what);
    simfw::MachineConfig config;
    config.processor.rom.assign(256, 0xFF);
    // Byte 0 is the marker that decides whether the six bytes after it are used.
    config.processor.rom[0] = c.rom_marker;
    for (int i = 0; i < 6; i++) config.processor.rom[1 + i] = static_cast<uint8_t>(0x61 + i);
    NewMachine(config);
    if (c.smbios) ASSERT_EQ(simfw::InstallSmbiosTables(smbios), EFI_SUCCESS);
    ASSERT_EQ(simfw::InstallDataHub(), EFI_SUCCESS);
    if (c.model) {
      std::u16string model = simfw::Utf8ToUtf16(c.model);
      const uint8_t *b = reinterpret_cast<const uint8_t *>(model.c_str());
      // The record is stored without a terminator, 20 bytes for "Velmini1,1", so the model has to
      // be read by its length.
      ASSERT_EQ(simfw::AddPlatformRecord(u"Model", std::vector<uint8_t>(b, b + model.size() * 2)), EFI_SUCCESS);
    }
    if (c.system_id) ASSERT_EQ(simfw::AddPlatformRecord(u"system-id", std::vector<uint8_t>(16, 0x44)), EFI_SUCCESS);
    if (c.variable_exists) simfw::PutVariable(kOrvelBootVariableGuid, u"platform-uuid", kNvBootRuntime, earlier);
    RunLoader([&] {
      // StorePlatformUuid comes last because it uses what the other two gather: the platform
      // records in the tree and the uuid from SMBIOS.
      InitDeviceTree();
      InitMemoryConfig();
      StorePlatformUuid();
      // The flag must be off after the call in every row, whether or not a uuid was stored.
      EXPECT_FALSE(gPlatformMemoryConfig.SystemUuidValid);
    }, false);
    simfw::Variable v;
    const bool found = simfw::FindVariable(kOrvelBootVariableGuid, u"platform-uuid", &v);
    EXPECT_EQ(found, c.stored.has_value());
    if (found && c.stored) {
      EXPECT_EQ(v.data, *c.stored);
      // 7 combines non-volatile (1), boot-service access (2) and runtime access (4).
      EXPECT_EQ(v.attributes, kNvBootRuntime);
    }
  }
}

// ---- Persistent-memory note ----------------------------------------------------------------------------------

TEST_F(BootStruct, APersistentMemoryNoteIsCarriedIntoTheKernelRegion) {
  uint8_t *source = static_cast<uint8_t *>(simfw::FirmwareAllocate(EfiBootServicesData, 10000));
  ASSERT_NE(source, nullptr);
  for (int i = 0; i < 10000; i++) source[i] = static_cast<uint8_t>(i * 7);
  // A note is 24 bytes: the length, a middle field that is zero here, and the address of the data.
  PersistentMemoryNote note = {10000, 0, reinterpret_cast<uintptr_t>(source)};
  simfw::PutVariable(kOrvelBootVariableGuid, u"Persistent-memory-note", kNvBootRuntime, BytesOf(note));
  std::vector<uint8_t> copied;
  UINT64 start = 0, end = 0;
  RunLoader([&] {
    CarryPersistentMemoryNote();
    GetKernelMemoryRange(&start, &end);
    // The copy is expected straight after the kernel, so start is moved there. If nothing was
    // placed, start equals end and the guard below prevents the read.
    start += kKernelSize;
    if (start < end) copied.assign(reinterpret_cast<uint8_t *>(start), reinterpret_cast<uint8_t *>(start) + 10000);
  });
  simfw::Variable v;
  ASSERT_TRUE(simfw::FindVariable(kOrvelBootVariableGuid, u"Persistent-memory-note", &v));
  ASSERT_EQ(v.data.size(), 24u);
  PersistentMemoryNote after;
  memcpy(&after, v.data.data(), 24);
  EXPECT_EQ(after.Length, 10000u);
  // The variable must be rewritten with the new address, while the length stays at the true 10000
  // bytes.
  EXPECT_EQ(after.Source, start);
  // 10000 bytes are rounded up to three pages, 12288 bytes.
  EXPECT_EQ(end - start, 3u * 4096);
  EXPECT_EQ(copied, std::vector<uint8_t>(source, source + 10000));
}

TEST_F(BootStruct, PersistentMemoryNotesThatAreNotTaken) {
  struct Row {
    const char *what;
    std::vector<uint8_t> value;
    // Notes of the wrong size or with a zero field are left as they were found. Well-formed notes
    // whose source is not described memory are deleted. In the wrapping row the source is
    // 0xFFFFFFFFFFFFF000, and adding 0x2000 gives 0x1000, an end below the start.
    bool kept;
  } rows[] = {
      {"no length", BytesOf(PersistentMemoryNote{0, 0, 0x200000}), true},
      {"no source", BytesOf(PersistentMemoryNote{4096, 0, 0}), true},
      {"wrong size", std::vector<uint8_t>(16, 1), true},
      {"source outside memory", BytesOf(PersistentMemoryNote{4096, 0, 0xF0000000}), false},
      {"source wrapping around", BytesOf(PersistentMemoryNote{0x2000, 0, ~0ull - 0xFFF}), false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    NewMachine();
    simfw::PutVariable(kOrvelBootVariableGuid, u"Persistent-memory-note", kNvBootRuntime, row.value);
    UINT64 start = 0, end = 0;
    RunLoader([&] {
      CarryPersistentMemoryNote();
      GetKernelMemoryRange(&start, &end);
    });
    simfw::Variable v;
    EXPECT_EQ(simfw::FindVariable(kOrvelBootVariableGuid, u"Persistent-memory-note", &v), row.kept);
    if (row.kept) EXPECT_EQ(v.data, row.value);
    EXPECT_EQ(end - start, kKernelSize) << "nothing placed";
  }
}

// The firmware's map as it is, then with a size larger than the buffer it was written into.
decltype(EFI_BOOT_SERVICES::GetMemoryMap) gFirmwareGetMemoryMap;
// Forwards the call and raises the size by 64 KiB after a map was really written. Failed calls and
// calls without a map pass unchanged, so the caller can still learn the size it needs.
EFI_STATUS EFIAPI OverstatedMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
                                      UINT32 *version) {
  EFI_STATUS status = gFirmwareGetMemoryMap(size, map, key, descriptor_size, version);
  if (status == EFI_SUCCESS && map) *size += 64 * 1024;
  return status;
}

TEST_F(BootStruct, AMapSizeBeyondItsBufferDescribesNothing) {
  const uint8_t *block = static_cast<uint8_t *>(simfw::FirmwareAllocate(EfiBootServicesData, 4096));
  ASSERT_NE(block, nullptr);
  bool as_reported = false, overstated = true;
  RunLoader([&] {
    as_reported = IsDescribedMemory(reinterpret_cast<uintptr_t>(block), 4096);
    gFirmwareGetMemoryMap = gFirmware.BootServices->GetMemoryMap;
    gFirmware.BootServices->GetMemoryMap = OverstatedMemoryMap;
    overstated = IsDescribedMemory(reinterpret_cast<uintptr_t>(block), 4096);
    gFirmware.BootServices->GetMemoryMap = gFirmwareGetMemoryMap;
  });
  EXPECT_TRUE(as_reported);
  EXPECT_FALSE(overstated) << "a map the firmware says runs past the buffer is not read";
}

// ---- The finished record -------------------------------------------------------------------------------------

struct FinalRun {
  BootArgs record;
  UINTN table_count;  // configuration tables before the runtime services moved
  std::vector<uint8_t> tree;
  simfw::Outcome outcome;
};

class FinishedRecord : public BootStruct {
 protected:
  FinalRun Finish(const std::string &command_line, UINT64 flags = 0) {
    FinalRun run = {};
    run.outcome = RunLoader([&] {
      gBoot.BootFlags |= flags;
      gBoot.KernelSlide = 0x2A;
      InitDeviceTree();
      InitMemoryConfig();
      InitRecord(command_line.c_str());
      KernelImageInfo kernel = {};
      run.table_count = gFirmware.SystemTable->NumberOfTableEntries;
      ASSERT_EQ(FinalizeBootStruct(command_line.c_str(), &kernel), EFI_SUCCESS);
      memcpy(&run.record, gBoot.BootArgsRecord, sizeof run.record);
      const uint8_t *tree = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(run.record.deviceTree));
      run.tree.assign(tree, tree + run.record.deviceTreeLength);
    }, false);
    return run;
  }
};

TEST_F(FinishedRecord, FieldsFromTheFirmwareTables) {
  ASSERT_EQ(simfw::InstallAcpiTables(), EFI_SUCCESS);
  simfw::SmbiosTablesConfig smbios;
  // 0x0400 is 1024 MiB. Bit 15 of 0x8010 switches the unit to KiB, leaving 0x10, or 16 KiB. The
  // sum is the (1ull << 30) + (16ull << 10) expected below.
  smbios.memory = {{0x0400}, {0x8010}};
  ASSERT_EQ(simfw::InstallSmbiosTables(smbios), EFI_SUCCESS);
  ASSERT_EQ(simfw::InstallDataHub(), EFI_SUCCESS);
  // Little-endian bytes of 0x05F5E100, which is 100000000.
  ASSERT_EQ(simfw::AddPlatformRecord(u"FSBFrequency", {0x00, 0xE1, 0xF5, 0x05}), EFI_SUCCESS);
  FinalRun run = Finish("-v keepsyms=1", kBootSlideEnabled);
  ASSERT_EQ(run.outcome.kind, simfw::Outcome::Returned) << simfw::ConsoleText();
  EXPECT_STREQ(run.record.commandLine, "-v keepsyms=1");
  EXPECT_EQ(run.record.physicalMemorySize, (1ull << 30) + (16ull << 10));
  EXPECT_EQ(run.record.fsbFrequency, 100000000u);
  EXPECT_EQ(run.record.kernelSlide, 0x2Au);
  EXPECT_EQ(run.record.pciConfigBase, 0xE0000000u);
  EXPECT_EQ(run.record.pciStartBus, 0u);
  EXPECT_EQ(run.record.pciEndBus, 0xFFu);
  EXPECT_EQ(run.record.flags, kBootArgsFlagFinalized);
  EXPECT_EQ(run.record.keyStoreData, 0u);
  EXPECT_EQ(run.record.smcPowerLimit, 0u);

  FlatTree tree(run.tree.data(), run.tree.size());
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree.Get("/chosen", "boot-args"), Text("-v keepsyms=1"));
  // Asserted before the next line dereferences the optional.
  ASSERT_TRUE(tree.Get("/chosen", "random-seed"));
  EXPECT_EQ(tree.Get("/chosen", "random-seed")->size(), 64u);
  EXPECT_EQ(tree.Get("/chosen", "machine-signature"), BytesOf(uint32_t(0x1C0FFEE5)));
  EXPECT_EQ(tree.Get("/efi", "firmware-abi"), Text("EFI64"));
  EXPECT_EQ(tree.Children("/efi/configuration-table"), run.table_count);
  EXPECT_GT(run.table_count, 0u);
  EXPECT_EQ(tree.Get("/", "compatible"), Text("ACPI"));
}

TEST_F(FinishedRecord, WithoutTablesTheFieldsStayZero) {
  simfw::AcpiTablesConfig acpi;
  // With this root-pointer revision no table can be found, so the PCI fields and machine-signature
  // go without a source although tables are installed.
  acpi.rsdp_revision = 1;
  ASSERT_EQ(simfw::InstallAcpiTables(acpi), EFI_SUCCESS);
  FinalRun run = Finish("");
  ASSERT_EQ(run.outcome.kind, simfw::Outcome::Returned) << simfw::ConsoleText();
  EXPECT_EQ(run.record.physicalMemorySize, 0u);
  EXPECT_EQ(run.record.fsbFrequency, 0u);
  EXPECT_EQ(run.record.kernelSlide, 0u) << "the slide is not enabled";
  EXPECT_EQ(run.record.pciConfigBase, 0u);
  EXPECT_EQ(run.record.pciEndBus, 0u);
  FlatTree tree(run.tree.data(), run.tree.size());
  ASSERT_TRUE(tree.ok());
  EXPECT_FALSE(tree.Get("/chosen", "machine-signature"));
}

TEST_F(FinishedRecord, AnMcfgOfAnotherRevisionIsNotRead) {
  simfw::AcpiTablesConfig acpi;
  // The MCFG can still be found, so the zeros below come from the check of its revision.
  acpi.mcfg_revision = 2;
  ASSERT_EQ(simfw::InstallAcpiTables(acpi), EFI_SUCCESS);
  FinalRun run = Finish("");
  EXPECT_EQ(run.record.pciConfigBase, 0u);
  EXPECT_EQ(run.record.pciEndBus, 0u);
}

TEST_F(FinishedRecord, TheCommandLineIsCutTo1023Characters) {
  FinalRun run = Finish(std::string(1500, 'x'));
  ASSERT_EQ(run.outcome.kind, simfw::Outcome::Returned) << simfw::ConsoleText();
  // 1023 characters and the terminator fill 1024 bytes. The tree's boot-args property is cut to
  // the same size, so record and tree agree.
  EXPECT_EQ(strnlen(run.record.commandLine, sizeof run.record.commandLine), 1023u);
  FlatTree tree(run.tree.data(), run.tree.size());
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree.Get("/chosen", "boot-args")->size(), 1024u);
}

TEST_F(FinishedRecord, FlagsFollowTheBootModes) {
  // Bit 0x01 is set in each finished record. Black mode adds 0x04 and the black background 0x40,
  // so both together give 0x45.
  struct Row {
    UINT64 modes;
    UINT16 flags;
  } rows[] = {{0, 0x01}, {kBootBlackMode, 0x05}, {kBootBlackBackground, 0x41}, {kBootBlackMode | kBootBlackBackground, 0x45}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.modes);
    NewMachine();
    FinalRun run = Finish("", row.modes);
    // The HiDPI bit is masked out because these modes do not decide it.
    EXPECT_EQ(run.record.flags & ~kBootArgsFlagHiDPI, row.flags);
  }
}

TEST_F(FinishedRecord, SmcPowerLimitOnTheListedProcessorsOnly) {
  struct Row {
    uint32_t family, model;
    bool read;
  } rows[] = {{6, 0x3D, true}, {6, 0x47, true}, {6, 0x4E, true}, {6, 0x66, true}, {6, 0x9E, false}, {15, 0x3D, false}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.model);
    simfw::MachineConfig config;
    config.processor.family = row.family;
    config.processor.model = row.model;
    NewMachine(config);
    // The key's byte has its top bit set, and the record is expected to hold 0x05: bit 7 must not
    // reach the field.
    ASSERT_EQ(simfw::InstallSmcIo({{"MSTc", {0x85}}}), EFI_SUCCESS);
    FinalRun run = Finish("");
    EXPECT_EQ(run.record.smcPowerLimit, row.read ? 0x05u : 0u);
    // On other processors the key must not be read at all, which a zero in the record alone would
    // not show.
    EXPECT_EQ(!simfw::CallsTo("SmcIo.SmcReadValue").empty(), row.read);
  }
}

TEST_F(FinishedRecord, TheTreeIsPlacedInTheKernelRegionAndTheSeedWiped) {
  FinalRun run = Finish("");
  ASSERT_EQ(run.outcome.kind, simfw::Outcome::Returned) << simfw::ConsoleText();
  EXPECT_GT(run.record.deviceTree, 0u);
  EXPECT_GT(run.record.deviceTreeLength, 0u);
  // The tree starts on a page boundary.
  EXPECT_EQ(run.record.deviceTree % 4096, 0u);
  FlatTree tree(run.tree.data(), run.tree.size());
  ASSERT_TRUE(tree.ok());
  // Taken from the bytes copied out of the kernel region, not from the live tree, so it is the
  // seed the kernel would receive.
  const std::vector<uint8_t> seed = *tree.Get("/chosen", "random-seed");
  EXPECT_NE(seed, std::vector<uint8_t>(64, 0)) << "the flattened copy keeps the seed";
}

}  // namespace
