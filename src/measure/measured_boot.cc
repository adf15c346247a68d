#include "measure/measured_boot.h"

#include "kernel/fat_file.h"
#include "lib/checked_math.h"
#include "lib/console.h"
#include "lib/firmware_services.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "lib/utf.h"
#include "measure/event_log_handoff.h"

namespace {

// The event record's size field is 32 bits wide.
constexpr UINT64 kMaxEventRecord = 0xFFFFFFFFull;

bool gFailureReported = false;

void ReportFailure(EFI_STATUS status) {
  if (gFailureReported) return;
  gFailureReported = true;
  ConsolePrint("Measured boot: the TPM failed a measurement (0x%x); booting on\n", static_cast<UINT32>(status));
}

}  // namespace

EFI_TCG2_PROTOCOL *MeasuringTpm() {
  if (!gFirmware.BootServices) return nullptr;
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  if (EFI_ERROR(
          gFirmware.BootServices->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&tcg2))) ||
      !tcg2)
    return nullptr;
  // A protocol without a TPM behind it has nothing to extend. Firmware lays the capability record out packed or
  // with natural alignment; the size it writes back tells which, and so where the presence flag is.
  union {
    EFI_TCG2_BOOT_SERVICE_CAPABILITY Packed;
    UINT8 Bytes[kTcg2CapabilityAlignedSize];
  } capability = {};
  capability.Packed.Size = sizeof capability;
  if (EFI_ERROR(tcg2->GetCapability(tcg2, &capability.Packed))) return nullptr;
  const UINT8 size = capability.Bytes[0];
  const bool aligned = size == kTcg2CapabilityAlignedSize || size == kTcg2Capability10AlignedSize;
  return capability.Bytes[aligned ? kTcg2PresentFlagAlignedOffset : kTcg2PresentFlagPackedOffset] ? tcg2 : nullptr;
}

EFI_STATUS MeasureEvent(EFI_TCG2_PROTOCOL *tcg2, UINT32 pcr, const void *data, UINT64 size, const void *event_data,
                        UINTN event_size) {
  if (!tcg2 || (!data && size) || (!event_data && event_size)) return EFI_INVALID_PARAMETER;
  UINTN record_size = 0;
  if (!CheckedAdd<UINTN>(kTcg2EventDataOffset, event_size, &record_size) || record_size > kMaxEventRecord) {
    ReportFailure(EFI_BAD_BUFFER_SIZE);
    return EFI_BAD_BUFFER_SIZE;
  }
  auto *event = static_cast<EFI_TCG2_EVENT *>(AllocateTrackedPool(record_size));
  if (!event) {
    ReportFailure(EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  event->Size = static_cast<UINT32>(record_size);
  event->Header.HeaderSize = sizeof event->Header;
  event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  event->Header.PCRIndex = pcr;
  event->Header.EventType = EV_IPL;
  if (event_size) __builtin_memcpy(event->Event, event_data, event_size);
  EFI_STATUS status =
      tcg2->HashLogExtendEvent(tcg2, 0, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data), size, event);
  FreeTrackedPool(event);
  if (EFI_ERROR(status)) ReportFailure(status);
  return status;
}

void MeasureLoadedFile(const CHAR16 *path, const void *data, UINT64 size) {
  EFI_TCG2_PROTOCOL *tcg2 = MeasuringTpm();
  if (!tcg2) return;
  // Without room for the name the data is still measured: the digest is what a verifier relies on.
  CHAR8 *name = path ? DupUtf8FromUtf16(path) : nullptr;
  MeasureEvent(tcg2, kPcrLoadedFiles, data, size, name, name ? StringLength(name) : 0);
  if (name) FreeTrackedPool(name);
}

EFI_STATUS MeasureOpenedFile(FileHandle *file, const CHAR16 *path, void **measured) {
  if (!file || !measured) return EFI_INVALID_PARAMETER;
  *measured = nullptr;
  if (!MeasuringTpm()) return EFI_SUCCESS;
  // A handle that already serves bytes in memory (the signature check read them) is measured as it stands.
  if (!file->LoadFile && !file->File && file->Buffer) {
    MeasureLoadedFile(path, file->Buffer, file->Size);
    return EFI_SUCCESS;
  }
  UINT8 *data = nullptr;
  UINTN count = 0;
  EFI_STATUS status = ReadFileIntoMemory(file, &data, &count);
  if (EFI_ERROR(status)) return status;
  MeasureLoadedFile(path, data, count);
  *measured = data;
  return EFI_SUCCESS;
}

void FinishMeasuredBoot(DTNode *chosen, const CHAR8 *command_line) {
  EFI_TCG2_PROTOCOL *tcg2 = MeasuringTpm();
  if (!tcg2) return;
  const UINTN length = command_line ? StringLength(command_line) : 0;
  MeasureEvent(tcg2, kPcrCommandLine, command_line, length, command_line, length);
  HandEventLogToKernel(tcg2, chosen);
}

void ForgetMeasuredBoot() { gFailureReported = false; }
