// A pause between the report and the exit, so that the harness can read the guest's memory as the kernel (or
// the restore stub) found it.
#pragma once

// When the machine's configuration device holds the file "opt/velmar/hold-for-scan", says so on the debug
// console and waits for a key on the PS/2 keyboard (the harness sends one when its scan is done); otherwise
// returns at once. The test kernel's lines: "testkernel: holding for a memory scan", "testkernel: scan done".
void hold_for_memory_scan(void);
// The same, with `who` in place of "testkernel" in the two lines.
void hold_for_memory_scan_as(const char *who);
