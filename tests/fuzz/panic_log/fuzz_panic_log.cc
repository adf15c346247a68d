// The panic-loop check over arbitrary panic chunks and panic log, run as the loader runs it: an image on a
// fresh machine, verbose (the notice is text), started through RunImage. Whatever the variables hold, the
// check returns or shuts a loop down; it leaves no tracked memory, the firmware sees no misuse, and the log
// it leaves is absent or whole (its magic, a newest index below five, 92 bytes).
//
// Input: byte 0, bit 0: the "debug" option (no audio-volume test), bit 1: write "SystemAudioVolume" with byte
// 1, bit 2: write a panic log whose size is byte 2 (at most 120) and whose bytes follow; then byte 3 is the
// number of chunks (at most 16, one more tries a seventeenth) and each chunk is a 16-bit size followed by its
// bytes (a size of 0xFFFF stands for one past the largest chunk read).
#include <vector>

#include "boot/boot_globals.h"
#include "diag/panic_loop.h"
#include "fuzz/fuzz_support.h"
#include "graphics/console_mode.h"
#include "lib/firmware_services.h"
#include "lib/tracked_memory.h"
#include "platform/settings.h"

namespace {

constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr size_t kMaxLog = 120;
constexpr size_t kOversizeChunk = 0x10001;
const BootGlobals kPristine = gBoot;
const FirmwareServices kPristineFirmware = gFirmware;
UINT64 gExtraFlags;

EFI_STATUS EFIAPI Entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  EfiInitializeDriverLib(image, system_table);
  gFirmware.ImageHandle = image;
  gBoot.BootFlags |= kBootVerbose | gExtraFlags;
  InitializeConsole();
  CheckPanicLoop();
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 4) return 0;
  simfw::MachineConfig config;
  config.call_log_limit = 0;
  config.time_limit_us = 1ull << 40;
  simfw::Reset(config);  // a loop's shutdown ends the machine; every run starts a new one
  gBoot = kPristine;
  gFirmware = kPristineFirmware;
  EfiInitializeDriverLib(simfw::FirmwareImageHandle(), simfw::SystemTable());
  gExtraFlags = (input[0] & 1) ? kBootDebug : 0;
  if (input[0] & 2) simfw::PutVariable(kOrvelBootVariableGuid, u"SystemAudioVolume", kNvBsRt, {input[1]});
  size_t at = 4;
  std::vector<uint8_t> log;
  if (input[0] & 4) {
    const size_t length = input[2] % (kMaxLog + 1);
    log.resize(length);
    for (size_t i = 0; i < length && at < size; i++) log[i] = input[at++];
    if (length) simfw::PutVariable(kOrvelBootVariableGuid, u"ORVL,PanicInfoLog", kNvBsRt, log);
  }
  const size_t chunks = input[3] % 18;
  for (size_t chunk = 0; chunk < chunks && at + 2 <= size; chunk++) {
    size_t length = input[at] | (input[at + 1] << 8);
    at += 2;
    if (length == 0xFFFF) length = kOversizeChunk;
    std::vector<uint8_t> data(length ? length : 1);
    for (size_t i = 0; i < data.size() && at < size; i++) data[i] = input[at++];
    std::u16string name = u"ORVL,PanicInfo0000";
    name.back() = u"0123456789ABCDEFG"[chunk];
    simfw::PutVariable(kOrvelBootVariableGuid, name, kNvBsRt, data);
  }

  EFI_HANDLE image = nullptr;
  if (simfw::CreateImage(Entry, &image) != EFI_SUCCESS) __builtin_trap();
  const simfw::Outcome outcome = simfw::RunImage(image);
  if (outcome.kind != simfw::Outcome::Returned && outcome.kind != simfw::Outcome::Reset) __builtin_trap();
  if (outcome.kind == simfw::Outcome::Reset && outcome.reset_type != EfiResetShutdown) __builtin_trap();
  if (!simfw::FirmwareErrors().empty()) __builtin_trap();
  TrackedMemoryCounts counts = {};
  GetTrackedMemoryCounts(&counts);
  if (outcome.kind == simfw::Outcome::Returned && (counts.Pools || counts.PageRanges)) __builtin_trap();
  simfw::Variable left;
  if (simfw::FindVariable(kOrvelBootVariableGuid, u"ORVL,PanicInfoLog", &left) && left.data != log) {
    PanicLog written;  // a log the check wrote
    if (left.data.size() != sizeof written) __builtin_trap();
    memcpy(&written, left.data.data(), sizeof written);
    if (written.Magic != kPanicLogMagic || written.Newest >= kPanicLogEntries) __builtin_trap();
  }
  FreeAllTracked();
  return 0;
}
