// What CheckHibernate learns once per start and the later hibernation steps use: the consumed record, the key
// copy, where the image is, the clock values and the graphics delay.
#pragma once

#include "efi/cpu_arch.h"
#include "hibernate/hibernate.h"
#include "platform/smc_io.h"

constexpr UINTN kHibernateKeySize = 16;

struct HibernateState {
  HibernateRtcRecord Record;
  UINTN KeyLength;                  // 16 once a record was consumed
  UINT8 Key[kHibernateKeySize];     // copy of the masked key; unmasked by the SMC when it holds the mask
  UINT64 ImageOffset;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  EFI_DISK_IO_PROTOCOL *DiskIo;
  ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL *Reader;
  ORVEL_SMC_IO_PROTOCOL *Smc;
  EFI_CPU_ARCH_PROTOCOL *Cpu;
  UINT64 CurrentTime;     // seconds since 1970, 0 when the clock failed
  UINT64 GraphicsDelay;   // timer ticks after reset before the preview may be drawn; 0 for none
  UINT32 SmcWakeTime;
  UINT64 BooterStart;     // time-stamp counter at CheckHibernate
  bool ConnectedAll;      // LocateBootImage had the firmware connect every driver
};

extern HibernateState gHibernate;

// Wipes the key copy and forgets everything (a new machine, in tests).
void ForgetHibernateState();

// SMC access that tolerates a missing protocol.
EFI_STATUS HibernateSmcRead(const char (&key)[5], UINT32 size, void *buffer);
EFI_STATUS HibernateSmcWrite(const char (&key)[5], UINT32 size, const void *buffer);

// Resets the machine (cold); on simfw the run ends here.
[[noreturn]] void HibernateResetMachine();
