// machine.json as the stager writes it, and the machine built from it.
#include "sim/machine_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "efi/block_io.h"
#include "efi/graphics_output.h"
#include "efi/load_file.h"
#include "efi/simple_file_system.h"
#include "platform/netboot_info.h"

namespace {

namespace fs = std::filesystem;

// Turns JSON text into a MachineDescription and a description into a running simulated machine,
// and checks both steps. The parser tests compare parsed fields, warnings and exact error texts.
// The fixture makes a real partitioned disk image and directory trees, and its tests pass them to
// BuildMachine, then look at the result through boot services as a loader would. The simulator's
// state is shared by the whole process, so it is reset before a machine is built.
TEST(MachineFile, ReadsEveryKeyOfTheStagedDescription) {
  // In this raw string a doubled backslash is JSON's own escape, so Path is parsed with single
  // backslashes.
  const std::string text = R"({
    "Disks": [{"Image": "/abs/disk0.img",
               "Partitions": [{"Number": 1, "Tree": "/abs/disk0-p1"}, {"Number": 2}]}],
    "Boot": {"Disk": 0, "Partition": 2, "Path": "\\System\\Library\\CoreServices\\quarn.efi", "Options": "-v rd=disk1"},
    "Variables": [{"Namespace": "8be4df61-93ca-11d2-aa0d-00e098032b8c", "Name": "boot-args", "Attributes": 7, "Data": "2d76"},
                  {"Namespace": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "Name": "gone", "Delete": true},
                  {"Namespace": "8be4df61-93ca-11d2-aa0d-00e098032b8c", "Name": "text", "String": "ab"}],
    "SMC": {"HBKP": "00112233"},
    "HeldKeys": {"Modifiers": 8, "Usages": [21, 22]},
    "ConsoleMode": 2,
    "BackgroundColor": 12566463,
    "RecoveryPolicy": 0,
    "Processor": {"NoAesNi": true, "RdrandBroken": true, "Family": 6, "Model": 58,
                  "Cpuid": [{"Leaf": 7, "Subleaf": 0, "Ebx": 1}, {"Leaf": 1, "Ecx": 2}]},
    "Display": {"Width": 1440, "Height": 900},
    "Faults": [{"Kind": "AllocatePool", "Nth": 3, "Count": 2}, {"Kind": "Read"}]
  })";
  MachineDescription m;
  std::string error;
  ASSERT_TRUE(ParseMachineDescription(text, &m, &error)) << error;
  // Unknown keys end up in Warnings, so an empty list shows that the parser knows each key used
  // above.
  EXPECT_TRUE(m.Warnings.empty());
  ASSERT_EQ(m.Disks.size(), 1u);
  EXPECT_EQ(m.Disks[0].Partitions[0].Tree, "/abs/disk0-p1");
  // A partition without a Tree is kept, with an empty string; BuildMachine gives such a partition
  // no volume.
  EXPECT_EQ(m.Disks[0].Partitions[1].Tree, "");
  EXPECT_EQ(m.BootPartition, 2u);
  EXPECT_EQ(m.BootOptions, u"-v rd=disk1");
  ASSERT_EQ(m.Variables.size(), 3u);
  // This entry spells its GUID in upper case and the others in lower case; both forms must parse
  // to the same value.
  EXPECT_TRUE(EfiGuidEqual(m.Variables[1].Namespace, EFI_GLOBAL_VARIABLE));
  EXPECT_EQ(m.Variables[0].Data, (std::vector<uint8_t>{0x2d, 0x76}));
  EXPECT_TRUE(m.Variables[1].Delete);
  // String is stored as one byte per character with no terminator: "ab" gives two bytes.
  EXPECT_EQ(m.Variables[2].Data, (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(m.Smc["HBKP"], (std::vector<uint8_t>{0, 0x11, 0x22, 0x33}));
  EXPECT_EQ(m.HeldModifiers, 8);
  EXPECT_EQ(m.HeldUsages, (std::vector<uint16_t>{21, 22}));
  EXPECT_EQ(m.ConsoleMode, 2u);
  EXPECT_EQ(m.BackgroundColor, 12566463u);
  EXPECT_EQ(m.RecoveryPolicy, 0u);
  EXPECT_FALSE(m.Processor.aes_ni);
  EXPECT_TRUE(m.Processor.rdrand_broken);
  EXPECT_EQ(m.Processor.model, 58u);
  EXPECT_EQ(m.Processor.cpuid_overrides.at(simfw::CpuidKey(7, 0)).ebx, 1u);
  // Leaf 1 was given without a Subleaf, so it is stored under kAnySubleaf, while leaf 7 above
  // named subleaf 0 and has a key of its own.
  EXPECT_EQ(m.Processor.cpuid_overrides.at(simfw::CpuidKey(1, simfw::kAnySubleaf)).ecx, 2u);
  EXPECT_EQ(m.DisplayWidth, 1440u);
  ASSERT_EQ(m.Faults.size(), 2u);
  EXPECT_EQ(m.Faults[0].Nth, 3u);
  // The second fault gives just its Kind, so Count falls back to 1.
  EXPECT_EQ(m.Faults[1].Count, 1u);
  EXPECT_EQ(MachineConfigFor(m).processor.family, 6u);

  // An empty description is a machine with defaults.
  ASSERT_TRUE(ParseMachineDescription("{}", &m, &error)) << error;
  EXPECT_EQ(m.BootPath, u"\\System\\Library\\CoreServices\\quarn.efi");
  // The same object held 1440 and a background color from the first parse. Both are gone, so
  // parsing starts from the defaults and does not merge into what the caller passes in.
  EXPECT_EQ(m.DisplayWidth, 1024u);
  EXPECT_FALSE(m.BackgroundColor.has_value());
}

TEST(MachineFile, UnknownKeysAreWarnedAboutAndIgnored) {
  MachineDescription m;
  std::string error;
  ASSERT_TRUE(ParseMachineDescription(R"({"Serial": {}, "Display": {"Width": 800, "Depth": 32},
                                          "Boot": {"Partition": 1, "Volume": 2}})",
                                      &m, &error))
      << error;
  // The order of warnings is not that of the text: Display comes before Boot in the JSON, yet
  // Boot.Volume is reported first. Nested keys carry the name of their parent.
  EXPECT_EQ(m.Warnings, (std::vector<std::string>{"unknown key Serial ignored", "unknown key Boot.Volume ignored",
                                                  "unknown key Display.Depth ignored"}));
  EXPECT_EQ(m.DisplayWidth, 800u);
}

TEST(MachineFile, MalformedDescriptionsAreRefused) {
  // Error texts are compared whole. They begin with the path of the bad value, with list indexes
  // from 0, so a changed wording or path in the parser must be changed here too. Several rows sit
  // just past a limit: 16777216 is one more than the largest color, 16777215, and ConsoleMode is
  // tried at 0 and 3, on both sides of 1 and 2.
  struct Row {
    const char *json;
    const char *error;
  } rows[] = {
      {"[1]", "machine description: not an object"},
      {"{", "not valid JSON"},
      {R"({"Disks": [{"Partitions": []}]})", "Disks[0].Image: required"},
      {R"({"Disks": [{"Image": "a", "Partitions": [{"Tree": "t"}]}]})", "Disks[0].Partitions[0].Number: required, from 1"},
      {R"({"Disks": [{"Image": "a"}], "Boot": {"Disk": 1}})", "Boot.Disk: no such disk"},
      {R"({"Variables": [{"Namespace": "global", "Name": "x", "Data": "00"}]})", "Variables[0].Namespace: not a GUID: global"},
      {R"({"Variables": [{"Name": "x", "Data": "0g"}]})", "Variables[0].Data: not a hex string"},
      {R"({"Variables": [{"Name": "x", "Data": "0"}]})", "Variables[0].Data: hex digits in pairs"},
      {R"({"Variables": [{"Name": "x", "Data": "00", "String": "a"}]})", "Variables[0].exactly one of Data, String, Delete"},
      {R"({"Variables": [{"Name": "x"}]})", "Variables[0].exactly one of Data, String, Delete"},
      {R"({"SMC": {"LONGKEY": "00"}})", "SMC: key LONGKEY is not four characters"},
      {R"({"ConsoleMode": 3})", "ConsoleMode: 1 (graphics) or 2 (text)"},
      {R"({"ConsoleMode": 0})", "ConsoleMode: 1 (graphics) or 2 (text)"},
      {R"({"BackgroundColor": 16777216})", "BackgroundColor: an integer from 0 to 16777215"},
      {R"({"RecoveryPolicy": -1})", "RecoveryPolicy: an integer from 0 to 4294967295"},
      {R"({"Processor": {"NoAesNi": 1}})", "Processor.NoAesNi: true or false"},
      {R"({"Processor": {"Cpuid": [{"Eax": 1}]}})", "Processor.Cpuid[0].Leaf: required"},
      {R"({"Display": {"Width": 0}})", "Display: Width and Height from 1"},
      {R"({"Faults": [{"Kind": "Reboot"}]})",
       "Faults[0].Kind: one of AllocatePages, AllocatePool, Read, ExitBootServices, SetVariable, GetVariable"},
      {R"({"Faults": [{"Kind": "Read", "Nth": 0}]})", "Faults[0].Nth: from 1"},
      {R"({"Network": {"Tree": ""}})", "Network: a Tree to serve"},
      {R"({"Boot": {"Network": true}})", "Boot.Network: the machine has no Network device"},
  };
  for (const Row &r : rows) {
    MachineDescription m;
    std::string error;
    EXPECT_FALSE(ParseMachineDescription(r.json, &m, &error)) << r.json;
    EXPECT_EQ(error, r.error) << r.json;
  }
}

// A disk made by sgdisk with an ESP, a booter volume and a raw partition, built into a machine.
class BuildMachineTest : public testing::Test {
 protected:
  // Prepares the disk and the description but builds nothing, so a test can still change
  // description_ first. The loader is put in the second tree and not in the first, which lets a
  // test tell a search for the loader from simply taking the first volume.
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = testing::TempDir() + "machine_file_test_" + std::to_string(::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/p1/EFI/BOOT");
    fs::create_directories(dir_ + "/p2/System/Library/CoreServices");
    std::ofstream(dir_ + "/p2/System/Library/CoreServices/quarn.efi") << "MZ";
    const std::string image = dir_ + "/disk0.img";
    // The image is 8 MiB: partition 1 asks for 2 MiB from sector 2048, partition 2 for the next 3
    // MiB, and partition 3 takes the rest. The name and size of partition 2 are checked later as
    // its volume's label and VolumeSize.
    ASSERT_EQ(std::system(("truncate -s 8M " + image + " && sgdisk -n 1:2048:+2M -c 1:EFI -t 1:ef00 -n 2:0:+3M -c '2:Velmar HD' " +
                           "-t 2:af00 -n 3:0:0 -c 3:raw " + image + " >/dev/null")
                              .c_str()),
              0);
    // The numbers must match those given to sgdisk. Partition 3 has an empty tree and stays a raw
    // block device.
    description_.Disks = {{image, {{1, dir_ + "/p1"}, {2, dir_ + "/p2"}, {3, ""}}}};
    description_.Variables = {{EFI_GLOBAL_VARIABLE, u"boot-args", 7, {'-', 'v'}, false}};
    // The first AllocatePool call after arming is to fail, once.
    description_.Faults = {{"AllocatePool", 1, 1, u""}};
    simfw::Reset();
  }
  // Runs after the test body, when its local SimMachine is already destroyed, so the image and
  // trees outlive the machine that was built on them.
  void TearDown() override { fs::remove_all(dir_); }
  // The returned buffer comes from pool and belongs to the caller, so the handles are copied out
  // before it is freed. If the lookup fails, the result is an empty list.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &protocol) {
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    std::vector<EFI_HANDLE> out;
    if (simfw::BootServices()->LocateHandleBuffer(ByProtocol, &protocol, nullptr, &count, &handles) == EFI_SUCCESS) {
      out.assign(handles, handles + count);
      simfw::BootServices()->FreePool(handles);
    }
    return out;
  }
  std::string dir_;
  MachineDescription description_;
};

TEST_F(BuildMachineTest, DisksPartitionsVolumesDisplayAndVariables) {
  SimMachine machine;
  std::string error;
  ASSERT_TRUE(BuildMachine(description_, &machine, &error)) << error;
  EXPECT_EQ(HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID).size(), 4u);  // the disk and three partitions
  // Two of the three partitions have a tree, and those are the ones that get a file system.
  EXPECT_EQ(HandlesWith(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID).size(), 2u);
  EXPECT_EQ(HandlesWith(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID).size(), 1u);

  // With no partition named, the boot device is the first volume that holds the loader.
  ASSERT_EQ(machine.BootDevice, machine.Partitions[1]->Handle);
  void *fs_protocol = nullptr;
  ASSERT_EQ(simfw::BootServices()->HandleProtocol(machine.BootDevice, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs_protocol),
            EFI_SUCCESS);
  EXPECT_EQ(machine.Volumes[1]->Label, u"Velmar HD");
  EXPECT_EQ(machine.Volumes[1]->VolumeSize, 3u << 20);
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  ASSERT_EQ(simfw::BootServices()->HandleProtocol(machine.BootDevice, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                  reinterpret_cast<void **>(&path)),
            EFI_SUCCESS);
  // LocateDevicePath moves path forward past the part it matched and writes a handle, not an
  // interface, to its last argument. That is why fs_protocol is compared with BootDevice
  // afterwards.
  EXPECT_EQ(simfw::BootServices()->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &fs_protocol), EFI_SUCCESS);
  EXPECT_EQ(fs_protocol, machine.BootDevice);

  simfw::Variable v;
  ASSERT_TRUE(simfw::FindVariable(EFI_GLOBAL_VARIABLE, u"boot-args", &v));
  EXPECT_EQ(v.data, (std::vector<uint8_t>{'-', 'v'}));

  // Faults wait until they are armed.
  void *pool = nullptr;
  // The fault names the first call, yet this one succeeds: counting starts at ArmMachineFaults, so
  // allocations made while building or here do not use it up.
  ASSERT_EQ(simfw::BootServices()->AllocatePool(EfiLoaderData, 16, &pool), EFI_SUCCESS);
  simfw::BootServices()->FreePool(pool);
  ArmMachineFaults(description_);
  EXPECT_EQ(simfw::BootServices()->AllocatePool(EfiLoaderData, 16, &pool), EFI_OUT_OF_RESOURCES);
}

TEST_F(BuildMachineTest, BootVolumeMustExist) {
  // Partition 0 means that none is named, so the volumes are searched for the path; any other
  // number must exist on the disk.
  struct Row {
    uint32_t partition;
    std::u16string path;
    const char *error;
  } rows[] = {
      {0, u"\\missing.efi", "no volume on disk 0 holds \\missing.efi"},
      {7, u"\\x.efi", "disk 0 has no partition 7"},
  };
  for (const Row &r : rows) {
    simfw::Reset();
    // A copy is changed, because description_ is used again, with its own BootPath, after the
    // loop.
    MachineDescription d = description_;
    d.BootPartition = r.partition;
    d.BootPath = r.path;
    SimMachine machine;
    std::string error;
    EXPECT_FALSE(BuildMachine(d, &machine, &error));
    EXPECT_EQ(error, r.error);
  }
  // A named partition without a tree is still a boot device.
  simfw::Reset();
  // No volume of partition 3 could hold the loader, so naming the partition must skip the search.
  // Partitions counts from 0, which puts number 3 at index 2.
  description_.BootPartition = 3;
  SimMachine machine;
  std::string error;
  ASSERT_TRUE(BuildMachine(description_, &machine, &error)) << error;
  EXPECT_EQ(machine.BootDevice, machine.Partitions[2]->Handle);
}

// A network boot: the loader starts from the load-file device over the served tree, which also holds the
// replies the network-boot information gives; the disks' volumes are not boot candidates.
TEST_F(BuildMachineTest, NetworkBootStartsFromTheNetworkDevice) {
  // The served directory lies inside the first partition's tree. It becomes the root of the
  // network device, so the loader's path there is just \quarn.efi.
  fs::create_directories(dir_ + "/p1/EFI/velmar/net");
  std::ofstream(dir_ + "/p1/EFI/velmar/net/quarn.efi") << "MZ";
  // A DHCP reply is written but no BSDP one, which the last check relies on.
  std::ofstream(dir_ + "/p1/EFI/velmar/net/dhcp-response.bin") << "DHCP";
  MachineDescription parsed;
  std::string error;
  // Boot.Network is refused without a Network device, so both must be in the same text. The three
  // parsed fields are then copied into the fixture's description, which keeps its disks.
  ASSERT_TRUE(ParseMachineDescription(R"({"Boot": {"Path": "\\quarn.efi", "Network": true},
                                          "Network": {"Tree": ")" + dir_ + R"(/p1/EFI/velmar/net"}})",
                                      &parsed, &error))
      << error;
  description_.BootNetwork = parsed.BootNetwork;
  description_.NetworkTree = parsed.NetworkTree;
  description_.BootPath = parsed.BootPath;
  SimMachine machine;
  ASSERT_TRUE(BuildMachine(description_, &machine, &error)) << error;
  ASSERT_TRUE(machine.Network);
  EXPECT_EQ(machine.BootDevice, machine.Network->Handle);
  // Still the two disk volumes: the network device adds no file system of its own.
  EXPECT_EQ(HandlesWith(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID).size(), 2u);

  // The loader's bytes come through the device's load-file protocol.
  simfw::RegisterImage(u"\\quarn.efi", [](EFI_HANDLE, EFI_SYSTEM_TABLE *) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; });
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(simfw::LoadImage(machine.BootDevice, u"\\quarn.efi", &image), EFI_SUCCESS);

  ORVEL_NETBOOT_INFO_PROTOCOL *info = nullptr;
  ASSERT_EQ(simfw::BootServices()->HandleProtocol(machine.BootDevice, &gOrvelNetBootInfoProtocolGuid,
                                                  reinterpret_cast<void **>(&info)),
            EFI_SUCCESS);
  char reply[8] = {};
  // Size goes in as the buffer's capacity, 8, and comes back as the reply's length, 4. It must be
  // set again before the next call.
  UINTN size = sizeof reply;
  ASSERT_EQ(info->GetDhcpResponse(info, &size, reply), EFI_SUCCESS);
  EXPECT_EQ(std::string(reply, size), "DHCP");
  size = sizeof reply;
  EXPECT_EQ(info->GetBsdpResponse(info, &size, reply), EFI_NOT_FOUND);
}

}  // namespace
