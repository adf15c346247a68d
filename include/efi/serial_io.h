// The serial I/O protocol of a UART: only what is needed to write bytes past the text console.
#pragma once

#include "efi/types.h"

// Gives access to a serial port as a firmware call table, for sending bytes directly.
inline constexpr EFI_GUID EFI_SERIAL_IO_PROTOCOL_GUID = {0xBB25CF6F, 0xF1D4, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0xFD}};

struct EFI_SERIAL_IO_PROTOCOL {
  UINT32 Revision;
  EFI_STATUS(EFIAPI *Reset)(EFI_SERIAL_IO_PROTOCOL *This);
  EFI_STATUS(EFIAPI *SetAttributes)(EFI_SERIAL_IO_PROTOCOL *This, UINT64 BaudRate, UINT32 ReceiveFifoDepth, UINT32 Timeout,
                                    UINT32 Parity, UINT8 DataBits, UINT32 StopBits);
  EFI_STATUS(EFIAPI *SetControl)(EFI_SERIAL_IO_PROTOCOL *This, UINT32 Control);
  EFI_STATUS(EFIAPI *GetControl)(EFI_SERIAL_IO_PROTOCOL *This, UINT32 *Control);
  // BufferSize is in and out: it holds the bytes to send and returns the bytes written, so reset
  // it before each call.
  EFI_STATUS(EFIAPI *Write)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer);
  EFI_STATUS(EFIAPI *Read)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  // Left untyped, but its slot must stay to keep the table's 64-byte size.
  VOID *Mode;
};
static_assert(offsetof(EFI_SERIAL_IO_PROTOCOL, Write) == 40);
static_assert(sizeof(EFI_SERIAL_IO_PROTOCOL) == 64);
