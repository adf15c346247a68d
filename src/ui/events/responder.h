// Responders: views that receive pointer and keyboard events, asked front to back until one consumes the event.
#pragma once

#include "ui/drawing/screen.h"

// The view must be on this screen; mask 0 is EFI_UNSUPPORTED. Registering again updates the record.
EFI_STATUS DUScreenRegisterResponder(DUScreen *screen, DUView *view, UINT32 eventMask, DUResponderHandler handler,
                                     VOID *userData);
EFI_STATUS DUScreenUnregisterResponder(DUScreen *screen, DUView *view);
// Leaves the event service: nothing reaches the screen's responders any more (the run is over). Registering a
// responder later joins again.
VOID DUScreenLeaveEventService(DUScreen *screen);
// Drops the view's record for good (the view leaves the screen or dies).
VOID DUScreenDropResponder(DUScreen *screen, DUView *view);
// Hands one event to the responders; true when one consumed it. The screen's registered event handler.
BOOLEAN DUScreenDispatchEvent(DUScreen *screen, InputEvent *event);
// Frees every responder record and leaves the event service.
VOID DUScreenFreeResponders(DUScreen *screen);
