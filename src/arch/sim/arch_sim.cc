// Processor seam, host build: every request goes to simfw's simulated processor.
#include "arch/arch.h"

#include <setjmp.h>

#include "sim/processor.h"

// Forwards each processor request to the simulator, so loader code runs unchanged in an ordinary
// host process. No state is kept here; registers, ports, clock and interrupt flag are the
// simulator's. The wrappers only adapt types, passing port widths and control register numbers as
// arguments.
CpuidResult ArchCpuid(uint32_t leaf, uint32_t subleaf) {
  SimCpuidResult r = SimProcessorCpuid(leaf, subleaf);
  return {r.eax, r.ebx, r.ecx, r.edx};
}
bool ArchRdrand64(uint64_t *value) { return SimProcessorRdrand64(value); }
uint64_t ArchReadTsc() { return SimProcessorReadTsc(); }
uint64_t ArchReadMsr(uint32_t msr) { return SimProcessorReadMsr(msr); }
void ArchWriteMsr(uint32_t msr, uint64_t value) { SimProcessorWriteMsr(msr, value); }
uint64_t ArchReadCr0() { return SimProcessorReadCr(0); }
uint64_t ArchReadCr3() { return SimProcessorReadCr(3); }
uint64_t ArchReadCr4() { return SimProcessorReadCr(4); }
// The second argument is the access width in bytes; the cast narrows the simulator's wider result
// to that width.
uint8_t ArchIn8(uint16_t port) { return static_cast<uint8_t>(SimProcessorPortIn(port, 1)); }
uint16_t ArchIn16(uint16_t port) { return static_cast<uint16_t>(SimProcessorPortIn(port, 2)); }
uint32_t ArchIn32(uint16_t port) { return SimProcessorPortIn(port, 4); }
void ArchOut8(uint16_t port, uint8_t value) { SimProcessorPortOut(port, 1, value); }
void ArchOut16(uint16_t port, uint16_t value) { SimProcessorPortOut(port, 2, value); }
void ArchOut32(uint16_t port, uint32_t value) { SimProcessorPortOut(port, 4, value); }
void ArchDisableInterrupts() { SimProcessorSetInterrupts(false); }
void ArchEnableInterrupts() { SimProcessorSetInterrupts(true); }
bool ArchInterruptsEnabled() { return SimProcessorInterruptsEnabled(); }
// Does nothing, so virtual time stands still: a loop waiting on the clock or a timer has to call
// CpuIdle instead.
void ArchPause() {}
void CpuIdle() { SimProcessorIdle(); }
void ArchReadFirmwareRom(uint64_t address, void *buffer, size_t length) { SimProcessorReadRom(address, buffer, length); }
// Unlike on hardware, this can return, so code after the call may run.
void ArchEnterKernel(uint64_t gate_page, uint32_t boot_args, uint32_t kernel_entry) {
  SimProcessorEnterKernel(gate_page, boot_args, kernel_entry);
}

// The host's jump, which the sanitizers know to unwind their stack records for.
static_assert(sizeof(ArchReturnPoint::Saved) >= sizeof(jmp_buf));
uint64_t ArchRunReturnable(uint64_t (*body)(void *context), void *context, ArchReturnPoint *point) {
  if (setjmp(*reinterpret_cast<jmp_buf *>(point->Saved)) == 0) return body(context);
  return point->Status;
}

void ArchReturnTo(ArchReturnPoint *point, uint64_t status) {
  point->Status = status;
  longjmp(*reinterpret_cast<jmp_buf *>(point->Saved), 1);
}
