/*
 * Answers requests for the network-boot replies from byte vectors held in one global state.
 * InstallNetBootInfo fills that state and publishes the protocol inside it, so it must not move
 * while the protocol is installed. The two protocol functions hand their vector to Answer, then
 * log the size asked for and the status.
 */
#include "sim/netboot_info_protocol.h"

#include <cstring>

#include "sim/simfw.h"

namespace simfw {
namespace {

struct NetBootInfoState {
  ORVEL_NETBOOT_INFO_PROTOCOL protocol = {};
  std::vector<uint8_t> dhcp, bsdp;
};

NetBootInfoState gNetBoot;

EFI_STATUS Answer(const std::vector<uint8_t> &reply, UINTN *size, VOID *buffer) {
  if (!size) return EFI_INVALID_PARAMETER;
  if (reply.empty()) return EFI_NOT_FOUND;
  // A null buffer counts as too small whatever the size says, so it always serves as a size query.
  if (*size < reply.size() || !buffer) {
    *size = reply.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = reply.size();
  memcpy(buffer, reply.data(), reply.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetDhcpResponse(ORVEL_NETBOOT_INFO_PROTOCOL *, UINTN *size, VOID *buffer) {
  const uint64_t asked = size ? *size : 0;
  EFI_STATUS status = Answer(gNetBoot.dhcp, size, buffer);
  LogCall("NetBootInfo.GetDhcpResponse", {asked}, status);
  return status;
}

EFI_STATUS EFIAPI GetBsdpResponse(ORVEL_NETBOOT_INFO_PROTOCOL *, UINTN *size, VOID *buffer) {
  const uint64_t asked = size ? *size : 0;
  EFI_STATUS status = Answer(gNetBoot.bsdp, size, buffer);
  LogCall("NetBootInfo.GetBsdpResponse", {asked}, status);
  return status;
}

}  // namespace

EFI_STATUS InstallNetBootInfo(EFI_HANDLE device, const std::vector<uint8_t> &dhcp, const std::vector<uint8_t> &bsdp) {
  static bool hooked = false;
  if (!hooked) {
    // Registered once per process, as the flag outlives the machines. The hook drops the replies
    // of the old one.
    OnReset([] { gNetBoot = NetBootInfoState(); });
    hooked = true;
  }
  gNetBoot.dhcp = dhcp;
  gNetBoot.bsdp = bsdp;
  gNetBoot.protocol = {GetDhcpResponse, GetBsdpResponse};
  EFI_HANDLE handle = device;
  return BootServices()->InstallProtocolInterface(&handle, &gOrvelNetBootInfoProtocolGuid, EFI_NATIVE_INTERFACE,
                                                  &gNetBoot.protocol);
}

}  // namespace simfw
