#include "graphics/gamma.h"

#include "boot/boot_globals.h"
#include "efi/edid.h"
#include "lib/firmware_services.h"
#include "lib/tracked_memory.h"
#include "platform/graphics_config.h"

namespace {

// A record holds at most this many points per curve; anything larger is not a gamma curve.
constexpr UINTN kMaxBootGammaSize = kBootGammaFixedSize + 3 * 4 * kGammaEntries;

struct GammaState {
  bool Loaded;
  UINT16 Tables[3][kGammaEntries];
  UINT16 Work[3][kGammaEntries];  // the fade's current step
};
constinit GammaState gGamma = {};
constinit const UINT16 kBlackTable[kGammaEntries] = {};

UINT16 Le16(const UINT8 *p) { return static_cast<UINT16>(p[0] | p[1] << 8); }
// The top byte is cast because shifting 0x80 or more left by 24 overflows an int.
UINT32 Le32(const UINT8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<UINT32>(p[3]) << 24; }

void DefaultTables() {
  for (UINTN t = 0; t < 3; t++)
    for (UINTN i = 0; i < kGammaEntries; i++) gGamma.Tables[t][i] = static_cast<UINT16>(i * 64);
}

// The record's display must be the one connected now.
bool RecordMatchesDisplay(const UINT8 *record) {
  EFI_EDID_ACTIVE_PROTOCOL *edid = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->LocateProtocol(&EFI_EDID_ACTIVE_PROTOCOL_GUID, nullptr,
                                                   reinterpret_cast<void **>(&edid))) ||
      !edid || !edid->Edid || edid->SizeOfEdid < EDID_OFFSET_SERIAL + 4)
    return false;
  const UINT8 *e = edid->Edid;
  const UINT32 vendor = static_cast<UINT32>(e[EDID_OFFSET_VENDOR]) << 8 | e[EDID_OFFSET_VENDOR + 1];
  const UINT32 product = Le16(e + EDID_OFFSET_PRODUCT);
  const UINT32 serial = Le32(e + EDID_OFFSET_SERIAL);
  if (Le32(record) != vendor || Le32(record + 4) != product) return false;
  const UINT32 wanted_serial = Le32(record + 8);
  return wanted_serial == 0 || wanted_serial == serial;
}

// Checks the three curves against the record's size and builds the tables from them.
bool TablesFromRecord(const UINT8 *record, UINTN size) {
  if (size < kBootGammaFixedSize || !RecordMatchesDisplay(record)) return false;
  const UINT8 *curves[3];
  UINTN counts[3];
  UINTN at = kBootGammaHeaderSize, points = 0;
  for (UINTN t = 0; t < 3; t++) {
    if (at + 2 > size) return false;
    counts[t] = Le16(record + at);
    curves[t] = record + at + 2;
    // Two count bytes, then four bytes a point: from 20, a curve of 2 points ends at 30. Each end
    // is checked before the next count is read or any point is used.
    at += 2 + 4 * counts[t];
    if (at > size) return false;
    points += counts[t];
  }
  if (Le32(record + 12) != kBootGammaFixedSize + 4 * points) return false;
  // Built aside, so a bad third curve does not leave the first two in use.
  UINT16 tables[3][kGammaEntries];
  for (UINTN t = 0; t < 3; t++)
    if (!GammaCurveToTable(curves[t], counts[t], tables[t])) return false;
  __builtin_memcpy(gGamma.Tables, tables, sizeof tables);
  return true;
}

ORVEL_GRAPHICS_CONFIG_PROTOCOL *GraphicsConfig() {
  ORVEL_GRAPHICS_CONFIG_PROTOCOL *config = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->LocateProtocol(&gOrvelGraphicsConfigProtocolGuid, nullptr,
                                                   reinterpret_cast<void **>(&config))))
    return nullptr;
  return config;
}

void SetTables(ORVEL_GRAPHICS_CONFIG_PROTOCOL *config, const UINT16 *a, const UINT16 *b, const UINT16 *c) {
  config->SetGamma(config, kGraphicsConfigGamma, kGammaEntries, a, b, c);
}

}  // namespace

bool GammaCurveToTable(const UINT8 *points, UINTN count, UINT16 *table) {
  if (!table || (count && !points)) return false;
  // Validate first: the interpolation divides by the index step and assumes outputs never fall.
  UINT32 last_index = 0, last_output = 0;
  for (UINTN p = 0; p < count; p++) {
    const UINT32 index = Le16(points + 4 * p) >> 6, output = Le16(points + 4 * p + 2);
    // Inputs 64 and 100 both give index 1 and are refused, as the segment between them would have
    // a width of 0.
    if ((p > 0 && index <= last_index) || output < last_output) return false;
    last_index = index;
    last_output = output;
  }
  // The curve starts at (0, 0) and, after the last point, runs to (1023, 0xFFFF). With no points
  // it is one straight line.
  UINT32 x0 = 0, y0 = 0, x1 = 1023, y1 = 0xFFFF;
  UINTN next = 0;
  if (count) {
    x1 = Le16(points) >> 6;
    y1 = Le16(points + 2);
    next = 1;
  }
  for (UINT32 i = 0; i < kGammaEntries; i++) {
    // A point that is reached becomes the start of the next segment. Entry 1023 is left out, as no
    // segment follows it.
    if (i == x1 && i < kGammaEntries - 1) {
      x0 = x1;
      y0 = y1;
      if (next < count) {
        x1 = Le16(points + 4 * next) >> 6;
        y1 = Le16(points + 4 * next + 2);
        next++;
      } else {
        x1 = 1023;
        y1 = 0xFFFF;
      }
    }
    // With the first point at index 512 and output 16384, entry 256 is 16384 * 256 / 512 = 8192.
    // The product is at most 65535 * 1023, which fits 32 bits.
    table[i] = static_cast<UINT16>(x1 == x0 ? y1 : (y1 - y0) * (i - x0) / (x1 - x0) + y0);
  }
  return true;
}

void LoadBootGamma() {
  if (gGamma.Loaded) return;
  gGamma.Loaded = true;
  DefaultTables();
  UINTN size = 0;
  EFI_STATUS status =
      gFirmware.RuntimeServices->GetVariable(u"boot-gamma", &kOrvelBootVariableGuid, nullptr, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL || size < kBootGammaFixedSize || size > kMaxBootGammaSize) return;
  UINT8 *record = static_cast<UINT8 *>(AllocateTrackedPool(size));
  if (!record) return;
  if (!EFI_ERROR(
          gFirmware.RuntimeServices->GetVariable(u"boot-gamma", &kOrvelBootVariableGuid, nullptr, &size, record)) &&
      !TablesFromRecord(record, size))
    DefaultTables();
  FreeTrackedPool(record);
}

void ForgetBootGamma() { gGamma.Loaded = false; }

const UINT16 *BootGammaTable(UINTN which) {
  LoadBootGamma();
  return which < 3 ? gGamma.Tables[which] : nullptr;
}

void ApplyBootGamma() {
  ORVEL_GRAPHICS_CONFIG_PROTOCOL *config = GraphicsConfig();
  if (!config) return;
  LoadBootGamma();
  SetTables(config, gGamma.Tables[0], gGamma.Tables[1], gGamma.Tables[2]);
}

void BlackGamma() {
  ORVEL_GRAPHICS_CONFIG_PROTOCOL *config = GraphicsConfig();
  if (config) SetTables(config, kBlackTable, kBlackTable, kBlackTable);
}

EFI_STATUS FadeGamma(UINTN milliseconds, UINTN steps, bool fade_in) {
  ORVEL_GRAPHICS_CONFIG_PROTOCOL *config = GraphicsConfig();
  if (!config) return EFI_NOT_FOUND;
  LoadBootGamma();
  if (steps == 0) steps = 1;
  for (UINTN t = 0; t < 3; t++)
    for (UINTN e = 0; e < kGammaEntries; e++) gGamma.Work[t][e] = fade_in ? 0 : gGamma.Tables[t][e];
  const UINTN wait_us = milliseconds * 1000 / steps;
  for (UINTN i = 1; i < steps; i++) {
    SetTables(config, gGamma.Work[0], gGamma.Work[1], gGamma.Work[2]);
    for (UINTN t = 0; t < 3; t++) {
      for (UINTN e = 0; e < kGammaEntries; e++) {
        const UINTN full = gGamma.Tables[t][e], q = full / steps;
        gGamma.Work[t][e] = static_cast<UINT16>(fade_in ? i * q : full - i * q);
      }
    }
    gFirmware.BootServices->Stall(wait_us);
  }
  if (fade_in) {
    SetTables(config, gGamma.Tables[0], gGamma.Tables[1], gGamma.Tables[2]);
  } else {
    SetTables(config, kBlackTable, kBlackTable, kBlackTable);
  }
  return EFI_SUCCESS;
}
