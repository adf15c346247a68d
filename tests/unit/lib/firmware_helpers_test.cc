// The small firmware conveniences, on the simulated firmware: device paths through %D, tracked UTF copies,
// the priority lock and named events.
#include <gmock/gmock.h>

#include <string>

#include "efi/device_path.h"
#include "lib/child_image.h"
#include "lib/console.h"
#include "lib/device_path_text.h"
#include "lib/firmware_services.h"
#include "lib/format_ascii.h"
#include "lib/named_event.h"
#include "lib/pool.h"
#include "lib/tpl_lock.h"
#include "lib/utf.h"
#include "unit/lib/lib_machine.h"

namespace {

using FirmwareHelpers = LibMachine;

#pragma pack(push, 1)
// Packed, because the nodes of a device path follow each other without gaps: each one is found by
// adding the length of the node before it.
struct TwoNodePath {
  ACPI_HID_DEVICE_PATH acpi;
  PCI_DEVICE_PATH pci;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)

// Each length is written as two bytes, low byte first, so the sizes go in the first byte and the
// second stays 0.
TwoNodePath MakePath() {
  TwoNodePath p = {};
  p.acpi.Header = {ACPI_DEVICE_PATH, ACPI_DP, {sizeof(p.acpi), 0}};
  p.acpi.HID = EISA_PNP_ID(0x0A03);
  p.pci.Header = {HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof(p.pci), 0}};
  p.pci.Device = 0x1F;
  p.pci.Function = 2;
  p.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  return p;
}

TEST_F(FirmwareHelpers, DevicePathConversionPrintsTheTextAndPadsTheField) {
  TwoNodePath path = MakePath();
  CHAR16 *text = DevicePathToText(&path.acpi.Header);
  ASSERT_NE(text, nullptr);
  std::string narrow;
  // Cutting each unit to a byte is enough here, as the text of these two nodes is plain ASCII.
  for (const CHAR16 *t = text; *t; t++) narrow.push_back(static_cast<char>(*t));
  FreePoolIfAny(text);
  ASSERT_FALSE(narrow.empty());
  // Keeps 60 - narrow.size() below from wrapping around.
  ASSERT_LT(narrow.size(), 60u);

  // Counted after the text above was freed, so that any growth comes from the %D conversions.
  size_t outstanding = simfw::OutstandingPool().size();
  char buffer[128];
  // The path text stands at the left and blanks fill the field to 60; a null path prints nothing
  // between its brackets.
  FormatToBufferSized(buffer, sizeof(buffer), "[%60D][%D]", &path.acpi.Header,
                      static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(nullptr));
  EXPECT_EQ(std::string(buffer), "[" + narrow + std::string(60 - narrow.size(), ' ') + "][]");

  simfw::ClearConsoleText();
  ConsolePrint("efiboot loaded from device: %D\n", &path.acpi.Header);
  EXPECT_EQ(simfw::ConsoleText(), "efiboot loaded from device: " + narrow + "\r\n");
  EXPECT_EQ(simfw::OutstandingPool().size(), outstanding) << "the text of %D is freed again";
}

TEST_F(FirmwareHelpers, TrackedUtfCopies) {
  CHAR8 *narrow = DupUtf8FromUtf16(u"K\u00E9y\u20AC");
  ASSERT_NE(narrow, nullptr);
  EXPECT_STREQ(narrow, "K\xC3\xA9y\xE2\x82\xAC");
  CHAR16 *wide = DupUtf16FromUtf8("K\xC3\xA9y", 2);
  ASSERT_NE(wide, nullptr);
  // The limit of 2 counts characters and not bytes: K takes one byte and the accented e takes two,
  // so three bytes are read.
  EXPECT_EQ(std::u16string(wide), u"K\u00E9");
  size_t narrow_size = 0, wide_size = 0;
  for (const simfw::PoolBlock &b : simfw::OutstandingPool()) {
    if (b.address == narrow) narrow_size = b.size;
    if (b.address == wide) wide_size = b.size;
  }
  // A UTF-16 unit needs at most three bytes in UTF-8, so four units reserve 12 and one for the
  // NUL.
  EXPECT_EQ(narrow_size, 4u * 3 + 1);
  // Sized from the four bytes of the whole input, not from the limit: four bytes for each, and two
  // for the NUL.
  EXPECT_EQ(wide_size, 4u * 4 + 2);
  TrackedMemoryCounts counts;
  GetTrackedMemoryCounts(&counts);
  EXPECT_EQ(counts.Pools, 2u);

  // Armed again before each call, since one failure is used up by one allocation.
  simfw::FailAllocatePool(1);
  EXPECT_EQ(DupUtf8FromUtf16(u"x"), nullptr);
  simfw::FailAllocatePool(1);
  EXPECT_EQ(DupUtf16FromUtf8("x", 1), nullptr);
}

TEST_F(FirmwareHelpers, TplLockRaisesOnceAndRestores) {
  TplLock lock;
  TplLockInit(&lock, TPL_NOTIFY);
  ASSERT_EQ(simfw::CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(TplLockAcquire(&lock), EFI_SUCCESS);
  EXPECT_EQ(simfw::CurrentTpl(), TPL_NOTIFY);
  // A second acquire while the lock is held is refused rather than nested, so a single release is
  // enough to return to the old level.
  EXPECT_EQ(TplLockAcquire(&lock), EFI_ACCESS_DENIED);
  TplLockRelease(&lock);
  EXPECT_EQ(simfw::CurrentTpl(), TPL_APPLICATION);
  TplLockRelease(&lock);  // not held: no second restore
  EXPECT_EQ(simfw::CurrentTpl(), TPL_APPLICATION);
}

void EFIAPI CountNotification(EFI_EVENT, void *context) { ++*static_cast<int *>(context); }

TEST_F(FirmwareHelpers, NamedEventSignalsListenersAndLeavesNoProtocolBehind) {
  const EFI_GUID name = {0x1B3A9C2E, 0x4D11, 0x4A7B, {0x9E, 0x01, 0x55, 0x23, 0x6F, 0x7A, 0x10, 0xC4}};
  int fired = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(gFirmware.BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotification, &fired, &event),
            EFI_SUCCESS);
  void *registration = nullptr;
  ASSERT_EQ(gFirmware.BootServices->RegisterProtocolNotify(&name, event, &registration), EFI_SUCCESS);
  EXPECT_EQ(EfiLibNamedEventSignal(&name), EFI_SUCCESS);
  EXPECT_EQ(fired, 1);
  void *found = nullptr;
  EXPECT_EQ(gFirmware.BootServices->LocateProtocol(&name, nullptr, &found), EFI_NOT_FOUND);
  gFirmware.BootServices->CloseEvent(event);
  EXPECT_EQ(EfiLibNamedEventSignal(nullptr), EFI_INVALID_PARAMETER);
}


EFI_STATUS EFIAPI NeverRuns(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ADD_FAILURE() << "a refused image ran";
  return EFI_SUCCESS;
}

// The firmware's policy refuses the image: a start that fails leaves nothing loaded.
TEST_F(FirmwareHelpers, AChildImageThatCannotStartIsUnloaded) {
  simfw::RegisterImageSignature("REFUSED", NeverRuns);
  simfw::DeferImageStart(NeverRuns);
  char bytes[] = "REFUSED image";
  gFirmware.ImageHandle = simfw::FirmwareImageHandle();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(gFirmware.BootServices->LoadImage(false, gFirmware.ImageHandle, nullptr, bytes, sizeof bytes, &image),
            EFI_SECURITY_VIOLATION);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(StartChildImage(image), EFI_SECURITY_VIOLATION);
  for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap()) EXPECT_NE(d.Type, EfiLoaderCode) << "the image stayed";
}

}  // namespace
