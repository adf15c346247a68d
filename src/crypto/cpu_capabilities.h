// The processor-capability word. The block operations read it on every call to choose between the
// instruction paths and the table paths; the boot sets it once, first thing, and never changes it.
#pragma once

#include <stdint.h>

// CPUID leaf 1 reports the AES instructions (ECX bit 25).
constexpr uint32_t kCpuCapabilityAes = 1u << 0;
// CPUID leaf 7 reports the SHA instructions (EBX bit 29), with SSSE3 and SSE4.1 beside them.
constexpr uint32_t kCpuCapabilitySha = 1u << 1;

extern uint32_t CpuCapabilities;

// Asks the processor, stores the answer in CpuCapabilities and returns it.
uint32_t CpuCapabilitiesProbe();
