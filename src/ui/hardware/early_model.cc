#include "ui/hardware/early_model.h"

#include "handoff/platform_model.h"
#include "lib/string_utils.h"

namespace {

constexpr const CHAR8 *kEarlyModels[20] = {
    "Velbook1,1", "Velbook2,1", "Velbook3,1", "Velbook4,1", "Velbook5,1", "Velbook5,2", "Velbook6,1",
    "Velmini1,1", "Velmini2,1", "Velmini3,1", "Veldesk1,1", "Veldesk2,1", "Veldesk3,1", "Veldesk4,1",
    "Velpro1,1",  "Velpro2,1",  "Velpro3,1",  "Velair1,1",  "Velair2,1",  "Velserve1,1"};

INT8 gEarlyModel = -1;  // unknown until first asked

}  // namespace

BOOLEAN IsEarlyModel() {
  if (gEarlyModel >= 0) return gEarlyModel != 0;
  gEarlyModel = 0;
  const CHAR8 *model = PlatformModelName();
  UINTN length = model ? StringLength(model) : 0;
  if (length) {
    // Over the model name's length: an entry matches when it begins with the whole name.
    for (const CHAR8 *entry : kEarlyModels)
      if (StringCompareN(model, entry, length) == 0) gEarlyModel = 1;
  }
  return gEarlyModel != 0;
}

VOID ForgetEarlyModel() { gEarlyModel = -1; }
