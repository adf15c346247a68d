// The machine: building a fresh firmware from a configuration, the system table, and runs of an image that
// end by returning, by Exit, by a reset, by entering the kernel, by hanging or by running out of time.
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "efi/simple_text_in.h"
#include "efi/simple_text_out.h"
#include "sim/crc32.h"
#include "sim/firmware_state.h"

namespace simfw {
namespace {

// Shared by everything in the machine. Reset replaces all of it except reset_hooks, which stay for
// the life of the process.
struct MachineState {
  MachineConfig config;
  bool built = false;
  EFI_SYSTEM_TABLE *st = nullptr;
  EFI_BOOT_SERVICES *bs = nullptr;
  EFI_RUNTIME_SERVICES *rt = nullptr;
  EFI_HANDLE firmware_image = nullptr;
  EFI_HANDLE console_in = nullptr, console_out = nullptr;
  std::vector<std::string> errors;
  std::vector<std::function<void()>> reset_hooks;
};

// Holds one run at a time. It is static rather than local to RunImage, because non-volatile locals
// changed after setjmp are indeterminate once longjmp returns there.
struct RunState {
  bool active = false;
  jmp_buf jump;
  Outcome outcome;
  Outcome pending;  // filled before the long jump, so that no frame that is skipped owns memory
};

MachineState gMachine;
RunState gRun;

}  // namespace

// Memory is reset before the tables are allocated from it, and the tables are filled before the
// image and console handles are made. Table pointers and handles fetched before a Reset must be
// fetched again.
void Reset(const MachineConfig &config) {
  gMachine.config = config;
  gMachine.errors.clear();
  internal::CallLogReset();
  internal::FaultsReset();
  internal::MemoryReset(config);
  internal::EventsReset();
  internal::HandlesReset();
  internal::ConnectHooksReset();
  internal::ImagesReset();
  internal::VariablesReset();
  internal::ProcessorReset(config.processor);

  // The system table and the runtime table live in runtime memory, the boot table in boot-services memory,
  // where firmware keeps them; a loader that moves runtime regions moves them too.
  auto *st = static_cast<EFI_SYSTEM_TABLE *>(FirmwareAllocate(EfiRuntimeServicesData, sizeof(EFI_SYSTEM_TABLE)));
  auto *rt = static_cast<EFI_RUNTIME_SERVICES *>(FirmwareAllocate(EfiRuntimeServicesData, sizeof(EFI_RUNTIME_SERVICES)));
  auto *bs = static_cast<EFI_BOOT_SERVICES *>(FirmwareAllocate(EfiBootServicesData, sizeof(EFI_BOOT_SERVICES)));
  // Leaves room for the terminator: a name of 5 characters takes (5 + 1) * 2 = 12 bytes.
  size_t vendor_bytes = (config.firmware_vendor.size() + 1) * sizeof(char16_t);
  auto *vendor = static_cast<CHAR16 *>(FirmwareAllocate(EfiRuntimeServicesData, vendor_bytes));
  memcpy(vendor, config.firmware_vendor.c_str(), vendor_bytes);
  gMachine.st = st;
  gMachine.bs = bs;
  gMachine.rt = rt;

  memset(st, 0, sizeof *st);
  st->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st->Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  st->Hdr.HeaderSize = sizeof *st;
  st->FirmwareVendor = vendor;
  st->FirmwareRevision = config.firmware_revision;
  st->BootServices = bs;
  st->RuntimeServices = rt;
  internal::BootServicesReset(bs, st);
  internal::RuntimeServicesReset(rt);
  gMachine.built = true;

  gMachine.firmware_image = internal::CreateFirmwareImage();
  EFI_HANDLE out = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con_out = internal::ConsoleOutReset();
  internal::InstallInternal(&out, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, con_out);
  EFI_HANDLE in = nullptr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = internal::ConsoleInReset(&in);
  gMachine.console_in = in;
  gMachine.console_out = out;
  st->ConsoleInHandle = in;
  st->ConIn = con_in;
  st->ConsoleOutHandle = out;
  st->ConOut = con_out;
  st->StandardErrorHandle = out;
  st->StdErr = con_out;
  // Comes after the last field is set, because the checksum covers the whole table, console fields
  // included; a later change to the table needs another refresh.
  internal::RefreshSystemTableCrc();
  // Building the machine is not part of what tests assert about.
  internal::CallLogReset();

  // Runs on a copy: a hook may call OnReset itself, and growing the vector would invalidate the
  // loop's iterators. A hook added that way first runs at the next Reset.
  auto hooks = gMachine.reset_hooks;
  for (auto &hook : hooks) hook();
}

const MachineConfig &Config() { return gMachine.config; }
EFI_SYSTEM_TABLE *SystemTable() { return gMachine.st; }
EFI_BOOT_SERVICES *BootServices() { return gMachine.bs; }
EFI_RUNTIME_SERVICES *RuntimeServices() { return gMachine.rt; }
EFI_HANDLE FirmwareImageHandle() { return gMachine.firmware_image; }
EFI_HANDLE ConsoleInHandle() { return gMachine.console_in; }
EFI_HANDLE ConsoleOutHandle() { return gMachine.console_out; }

void OnReset(std::function<void()> hook) { gMachine.reset_hooks.push_back(std::move(hook)); }

const std::vector<std::string> &FirmwareErrors() { return gMachine.errors; }
void ClearFirmwareErrors() { gMachine.errors.clear(); }
void ReportFirmwareError(const std::string &message) {
  gMachine.errors.push_back(message);
  if (gMachine.config.console_echo) fprintf(stderr, "simfw: %s\n", message.c_str());
}

const char *OutcomeKindName(Outcome::Kind kind) {
  switch (kind) {
    case Outcome::Returned: return "Returned";
    case Outcome::Exit: return "Exit";
    case Outcome::Reset: return "Reset";
    case Outcome::Kernel: return "Kernel";
    case Outcome::Hung: return "Hung";
    case Outcome::TimedOut: return "TimedOut";
    case Outcome::StartFailed: return "StartFailed";
  }
  return "?";
}

Outcome RunImage(EFI_HANDLE image) {
  // Refused before gRun is touched, as a nested setjmp would overwrite the jump target of the
  // outer run.
  if (gRun.active) {
    ReportFirmwareError("RunImage inside a run");
    Outcome refused;
    refused.kind = Outcome::StartFailed;
    refused.status = EFI_ALREADY_STARTED;
    return refused;
  }
  gRun.outcome = Outcome();
  gRun.active = true;
  // setjmp gives 0 on the direct path and 1 when EndPendingRun jumps back, in which case
  // gRun.outcome is already filled in.
  if (setjmp(gRun.jump) == 0) {
    Outcome &outcome = gRun.outcome;
    if (!internal::ImageStartable(image)) {
      outcome.kind = Outcome::StartFailed;
      outcome.status = EFI_INVALID_PARAMETER;
    } else {
      UINTN exit_size = 0;
      CHAR16 *exit_data = nullptr;
      outcome.status = gMachine.bs->StartImage(image, &exit_size, &exit_data);
      outcome.kind = internal::LastStartEndedByExit() ? Outcome::Exit : Outcome::Returned;
      if (exit_data) {
        // Stops at the size or at a zero character, whichever comes first, so an exit size of 8
        // bytes copies at most 4 characters. The buffer is then freed here, since StartImage hands
        // it to its caller.
        for (size_t i = 0; i < exit_size / sizeof(CHAR16) && exit_data[i]; i++) outcome.exit_data += exit_data[i];
        internal::PoolFree(exit_data);
      }
    }
  } else {
    // The jump skipped the return of StartImage, so the images left running are given up here.
    internal::ImagesAbandon();
  }
  gRun.active = false;
  gRun.outcome.time_us = NowUs();
  return gRun.outcome;
}

namespace internal {

MachineConfig &MutableConfig() { return gMachine.config; }

// Returns true after recording the call in both the error list and the call log, so that a boot
// service can give up at its start.
bool BootServicesGone(const char *service) {
  if (!BootServicesExited()) return false;
  ReportFirmwareError(std::string(service) + " called after ExitBootServices");
  Log(service, {}, EFI_UNSUPPORTED, "after ExitBootServices");
  return true;
}

bool RunActive() { return gRun.active; }

// Separate from the jump, so a caller can destroy its own Outcome first; longjmp runs no
// destructors.
void SetPendingOutcome(const Outcome &outcome) { gRun.pending = outcome; }

void EndPendingRun() {
  // Without an active run the jump buffer belongs to no live frame, and jumping to it would be
  // undefined.
  if (!gRun.active) {
    fprintf(stderr, "simfw: the machine ended (%s) outside RunImage\n", OutcomeKindName(gRun.pending.kind));
    abort();
  }
  gRun.outcome = std::move(gRun.pending);
  gRun.pending = Outcome();
  longjmp(gRun.jump, 1);
}

void EndRun(const Outcome &outcome) {
  SetPendingOutcome(outcome);
  EndPendingRun();
}

void UpdateTableCrc(EFI_TABLE_HEADER *header) {
  // The checksum is taken with its own field at zero, over HeaderSize bytes, so HeaderSize must be
  // set before.
  header->CRC32 = 0;
  header->CRC32 = Crc32(header, header->HeaderSize);
}

void RefreshSystemTableCrc() {
  if (gMachine.st) UpdateTableCrc(&gMachine.st->Hdr);
}

}  // namespace internal
}  // namespace simfw
