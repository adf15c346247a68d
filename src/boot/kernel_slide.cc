/*
 * Draws a random slide index and keeps its byte offset in gBoot.KernelSlide. RandomSlideIndex
 * yields 1 to 255; SlideToBytes scales the index and looks at the processor model only for large
 * ones.
 */
#include "boot/kernel_slide.h"

#include "arch/arch.h"
#include "boot/boot_globals.h"
#include "crypto/random.h"

namespace {

constexpr UINT32 kCpuidRdrand = 1u << 30;  // leaf 1 ECX
constexpr UINT32 kLargeSlideIndex = 128;
constexpr UINT64 kLargeSlideExtraBytes = 0x10200000;

struct FamilyModel {
  UINT32 Family, Model;
};

FamilyModel ProcessorFamilyModel() {
  const UINT32 eax = ArchCpuid(1).eax;
  UINT32 family = (eax >> 8) & 0xF;
  if (family == 0xF) family += (eax >> 20) & 0xFF;
  // The extended model bits become the high digit: eax 0x306A9 gives family 6, model 0x3A.
  const UINT32 model = ((eax >> 12) & 0xF0) | ((eax >> 4) & 0xF);
  return {family, model};
}

// The counter read on its own, not overlapped with the instructions around it.
UINT64 FencedTsc() {
  __builtin_ia32_lfence();
  UINT64 tsc = ArchReadTsc();
  __builtin_ia32_lfence();
  return tsc;
}

UINT8 RandomSlideIndex() {
  const bool rdrand = (ArchCpuid(1).ecx & kCpuidRdrand) != 0;
  for (;;) {
    if (rdrand) {
      const UINT64 word = RandomWord64();
      // Index 0 would be no slide at all.
      if (word != 0 && static_cast<UINT8>(word) != 0) return static_cast<UINT8>(word);
    }
    const UINT64 tsc = FencedTsc();
    // Folds the second byte into the lowest: 0x1234 gives 0x26. Equal bytes give 0, and the loop
    // draws again.
    const UINT8 mixed = static_cast<UINT8>(tsc ^ (tsc >> 8));
    if (mixed != 0) return mixed;
  }
}

}  // namespace

UINT64 SlideToBytes(UINT32 n) {
  UINT64 bytes = static_cast<UINT64>(n) << kSlideStepShift;
  if (n >= kLargeSlideIndex) {
    const FamilyModel fm = ProcessorFamilyModel();
    // On these models index 127 gives 0xFE00000, but 128 gives 0x10000000 + 0x10200000 =
    // 0x20200000.
    if (fm.Family == 6 && (fm.Model == 0x2A || fm.Model == 0x3A)) bytes += kLargeSlideExtraBytes;
  }
  return bytes;
}

UINT64 ChooseRandomSlide() {
  gBoot.KernelSlide = SlideToBytes(RandomSlideIndex());
  return gBoot.KernelSlide;
}

void ChooseKernelSlide() { ChooseRandomSlide(); }
