/*
 * Simulates a TPM with a single SHA-256 bank and offers it to the loader as the TCG2 protocol.
 * InstallTcg2 clears the one global state, writes the log's header record and publishes the
 * protocol table. Each successful HashLogExtendEvent then folds a digest into a PCR and appends a
 * matching record, so replaying the log reproduces the PCRs. The harness reads the same state
 * through the accessors at the end. A simulator reset wipes it all, so the protocol has to be
 * installed again for each boot.
 */
#include "sim/tcg2_protocol.h"

#include <openssl/sha.h>

#include <cstring>

#include "sim/simfw.h"

namespace simfw {
namespace {

constexpr uint32_t kPcrCount = 24;
// The log lives in a fixed buffer, as the firmware's does: GetEventLog's addresses stay valid while it grows.
constexpr size_t kLogCapacity = 64 * 1024;

// A default-constructed value is the uninstalled state with zeroed PCRs, which is how both a reset
// and a new install clear it.
struct Tcg2State {
  EFI_TCG2_PROTOCOL protocol = {};
  bool installed = false;
  // Number of the first HashLogExtendEvent call to fail, counted from 1; later ones fail too. With
  // 3, two calls work and the rest return EFI_DEVICE_ERROR. 0 turns this off.
  uint32_t fail_from = 0;
  uint32_t calls = 0;
  std::array<std::array<uint8_t, 32>, kPcrCount> pcrs = {};
  std::vector<uint8_t> log;
  // Offset in log where the newest record begins; 0 is the header record.
  size_t last_record = 0;
};

Tcg2State gTcg2;

void Append(std::vector<uint8_t> *out, const void *data, size_t size) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  out->insert(out->end(), bytes, bytes + size);
}
// Copies the value in the host's byte order, so the log's little-endian format depends on a
// little-endian host.
void Append32(std::vector<uint8_t> *out, uint32_t value) { Append(out, &value, 4); }
void Append16(std::vector<uint8_t> *out, uint16_t value) { Append(out, &value, 2); }

void StartLog() {
  gTcg2.log.clear();
  // Reserves the full capacity at once; HashLogExtendEvent refuses to log beyond it, so the vector
  // never moves its data.
  gTcg2.log.reserve(kLogCapacity);
  std::vector<uint8_t> id_event;
  // The 16 bytes are the 15 characters and the terminating NUL.
  Append(&id_event, "Spec ID Event03", 16);
  Append32(&id_event, 0);                   // client platform class
  id_event.insert(id_event.end(), {0, 2, 0, 2});  // version 2.0, errata 0, UINTN of 8 bytes
  id_event.back() = 2;
  Append32(&id_event, 1);
  Append16(&id_event, TPM_ALG_SHA256);
  Append16(&id_event, 32);
  id_event.push_back(0);  // no vendor information
  // The header record has the older fixed layout of PCR, type, a 20-byte digest and size, without
  // the digest count of later records. It takes 32 bytes plus the 33 of id_event, so the first
  // measurement starts at offset 65.
  Append32(&gTcg2.log, 0);
  Append32(&gTcg2.log, EV_NO_ACTION);
  gTcg2.log.insert(gTcg2.log.end(), 20, 0);
  Append32(&gTcg2.log, static_cast<uint32_t>(id_event.size()));
  Append(&gTcg2.log, id_event.data(), id_event.size());
  gTcg2.last_record = 0;
}

EFI_STATUS EFIAPI GetCapability(EFI_TCG2_PROTOCOL *, EFI_TCG2_BOOT_SERVICE_CAPABILITY *capability) {
  if (!capability || capability->Size < sizeof *capability) return EFI_BUFFER_TOO_SMALL;
  std::memset(capability, 0, sizeof *capability);
  // Set again because the memset has just cleared the caller's value.
  capability->Size = sizeof *capability;
  capability->StructureVersion = {1, 1};
  capability->ProtocolVersion = {1, 1};
  capability->HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  capability->SupportedEventLogs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  capability->TPMPresentFlag = 1;
  capability->MaxCommandSize = 4096;
  capability->MaxResponseSize = 4096;
  capability->NumberOfPCRBanks = 1;
  capability->ActivePcrBanks = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  return EFI_SUCCESS;
}

// Gives addresses inside the live log. The last one is the start of the newest record, not its
// end, and equals the first while only the header exists.
EFI_STATUS EFIAPI GetEventLog(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS *location,
                              EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) {
  EFI_STATUS status = EFI_SUCCESS;
  if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    status = EFI_INVALID_PARAMETER;
  } else if (!location || !last || !truncated) {
    status = EFI_INVALID_PARAMETER;
  } else {
    *location = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(gTcg2.log.data());
    *last = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(gTcg2.log.data() + gTcg2.last_record);
    *truncated = 0;
  }
  LogCall("Tcg2.GetEventLog", {format}, status);
  return status;
}

EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TCG2_PROTOCOL *, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                     EFI_TCG2_EVENT *event) {
  EFI_STATUS status = EFI_SUCCESS;
  // Counted before the checks, so a call refused for its parameters also moves the count towards
  // fail_from.
  const uint32_t call = ++gTcg2.calls;
  // Null data is accepted only with size 0, which measures the empty string. The check on Size
  // keeps the later subtraction for event_size from wrapping.
  if (!event || (!data && size) || event->Size < kTcg2EventDataOffset ||
      event->Header.HeaderSize != sizeof(EFI_TCG2_EVENT_HEADER) || event->Header.PCRIndex >= kPcrCount || flags) {
    status = EFI_INVALID_PARAMETER;
  } else if (gTcg2.fail_from && call >= gTcg2.fail_from) {
    status = EFI_DEVICE_ERROR;
  } else {
    uint8_t digest[32];
    SHA256(reinterpret_cast<const uint8_t *>(data), size, digest);
    auto &pcr = gTcg2.pcrs[event->Header.PCRIndex];
    uint8_t both[64];
    std::memcpy(both, pcr.data(), 32);
    std::memcpy(both + 32, digest, 32);
    // The extend step: the new PCR is the hash of the old PCR followed by the digest, so the order
    // of the measurements matters.
    SHA256(both, sizeof both, pcr.data());
    const uint32_t event_size = event->Size - kTcg2EventDataOffset;
    // A record is 12 bytes of PCR, type and digest count, 34 of algorithm and digest, 4 of size,
    // then the event: a 20-byte event takes 70.
    if (gTcg2.log.size() + 12 + 34 + 4 + event_size > kLogCapacity) {
      status = EFI_VOLUME_FULL;  // extended, not logged
    } else {
      // Taken before the appends, while the log's size is still the new record's offset.
      gTcg2.last_record = gTcg2.log.size();
      Append32(&gTcg2.log, event->Header.PCRIndex);
      Append32(&gTcg2.log, event->Header.EventType);
      Append32(&gTcg2.log, 1);
      Append16(&gTcg2.log, TPM_ALG_SHA256);
      Append(&gTcg2.log, digest, sizeof digest);
      Append32(&gTcg2.log, event_size);
      Append(&gTcg2.log, event->Event, event_size);
    }
  }
  LogCall("Tcg2.HashLogExtendEvent", {event ? event->Header.PCRIndex : 0, size}, status);
  return status;
}

// Fills the table entries that are not simulated, so that calling one returns a status and does
// not jump through null.
EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

}  // namespace

EFI_STATUS InstallTcg2(uint32_t fail_from) {
  // The hook is registered once per process, however often the protocol is installed.
  static bool hooked = false;
  if (!hooked) {
    OnReset([] { gTcg2 = Tcg2State(); });
    hooked = true;
  }
  gTcg2 = Tcg2State();
  gTcg2.fail_from = fail_from;
  StartLog();
  gTcg2.protocol.GetCapability = GetCapability;
  gTcg2.protocol.GetEventLog = GetEventLog;
  gTcg2.protocol.HashLogExtendEvent = HashLogExtendEvent;
  gTcg2.protocol.SubmitCommand = reinterpret_cast<decltype(gTcg2.protocol.SubmitCommand)>(Unsupported);
  gTcg2.protocol.GetActivePcrBanks = reinterpret_cast<decltype(gTcg2.protocol.GetActivePcrBanks)>(Unsupported);
  gTcg2.protocol.SetActivePcrBanks = reinterpret_cast<decltype(gTcg2.protocol.SetActivePcrBanks)>(Unsupported);
  gTcg2.protocol.GetResultOfSetActivePcrBanks =
      reinterpret_cast<decltype(gTcg2.protocol.GetResultOfSetActivePcrBanks)>(Unsupported);
  gTcg2.installed = true;
  EFI_HANDLE handle = nullptr;
  // A null handle asks for a new one. The interface points into the global state, so its address
  // stays the same across resets.
  return BootServices()->InstallProtocolInterface(&handle, &EFI_TCG2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                  &gTcg2.protocol);
}

bool Tcg2Installed() { return gTcg2.installed; }

// An index of 24 or more gives 32 zero bytes, the same as a PCR that was never extended.
std::array<uint8_t, 32> Tcg2Pcr(uint32_t index) { return index < kPcrCount ? gTcg2.pcrs[index] : std::array<uint8_t, 32>{}; }

// A reference to the live log, which grows with later measurements and is emptied by a reset.
const std::vector<uint8_t> &Tcg2EventLog() { return gTcg2.log; }

}  // namespace simfw
