/*
 * Publishes display protocols on the simulated firmware and keeps a record of what callers do with
 * them. One shared state object holds the protocol records, the values they answer and the
 * recorded calls. The install functions fill in a record there and put it on a handle of its own;
 * the service callbacks then reach the same object through State(). Every machine reset replaces
 * that object, so protocols have to be installed again afterwards, and counters and recorded gamma
 * calls start from nothing.
 */
#include "sim/graphics_protocols.h"

#include <memory>

#include "efi/edid.h"
#include "platform/console_connect.h"
#include "platform/framebuffer_info.h"
#include "platform/graphics_config.h"
#include "sim/simfw.h"

namespace simfw {
namespace {

struct DisplayProtocols {
  ORVEL_CONSOLE_CONNECT_PROTOCOL connect{};
  ORVEL_GRAPHICS_CONFIG_PROTOCOL config{};
  ORVEL_FRAMEBUFFER_INFO_PROTOCOL info{};
  EFI_EDID_ACTIVE_PROTOCOL edid{};
  std::vector<uint8_t> edid_bytes;
  int connect_all = 0, connect_display = 0;
  std::vector<GammaCall> gamma;
  uint64_t base = 0;
  uint32_t size = 0, row = 0, width = 0, height = 0, depth = 0;
};

// Protocol records must not move while installed; a new machine gets a new one.
std::unique_ptr<DisplayProtocols> &State() {
  // The initialiser runs once, on first use, so the reset hook is registered a single time. The
  // hook calls State() only when a reset happens, after the static has been built.
  static std::unique_ptr<DisplayProtocols> state = [] {
    OnReset([] { State() = std::make_unique<DisplayProtocols>(); });
    return std::make_unique<DisplayProtocols>();
  }();
  return state;
}

// Starting from a null handle makes the firmware create a new one, so each protocol installed here
// gets a separate handle.
EFI_STATUS Install(const EFI_GUID &guid, void *interface) {
  EFI_HANDLE handle = nullptr;
  return BootServices()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface);
}

EFI_STATUS EFIAPI ConnectAll() {
  State()->connect_all++;
  LogCall("ConsoleConnect.ConnectAll", {}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConnectDisplay() {
  State()->connect_display++;
  LogCall("ConsoleConnect.ConnectDisplay", {}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

// Accepts whatever it is given. The tables are copied, so the caller may free or reuse its arrays,
// and a null table or a zero entry count leaves that copy empty.
EFI_STATUS EFIAPI SetGamma(ORVEL_GRAPHICS_CONFIG_PROTOCOL *, UINT32 request, UINT32 entries, const UINT16 *first,
                           const UINT16 *second, const UINT16 *third) {
  GammaCall call;
  call.request = request;
  call.entries = entries;
  call.time_us = NowUs();
  const UINT16 *tables[3] = {first, second, third};
  for (int t = 0; t < 3; t++)
    if (tables[t] && entries) call.tables[t].assign(tables[t], tables[t] + entries);
  State()->gamma.push_back(std::move(call));
  LogCall("GraphicsConfig.SetGamma", {request, entries}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetFrameBufferInfo(EFI_PHYSICAL_ADDRESS *base, UINT32 *size, UINT32 *row, UINT32 *width,
                                     UINT32 *height, UINT32 *depth) {
  // All six outputs are required. A refused call writes nothing and is not logged.
  if (!base || !size || !row || !width || !height || !depth) return EFI_INVALID_PARAMETER;
  const DisplayProtocols &s = *State();
  *base = s.base;
  *size = s.size;
  *row = s.row;
  *width = s.width;
  *height = s.height;
  *depth = s.depth;
  LogCall("FrameBufferInfo.GetFrameBufferInfo", {}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InstallConsoleConnect() {
  DisplayProtocols &s = *State();
  s.connect.Revision = 1;
  s.connect.ConnectDisplay = ConnectDisplay;
  s.connect.Unused2 = OrvelUnusedService;
  s.connect.ConnectAll = ConnectAll;
  return Install(gOrvelConsoleConnectProtocolGuid, &s.connect);
}
int ConnectAllCalls() { return State()->connect_all; }
int ConnectDisplayCalls() { return State()->connect_display; }

EFI_STATUS InstallGraphicsConfig() {
  DisplayProtocols &s = *State();
  s.config.Revision = 1;
  s.config.SetGamma = SetGamma;
  return Install(gOrvelGraphicsConfigProtocolGuid, &s.config);
}
// The reference points into the current state object, so it must not be kept across a machine
// reset.
const std::vector<GammaCall> &GammaCalls() { return State()->gamma; }

EFI_STATUS InstallFrameBufferInfo(uint64_t base, uint32_t size, uint32_t bytes_per_row, uint32_t width,
                                  uint32_t height, uint32_t bits_per_pixel) {
  DisplayProtocols &s = *State();
  s.base = base;
  s.size = size;
  s.row = bytes_per_row;
  s.width = width;
  s.height = height;
  s.depth = bits_per_pixel;
  s.info.GetFrameBufferInfo = GetFrameBufferInfo;
  return Install(gOrvelFrameBufferInfoProtocolGuid, &s.info);
}

std::vector<uint8_t> MakeEdid(uint16_t vendor, uint16_t product, uint32_t serial) {
  std::vector<uint8_t> edid(EDID_BLOCK_SIZE, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, edid.begin());
  // The vendor id is stored high byte first and the product code low byte first: 0x1234 becomes 12
  // 34 as a vendor and 34 12 as a product.
  edid[EDID_OFFSET_VENDOR] = static_cast<uint8_t>(vendor >> 8);
  edid[EDID_OFFSET_VENDOR + 1] = static_cast<uint8_t>(vendor);
  edid[EDID_OFFSET_PRODUCT] = static_cast<uint8_t>(product);
  edid[EDID_OFFSET_PRODUCT + 1] = static_cast<uint8_t>(product >> 8);
  for (int i = 0; i < 4; i++) edid[EDID_OFFSET_SERIAL + i] = static_cast<uint8_t>(serial >> (8 * i));
  edid[18] = 1;  // EDID 1.4
  edid[19] = 4;
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < EDID_BLOCK_SIZE; i++) sum = static_cast<uint8_t>(sum + edid[i]);
  // The last byte makes the whole block sum to 0 modulo 256. A sum of 0x3A gives 0xC6, and a sum
  // of 0 gives 0x100, which the cast turns into 0.
  edid[EDID_BLOCK_SIZE - 1] = static_cast<uint8_t>(0x100 - sum);
  return edid;
}

EFI_STATUS InstallEdidActive(const std::vector<uint8_t> &edid) {
  DisplayProtocols &s = *State();
  // The bytes are copied first because the protocol record points into this vector. Calling this
  // again replaces the bytes behind a record that is already installed.
  s.edid_bytes = edid;
  s.edid.SizeOfEdid = static_cast<UINT32>(s.edid_bytes.size());
  s.edid.Edid = s.edid_bytes.data();
  return Install(EFI_EDID_ACTIVE_PROTOCOL_GUID, &s.edid);
}

}  // namespace simfw
