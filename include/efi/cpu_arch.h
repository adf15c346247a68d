// The CPU architectural protocol of the platform-initialization firmware: caches, interrupts and timers.
#pragma once

#include "efi/types.h"

// Describes the table through which firmware exposes cache maintenance, interrupt control, timers
// and memory attributes of the processor. Member order is the binary contract: eight function
// pointers fill offsets 0 to 0x3F and two 32-bit values follow, so inserting or moving a member
// redirects calls.
inline constexpr EFI_GUID EFI_CPU_ARCH_PROTOCOL_GUID = {0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

enum EFI_CPU_FLUSH_TYPE : UINT32 {
  EfiCpuFlushTypeWriteBackInvalidate,
  EfiCpuFlushTypeWriteBack,
  EfiCpuFlushTypeInvalidate,
  EfiCpuMaxFlushType
};

enum EFI_CPU_INIT_TYPE : UINT32 { EfiCpuInit, EfiCpuMaxInitType };

typedef INTN EFI_EXCEPTION_TYPE;

// The saved processor state handed to an interrupt handler; only its pointer is passed around here.
struct EFI_SYSTEM_CONTEXT_X64;
// One pointer wide, so a handler receives it by value just like a plain pointer. The structure
// behind it stays incomplete here and can't be dereferenced through this header alone.
union EFI_SYSTEM_CONTEXT {
  EFI_SYSTEM_CONTEXT_X64 *SystemContextX64;
};
static_assert(sizeof(EFI_SYSTEM_CONTEXT) == 8);

// EFIAPI is part of the type: a handler built with another calling convention would find its
// arguments in the wrong registers.
typedef VOID(EFIAPI *EFI_CPU_INTERRUPT_HANDLER)(EFI_EXCEPTION_TYPE InterruptType, EFI_SYSTEM_CONTEXT SystemContext);

struct EFI_CPU_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI *FlushDataCache)(EFI_CPU_ARCH_PROTOCOL *This, EFI_PHYSICAL_ADDRESS Start, UINT64 Length, EFI_CPU_FLUSH_TYPE FlushType);
  EFI_STATUS(EFIAPI *EnableInterrupt)(EFI_CPU_ARCH_PROTOCOL *This);
  EFI_STATUS(EFIAPI *DisableInterrupt)(EFI_CPU_ARCH_PROTOCOL *This);
  EFI_STATUS(EFIAPI *GetInterruptState)(EFI_CPU_ARCH_PROTOCOL *This, BOOLEAN *State);
  EFI_STATUS(EFIAPI *Init)(EFI_CPU_ARCH_PROTOCOL *This, EFI_CPU_INIT_TYPE InitType);
  EFI_STATUS(EFIAPI *RegisterInterruptHandler)(EFI_CPU_ARCH_PROTOCOL *This, EFI_EXCEPTION_TYPE InterruptType, EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
  // TimerPeriod (optional) is in femtoseconds per tick.
  EFI_STATUS(EFIAPI *GetTimerValue)(EFI_CPU_ARCH_PROTOCOL *This, UINT32 TimerIndex, UINT64 *TimerValue, UINT64 *TimerPeriod);
  EFI_STATUS(EFIAPI *SetMemoryAttributes)(EFI_CPU_ARCH_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);
  // Bounds TimerIndex for GetTimerValue: valid indexes run from 0 to NumberOfTimers - 1.
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, GetTimerValue) == 0x30);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, NumberOfTimers) == 0x40);
static_assert(sizeof(EFI_CPU_ARCH_PROTOCOL) == 0x48);
