// What the kernel reads of the TPM itself: PCRs 9 and 12 of the SHA-256 bank through the CRB interface, and the
// copy of the firmware's event log the loader names in the device tree.
#pragma once

#include <stdint.h>

// "tpm pcr NN HEX" for PCRs 9 and 12, or "tpm error WHAT VALUE"; nothing at all when no CRB interface answers
// at 0xFED40000, so a machine without a TPM reports as before.
void tpm_report_pcrs(void);
// Block "tpmlog": the log copy that "/chosen" "tpm-event-log" names in the flattened tree, when it does.
void tpm_report_event_log(uint32_t device_tree, uint32_t device_tree_length);
