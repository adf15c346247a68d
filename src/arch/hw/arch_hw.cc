// Processor seam, firmware build: the instructions themselves.
#include "arch/arch.h"

// Runs each processor request as the matching x86-64 instruction through inline assembly, keeping
// no state of its own. Values the processor splits over EDX:EAX are joined to or cut from one
// 64-bit integer here, so callers never see the halves. Control register, MSR, port and
// interrupt-flag access is privileged, so the caller must run at firmware privilege.
// ArchEnterKernel is the last call, jumping into a gate page prepared beforehand.
CpuidResult ArchCpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidResult r;
  __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

bool ArchRdrand64(uint64_t *value) {
  unsigned char ok;
  // Both instructions share one asm block because setc reads the carry that rdrand leaves;
  // separate blocks would let the compiler put flag-changing code between them.
  __asm__ volatile("rdrand %0; setc %1" : "=r"(*value), "=qm"(ok) : : "cc");
  return ok != 0;
}

uint64_t ArchReadTsc() {
  uint32_t lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  // EDX holds the high half: hi 1 and lo 2 give 0x100000002.
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

uint64_t ArchReadMsr(uint32_t msr) {
  uint32_t lo, hi;
  __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

void ArchWriteMsr(uint32_t msr, uint64_t value) {
  __asm__ volatile("wrmsr" : : "c"(msr), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32)));
}

uint64_t ArchReadCr0() {
  uint64_t v;
  __asm__ volatile("mov %%cr0, %0" : "=r"(v));
  return v;
}
uint64_t ArchReadCr3() {
  uint64_t v;
  __asm__ volatile("mov %%cr3, %0" : "=r"(v));
  return v;
}
uint64_t ArchReadCr4() {
  uint64_t v;
  __asm__ volatile("mov %%cr4, %0" : "=r"(v));
  return v;
}

uint8_t ArchIn8(uint16_t port) {
  uint8_t v;
  __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
uint16_t ArchIn16(uint16_t port) {
  uint16_t v;
  __asm__ volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
uint32_t ArchIn32(uint16_t port) {
  uint32_t v;
  __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void ArchOut8(uint16_t port, uint8_t value) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void ArchOut16(uint16_t port, uint16_t value) { __asm__ volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
void ArchOut32(uint16_t port, uint32_t value) { __asm__ volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }

// The memory clobber stops the compiler from moving memory accesses across the switch, out of the
// protected stretch.
void ArchDisableInterrupts() { __asm__ volatile("cli" ::: "memory"); }
void ArchEnableInterrupts() { __asm__ volatile("sti" ::: "memory"); }
bool ArchInterruptsEnabled() {
  uint64_t flags;
  __asm__ volatile("pushfq; popq %0" : "=r"(flags));
  // 0x200 is bit 9 of RFLAGS, the interrupt flag: 0x202 gives true, 0x002 false.
  return (flags & 0x200) != 0;
}

void ArchPause() { __asm__ volatile("pause"); }
void CpuIdle() { __asm__ volatile("pause"); }

void ArchReadFirmwareRom(uint64_t address, void *buffer, size_t length) {
  // The address is used directly as a pointer, so it must be mapped; volatile keeps the accesses
  // as single byte reads.
  const volatile uint8_t *src = reinterpret_cast<const volatile uint8_t *>(address);
  uint8_t *dst = static_cast<uint8_t *>(buffer);
  for (size_t i = 0; i < length; i++) dst[i] = src[i];
}

// The arguments travel in the registers of the build's default calling convention, which the code
// in the gate page has to match.
typedef void (*KernelGate)(uint32_t boot_args, uint32_t kernel_entry);

void ArchEnterKernel(uint64_t gate_page, uint32_t boot_args, uint32_t kernel_entry) {
  reinterpret_cast<KernelGate>(gate_page)(boot_args, kernel_entry);
}

// The compiler's own jump: its set-up spills every callee-saved register (the vector ones of the firmware's
// calling convention among them) in this frame, and the jump reloads them from here.
static_assert(sizeof(ArchReturnPoint::Saved) >= 5 * sizeof(void *));
uint64_t ArchRunReturnable(uint64_t (*body)(void *context), void *context, ArchReturnPoint *point) {
  if (__builtin_setjmp(reinterpret_cast<void **>(point->Saved)) == 0) return body(context);
  return point->Status;
}

void ArchReturnTo(ArchReturnPoint *point, uint64_t status) {
  point->Status = status;
  __builtin_longjmp(reinterpret_cast<void **>(point->Saved), 1);
}
