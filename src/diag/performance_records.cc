#include "diag/performance_records.h"

#include <stdarg.h>

#include "arch/arch.h"
#include "efi/cpu_arch.h"
#include "lib/firmware_services.h"
#include "lib/format_ascii.h"
#include "lib/memory_utils.h"
#include "lib/tracked_memory.h"
#include "platform/settings.h"

namespace {

constexpr CHAR8 kSignature[8] = {'b', 'i', 'f', 'e', 'l', 't', 'o', 'o'};
constexpr UINT64 kNoClock = ~0ull;
constexpr UINT64 kBelow4GiB = 0xFFFFFFFF;
constexpr UINT32 kMsrPerfStatus = 0x198;
constexpr UINT32 kMsrPerfControl = 0x199;
constexpr UINT32 kMsrThermalStatus = 0x19C;

struct PerfState {
  PerfBuffer *Buffer;  // null while recording is off
  UINTN Size;
  bool Frozen;       // handed off: no more growth
  bool CallerGiven;  // the interrupted boot's buffer: never grows
  EFI_CPU_ARCH_PROTOCOL *Cpu;
  UINT64 TicksPerMillisecond;
};

PerfState gPerf;

UINT64 ClockMilliseconds() {
  if (!gPerf.Cpu || !gPerf.TicksPerMillisecond || !gFirmware.BootServices) return kNoClock;
  UINT64 value = 0;
  if (EFI_ERROR(gPerf.Cpu->GetTimerValue(gPerf.Cpu, 0, &value, nullptr))) return kNoClock;
  return value / gPerf.TicksPerMillisecond;
}

void FindClock() {
  gPerf.Cpu = nullptr;
  gPerf.TicksPerMillisecond = 0;
  void *cpu = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->LocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &cpu)) || !cpu) return;
  EFI_CPU_ARCH_PROTOCOL *protocol = static_cast<EFI_CPU_ARCH_PROTOCOL *>(cpu);
  UINT64 value = 0, period = 0;
  if (EFI_ERROR(protocol->GetTimerValue(protocol, 0, &value, &period)) || period == 0) return;
  gPerf.Cpu = protocol;
  gPerf.TicksPerMillisecond = 1000000000000ull / period;  // the period is in femtoseconds
}

// FindClock must have run, since the header takes its tick rate, and the buffer must hold at least
// the header. BytesUsed starts at 64, so the first record lands right behind it.
void StartBuffer(PerfBuffer *buffer, UINTN size) {
  ZeroMemory(buffer, sizeof(PerfBuffer));
  CopyMemory(buffer->Signature, kSignature, sizeof(kSignature));
  buffer->BytesUsed = sizeof(PerfBuffer);
  buffer->TicksPerMillisecond = gPerf.TicksPerMillisecond;
  gPerf.Buffer = buffer;
  gPerf.Size = size;
  buffer->StartMilliseconds = ClockMilliseconds();
}

UINTN PagesFor(UINTN size) { return EFI_SIZE_TO_PAGES(size); }

// A twice as large buffer below 4 GiB with the used bytes copied over; false when the firmware has no room.
bool GrowBuffer() {
  UINTN size = gPerf.Size * 2;
  // AllocateMaxAddress reads this as the highest address allowed and replaces it with the address
  // of the pages it found.
  EFI_PHYSICAL_ADDRESS address = kBelow4GiB;
  // gPerf is untouched until this succeeds, so after a failure the old buffer remains in use with
  // its records.
  if (EFI_ERROR(AllocateTrackedPages(AllocateMaxAddress, EfiACPIReclaimMemory, PagesFor(size), &address)))
    return false;
  PerfBuffer *grown = reinterpret_cast<PerfBuffer *>(address);
  CopyMemory(grown, gPerf.Buffer, gPerf.Buffer->BytesUsed);
  FreeTrackedPages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(gPerf.Buffer), PagesFor(gPerf.Size));
  gPerf.Buffer = grown;
  gPerf.Size = size;
  return true;
}

UINT64 FencedTimeStamp() {
  // The fences keep the counter read from running ahead of earlier instructions, and later ones
  // from starting before it.
  __builtin_ia32_lfence();
  UINT64 tsc = ArchReadTsc();
  __builtin_ia32_lfence();
  return tsc;
}

void AppendRecord(const CHAR8 *format, va_list args) {
  UINT64 time_stamp = FencedTimeStamp();
  CHAR8 text[kPerfMaxTextLength + 1];
  UINTN length = FormatToBufferN(text, sizeof(text), format, args);
  if (length && text[length - 1] == '\n') text[--length] = 0;
  UINT32 area = static_cast<UINT32>((length + 8) / 8 * 8);
  UINTN needed = sizeof(PerfRecord) + area;
  if (gPerf.Buffer->BytesUsed + needed > gPerf.Size) {
    if (gPerf.Frozen || gPerf.CallerGiven || !gFirmware.BootServices || !GrowBuffer()) return;
  }
  UINT8 *at = reinterpret_cast<UINT8 *>(gPerf.Buffer) + gPerf.Buffer->BytesUsed;
  PerfRecord head = {kPerfRecordText, area, ClockMilliseconds(), time_stamp};
  CopyMemory(at, &head, sizeof(head));
  ZeroMemory(at + sizeof(head), area);
  CopyMemory(at + sizeof(head), text, length);
  gPerf.Buffer->BytesUsed += static_cast<UINT32>(needed);
  gPerf.Buffer->RecordCount++;
}

}  // namespace

EFI_STATUS PerfInit(void *buffer, UINTN size) {
  gPerf = {};
  if (!gFirmware.BootServices || !gFirmware.RuntimeServices) return EFI_NOT_READY;
  FindClock();
  if (buffer) {
    EFI_PHYSICAL_ADDRESS address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(buffer);
    // The kernel finds the buffer through 32-bit fields, and it must hold at least its header.
    if (size < sizeof(PerfBuffer) || address > kBelow4GiB || size > kBelow4GiB - address + 1 ||
        (address & (EFI_PAGE_SIZE - 1)))
      return EFI_INVALID_PARAMETER;
    EFI_STATUS status = AllocateTrackedPages(AllocateAddress, EfiACPIReclaimMemory, PagesFor(size), &address);
    if (EFI_ERROR(status)) return status;
    gPerf.CallerGiven = true;
    StartBuffer(static_cast<PerfBuffer *>(buffer), size);
    return EFI_SUCCESS;
  }
  UINTN request_size = 0;
  EFI_STATUS status = gFirmware.RuntimeServices->GetVariable(u"efiboot-perf-record", &kOrvelBootVariableGuid, nullptr,
                                                         &request_size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL && status != EFI_SUCCESS) return EFI_NOT_STARTED;
  gFirmware.RuntimeServices->SetVariable(u"efiboot-perf-record", &kOrvelBootVariableGuid, 0, 0, nullptr);
  EFI_PHYSICAL_ADDRESS address = kBelow4GiB;
  status = AllocateTrackedPages(AllocateMaxAddress, EfiACPIReclaimMemory, PagesFor(kPerfInitialBufferSize), &address);
  if (EFI_ERROR(status)) return status;
  StartBuffer(reinterpret_cast<PerfBuffer *>(address), kPerfInitialBufferSize);
  return EFI_SUCCESS;
}

void PerfMark(const CHAR8 *format, ...) {
  if (!gPerf.Buffer || !format) return;
  va_list args;
  va_start(args, format);
  AppendRecord(format, args);
  va_end(args);
}

void PerfLogProcessorState() {
  if (!gPerf.Buffer) return;
  CpuidResult leaf1 = ArchCpuid(1);
  // Reading a model-specific register the processor lacks raises a fault, so each read waits for
  // its CPUID bit.
  if (leaf1.ecx & (1u << 7))  // enhanced speed stepping
    PerfMark("PERF_STS 0x%x, PERF_CTL 0x%x\n", static_cast<UINT32>(ArchReadMsr(kMsrPerfStatus)),
             static_cast<UINT32>(ArchReadMsr(kMsrPerfControl)));
  if (leaf1.edx & (1u << 29))  // thermal monitor
    PerfMark("THERM_STATUS 0x%x\n", static_cast<UINT32>(ArchReadMsr(kMsrThermalStatus)));
}

EFI_STATUS PerfHandOff() {
  if (!gPerf.Buffer) return EFI_NOT_STARTED;
  gPerf.Frozen = true;
  if (!gFirmware.RuntimeServices) return EFI_NOT_READY;
  UINT32 address, size;
  PerfGetBootArgsRange(&address, &size);
  constexpr UINT32 kAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  EFI_STATUS status = gFirmware.RuntimeServices->SetVariable(u"efiboot-perf-record-data", &kOrvelBootVariableGuid,
                                                         kAttributes, sizeof(address), &address);
  EFI_STATUS size_status = gFirmware.RuntimeServices->SetVariable(u"efiboot-perf-record-data-size",
                                                              &kOrvelBootVariableGuid, kAttributes, sizeof(size), &size);
  return EFI_ERROR(status) ? status : size_status;
}

void PerfStop() { gPerf.Buffer = nullptr; }

void PerfGetBootArgsRange(UINT32 *address, UINT32 *size) {
  // The casts lose nothing, because PerfInit and GrowBuffer keep the buffer below 4 GiB.
  if (address) *address = static_cast<UINT32>(reinterpret_cast<UINTN>(gPerf.Buffer));
  if (size) *size = gPerf.Buffer ? static_cast<UINT32>(gPerf.Size) : 0;
}

bool PerfIsRecording() { return gPerf.Buffer != nullptr; }
