// simfw: the simulated UEFI firmware, as the harness, the devices and the tests see it.
//
// One machine per process. Reset() builds a fresh firmware (memory map, handle database, events, variables,
// console, processor) from a MachineConfig; everything below acts on that machine. Physical memory is a RAM arena
// at fixed host addresses, so a physical address inside it is a valid pointer.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "efi/loaded_image.h"
#include "efi/simple_text_in.h"
#include "efi/system_table.h"
#include "sim/processor.h"

namespace simfw {

// ---- Machine description ------------------------------------------------------------------------------------

// Key of a CPUID override: a leaf and its sub-leaf; kAnySubleaf matches every sub-leaf of the leaf.
constexpr uint32_t kAnySubleaf = 0xFFFFFFFFu;
constexpr uint64_t CpuidKey(uint32_t leaf, uint32_t subleaf) { return (uint64_t(leaf) << 32) | subleaf; }

struct ProcessorConfig {
  uint32_t family = 6, model = 0x9E, stepping = 10;
  bool aes_ni = true;
  bool rdrand = true;          // CPUID reports RDRAND
  bool rdrand_broken = false;  // RDRAND is reported but never delivers a value
  uint32_t rdrand_failures = 0;  // the first N attempts fail, later ones succeed
  uint64_t rdrand_seed = 0x5EED5EED5EED5EEDull;
  bool hypervisor = false;     // CPUID leaf 1 ECX bit 31 and the hypervisor leaves
  bool sha = false;            // SHA extensions (leaf 7 EBX bit 29)
  bool haswell_features = true;  // FMA, MOVBE, AVX, AVX2, BMI1/2, LZCNT
  uint64_t tsc_hz = 2'400'000'000ull;
  // Applied last; CpuidKey(leaf, subleaf) or CpuidKey(leaf, kAnySubleaf).
  std::map<uint64_t, SimCpuidResult> cpuid_overrides;
  // MSR values on top of the defaults (EFER, APIC base, platform info, thermal status, ...).
  std::map<uint32_t, uint64_t> msrs;
  uint64_t cr0 = 0x80050033, cr3 = 0, cr4 = 0x003506E0;  // cr3 0: a page-table page inside the arena
  uint16_t pm_timer_port = 0x408;
  bool pm_timer_32bit = false;  // 24-bit counter unless set
  // The 256 bytes of firmware ROM at 0xFFFFFF00. Empty: a default image with the maker's signature, a ROM
  // identifier and board serial slots.
  std::vector<uint8_t> rom;
  // Virtual time each TSC, PM-timer or port read costs, so that a busy loop on a counter makes progress.
  uint64_t read_cost_ns = 50;
};

struct MachineConfig {
  ProcessorConfig processor;
  uint64_t ram_base = 0x100000;      // the arena: [ram_base, ram_top), mapped at these host addresses
  uint64_t ram_top = 0x70000000;
  EFI_TIME start_time = {2024, 5, 1, 12, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  bool console_echo = false;         // also write console output to stderr
  uint32_t descriptor_size = 48;     // memory-map stride; larger than the record, as real firmware reports
  bool pool_changes_map_key = true;  // pool allocations may grow the firmware's pool pages
  bool fill_allocations = true;      // new pages and pool blocks read as 0xAF, freed pages are scribbled
  uint64_t idle_step_ns = 10'000;    // what one SimProcessorIdle() advances the clock by
  uint64_t poll_cost_ns = 1'000;     // what one CheckEvent or ReadKeyStroke costs
  uint64_t time_limit_us = 3'600'000'000ull;  // virtual time after which a run ends as TimedOut
  uint64_t max_variable_size = 0x10000;       // name plus data
  uint64_t variable_storage = 0x100000;       // per class (non-volatile, volatile)
  std::u16string firmware_vendor = u"Velmar simfw";
  uint32_t firmware_revision = 0x00010000;
  size_t call_log_limit = 2'000'000;
};

// Fresh firmware state in this process. The arena mapping is reused (and cleared) across calls.
void Reset(const MachineConfig &config = MachineConfig());
const MachineConfig &Config();

EFI_SYSTEM_TABLE *SystemTable();
EFI_BOOT_SERVICES *BootServices();
EFI_RUNTIME_SERVICES *RuntimeServices();
EFI_HANDLE FirmwareImageHandle();  // the firmware's own image: parent of images the harness loads
EFI_HANDLE ConsoleInHandle();
EFI_HANDLE ConsoleOutHandle();
bool BootServicesExited();
bool VirtualAddressMapSet();

// ---- Images and runs ----------------------------------------------------------------------------------------

using ImageEntry = EFI_STATUS(EFIAPI *)(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

// What LoadImage finds. A path is compared without regard to case, with "/" read as "\" and a leading "\"
// optional. When the device holds a file system, the file must also exist on it.
void RegisterImage(const std::u16string &file_path, ImageEntry entry);
// A source buffer (or a file's bytes) that begins with these bytes is this image.
void RegisterImageSignature(const std::string &signature, ImageEntry entry);
// The platform's policy defers images of this entry, as after a failed signature check: LoadImage loads the
// image and returns EFI_SECURITY_VIOLATION with its handle, StartImage refuses it with the same status, and it
// stays loaded (its pages taken) until UnloadImage.
void DeferImageStart(ImageEntry entry);

// LoadImage through the boot services with the device's path (none: a bare file path) and the file path
// appended; the parent is the firmware image.
EFI_STATUS LoadImage(EFI_HANDLE device, const std::u16string &file_path, EFI_HANDLE *image);
// An image handle for an entry that is not on any device (a firmware built-in).
EFI_STATUS CreateImage(ImageEntry entry, EFI_HANDLE *image, EFI_HANDLE device = nullptr, const std::u16string &file_path = u"");
// Load options as UTF-16 with a terminating NUL (size includes it), in pool memory owned by the image.
void SetLoadOptions(EFI_HANDLE image, const std::u16string &options);
void SetLoadOptionsBytes(EFI_HANDLE image, const void *data, size_t size);
EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE image);

struct Outcome {
  enum Kind {
    Returned,  // the entry returned
    Exit,      // the image called Exit
    Reset,     // ResetSystem
    Kernel,    // the kernel was entered through the call gate
    Hung,      // WaitForEvent with nothing that could ever signal
    TimedOut,  // the virtual time limit passed
    StartFailed,  // StartImage refused the image
  } kind = Returned;
  EFI_STATUS status = EFI_SUCCESS;         // Returned, Exit, StartFailed: the image's status; Reset: its status
  std::u16string exit_data;                // Exit: the text of the exit data
  EFI_RESET_TYPE reset_type = EfiResetCold;
  std::vector<uint8_t> reset_data;
  uint64_t gate = 0, boot_args = 0, entry = 0;  // Kernel
  bool interrupts_enabled_at_entry = false;     // Kernel
  uint64_t time_us = 0;                    // virtual time when the run ended
};
const char *OutcomeKindName(Outcome::Kind kind);

// StartImage from the harness, catching Exit, ResetSystem, kernel entry, hangs and the time limit. After
// Reset, Kernel, Hung or TimedOut the machine is finished: inspect it, then Reset() for the next run.
Outcome RunImage(EFI_HANDLE image);

// ---- Clock --------------------------------------------------------------------------------------------------

uint64_t NowNs();
uint64_t NowUs();
// Advances the virtual clock, signalling timers on the way and running notifications that are due.
void AdvanceUs(uint64_t us);
void AdvanceNs(uint64_t ns);
// A host callback on the virtual clock (key and pointer scripts, device events). Runs at the firmware's
// level, between notifications; it may signal events.
void ScheduleAt(uint64_t at_ns, std::function<void()> callback);
EFI_TPL CurrentTpl();

// ---- Console ------------------------------------------------------------------------------------------------

std::string ConsoleText();          // everything written to the text console, as UTF-8
void ClearConsoleText();
std::vector<std::string> ConsoleScreen();  // the rows of the screen now, trailing blanks cut
int ConsoleClearCount();

struct ScriptedKey {
  uint64_t at_us = 0;   // virtual time at which the key arrives
  EFI_INPUT_KEY key = {0, 0};
  uint32_t shift_state = 0;  // EFI_*_PRESSED bits; EFI_SHIFT_STATE_VALID is added when nonzero
  uint8_t toggle_state = 0;
};
void ScriptKeys(const std::vector<ScriptedKey> &keys);
// Each character as a key at the given start time, the next one step_us later.
void ScriptText(const std::u16string &text, uint64_t start_us, uint64_t step_us = 100'000);
size_t PendingKeys();  // arrived and not yet read

// ---- Memory -------------------------------------------------------------------------------------------------

std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap();  // current map, not logged
uint64_t MapKey();
struct PoolBlock {
  void *address;
  size_t size;
  EFI_MEMORY_TYPE type;
};
std::vector<PoolBlock> OutstandingPool();
bool InArena(uint64_t address, uint64_t length);
// Firmware memory for tables and devices: bytes from the start-up region of that type (EfiACPIReclaimMemory,
// EfiACPIMemoryNVS, EfiRuntimeServicesData, EfiRuntimeServicesCode, EfiBootServicesData, EfiReservedMemoryType),
// 16-byte aligned; null when the region is full.
void *FirmwareAllocate(EFI_MEMORY_TYPE type, size_t bytes);
// A new firmware-owned range of whole pages below `below` (a frame buffer, a table area). `described` false
// leaves a hole in the memory map, as device memory that firmware does not report. 0 when no room.
uint64_t ReserveFirmwareMemory(EFI_MEMORY_TYPE type, uint64_t pages, uint64_t attribute, bool described = true,
                               uint64_t below = 0x100000000ull);
// The map handed to SetVirtualAddressMap, as given.
const std::vector<EFI_MEMORY_DESCRIPTOR> &VirtualAddressMap();

// ---- Variables ----------------------------------------------------------------------------------------------

struct Variable {
  EFI_GUID vendor;
  std::u16string name;
  uint32_t attributes;
  std::vector<uint8_t> data;
};
// Direct access for setting up and inspecting; no logging, no faults, no attribute checks.
void PutVariable(const EFI_GUID &vendor, const std::u16string &name, uint32_t attributes, const std::vector<uint8_t> &data);
void PutVariableString(const EFI_GUID &vendor, const std::u16string &name, uint32_t attributes, const std::string &bytes);
bool FindVariable(const EFI_GUID &vendor, const std::u16string &name, Variable *out = nullptr);
bool RemoveVariable(const EFI_GUID &vendor, const std::u16string &name);
std::vector<Variable> Variables();

// ---- Recorded firmware state --------------------------------------------------------------------------------

struct WatchdogSetting {
  uint64_t timeout_s = 300;
  uint64_t code = 0;
  uint64_t at_us = 0;
};
WatchdogSetting Watchdog();
EFI_TIME CurrentTime();  // what GetTime would answer

// Misuse the firmware noticed (a boot service after ExitBootServices, RestoreTPL upwards, an unknown MSR...).
// Real firmware would crash or misbehave; tests assert the list is empty.
const std::vector<std::string> &FirmwareErrors();
void ClearFirmwareErrors();
void ReportFirmwareError(const std::string &message);

// ---- Call log -----------------------------------------------------------------------------------------------

struct CallRecord {
  std::string service;         // "AllocatePages", "GetVariable", "BlockIo.ReadBlocks", ...
  std::vector<uint64_t> args;  // numeric arguments in call order (pointers as addresses)
  std::string detail;          // names, GUIDs and paths in text
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t time_us = 0;
  std::string Line() const;    // "AllocatePages(0x1, 0x2, 0x10, 0x6ff00000) -> EFI_SUCCESS" (+ " [detail]")
};
const std::vector<CallRecord> &CallLog();
void ClearCallLog();
std::vector<CallRecord> CallsTo(const std::string &service);
// For devices and protocols outside the core: append a record.
void LogCall(const std::string &service, std::vector<uint64_t> args, EFI_STATUS status, std::string detail = "");
std::string GuidText(const EFI_GUID &guid);
std::string Utf16ToUtf8(const std::u16string &text);
std::u16string Utf8ToUtf16(const std::string &text);

// ---- Fault injection ----------------------------------------------------------------------------------------

// The nth call from now (1: the next one) and the count-1 calls after it fail with EFI_OUT_OF_RESOURCES.
void FailAllocatePages(uint32_t nth, uint32_t count = 1);
void FailAllocatePool(uint32_t nth, uint32_t count = 1);
// The next `times` ExitBootServices calls find the map changed: EFI_INVALID_PARAMETER and a new map key.
void FailExitBootServices(uint32_t times);
// SetVariable of that name (empty: any) fails with the status, `count` times, from the nth such call on.
void FailSetVariable(const std::u16string &name, EFI_STATUS status = EFI_DEVICE_ERROR, uint32_t count = 1,
                     uint32_t nth = 1);
// The nth GetVariable from now and the count-1 after it fail with EFI_DEVICE_ERROR.
void FailGetVariable(uint32_t nth, uint32_t count = 1);
// A read on the device (its tag; empty: any device) whose byte range covers `offset` fails, `count` times.
void FailReadAt(const std::string &device, uint64_t offset, EFI_STATUS status = EFI_DEVICE_ERROR, uint32_t count = 1);
// The device hook: true (and the status) when a read of [offset, offset + length) on the device must fail.
bool TakeReadFault(const std::string &device, uint64_t offset, uint64_t length, EFI_STATUS *status);
void ClearFaults();

// ---- Processor ----------------------------------------------------------------------------------------------

using PortIn = std::function<uint32_t(uint16_t port, int width)>;
using PortOut = std::function<void(uint16_t port, int width, uint32_t value)>;
// Handlers for [port, port + count). Unhandled reads answer all ones; unhandled writes are recorded.
void RegisterPorts(uint16_t port, uint16_t count, PortIn in, PortOut out);
struct PortWrite {
  uint16_t port;
  int width;
  uint32_t value;
};
const std::vector<PortWrite> &UnhandledPortWrites();
uint64_t TscHz();
uint64_t Msr(uint32_t msr);  // current value, without side effects

// ---- Hooks --------------------------------------------------------------------------------------------------

// ConnectController succeeds without drivers; a device may attach its protocols when asked. Hooks belong to
// one machine: Reset() drops them.
void OnConnectController(std::function<void(EFI_HANDLE controller, bool recursive)> hook);
// Registered once; every later Reset() calls it after the core firmware is rebuilt, so that a device drops the
// state it held for the previous machine.
void OnReset(std::function<void()> hook);

}  // namespace simfw
