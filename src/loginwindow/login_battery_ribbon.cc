// The window's small system views: the battery indicator in the top-right corner, which follows the SMC, and
// the message ribbon that the installed system left in its preferences.
#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "loginwindow/login_window_internal.h"
#include "ui/drawing/screen.h"
#include "ui/resources/preferences.h"
#include "ui/resources/resource_archive.h"
#include "ui/widgets/battery_monitor.h"

namespace {

constexpr INT32 kLWZSystemViews = kDUZOrderDefault + 30;
constexpr INT32 kLWZRibbon = kDUZOrderDefault + 50;

// From the monitor's tick (notification level): the new picture may be wider, so the window is laid out
// again, and the screen is drawn from the run loop.
VOID BatteryChanged(BatteryMonitor *, VOID *context) {
  LoginWindow *lw = static_cast<LoginWindow *>(context);
  if (!lw || !lw->batteryView) return;
  DUViewSetZOrder(lw->batteryView, kLWZSystemViews);
  _LW_PositionUIElements(lw, 0, 0);
  if (lw->running) _deferDrawScreen(lw->screen);
}

}  // namespace

VOID _LW_CreateBatteryMonitor(LoginWindow *lw) {
  if (lw->batteryMonitor) return;
  if (!lw->batteryArchive && LWCreateLocalizedArchive(lw->root, u"battery.efires", &lw->batteryArchive) != 0) {
    lw->batteryArchive = nullptr;
    UI_ERROR_LOG("Impossible to load battery.efires Archive");
    return;
  }
  lw->batteryMonitor = BatteryMonitorCreate(&lw->batteryView, lw->screen, lw->batteryArchive, BatteryChanged, lw);
}

VOID _LW_DestroyBatteryMonitor(LoginWindow *lw) {
  if (lw->batteryMonitor && BatteryMonitorDestroy(lw->batteryMonitor) != 0)
    UI_ERROR_LOG("UIBatteryMonitorDestroy(lw->batteryMonitor) failed");
  lw->batteryMonitor = nullptr;
}

VOID _LW_CreateMessageRibbon(LoginWindow *lw) {
  if (lw->messageRibbon || !lw->preferences) return;
  DUSize size = {};
  DUPixel *pixels = PreferencesRibbonImage(lw->preferences, &size);
  if (!pixels) return;
  DUView *ribbon = nullptr;
  if (DUViewCreate(&ribbon, DURectMake(0, 0, size.width, size.height)) != EFI_SUCCESS) {
    FreePoolIfAny(pixels);
    UI_ERROR_LOG("DUViewCreate failed for the message ribbon");
    return;
  }
  _LW_SetViewImage(ribbon, pixels, size);
  DUViewSetZOrder(ribbon, kLWZRibbon);
  lw->messageRibbon = ribbon;
}
