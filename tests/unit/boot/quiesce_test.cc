// Device quiescing on simfw's PCI devices: which boards act, which device each marker stops, and the boot
// device that stays running unless asked.
#include <gtest/gtest.h>

#include <vector>

#include "boot/boot_globals.h"
#include "boot/quiesce.h"
#include "lib/driver_lib.h"
#include "lib/firmware_services.h"
#include "platform/settings.h"
#include "sim/block_device.h"
#include "sim/pci_devices.h"
#include "sim/simfw.h"
#include "unit/boot/volume_test_support.h"

namespace {

constexpr uint32_t kBootAndRuntime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class Quiesce : public testing::Test {
 protected:
  void SetUp() override {
    simfw::Reset();
    gBoot = kPristineBootGlobals;
    gFirmware = kPristineFirmware;
    EfiInitializeDriverLib(nullptr, simfw::SystemTable());
    boot_path_ = SimSataDiskDevicePath(0);  // behind the SATA controller at Pci(0x1F,0x2)
    gBoot.BootDevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(boot_path_.data());
  }
  void TearDown() override {
    gBoot = kPristineBootGlobals;
    gFirmware = kPristineFirmware;
  }
  // The handle lists and open information are given back.
  static void Run(bool include_boot_device) {
    size_t pool = simfw::OutstandingPool().size();
    QuiesceDevices(include_boot_device);
    EXPECT_EQ(simfw::OutstandingPool().size(), pool);
  }
  static void Board(const char *id) {
    simfw::PutVariableString(kOrvelFirmwareVariableGuid, u"HW_BID", kBootAndRuntime, id);
  }
  static bool Disconnected(const simfw::SimPciDevice *device) {
    for (const simfw::CallRecord &call : simfw::CallsTo("DisconnectController"))
      if (call.args.size() >= 3 && call.args[0] == reinterpret_cast<uint64_t>(device->Handle) && !call.args[1] &&
          !call.args[2])
        return true;
    return false;
  }
  // Stopped: disconnected from all drivers and no longer mastering the bus.
  static bool Stopped(const simfw::SimPciDevice *device) {
    return Disconnected(device) && !simfw::PciBusMasterEnabled(device);
  }
  static bool Untouched(const simfw::SimPciDevice *device) {
    return !Disconnected(device) && simfw::PciBusMasterEnabled(device);
  }

  std::vector<uint8_t> boot_path_;
};

TEST_F(Quiesce, OnlyListedBoardsStopTheirMarkedDevices) {
  struct Row {
    const char *board;
    bool stops;
  } rows[] = {{nullptr, false}, {"Board-00000000", false}, {"Board-0D1E2F30", true}, {"Board-1F2A3B4C", true}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.board ? row.board : "no board");
    // Start afresh for each row, or devices and disconnect records of earlier rows would count.
    TearDown();
    SetUp();
    if (row.board) Board(row.board);
    simfw::SimPciDevice *marked = simfw::AddPciDevice(3, 0);
    simfw::SimPciDevice *other = simfw::AddPciDevice(4, 0);
    simfw::AddQuiesceMarker(marked);
    Run(false);
    EXPECT_EQ(Stopped(marked), row.stops);
    if (!row.stops) EXPECT_TRUE(Untouched(marked));
    EXPECT_TRUE(Untouched(other));
  }
}

TEST_F(Quiesce, BootDeviceStaysRunningUnlessIncluded) {
  for (bool include : {false, true}) {
    SCOPED_TRACE(include);
    TearDown();
    SetUp();
    Board("Board-0D1E2F30");
    simfw::SimPciDevice *boot_controller = simfw::AddPciDevice(0x1F, 2);  // a prefix of the boot path
    // It differs from the boot path only in the function number, 3 against 2. It must stop in both
    // rounds, so comparing the device number 0x1F alone would spare it wrongly.
    simfw::SimPciDevice *sibling = simfw::AddPciDevice(0x1F, 3);          // same device, other function
    simfw::AddQuiesceMarker(boot_controller);
    simfw::AddQuiesceMarker(sibling);
    Run(include);
    EXPECT_EQ(Stopped(boot_controller), include);
    EXPECT_TRUE(Stopped(sibling));
  }
}

TEST_F(Quiesce, EachMarkerStopsOneDeviceSkippingTheBootDevice) {
  Board("Board-0D1E2F30");
  simfw::SimPciDevice *boot_controller = simfw::AddPciDevice(0x1F, 2);
  simfw::SimPciDevice *first = simfw::AddPciDevice(5, 0);
  simfw::SimPciDevice *second = simfw::AddPciDevice(6, 0);
  EFI_HANDLE marker = simfw::AddQuiesceMarker(boot_controller);
  // The same marker also names the two other devices as their controller.
  void *interface = nullptr;
  // Opening a device's PCI I/O protocol by child controller, with the marker as the controller, is
  // how the marker becomes a child of that device. After the loop the marker has three parents:
  // the boot controller, first and second.
  for (simfw::SimPciDevice *device : {first, second})
    ASSERT_EQ(simfw::BootServices()->OpenProtocol(device->Handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface,
                                                  simfw::FirmwareImageHandle(), marker,
                                                  EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
  // A marker that belongs to no device must be passed over without harm to the others.
  simfw::AddLoneQuiesceMarker();
  Run(false);
  EXPECT_TRUE(Untouched(boot_controller));
  EXPECT_TRUE(Stopped(first));
  EXPECT_TRUE(Untouched(second));
  // The boot controller is skipped without using up the marker; first is stopped, and the search
  // ends before second. One Attributes call in all shows that no other device was even asked.
  EXPECT_EQ(simfw::CallsTo("PciIo.Attributes").size(), 1u);
}

}  // namespace
