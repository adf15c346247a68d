// simfw handle database: searches by protocol, device-path prefix matching, open-protocol rules and
// information, multiple installs and protocol notifications.
#include <gtest/gtest.h>

#include <string.h>

#include "efi/block_io.h"
#include "efi/device_path.h"
#include "efi/simple_file_system.h"
#include "sim/simfw.h"

namespace {

// No handle carries this GUID until a test installs it, so searches for it return just the handles
// the test made and their counts can be exact.
constexpr EFI_GUID kWidget = {0xA1A2A3A4, 0xB1B2, 0xC1C2, {1, 2, 3, 4, 5, 6, 7, 8}};

// A device path from nodes given as (type, subtype, payload bytes), with its end node.
std::vector<uint8_t> Path(std::initializer_list<std::vector<uint8_t>> nodes) {
  // A node lists its type and subtype but not its length, so it needs at least those two bytes;
  // the length field is worked out below.
  std::vector<uint8_t> path;
  for (const std::vector<uint8_t> &n : nodes) {
    path.push_back(n[0]);
    path.push_back(n[1]);
    // The stored length covers the whole node, including the two length bytes missing from n. kPci
    // has 4 bytes here, so its node is 6 bytes long.
    size_t length = n.size() + 2;
    // Device path lengths are little-endian, so the low byte goes first.
    path.push_back(static_cast<uint8_t>(length));
    path.push_back(static_cast<uint8_t>(length >> 8));
    path.insert(path.end(), n.begin() + 2, n.end());
  }
  // The end node adds 4 bytes to each path. The searches below subtract them, because a handle's
  // end node is not part of the prefix it stands for.
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}
const std::vector<uint8_t> kAcpi = {ACPI_DEVICE_PATH, ACPI_DP, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};
const std::vector<uint8_t> kPci = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 0x1F};
const std::vector<uint8_t> kSata = {MESSAGING_DEVICE_PATH, MSG_SATA_DP, 0, 0, 0xFF, 0xFF, 0, 0};
const std::vector<uint8_t> kPartition = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 2, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0,
                                         0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Differs from kPci in its last byte only. Type, subtype and length agree, so a match has to
// compare payloads to tell the two apart.
const std::vector<uint8_t> kOtherPci = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 0x02};

class HandleDatabaseTest : public ::testing::Test {
 protected:
  // Interfaces are addresses of locals in the test bodies, so handles left from an earlier test
  // would hold dangling pointers.
  void SetUp() override { simfw::Reset(); }
  EFI_BOOT_SERVICES *bs() { return simfw::BootServices(); }

  // A null handle asks for a new one and an existing handle gains the protocol. The handle is
  // passed by value, so a caller learns of a new one only through the return value.
  EFI_HANDLE Install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
    EXPECT_EQ(bs()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return handle;
  }
};

TEST_F(HandleDatabaseTest, LocateHandleBufferListsHandlesInInstallOrder) {
  // Only the addresses matter: they are distinct interface pointers, and the ints are never read.
  int a, b, c;
  EFI_HANDLE first = Install(nullptr, kWidget, &a);
  EFI_HANDLE other = Install(nullptr, EFI_BLOCK_IO_PROTOCOL_GUID, &b);
  // Adds kWidget to an existing handle, so second equals other. That handle must be listed once
  // for kWidget, after first.
  EFI_HANDLE second = Install(other, kWidget, &c);
  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kWidget, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], first);
  EXPECT_EQ(handles[1], second);
  EXPECT_EQ(bs()->FreePool(handles), EFI_SUCCESS) << "the list is pool memory";

  // LocateHandle reports the size it needs; nothing found is EFI_NOT_FOUND.
  UINTN size = sizeof(EFI_HANDLE);
  // There is room for one handle while two match, so the call has to fail and raise size to 2 *
  // sizeof(EFI_HANDLE).
  EFI_HANDLE one[1];
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &kWidget, nullptr, &size, one), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  static constexpr EFI_GUID kNobody = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kNobody, nullptr, &count, &handles), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, nullptr, nullptr, &count, &handles), EFI_INVALID_PARAMETER);

  // Uninstalling the last protocol of a handle removes the handle.
  ASSERT_EQ(bs()->UninstallProtocolInterface(first, &kWidget, &a), EFI_SUCCESS);
  void *found = nullptr;
  // EFI_INVALID_PARAMETER means the handle itself is gone. A live handle that merely lacked the
  // protocol would give EFI_UNSUPPORTED.
  EXPECT_EQ(bs()->HandleProtocol(first, &kWidget, &found), EFI_INVALID_PARAMETER);
  // The handle carries kWidget with &c. Uninstalling must match the interface pointer as well as
  // the GUID.
  EXPECT_EQ(bs()->UninstallProtocolInterface(second, &kWidget, &a), EFI_NOT_FOUND) << "another interface";
}

TEST_F(HandleDatabaseTest, LocateDevicePathTakesTheLongestPrefix) {
  // Each path extends the one before it, so several installed paths can be prefixes of one
  // searched path and the search has to prefer the longest.
  std::vector<uint8_t> controller = Path({kAcpi, kPci}), disk = Path({kAcpi, kPci, kSata}),
                       volume = Path({kAcpi, kPci, kSata, kPartition});
  int block_io, fs;
  // This handle has a device path but no block I/O, so a block I/O search must pass over it.
  EFI_HANDLE controller_handle = Install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, controller.data());
  EFI_HANDLE disk_handle = Install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, disk.data());
  Install(disk_handle, EFI_BLOCK_IO_PROTOCOL_GUID, &block_io);
  EFI_HANDLE volume_handle = Install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, volume.data());
  Install(volume_handle, EFI_BLOCK_IO_PROTOCOL_GUID, &block_io);
  Install(volume_handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);

  // Goes one node past the volume. After a match the remaining path should start at this file
  // node.
  std::vector<uint8_t> file = Path({kAcpi, kPci, kSata, kPartition, {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 'a', 0, 0, 0}});
  // For file, both disk and volume are prefixes with block I/O, and volume wins by length. For
  // disk, the volume's path is longer than the searched one and cannot be a prefix. The controller
  // path takes 12 + 6 + 4 = 22 bytes, so 18 are consumed.
  struct Case {
    const EFI_GUID *protocol;
    const std::vector<uint8_t> *path;
    EFI_STATUS status;
    EFI_HANDLE device;
    size_t consumed;  // bytes of the path the device stands for
  } cases[] = {
      {&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file, EFI_SUCCESS, volume_handle, volume.size() - 4},
      {&EFI_BLOCK_IO_PROTOCOL_GUID, &file, EFI_SUCCESS, volume_handle, volume.size() - 4},
      {&EFI_BLOCK_IO_PROTOCOL_GUID, &disk, EFI_SUCCESS, disk_handle, disk.size() - 4},
      {&EFI_DEVICE_PATH_PROTOCOL_GUID, &disk, EFI_SUCCESS, disk_handle, disk.size() - 4},
      {&EFI_DEVICE_PATH_PROTOCOL_GUID, &controller, EFI_SUCCESS, controller_handle, controller.size() - 4},
  };
  for (const Case &c : cases) {
    // LocateDevicePath moves this pointer past the matched nodes, so the start is taken again from
    // c.path when the distance is measured.
    auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(c.path->data()));
    EFI_HANDLE device = nullptr;
    EXPECT_EQ(bs()->LocateDevicePath(c.protocol, &path, &device), c.status);
    EXPECT_EQ(device, c.device);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(path) - c.path->data(), static_cast<ptrdiff_t>(c.consumed));
  }
  // No handle with the protocol lies on this path, and a partial node is no match.
  std::vector<uint8_t> elsewhere = Path({kAcpi, kOtherPci, kSata});
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(elsewhere.data());
  EFI_HANDLE device = nullptr;
  EXPECT_EQ(bs()->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &path, &device), EFI_NOT_FOUND);
  // The same search finds nothing with a valid output, so this status shows that the null output
  // is judged first.
  EXPECT_EQ(bs()->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &path, nullptr), EFI_INVALID_PARAMETER);
  // A length of 2 is smaller than the 4-byte node header, and no end node follows. The length must
  // be rejected before it is used to step to the next node.
  std::vector<uint8_t> malformed = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0};
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(malformed.data());
  EXPECT_EQ(bs()->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &path, &device), EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabaseTest, OpenProtocolRulesAndInformation) {
  int interface;
  EFI_HANDLE controller = Install(nullptr, kWidget, &interface);
  int dummy;
  // A handle exists only while it carries a protocol, so the block I/O installs are just a way to
  // get two agent handles.
  EFI_HANDLE driver = Install(nullptr, EFI_BLOCK_IO_PROTOCOL_GUID, &dummy);
  EFI_HANDLE rival = Install(nullptr, EFI_BLOCK_IO_PROTOCOL_GUID, &dummy);
  EFI_HANDLE application = simfw::FirmwareImageHandle();
  void *got = nullptr;
  ASSERT_EQ(bs()->OpenProtocol(controller, &kWidget, &got, driver, controller, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  EXPECT_EQ(got, &interface);
  // The same agent and controller get EFI_ALREADY_STARTED, a different agent EFI_ACCESS_DENIED.
  // Neither refusal is recorded: the driver's OpenCount is still 1 below.
  EXPECT_EQ(bs()->OpenProtocol(controller, &kWidget, &got, driver, controller, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ALREADY_STARTED);
  EXPECT_EQ(bs()->OpenProtocol(controller, &kWidget, &got, rival, controller, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
  // Repeated opens with equal agent, controller and attributes share one record and raise its
  // OpenCount to 2.
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(bs()->OpenProtocol(controller, &kWidget, &got, application, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  // A test open hands out no interface, so the output may be null. It also leaves no record, which
  // is why the count below is 2 and not 3.
  EXPECT_EQ(bs()->OpenProtocol(controller, &kWidget, nullptr, application, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(bs()->OpenProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &got, application, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_UNSUPPORTED);
  // got held the interface from the earlier opens, so a failed open must clear it rather than
  // leave a stale pointer.
  EXPECT_EQ(got, nullptr);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs()->OpenProtocolInformation(controller, &kWidget, &entries, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[0].AgentHandle, driver);
  EXPECT_EQ(entries[0].ControllerHandle, controller);
  EXPECT_EQ(entries[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(entries[0].OpenCount, 1u);
  EXPECT_EQ(entries[1].AgentHandle, application);
  EXPECT_EQ(entries[1].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(entries[1].OpenCount, 2u);
  bs()->FreePool(entries);

  // Exclusive access takes the protocol from the driver; disconnecting removes the exclusive holder.
  ASSERT_EQ(bs()->OpenProtocol(controller, &kWidget, &got, rival, controller, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  // The refusal now falls on the former holder: rival owns the protocol and driver cannot simply
  // reopen it.
  EXPECT_EQ(bs()->OpenProtocol(controller, &kWidget, &got, driver, controller, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
  ASSERT_EQ(bs()->DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(bs()->OpenProtocolInformation(controller, &kWidget, &entries, &count), EFI_SUCCESS);
  // The driver evicted by the exclusive open is not put back; the application's plain open
  // survives both the eviction and the disconnect.
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].AgentHandle, application);
  bs()->FreePool(entries);
  // One record in all, although the driver was evicted by an open and the rival by a disconnect.
  EXPECT_EQ(simfw::CallsTo("DisconnectController").size(), 1u);

  EXPECT_EQ(bs()->CloseProtocol(controller, &kWidget, application, nullptr), EFI_SUCCESS);
  // The record had an OpenCount of 2, yet one close removed it whole, so a second close finds
  // nothing.
  EXPECT_EQ(bs()->CloseProtocol(controller, &kWidget, application, nullptr), EFI_NOT_FOUND);
  // No driver holds the protocol any more, so this refusal comes from the null controller and not
  // from a conflict.
  EXPECT_EQ(bs()->OpenProtocol(controller, &kWidget, &got, driver, nullptr, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_INVALID_PARAMETER)
      << "a driver open names its controller";
}

TEST_F(HandleDatabaseTest, MultipleInstallsAreAllOrNothing) {
  std::vector<uint8_t> disk = Path({kAcpi, kPci, kSata});
  // Equal bytes at another address: the duplicate check has to compare path contents, not
  // pointers.
  std::vector<uint8_t> same = disk;
  int block_io, widget;
  EFI_HANDLE handle = nullptr;
  // The arguments are GUID and interface pairs ended by a null. Both protocols land on the one
  // handle created for the null input.
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, disk.data(), &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                    &block_io, nullptr),
            EFI_SUCCESS);
  EFI_HANDLE twin = nullptr;
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&twin, &kWidget, &widget, &EFI_DEVICE_PATH_PROTOCOL_GUID, same.data(), nullptr),
            EFI_ALREADY_STARTED);
  // kWidget comes first in the list and could be installed; when the path fails, the handle made
  // for it must go and the output return to null.
  EXPECT_EQ(twin, nullptr);
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle, &kWidget, &widget, &EFI_BLOCK_IO_PROTOCOL_GUID, &block_io, nullptr),
            EFI_INVALID_PARAMETER);
  void *got = nullptr;
  // EFI_UNSUPPORTED also shows that the handle outlived the rollback, since its original protocols
  // are still on it.
  EXPECT_EQ(bs()->HandleProtocol(handle, &kWidget, &got), EFI_UNSUPPORTED) << "the first of a failed pair list is taken back";

  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &block_io, &kWidget, &widget, nullptr),
            EFI_INVALID_PARAMETER);
  // Block I/O was named before the missing kWidget, so it must be present again after the failed
  // uninstall.
  EXPECT_EQ(bs()->HandleProtocol(handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &got), EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &block_io, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                      disk.data(), nullptr),
            EFI_SUCCESS);
}

TEST_F(HandleDatabaseTest, ProtocolNotifyReportsEachNewInstallOnce) {
  EFI_EVENT event = nullptr;
  // The event has no type flags and no callback; the test polls it with CheckEvent instead.
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  void *registration = nullptr;
  ASSERT_EQ(bs()->RegisterProtocolNotify(&kWidget, event, &registration), EFI_SUCCESS);
  int first, second;
  void *got = nullptr;
  // Registering reports later installs only, and there are none yet.
  EXPECT_EQ(bs()->LocateProtocol(&kWidget, registration, &got), EFI_NOT_FOUND);
  Install(nullptr, kWidget, &first);
  EXPECT_EQ(bs()->CheckEvent(event), EFI_SUCCESS);
  // Left unread on purpose: two installs are now pending, and the registration must hand them out
  // one per call, oldest first.
  Install(nullptr, kWidget, &second);
  ASSERT_EQ(bs()->LocateProtocol(&kWidget, registration, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &first);
  ASSERT_EQ(bs()->LocateProtocol(&kWidget, registration, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &second);
  EXPECT_EQ(bs()->LocateProtocol(&kWidget, registration, &got), EFI_NOT_FOUND);
  // Without a registration the search ignores what was already reported and returns the first
  // installed interface again.
  ASSERT_EQ(bs()->LocateProtocol(&kWidget, nullptr, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &first);
}

}  // namespace
