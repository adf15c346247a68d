// Damage: what part of the screen must be drawn again after views changed.
#pragma once

#include "ui/drawing/screen.h"

// Adds the view's current frame to its damage, before a change and after it.
VOID DUViewDamage(DUView *view);
// The union of the damage of every dirty view and of the dirty cursor; the whole screen before the first draw.
// EFI_NOT_FOUND when nothing needs drawing.
EFI_STATUS DUScreenCollectDamage(DUScreen *screen, DURect *out);
// After a draw: every view's damage becomes its frame and its dirty flag is cleared.
VOID DUViewClearDamage(DUView *view);
