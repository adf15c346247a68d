// "boot-gamma" records as the operating system leaves them, read through the variable with the display's EDID
// in place. The first input byte bit 0 makes the harness write the display's identity into the record, so that
// the curves behind the identity check are reached; the rest is the record. Whatever it holds, the record is
// read inside its size, and the tables either stay the default ramp or rise monotonically to their last point.
#include <string.h>

#include <vector>

#include "fuzz/fuzz_support.h"
#include "graphics/gamma.h"
#include "platform/settings.h"
#include "sim/graphics_protocols.h"

namespace {

constexpr uint16_t kVendor = 0x4C2D, kProduct = 0x0A31;
constexpr uint32_t kSerial = 0x01020304;

void MachineOnce() {
  static bool ready = false;
  if (ready) return;
  FuzzMachineOnce();
  if (simfw::InstallEdidActive(simfw::MakeEdid(kVendor, kProduct, kSerial)) != EFI_SUCCESS) __builtin_trap();
  ready = true;
}

void Put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  MachineOnce();
  if (size < 1) return 0;
  std::vector<uint8_t> record(input + 1, input + size);
  if ((input[0] & 1) && record.size() >= 12) {
    Put32(record.data(), kVendor);
    Put32(record.data() + 4, kProduct);
    Put32(record.data() + 8, kSerial);
  }
  simfw::PutVariable(kOrvelBootVariableGuid, u"boot-gamma", 7, record);
  ForgetBootGamma();
  LoadBootGamma();
  for (UINTN t = 0; t < 3; t++) {
    const UINT16 *table = BootGammaTable(t);
    for (UINTN i = 1; i < kGammaEntries; i++)
      if (table[i] < table[i - 1]) __builtin_trap();
  }
  simfw::RemoveVariable(kOrvelBootVariableGuid, u"boot-gamma");

  // The curve conversion on its own, over the record's bytes as points.
  ExactCopy points(input + 1, size - 1);
  UINT16 table[kGammaEntries];
  GammaCurveToTable(points.data, points.size / 4, table);
  return 0;
}
