#include "diag/panic_loop.h"

void CheckPanicLoop() {}
