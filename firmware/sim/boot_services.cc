// The boot-services table, and the services that belong to no other part: leaving boot services, the
// watchdog, configuration tables, CRC and memory helpers.
#include <string.h>

#include "sim/crc32.h"
#include "sim/event_groups.h"
#include "sim/firmware_state.h"

namespace simfw {
namespace {

constexpr size_t kConfigurationTableCapacity = 64;

// State of one simulated boot, replaced as a whole by BootServicesReset.
struct BootState {
  EFI_SYSTEM_TABLE *st = nullptr;
  EFI_CONFIGURATION_TABLE *tables = nullptr;  // capacity entries in runtime data
  WatchdogSetting watchdog;
  bool exited = false;
};

BootState gBoot;

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE image, UINTN map_key) {
  if (internal::BootServicesGone("ExitBootServices")) return EFI_UNSUPPORTED;
  EFI_STATUS status = EFI_SUCCESS;
  if (!internal::IsImageHandle(image)) {
    status = EFI_INVALID_PARAMETER;
  } else {
    // Handlers run before the key is compared, so one that changes the memory map makes the
    // caller's key stale. The caller must then fetch the map again and retry, and the retry
    // signals this group again.
    internal::SignalGroup(kEventGroupBeforeExitBootServices);
    if (internal::TakeExitBootServicesFault()) {
      // As if a notification had allocated memory just now.
      internal::BumpMapKey();
      status = EFI_INVALID_PARAMETER;
    } else if (map_key != MapKey()) {
      status = EFI_INVALID_PARAMETER;
    }
  }
  // The current key is logged beside the caller's, so a stale key shows as two differing
  // arguments.
  internal::Log("ExitBootServices", {reinterpret_cast<uint64_t>(image), map_key, MapKey()}, status);
  if (status != EFI_SUCCESS) return status;

  // These handlers run while `exited` is still false and the system table still holds its
  // boot-time pointers. Moving the signal below those changes would take both away from them.
  internal::SignalGroup(kEventGroupExitBootServices);
  gBoot.exited = true;
  internal::EventsNoteExitBootServices();
  internal::RuntimeNoteExitBootServices();
  SimProcessorSetInterrupts(false);
  EFI_SYSTEM_TABLE *st = gBoot.st;
  st->BootServices = nullptr;
  st->ConIn = nullptr;
  st->ConsoleInHandle = nullptr;
  st->ConOut = nullptr;
  st->ConsoleOutHandle = nullptr;
  st->StdErr = nullptr;
  st->StandardErrorHandle = nullptr;
  // The header's CRC covers the fields cleared above, so it is renewed after the last of them.
  internal::RefreshSystemTableCrc();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN data_size, CHAR16 *data) {
  if (internal::BootServicesGone("SetWatchdogTimer")) return EFI_UNSUPPORTED;
  // Each call replaces the whole setting and stamps it with the current virtual time. The data
  // pointer is only logged, not kept.
  gBoot.watchdog = {timeout, code, NowUs()};
  internal::Log("SetWatchdogTimer", {timeout, code, data_size, reinterpret_cast<uint64_t>(data)}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS InstallConfigurationTableImpl(const EFI_GUID *guid, void *table) {
  if (!guid) return EFI_INVALID_PARAMETER;
  EFI_SYSTEM_TABLE *st = gBoot.st;
  // An index equal to count means that the GUID is not in the table.
  size_t count = st->NumberOfTableEntries, index = count;
  for (size_t i = 0; i < count; i++)
    if (EfiGuidEqual(gBoot.tables[i].VendorGuid, *guid)) index = i;
  if (!table) {
    if (index == count) return EFI_NOT_FOUND;
    // Closes the gap so that the entries stay contiguous and in order: removing entry 1 of 5 moves
    // 3 entries down.
    memmove(&gBoot.tables[index], &gBoot.tables[index + 1], (count - index - 1) * sizeof(EFI_CONFIGURATION_TABLE));
    st->NumberOfTableEntries = count - 1;
  } else if (index < count) {
    // An existing GUID keeps its place and only its pointer changes, so this works even when the
    // table is full.
    gBoot.tables[index].VendorTable = table;
  } else {
    if (count == kConfigurationTableCapacity) return EFI_OUT_OF_RESOURCES;
    gBoot.tables[count] = {*guid, table};
    st->NumberOfTableEntries = count + 1;
  }
  internal::RefreshSystemTableCrc();
  // The group named by the table's own GUID is signalled after an add, a replacement or a removal,
  // once the table and its CRC are up to date. Failures return earlier and signal nothing.
  internal::SignalGroup(*guid);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
  if (internal::BootServicesGone("InstallConfigurationTable")) return EFI_UNSUPPORTED;
  EFI_STATUS status = InstallConfigurationTableImpl(guid, table);
  internal::Log("InstallConfigurationTable", {reinterpret_cast<uint64_t>(table)}, status, guid ? GuidText(*guid) : "null");
  return status;
}

EFI_STATUS EFIAPI CalculateCrc32(const VOID *data, UINTN size, UINT32 *crc) {
  if (internal::BootServicesGone("CalculateCrc32")) return EFI_UNSUPPORTED;
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  if (data && crc && size) {
    *crc = Crc32(data, size);
    status = EFI_SUCCESS;
  }
  // `crc` may be null on failure, so it is read only after success.
  internal::Log("CalculateCrc32", {reinterpret_cast<uint64_t>(data), size, status == EFI_SUCCESS ? *crc : 0}, status);
  return status;
}

VOID EFIAPI CopyMem(VOID *destination, const VOID *source, UINTN length) {
  if (internal::BootServicesGone("CopyMem")) return;
  // memmove lets the two ranges overlap. CopyMem and SetMem write no log record of their own.
  if (length) memmove(destination, source, length);
}

VOID EFIAPI SetMem(VOID *buffer, UINTN size, UINT8 value) {
  if (internal::BootServicesGone("SetMem")) return;
  if (size) memset(buffer, value, size);
}

}  // namespace

bool BootServicesExited() { return gBoot.exited; }
WatchdogSetting Watchdog() { return gBoot.watchdog; }

namespace internal {

void BootServicesReset(EFI_BOOT_SERVICES *bs, EFI_SYSTEM_TABLE *st) {
  gBoot = {};
  gBoot.st = st;
  // The array is allocated anew on each reset, so the firmware's allocator must be ready before
  // this runs.
  gBoot.tables = static_cast<EFI_CONFIGURATION_TABLE *>(
      FirmwareAllocate(EfiRuntimeServicesData, kConfigurationTableCapacity * sizeof(EFI_CONFIGURATION_TABLE)));
  st->ConfigurationTable = gBoot.tables;
  st->NumberOfTableEntries = 0;

  // Services that nothing below fills in stay null.
  memset(bs, 0, sizeof *bs);
  bs->Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs->Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  bs->Hdr.HeaderSize = sizeof *bs;
  FillMemoryServices(bs);
  FillEventServices(bs);
  FillHandleServices(bs);
  FillImageServices(bs);
  bs->ExitBootServices = ExitBootServices;
  bs->SetWatchdogTimer = SetWatchdogTimer;
  bs->InstallConfigurationTable = InstallConfigurationTable;
  bs->CalculateCrc32 = CalculateCrc32;
  bs->CopyMem = CopyMem;
  bs->SetMem = SetMem;
  // The CRC covers the service pointers, so this must remain the last step.
  UpdateTableCrc(&bs->Hdr);
}

}  // namespace internal
}  // namespace simfw
