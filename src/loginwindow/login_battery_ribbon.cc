// The window's small system views: the battery indicator in the top-right corner, which follows the SMC, and
// the message ribbon, a toolkit ribbon whose text is the picture the installed system left in its preferences
// (or the recovery message).
#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "loginwindow/login_window_internal.h"
#include "ui/drawing/screen.h"
#include "ui/drawing/view_buffer.h"
#include "ui/resources/preferences.h"
#include "ui/resources/resource_archive.h"
#include "ui/widgets/battery_monitor.h"
#include "ui/widgets/message_ribbon.h"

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

BOOLEAN _LW_SetRibbonMessage(LoginWindow *lw, DUPixel *pixels, DUSize size) {
  if (!pixels) return false;
  DUView *ribbon = lw->messageRibbon;
  if (!UIMessageRibbonRecord(ribbon)) {
    // The pictures carry their own band: the ribbon's is clear, with no caps or tiles, the picture's size.
    UIRibbonImages none = {};
    ribbon = nullptr;
    if (UIMessageRibbonCreate(&ribbon, DURectMake(0, 0, size.width, size.height), &none, DUColor(0, 0, 0, 255),
                              FixedFromInt(size.height), 1, 0) != 0) {
      FreePoolIfAny(pixels);
      return false;
    }
    DUViewSetZOrder(ribbon, kLWZRibbon);
    lw->messageRibbon = ribbon;
  } else if ((ribbon->imageSize.width != size.width || ribbon->imageSize.height != size.height) &&
             EFI_ERROR(DUViewResizeImage(ribbon, size))) {
    FreePoolIfAny(pixels);
    return false;
  }
  UIMessageRibbonRecord(ribbon)->lineHeight = FixedFromInt(size.height);
  UIMessageRibbonSetText(ribbon, pixels, size);
  if (RibbonDraw(ribbon) != 0) return false;
  DUViewMarkDirty(ribbon);
  return true;
}

VOID _LW_CreateMessageRibbon(LoginWindow *lw) {
  if (lw->messageRibbon || !lw->preferences) return;
  DUSize size = {};
  DUPixel *pixels = PreferencesRibbonImage(lw->preferences, &size);
  if (pixels && !_LW_SetRibbonMessage(lw, pixels, size)) UI_ERROR_LOG("the message ribbon cannot be made");
}
