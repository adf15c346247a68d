#include "ui/widgets/radio_group.h"

#include "lib/pool.h"
#include "ui/widgets/push_button.h"

namespace {

struct RadioGroup {
  DUView *selected;
};

VOID RadioGroupDestroy(DUView *view) {
  FreePoolIfAny(view->userData);
  view->userData = nullptr;
}

bool IsGroup(DUView *view) { return view && view->kind == kDUViewKindRadioGroup && view->userData; }

}  // namespace

EFI_STATUS RadioGroupCreate(DUView **out, DURect frame) {
  if (!out) return EFI_INVALID_PARAMETER;
  *out = nullptr;
  DUView *view = nullptr;
  EFI_STATUS status = DUViewCreate(&view, frame);
  if (EFI_ERROR(status)) return status;
  RadioGroup *group = static_cast<RadioGroup *>(AllocateZeroPool(sizeof(RadioGroup)));
  if (!group) {
    DUViewDestroy(view);
    return EFI_OUT_OF_RESOURCES;
  }
  view->kind = kDUViewKindRadioGroup;
  DUViewSetCallbacks(view, nullptr, RadioGroupDestroy, nullptr, group);
  *out = view;
  return EFI_SUCCESS;
}

EFI_STATUS RadioGroupSelected(DUView *group, DUView **out) {
  if (!IsGroup(group) || !out) return EFI_INVALID_PARAMETER;
  *out = static_cast<RadioGroup *>(group->userData)->selected;
  return EFI_SUCCESS;
}

EFI_STATUS RadioGroupSelect(DUView *group, DUView *button) {
  if (!IsGroup(group) || !button || button->kind != kDUViewKindPushButton) return EFI_INVALID_PARAMETER;
  RadioGroup *g = static_cast<RadioGroup *>(group->userData);
  if (g->selected && g->selected != button) {
    ButtonSetState(g->selected, kButtonStateNormal);
    Button *previous = ButtonRecord(g->selected);
    if (previous) previous->statePressed = kButtonStateNormal;
  }
  g->selected = button;
  return ButtonSetState(button, kButtonStateSelected);
}

VOID RadioGroupForget(DUView *group, DUView *button) {
  if (!IsGroup(group)) return;
  RadioGroup *g = static_cast<RadioGroup *>(group->userData);
  if (g->selected == button) g->selected = nullptr;
}
