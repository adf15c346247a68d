#include "lib/firmware_services.h"

// Constant-initialised: the firmware build runs no constructors.
constinit FirmwareServices gFirmware = {};
