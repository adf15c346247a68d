// Handing the TCG2 event log to the kernel. The firmware keeps its log in boot-services memory, which the kernel
// may reuse, so the loader copies it (crypto-agile format, its ID record "Spec ID Event03" first) into the kernel
// region after its last measurement and names the copy in "/chosen" "tpm-event-log": 16 bytes, the copy's
// physical address and its length in bytes, both 64-bit little-endian. Events the firmware logs later (leaving
// boot services) are in its final-events table, which "/efi/configuration-table" lists.
#pragma once

#include "efi/tcg2.h"
#include "handoff/device_tree.h"

// The length of a crypto-agile log from its first record to the end of the record at `last`, reading the digest
// sizes from the first record. 0 when the log is not of that format or a size does not add up.
UINT64 Tcg2EventLogLength(const UINT8 *log, const UINT8 *last);

// Copies the log the protocol reports and adds the property. Nothing when the firmware has no crypto-agile log,
// reports it truncated or the copy cannot be placed (reported on the console).
void HandEventLogToKernel(EFI_TCG2_PROTOCOL *tcg2, DTNode *chosen);
