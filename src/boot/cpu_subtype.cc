/*
 * Tests CPUID feature bits and records the result in gBoot.KernelCpuSubtype; one missing feature
 * is enough for the plain subtype.
 */
#include "boot/cpu_subtype.h"

#include "arch/arch.h"
#include "boot/boot_globals.h"

namespace {
constexpr UINT32 kExtendedLeaves = 0x80000000;
constexpr UINT32 kLeaf1EcxNeeded = 0x10D01000;   // FMA, SSE4.2, MOVBE, POPCNT, AVX
constexpr UINT32 kLeaf7EbxNeeded = 0x128;        // BMI1, AVX2, BMI2
constexpr UINT32 kExtendedEcxLzcnt = 1u << 5;    // leaf 0x80000001
}  // namespace

EFI_STATUS SupportsHaswellSubtype() {
  // Leaf 0x80000000 returns the highest extended leaf in EAX. Only a larger value means that leaf
  // 0x80000001, read below for LZCNT, exists.
  if (ArchCpuid(kExtendedLeaves).eax <= kExtendedLeaves) return EFI_UNSUPPORTED;
  if ((ArchCpuid(1).ecx & kLeaf1EcxNeeded) != kLeaf1EcxNeeded) return EFI_UNSUPPORTED;
  if ((ArchCpuid(7, 0).ebx & kLeaf7EbxNeeded) != kLeaf7EbxNeeded) return EFI_UNSUPPORTED;
  if (!(ArchCpuid(kExtendedLeaves + 1).ecx & kExtendedEcxLzcnt)) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

void SelectKernelCpuSubtype() {
  gBoot.KernelCpuSubtype = kCpuSubtypeX86_64;
  if (!EFI_ERROR(SupportsHaswellSubtype())) gBoot.KernelCpuSubtype = kCpuSubtypeX86_64H;
}
