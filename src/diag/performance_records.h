// Performance records: time-stamped marks of the boot phases, kept in a buffer below 4 GiB that the kernel
// inherits. Recording runs for one boot when the operating system asked for it with "efiboot-perf-record".
#pragma once

#include "efi/types.h"

// Buffer header, little-endian, followed by the records.
struct PerfBuffer {
  CHAR8 Signature[8];  // "bifeltoo"
  UINT32 RecordCount;
  UINT32 BytesUsed;  // header included
  UINT64 TicksPerMillisecond;
  UINT64 StartMilliseconds;
  UINT8 Reserved[32];
};
static_assert(sizeof(PerfBuffer) == 64);

// Record head, followed by the text area: the text, its NUL, zeros up to a multiple of 8.
struct PerfRecord {
  UINT32 Kind;
  UINT32 TextAreaLength;
  UINT64 Milliseconds;  // all ones without a clock
  UINT64 TimeStamp;     // the processor's time-stamp counter
};
static_assert(sizeof(PerfRecord) == 24);

constexpr UINT32 kPerfRecordText = 1;
constexpr UINTN kPerfInitialBufferSize = 4096;
constexpr UINTN kPerfMaxTextLength = 255;

// With no buffer: starts recording only when "efiboot-perf-record" exists, deleting it so that one request
// covers one boot, in a fresh 4096-byte buffer below 4 GiB that grows as needed. With a buffer (the one of an
// interrupted boot): claims its pages and records there without growing. EFI_NOT_STARTED when recording stays
// off because nobody asked.
EFI_STATUS PerfInit(void *buffer, UINTN size);
// Formats like ConsolePrint and appends a text record; one trailing newline is dropped, and so is a record
// that does not fit and cannot grow the buffer. Nothing happens while recording is off.
void PerfMark(const CHAR8 *format, ...);
// Marks the processor's performance and thermal status registers where CPUID reports them.
void PerfLogProcessorState();
// Freezes the buffer and publishes it in "efiboot-perf-record-data" and "efiboot-perf-record-data-size".
EFI_STATUS PerfHandOff();
// Ends recording: later marks are ignored; the buffer stays where it is for whoever received it.
void PerfStop();
// The buffer's address and size for the kernel's boot-arguments record; both 0 while recording is off.
void PerfGetBootArgsRange(UINT32 *address, UINT32 *size);
bool PerfIsRecording();
