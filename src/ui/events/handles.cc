#include "ui/events/handles.h"

namespace {

// The login window makes a few hundred views at most; a full table refuses new objects.
constexpr UINT32 kSlots = 4096;

struct Slot {
  VOID *object;
  UINT32 generation;
};

constinit Slot gSlots[kSlots] = {};
constinit UINT32 gNextFree = 0;
constinit UINT32 gLive = 0;

UINT32 IndexOf(UIHandle h) { return static_cast<UINT32>(h & 0xFFFFFFFF) - 1; }
UINT32 GenerationOf(UIHandle h) { return static_cast<UINT32>(h >> 32); }

}  // namespace

UIHandle UIHandleCreate(VOID *object) {
  if (!object) return kUIHandleNone;
  for (UINT32 n = 0; n < kSlots; n++) {
    UINT32 i = (gNextFree + n) % kSlots;
    Slot &s = gSlots[i];
    if (s.object) continue;
    s.object = object;
    // Generation 0 is never handed out, so a zeroed record's handle names nothing.
    if (++s.generation == 0) s.generation = 1;
    gNextFree = (i + 1) % kSlots;
    gLive++;
    return (static_cast<UIHandle>(s.generation) << 32) | (i + 1);
  }
  return kUIHandleNone;
}

VOID *UIHandleResolve(UIHandle handle) {
  UINT32 i = IndexOf(handle);
  if (handle == kUIHandleNone || i >= kSlots) return nullptr;
  const Slot &s = gSlots[i];
  return s.generation == GenerationOf(handle) ? s.object : nullptr;
}

VOID UIHandleRetire(UIHandle handle) {
  UINT32 i = IndexOf(handle);
  if (handle == kUIHandleNone || i >= kSlots) return;
  Slot &s = gSlots[i];
  if (s.generation != GenerationOf(handle) || !s.object) return;
  s.object = nullptr;
  // The next object in this slot gets a new generation; this handle stays dead.
  if (++s.generation == 0) s.generation = 1;
  gLive--;
}

UINT32 UIHandleLiveCount() { return gLive; }
