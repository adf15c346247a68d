// The processor seam. Everything the loader asks of the processor goes through here; the firmware build
// executes the instructions, the host build asks the simulated processor of simfw.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct CpuidResult {
  uint32_t eax, ebx, ecx, edx;
};

CpuidResult ArchCpuid(uint32_t leaf, uint32_t subleaf = 0);

// One RDRAND attempt; false when the processor reports no value (carry clear).
bool ArchRdrand64(uint64_t *value);

uint64_t ArchReadTsc();
uint64_t ArchReadMsr(uint32_t msr);
void ArchWriteMsr(uint32_t msr, uint64_t value);
uint64_t ArchReadCr0();
uint64_t ArchReadCr3();
uint64_t ArchReadCr4();

uint8_t ArchIn8(uint16_t port);
uint16_t ArchIn16(uint16_t port);
uint32_t ArchIn32(uint16_t port);
void ArchOut8(uint16_t port, uint8_t value);
void ArchOut16(uint16_t port, uint16_t value);
void ArchOut32(uint16_t port, uint32_t value);

void ArchDisableInterrupts();
void ArchEnableInterrupts();
bool ArchInterruptsEnabled();

// A spin-wait hint. CpuIdle is called inside every busy wait: on hardware a pause, on simfw it advances the
// virtual clock and runs timer notifications that came due.
void ArchPause();
void CpuIdle();

// Reads the firmware ROM image near 4 GiB (board identity bytes and the like).
void ArchReadFirmwareRom(uint64_t address, void *buffer, size_t length);

// Enters the kernel through the copied call gate; does not return on hardware. On simfw the entry is recorded
// and control goes back to the harness.
void ArchEnterKernel(uint64_t gate_page, uint32_t boot_args, uint32_t kernel_entry);

// A point the loader's entry can be returned to from any call depth, for when the firmware's Exit comes back:
// ArchRunReturnable runs body(context) and returns its result, or the status that ArchReturnTo gave from
// anywhere inside it (the callee-saved registers and the stack are those of ArchRunReturnable's frame again).
struct ArchReturnPoint {
  alignas(16) uint64_t Saved[32];  // what the jump restores; room for the host's jump buffer too
  uint64_t Status;
};
uint64_t ArchRunReturnable(uint64_t (*body)(void *context), void *context, ArchReturnPoint *point);
[[noreturn]] void ArchReturnTo(ArchReturnPoint *point, uint64_t status);
