// simfw's network-boot information: the DHCP and boot-server replies a network boot received.
#pragma once

#include <cstdint>
#include <vector>

#include "efi/types.h"
#include "platform/netboot_info.h"

namespace simfw {

// Installs the protocol on `device` (null: a new handle) answering with the replies; an empty reply answers
// EFI_NOT_FOUND. A size below the reply's answers EFI_BUFFER_TOO_SMALL with the reply's size. The replies last
// until the next Reset(). Calls are logged as "NetBootInfo.GetDhcpResponse" and "NetBootInfo.GetBsdpResponse".
EFI_STATUS InstallNetBootInfo(EFI_HANDLE device, const std::vector<uint8_t> &dhcp, const std::vector<uint8_t> &bsdp);

}  // namespace simfw
