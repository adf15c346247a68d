// Stops a machine that keeps panicking: the panic dialog and a shutdown.
#pragma once

void CheckPanicLoop();
