// Placeholder until the simulated processor lands.
#include "sim/processor.h"
SimCpuidResult SimProcessorCpuid(uint32_t, uint32_t) { return {}; }
bool SimProcessorRdrand64(uint64_t *) { return false; }
uint64_t SimProcessorReadTsc() { return 0; }
uint64_t SimProcessorReadMsr(uint32_t) { return 0; }
void SimProcessorWriteMsr(uint32_t, uint64_t) {}
uint64_t SimProcessorReadCr(int) { return 0; }
uint32_t SimProcessorPortIn(uint16_t, int) { return 0; }
void SimProcessorPortOut(uint16_t, int, uint32_t) {}
void SimProcessorSetInterrupts(bool) {}
bool SimProcessorInterruptsEnabled() { return true; }
void SimProcessorIdle() {}
void SimProcessorReadRom(uint64_t, void *, size_t) {}
void SimProcessorEnterKernel(uint64_t, uint32_t, uint32_t) {}
