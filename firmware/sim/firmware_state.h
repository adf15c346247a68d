// What the parts of simfw share among themselves: each part keeps its own state and offers these entry points
// to the others. Not for devices or tests; they use simfw.h.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "efi/device_path.h"
#include "efi/system_table.h"
#include "sim/simfw.h"

namespace simfw::internal {

// machine.cc
MachineConfig &MutableConfig();
// True when boot services are gone; records the misuse of `service` then.
bool BootServicesGone(const char *service);
// Ends the current run with the outcome (a long jump back into RunImage). Callers whose frames own memory
// set the outcome in a scope of their own first and then call EndPendingRun.
[[noreturn]] void EndRun(const Outcome &outcome);
void SetPendingOutcome(const Outcome &outcome);
[[noreturn]] void EndPendingRun();
bool RunActive();
void RefreshSystemTableCrc();
void UpdateTableCrc(EFI_TABLE_HEADER *header);

// call_log.cc
void Log(const char *service, std::initializer_list<uint64_t> args, EFI_STATUS status, std::string detail = "");
void CallLogReset();

// faults.cc
void FaultsReset();
bool TakeAllocatePagesFault();
bool TakeAllocatePoolFault();
bool TakeExitBootServicesFault();
bool TakeSetVariableFault(const char16_t *name, EFI_STATUS *status);
bool TakeGetVariableFault();

// memory.cc
void MemoryReset(const MachineConfig &config);
EFI_STATUS PoolAllocate(EFI_MEMORY_TYPE type, size_t size, void **buffer);  // no log, no faults
EFI_STATUS PoolFree(void *buffer);
void BumpMapKey();
bool IsPoolBlock(const void *address, size_t size);  // a live pool block at least `size` long
std::vector<EFI_MEMORY_DESCRIPTOR> RuntimeRegions();
bool FreeRange(uint64_t address, uint64_t pages);  // free firmware-allocated pages (image unload)
EFI_STATUS AllocatePagesInternal(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, uint64_t pages, uint64_t *address);
void FillMemoryServices(EFI_BOOT_SERVICES *bs);

// events.cc
void EventsReset();
void FillEventServices(EFI_BOOT_SERVICES *bs);
EFI_STATUS CreateEventInternal(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const void *context, const EFI_GUID *group, EFI_EVENT *event);
EFI_STATUS SignalEventInternal(EFI_EVENT event);
EFI_STATUS CloseEventInternal(EFI_EVENT event);
bool ValidEvent(EFI_EVENT event);
void SignalGroup(const EFI_GUID &group);
void DispatchNotifications();
uint64_t ClockNs();
// Advances the clock, firing timers and (when `dispatch`) running the notifications the level allows.
void AdvanceClock(uint64_t ns, bool dispatch);
void EventsNoteExitBootServices();

// handles.cc
void HandlesReset();
void FillHandleServices(EFI_BOOT_SERVICES *bs);
bool ValidHandle(EFI_HANDLE handle);
EFI_STATUS InstallInternal(EFI_HANDLE *handle, const EFI_GUID *protocol, void *interface);
EFI_STATUS UninstallInternal(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
void *FindProtocol(EFI_HANDLE handle, const EFI_GUID &protocol);
void DropRegistrationsFor(EFI_EVENT event);
EFI_STATUS LocateDevicePathInternal(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device);

// images.cc
void ImagesReset();
void FillImageServices(EFI_BOOT_SERVICES *bs);
bool IsImageHandle(EFI_HANDLE handle);
bool ImageStartable(EFI_HANDLE handle);
void ImagesAbandon();
bool LastStartEndedByExit();  // a run ended by a long jump: forget the images that were running
EFI_HANDLE CreateFirmwareImage();

// boot_services.cc
void BootServicesReset(EFI_BOOT_SERVICES *bs, EFI_SYSTEM_TABLE *st);
void ConnectHooksReset();

// runtime_services.cc
void RuntimeServicesReset(EFI_RUNTIME_SERVICES *rt);
void RuntimeNoteExitBootServices();

// variables.cc
void VariablesReset();
void FillVariableServices(EFI_RUNTIME_SERVICES *rt);

// console_out.cc / console_in.cc
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConsoleOutReset();
EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConsoleInReset(EFI_HANDLE *handle_out);

// processor.cc
void ProcessorReset(const ProcessorConfig &config);

// device_path_util.cc
// Size in bytes up to and including the end node; 0 for a malformed path (short nodes, longer than limit).
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path, size_t limit = 0x10000);
// Size of the first instance without its end node; SIZE_MAX when malformed.
size_t DevicePathInstanceBytes(const EFI_DEVICE_PATH_PROTOCOL *path, size_t limit = 0x10000);
std::vector<uint8_t> FilePathNode(const std::u16string &path);
std::vector<uint8_t> EndNode();
// The file path named by the file-path nodes of a path ("\a\b.efi"), empty when there are none.
std::u16string FilePathText(const EFI_DEVICE_PATH_PROTOCOL *path);
std::string DevicePathSummary(const EFI_DEVICE_PATH_PROTOCOL *path);

}  // namespace simfw::internal
