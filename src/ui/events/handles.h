// Handles for deferred work: what a deferred call or a timer names (a view, a screen) is carried as a handle with
// a generation count, never as a pointer. Destroying the object retires its handle, so a call that runs after
// the object is gone finds nothing instead of freed memory. Only the run loop resolves handles; notifications
// pass them on without looking.
#pragma once

#include "efi/types.h"

typedef UINT64 UIHandle;  // 0 names nothing
constexpr UIHandle kUIHandleNone = 0;

// A new handle for the object; kUIHandleNone when the table is full.
UIHandle UIHandleCreate(VOID *object);
// The object, or null when the handle was retired (or never named anything).
VOID *UIHandleResolve(UIHandle handle);
// Retires the handle: it resolves to null from now on, and its slot may serve a later object.
VOID UIHandleRetire(UIHandle handle);
// How many handles name an object now (the tests' measure of what was left behind).
UINT32 UIHandleLiveCount();
