#include "ui/events/input_posts.h"

#include "lib/firmware_services.h"

namespace {

struct Slot {
  BOOLEAN used;
  DeferredFunction function;
  UIHandle target;
  InputEvent event;
  InputEventKey key;
};

constinit Slot gSlots[kRunLoopSlots] = {};

bool HasKey(const InputEvent *event) {
  return (event->Kind == kInputEventKeyStroke || event->Kind == kInputEventKeyPressed) && event->Data;
}

EFI_TPL Lock() { return gFirmware.BootServices->RaiseTPL(TPL_NOTIFY); }
VOID Unlock(EFI_TPL old) { gFirmware.BootServices->RestoreTPL(old); }

}  // namespace

INTN UIPostInputEvent(DeferredFunction function, UIHandle target, const InputEvent *event, const CHAR8 *name) {
  if (!function || !event || !gFirmware.BootServices) return 1;
  EFI_TPL old = Lock();
  UINT32 index = kRunLoopSlots;
  for (UINT32 i = 0; i < kRunLoopSlots; i++) {
    Slot &s = gSlots[i];
    if (s.used && event->Kind == kInputEventPointerMoved && s.event.Kind == kInputEventPointerMoved &&
        s.function == function && s.target == target) {
      s.event.X = event->X;
      s.event.Y = event->Y;
      s.event.Modifiers = event->Modifiers;
      Unlock(old);
      return 0;
    }
    if (!s.used && index == kRunLoopSlots) index = i;
  }
  if (index == kRunLoopSlots) {
    Unlock(old);
    return 1;
  }
  Slot &s = gSlots[index];
  s.used = true;
  s.function = function;
  s.target = target;
  s.event = *event;
  s.key = HasKey(event) ? *reinterpret_cast<const InputEventKey *>(event->Data) : InputEventKey{};
  Unlock(old);
  INTN status = RunLoopExecuteDeferredFunc(function, target, index, name);
  if (status != 0) {
    old = Lock();
    s.used = false;
    Unlock(old);
  }
  return status;
}

BOOLEAN UITakeInputEvent(UINT64 slot, InputEvent *event, InputEventKey *key) {
  if (slot >= kRunLoopSlots || !event || !key || !gFirmware.BootServices) return false;
  EFI_TPL old = Lock();
  Slot &s = gSlots[slot];
  BOOLEAN used = s.used;
  if (used) {
    *event = s.event;
    *key = s.key;
    s.used = false;
  }
  Unlock(old);
  if (used && HasKey(event)) event->Data = reinterpret_cast<UINT64>(key);
  return used;
}

VOID UIDropInputEvents() {
  for (Slot &s : gSlots) s.used = false;
}
