// The battery indicator of the login window: the charge state read from the SMC every 2 seconds, shown as one
// image of the battery archive that is swapped whenever the state or the charge changes.
#pragma once

#include "efi/types.h"
#include "ui/drawing/screen.h"
#include "ui/drawing/view.h"

struct Archive;
struct BatteryMonitor;

// What the SMC says about the battery.
enum BatteryState : UINT32 {
  kBatteryUnsupported = 0,  // "BBIN" cannot be read: no monitor
  kBatteryCharged = 1,      // on the charger, full
  kBatteryCharging = 2,
  kBatteryDischarging = 3,
  kBatteryMissing = 4,      // "BBIN" is 0
  kBatteryBad = 5,          // "BBAD" is 1
};

// The charge when BRSC cannot be read.
constexpr UINT32 kBatteryChargeUnknown = 255;
// The tick's period in 100-nanosecond units.
constexpr UINT64 kBatteryMonitorPeriod = 20000000;

typedef VOID (*BatteryChangeCallback)(BatteryMonitor *monitor, VOID *context);

struct BatteryMonitor {
  DUScreen *screen;
  const Archive *archive;  // the battery images; borrowed
  DUView **viewSlot;       // where the current battery view is kept; the view is owned through the slot
  BatteryChangeCallback callback;
  VOID *context;
  UINT32 lastState;  // 255 before the first tick
  INT32 lastCharge;  // -1 before the first tick
  EFI_EVENT timer;
  UIHandle handle;  // what the timer's posts name the monitor by
};

// The state and the charge (0-100, or kBatteryChargeUnknown) as the SMC reports them now.
VOID BatteryReadChargeAndState(UINT32 *charge, BatteryState *state);
// The image's name for a state and charge ("battery_charging_57.png"); false when it does not fit.
BOOLEAN BatteryImageName(BatteryState state, UINT32 charge, CHAR8 *name, UINTN size);

// Null when the machine has no battery keys (state 0) or the monitor cannot be made; otherwise the monitor
// with its timer running and the first image already in *viewSlot (added to the screen in place of a view
// that was there).
BatteryMonitor *BatteryMonitorCreate(DUView **viewSlot, DUScreen *screen, const Archive *archive,
                                     BatteryChangeCallback callback, VOID *context);
// Stops the timer and frees the record; the view in the slot stays with its owner. 0, or 1 for null.
UINTN BatteryMonitorDestroy(BatteryMonitor *monitor);
// One tick of the timer: reads the SMC and swaps the view when the state or the charge changed.
VOID __updateBatteryTimerCallback(BatteryMonitor *monitor);
