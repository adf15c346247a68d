// The login screen's graphics: the display, the screen with its background colour, the pointer cursor, the
// logo and the background picture.
#include "graphics/console_mode.h"
#include "lib/firmware_services.h"
#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "loginwindow/firmware_pictures.h"
#include "loginwindow/login_ui_internal.h"
#include "platform/settings.h"
#include "platform/ui_theme.h"
#include "ui/drawing/cursor.h"
#include "ui/drawing/image_scaler.h"
#include "ui/events/event_service.h"
#include "ui/resources/archive_images.h"

namespace {

// Added to y: on a screen 800 high the cursor starts at 400 + 160 = 560.
constexpr INT32 kCursorBelowCentre = 160;

DUPixel BackgroundColor() {
  ORVEL_USER_INTERFACE_THEME_PROTOCOL *theme = nullptr;
  UINT32 value = 0;
  if (!EFI_ERROR(gFirmware.BootServices->LocateProtocol(&gOrvelUserInterfaceThemeProtocolGuid, nullptr,
                                                    reinterpret_cast<VOID **>(&theme))) &&
      theme && theme->GetBackgroundColor && !EFI_ERROR(theme->GetBackgroundColor(&value))) {
    return DUColor(static_cast<UINT8>(value >> 16), static_cast<UINT8>(value >> 8), static_cast<UINT8>(value), 0);
  }
  return DUColor(0xBF, 0xBF, 0xBF, 0);
}

// Only the three colour channels count; the fourth argument given to DUColor plays no part.
bool IsBlack(DUPixel p) { return p.red == 0 && p.green == 0 && p.blue == 0; }

// The pixels belong to this function until the cursor view exists. After that they are not freed
// separately, and destroying the view is the whole cleanup.
EFI_STATUS CreateCursor(DUScreen *screen) {
  DUPixel *pixels = nullptr;
  UINTN bytes = 0;
  DUSize size = {};
  EFI_STATUS status = LoadFirmwareImageByGuid(&kOrvelPointerCursorPictureGuid, &pixels, &bytes, &size);
  DUView *cursor = nullptr;
  if (!EFI_ERROR(status)) {
    DUPoint at = {screen->size.width / 2, screen->size.height / 2 + kCursorBelowCentre};
    status = DUCursorCreateWithImage(&cursor, pixels, size, at);
    // No view was made to take the pixels, so they are freed here.
    if (EFI_ERROR(status)) FreePoolIfAny(pixels);
  }
  if (EFI_ERROR(status)) {
    UI_ERROR_LOG("failed to create cursor");
    return status;
  }
  status = DUScreenSetCursorView(screen, cursor);
  if (EFI_ERROR(status)) {
    DUViewDestroy(cursor);
    UI_ERROR_LOG("failed to set cursor");
  }
  return status;
}

}  // namespace

// Only a failed DUInitialize ends the work early. Other failures are noted and the remaining steps
// still run, so a result of 1 does not mean that there is no screen; ui->screen tells that.
UINTN _LoginUIInitializeGraphics(LoginUI *ui) {
  if (!ui) return 1;
  UINTN failed = 0;
  EFI_STATUS status = InstallEventService(ui->imageHandle);
  if (EFI_ERROR(status)) failed = UI_ERROR_LOG("Can't install updated OrvelEvent protocol");
  // Taken before the graphics are set up and the console is switched, so that
  // _LoginUIFinalizeGraphics can return to the mode found on entry.
  ui->savedConsoleMode = ScreenModeOf(IsGraphicsMode());
  ui->haveSavedConsoleMode = true;
  status = DUInitialize();
  if (EFI_ERROR(status)) {
    UI_ERROR_LOG("DUInitialize failed: 0x%X", status);
    UI_ERROR_LOG("Can't initialize graphics mode");
    UI_ERROR_LOG("_LoginUIInitializeGraphics failed err: %d", 1);
    return 1;
  }
  DUSetDoubleDensity(ui->doubleDensity);
  // Has to precede CreateCursor, because LoadFirmwareImageByGuid reads this factor: with 2 it
  // looks for the 2x file first.
  DUSetImageScaleFactor(ui->doubleDensity ? 2 : 1);
  status = DUScreenCreate(&ui->screen, BackgroundColor());
  if (EFI_ERROR(status) || !ui->screen) {
    // Null is what the logo and background steps test before they touch the screen.
    ui->screen = nullptr;
    UI_ERROR_LOG("failed to create screen");
    failed = 1;
  } else if (EFI_ERROR(CreateCursor(ui->screen))) {
    failed = 1;
  }
  if (EFI_ERROR(SetConsoleMode(EfiConsoleControlScreenGraphics))) {
    UI_ERROR_LOG("Can't switch to graphics mode\n");
    failed = 1;
  }
  if (failed) UI_ERROR_LOG("_LoginUIInitializeGraphics failed err: %d", 1);
  return failed;
}

// Undoes the setup from values passed in, without needing the LoginUI. Each step runs even when an
// earlier one failed, and the result is 1 if one of them did.
UINTN _LoginUIFinalizeGraphics(EFI_CONSOLE_CONTROL_SCREEN_MODE savedMode, BOOLEAN haveSavedMode, DUScreen *screen) {
  UINTN failed = 0;
  if (haveSavedMode) {
    EFI_STATUS status = SetConsoleMode(savedMode);
    // A firmware without console control has no mode to go back to.
    if (EFI_ERROR(status) && status != EFI_NOT_FOUND) failed = UI_ERROR_LOG("Can't switch to existing mode - err:%d", status);
  }
  if (screen) {
    // The screen is destroyed before DUShutdown, which has to stay last because the screen belongs
    // to the library it closes down.
    EFI_STATUS status = DUScreenDestroy(screen);
    if (EFI_ERROR(status)) failed = UI_ERROR_LOG("Can initialize screen reference - err:%d", status);
  }
  DUShutdown();
  if (failed) UI_ERROR_LOG("_LoginUIFinalizeGraphics failed err: %d", 1);
  return failed;
}

// Runs before _LoginUIInitializeBackground, which reads the archive pointer and blackLogo set here
// to decide whether a picture is wanted. The archive is loaded even when there is no screen.
VOID _LoginUIShowLogo(LoginUI *ui) {
  if (!ui) return;
  if (LWCreateLocalizedArchive(ui->root, u"orvelLogo.efires", &ui->logoArchive) != 0) {
    ui->logoArchive = nullptr;
    UI_ERROR_LOG("Failed to load orvelLogo.efires");
    return;
  }
  if (!ui->screen) return;
  ui->blackLogo = IsBlack(ui->screen->backgroundColor);
  const CHAR8 *name = ui->blackLogo ? "orvelLogo_orvel.png" : "orvelLogo_orvel_gray.png";
  DUView *logo = ArchiveViewCreateWithOptions(ui->logoArchive, name);
  if (!logo) return;
  // Centred on both axes: a logo 200 wide on a screen 1000 wide starts at x = (1000 - 200) / 2 =
  // 400.
  DUPoint at = {(ui->screen->size.width - logo->frame.width) / 2, (ui->screen->size.height - logo->frame.height) / 2};
  DUViewSetOrigin(logo, at);
  if (EFI_ERROR(DUScreenAddView(ui->screen, logo))) {
    // logoView is set only for a logo the screen holds; a refused one is destroyed here and leaves
    // the field alone.
    DUViewDestroy(logo);
    return;
  }
  ui->logoView = logo;
  DUScreenDraw(ui->screen);
}

VOID _LoginUIInitializeBackground(LoginUI *ui) {
  // The picture comes from the window's own archive, so the window must have been created first.
  if (!ui || !ui->screen || !ui->windowCreated) return;
  // With the logo archive loaded, only a black screen gets the picture; another colour stays
  // plain. Without the archive the picture is used on either.
  if (ui->logoArchive && !ui->blackLogo) return;
  DUPixel *pixels = nullptr;
  DUSize size = {};
  UINTN bytes = 0;
  if (ArchiveCopyPNGImage(ui->window.loginuiArchive, "loginui_background.png", &pixels, &size, &bytes, false) != 0) return;
  DUSize screenSize = ui->screen->size;
  if (size.width != screenSize.width || size.height != screenSize.height) {
    // Both sides are widened before multiplying, so the product is formed in UINTN. A screen of
    // 1920 by 1080 takes 2073600 pixels.
    UINTN scaledBytes = static_cast<UINTN>(screenSize.width) * static_cast<UINTN>(screenSize.height) * sizeof(DUPixel);
    DUPixel *scaled = static_cast<DUPixel *>(AllocatePoolUntracked(scaledBytes));
    EFI_STATUS status = scaled ? DUScaleImage(scaled, pixels, size, screenSize) : EFI_OUT_OF_RESOURCES;
    // The unscaled pixels are finished with on success and on failure alike; from here only scaled
    // may need freeing.
    FreePoolIfAny(pixels);
    if (EFI_ERROR(status)) {
      FreePoolIfAny(scaled);
      UI_ERROR_LOG("DUScaleImage failed: 0x%X", status);
      return;
    }
    // From here on pixels names the one remaining buffer, scaled or not, so the code below frees
    // it the same way.
    pixels = scaled;
    size = screenSize;
  }
  DUView *view = nullptr;
  if (EFI_ERROR(DUViewCreate(&view, DURectMake(0, 0, size.width, size.height)))) {
    FreePoolIfAny(pixels);
    return;
  }
  // The view now carries the pixels, so the failure path below destroys the view and does not free
  // them as well.
  view->pixels = pixels;
  view->imageSize = size;
  if (EFI_ERROR(DUScreenSetBackgroundView(ui->screen, view))) {
    DUViewDestroy(view);
    return;
  }
  // Recorded only after the screen has accepted the view, so the window never points to a
  // destroyed one.
  ui->window.backgroundView = view;
}
