#include "ui/widgets/battery_monitor.h"

#include "lib/format_ascii.h"
#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "platform/smc_io.h"
#include "ui/events/run_loop.h"
#include "ui/events/timers.h"
#include "ui/hardware/smc_reads.h"
#include "ui/resources/archive_images.h"

namespace {

constexpr UINT8 kBSInCharging = 0x02;  // on the charger
constexpr UINT8 kBSInCharge = 0x01;    // and still taking charge

UINT64 BatteryTick_deferred(RunLoop *, UINT64 handle, UINT64) {
  if (BatteryMonitor *monitor = static_cast<BatteryMonitor *>(UIHandleResolve(handle))) __updateBatteryTimerCallback(monitor);
  return 0;
}

// The tick only posts: the update swaps views on the screen.
VOID EFIAPI BatteryTimerNotify(EFI_EVENT, VOID *handle) {
  RunLoopPostOnce(BatteryTick_deferred, reinterpret_cast<UINT64>(handle), 0, "__updateBatteryTimerCallback");
}

// Puts the new view where the old one was: same place, depth and transparency, on the screen when it was.
VOID ReplaceView(BatteryMonitor *monitor, DUView *view) {
  DUView *old = *monitor->viewSlot;
  if (old) {
    DUViewSetOrigin(view, {old->frame.x, old->frame.y});
    DUViewSetZOrder(view, old->zOrder);
    DUViewSetTransparency(view, old->transparency);
    DUViewSetVisible(view, old->visible);
    if (old->screen) {
      DUScreen *screen = old->screen;
      if (EFI_ERROR(DUScreenRemoveView(screen, old))) DUViewDestroy(old);
      *monitor->viewSlot = view;
      if (EFI_ERROR(DUScreenAddView(screen, view))) UI_ERROR_LOG("DUScreenAddView failed for the battery view");
      return;
    }
    DUViewDestroy(old);
  }
  *monitor->viewSlot = view;
}

}  // namespace

VOID BatteryReadChargeAndState(UINT32 *charge, BatteryState *state) {
  UINT8 bytes[2] = {};
  *charge = EFI_ERROR(LWSmcValueForKey(0x42525343, 2, bytes)) ? kBatteryChargeUnknown : bytes[1];
  UINT8 value = 0;
  if (LWSmcUINT8ForKey(SmcKey("BBIN"), &value) != 0) {
    *state = kBatteryUnsupported;
    return;
  }
  if (value == 0) {
    *state = kBatteryMissing;
    return;
  }
  if (LWSmcUINT8ForKey(SmcKey("BBAD"), &value) == 0 && value == 1) {
    *state = kBatteryBad;
    return;
  }
  // An unreadable status counts as running on the battery.
  if (LWSmcUINT8ForKey(SmcKey("BSIn"), &value) != 0) value = 0;
  if (!(value & kBSInCharging))
    *state = kBatteryDischarging;
  else
    *state = (value & kBSInCharge) ? kBatteryCharging : kBatteryCharged;
}

BOOLEAN BatteryImageName(BatteryState state, UINT32 charge, CHAR8 *name, UINTN size) {
  if (!name || size == 0) return false;
  UINTN written = 0;
  switch (state) {
    case kBatteryUnsupported:
    case kBatteryMissing:
      written = FormatToBufferSized(name, size, "battery_missing.png");
      break;
    case kBatteryBad:
      written = FormatToBufferSized(name, size, "battery_warning.png");
      break;
    case kBatteryCharged:
      written = FormatToBufferSized(name, size, "battery_%s_%d.png", "charging", 100);
      break;
    case kBatteryCharging:
      written = FormatToBufferSized(name, size, "battery_%s_%d.png", "charging", charge);
      break;
    case kBatteryDischarging:
      written = FormatToBufferSized(name, size, "battery_%s_%d.png", "discharging", charge);
      break;
    default:
      return false;
  }
  return written > 0 && written < size;
}

VOID __updateBatteryTimerCallback(BatteryMonitor *monitor) {
  if (!monitor) return;
  UINT32 charge = 0;
  BatteryState state = kBatteryUnsupported;
  BatteryReadChargeAndState(&charge, &state);
  if (state == kBatteryUnsupported)
    UI_ERROR_LOG("Consistency check: UIBatteryUnsupported - we should never get here");
  if (state == monitor->lastState && static_cast<INT32>(charge) == monitor->lastCharge) return;
  monitor->lastState = state;
  monitor->lastCharge = static_cast<INT32>(charge);
  CHAR8 name[64];
  if (!BatteryImageName(state, charge, name, sizeof(name))) return;
  DUView *view = ArchiveViewCreateWithOptions(monitor->archive, name);
  if (!view) {
    UI_ERROR_LOG("Impossible to find '%s' file", name);
    return;
  }
  ReplaceView(monitor, view);
  if (monitor->callback) monitor->callback(monitor, monitor->context);
}

BatteryMonitor *BatteryMonitorCreate(DUView **viewSlot, DUScreen *screen, const Archive *archive,
                                     BatteryChangeCallback callback, VOID *context) {
  if (!viewSlot || !archive) {
    UI_ERROR_LOG("viewSlot or archive is NULL");
    return nullptr;
  }
  UINT32 charge = 0;
  BatteryState state = kBatteryUnsupported;
  BatteryReadChargeAndState(&charge, &state);
  if (state == kBatteryUnsupported) return nullptr;
  BatteryMonitor *monitor = static_cast<BatteryMonitor *>(AllocateZeroPool(sizeof(BatteryMonitor)));
  if (!monitor) {
    UI_ERROR_LOG("no memory for the battery monitor");
    return nullptr;
  }
  monitor->screen = screen;
  monitor->archive = archive;
  monitor->viewSlot = viewSlot;
  monitor->callback = callback;
  monitor->context = context;
  monitor->lastState = 255;
  monitor->lastCharge = -1;
  monitor->handle = UIHandleCreate(monitor);
  monitor->timer = TimerCreate(BatteryTimerNotify, reinterpret_cast<VOID *>(monitor->handle), kBatteryMonitorPeriod, true);
  if (!monitor->timer) UI_ERROR_LOG("battery timer create failed");
  __updateBatteryTimerCallback(monitor);
  return monitor;
}

UINTN BatteryMonitorDestroy(BatteryMonitor *monitor) {
  if (!monitor) return UI_ERROR_LOG("batteryMonitor is NULL");
  UIHandleRetire(monitor->handle);
  TimerDestroy(monitor->timer);
  FreePoolIfAny(monitor);
  return 0;
}
