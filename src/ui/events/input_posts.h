// Input events handed from their notification to the run loop: the handler copies the event (and its key
// record) into a slot and posts a deferred call that names the target by handle and the slot by number; the
// call takes the copy back at the application level. A pointer move that finds the previous move to the same
// target still waiting replaces it, so a moving pointer cannot fill the queue while the loop is busy.
#pragma once

#include "platform/event_protocol.h"
#include "ui/events/handles.h"
#include "ui/events/run_loop.h"

// 0 posted (or merged into a waiting move); nonzero when no slot or no queue place was free (the event is lost,
// as a full queue loses it). Safe from notifications.
INTN UIPostInputEvent(DeferredFunction function, UIHandle target, const InputEvent *event, const CHAR8 *name);
// In the deferred call: the copy of the posted event, its key record pointed at *key. False for a slot that holds
// nothing (already taken).
BOOLEAN UITakeInputEvent(UINT64 slot, InputEvent *event, InputEventKey *key);
// Forgets every waiting copy (the run is over; the calls that would take them are dropped).
VOID UIDropInputEvents();
