/*
 * Keeps SMC keys and values in one global state, which both the protocol functions and the direct
 * accessors use. A protocol call turns its key into text, works on the store and logs the outcome,
 * while the direct accessors skip the size rules and the log. Injected read faults are kept beside
 * the values and are consulted before them.
 */
#include "sim/smc_io_protocol.h"

#include <cstring>

#include "sim/simfw.h"

namespace simfw {
namespace {

struct ReadFault {
  EFI_STATUS status;
  uint32_t remaining;
};

struct SmcState {
  ORVEL_SMC_IO_PROTOCOL protocol;
  SmcValues values;
  // Faults are kept by key text, apart from the values, so a key that is not in the store can have
  // one too.
  std::map<std::string, ReadFault> read_faults;
};

SmcState gSmc;

std::string KeyText(SMC_KEY key) {
  std::string text;
  for (UINTN i = 0; i < 4; i++) text += SmcKeyChar(key, i);
  return text;
}

EFI_STATUS ReadValue(SMC_KEY key, UINT32 size, VOID *buffer) {
  if (!buffer || size == 0) return EFI_INVALID_PARAMETER;
  const std::string name = KeyText(key);
  auto fault = gSmc.read_faults.find(name);
  // Only a read with valid arguments uses up a fault. With a count of 2, two such reads fail and
  // the third reaches the store; the spent entry stays at zero.
  if (fault != gSmc.read_faults.end() && fault->second.remaining) {
    fault->second.remaining--;
    return fault->second.status;
  }
  auto it = gSmc.values.find(name);
  if (it == gSmc.values.end()) return EFI_NOT_FOUND;
  if (size < it->second.size()) return EFI_BUFFER_TOO_SMALL;
  if (size > it->second.size()) return EFI_BAD_BUFFER_SIZE;
  memcpy(buffer, it->second.data(), size);
  return EFI_SUCCESS;
}

EFI_STATUS WriteValue(SMC_KEY key, UINT32 size, const VOID *buffer) {
  if (!buffer || size == 0) return EFI_INVALID_PARAMETER;
  const std::string name = KeyText(key);
  auto it = gSmc.values.find(name);
  if (it != gSmc.values.end() && it->second.size() != size) return EFI_BAD_BUFFER_SIZE;
  const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
  // Creates the key when it is absent; an existing one has passed the size check above.
  gSmc.values[name].assign(bytes, bytes + size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmcReadValue(SMC_KEY key, UINT32 size, VOID *buffer) {
  EFI_STATUS status = ReadValue(key, size, buffer);
  LogCall("SmcIo.SmcReadValue", {key, size}, status, KeyText(key));
  return status;
}

EFI_STATUS EFIAPI SmcWriteValue(SMC_KEY key, UINT32 size, const VOID *buffer) {
  EFI_STATUS status = WriteValue(key, size, buffer);
  LogCall("SmcIo.SmcWriteValue", {key, size}, status, KeyText(key));
  return status;
}

}  // namespace

EFI_STATUS InstallSmcIo(const SmcValues &values) {
  // The hook is registered once per process, so repeated installs do not stack reset callbacks.
  static bool hooked = false;
  if (!hooked) {
    OnReset([] { gSmc.values.clear(), gSmc.read_faults.clear(); });
    hooked = true;
  }
  // The whole map is checked before the state changes, so a refused call leaves the previous store
  // intact.
  for (const auto &[key, value] : values)
    if (key.size() != 4) return EFI_INVALID_PARAMETER;
  gSmc.values = values;
  gSmc.read_faults.clear();
  gSmc.protocol = {1, SmcReadValue, SmcWriteValue};
  EFI_HANDLE handle = nullptr;
  return BootServices()->InstallProtocolInterface(&handle, &gOrvelSmcIoProtocolGuid, EFI_NATIVE_INTERFACE,
                                                  &gSmc.protocol);
}

bool SmcValue(const std::string &key, std::vector<uint8_t> *value) {
  auto it = gSmc.values.find(key);
  if (it == gSmc.values.end()) return false;
  if (value) *value = it->second;
  return true;
}

void SetSmcValue(const std::string &key, const std::vector<uint8_t> &value) { gSmc.values[key] = value; }

// A second call for the same key replaces the remaining count instead of adding to it.
void FailSmcRead(const std::string &key, EFI_STATUS status, uint32_t count) { gSmc.read_faults[key] = {status, count}; }

}  // namespace simfw
