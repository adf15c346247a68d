// simfw's simulated processor, as the loader's processor seam sees it. Freestanding: included by loader code.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct SimCpuidResult {
  uint32_t eax, ebx, ecx, edx;
};

SimCpuidResult SimProcessorCpuid(uint32_t leaf, uint32_t subleaf);
bool SimProcessorRdrand64(uint64_t *value);
uint64_t SimProcessorReadTsc();
uint64_t SimProcessorReadMsr(uint32_t msr);
void SimProcessorWriteMsr(uint32_t msr, uint64_t value);
uint64_t SimProcessorReadCr(int number);
uint32_t SimProcessorPortIn(uint16_t port, int width);
void SimProcessorPortOut(uint16_t port, int width, uint32_t value);
void SimProcessorSetInterrupts(bool enabled);
bool SimProcessorInterruptsEnabled();
// Advances the virtual clock a little and runs the timer notifications that came due.
void SimProcessorIdle();
void SimProcessorReadRom(uint64_t address, void *buffer, size_t length);
// Records the kernel entry and returns control to the harness; does not return to the caller.
void SimProcessorEnterKernel(uint64_t gate_page, uint32_t boot_args, uint32_t kernel_entry);
