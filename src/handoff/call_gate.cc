// Until the mode switch is written the gate only halts, so a premature jump stops instead of running on.
#include "handoff/call_gate.h"

const UINT8 kKernelCallGateCode[kKernelCallGateSize] = {0xFA, 0xF4, 0xEB, 0xFD};  // cli; hlt; jmp hlt
