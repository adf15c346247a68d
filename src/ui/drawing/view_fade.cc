#include "ui/drawing/view_fade.h"

#include "lib/pool.h"
#include "ui/drawing/screen.h"
#include "ui/events/run_loop.h"
#include "ui/events/timers.h"

namespace {

constexpr UINT64 kFadeTimerPeriod = static_cast<UINT64>(kDUFadeFrameMs) * 10000;

// sin(d degrees) for d = 0..359 in 16.16, made by the compiler (no floating point at run time).
constexpr double TaylorSin(double x) {
  double term = x, sum = x;
  for (int n = 1; n < 12; n++) {
    term *= -x * x / ((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}
struct SineTable {
  INT32 v[360];
};
constexpr SineTable MakeSineTable() {
  SineTable t = {};
  constexpr double kPi = 3.14159265358979323846;
  for (int d = 0; d < 360; d++) {
    // Reduce to [-90, 90] so that the series stays exact to the last bit.
    int r = d <= 90 ? d : d <= 270 ? 180 - d : d - 360;
    double s = TaylorSin(r * kPi / 180.0) * 65536.0;
    t.v[d] = static_cast<INT32>(s < 0 ? s - 0.5 : s + 0.5);
  }
  return t;
}
constexpr SineTable kSine = MakeSineTable();
static_assert(kSine.v[90] == 0x10000 && kSine.v[0] == 0 && kSine.v[270] == -0x10000 && kSine.v[30] == 0x8000);

ListEntry gFades = {&gFades, &gFades};

DUViewAnimation *Record(const DUView *view) { return view ? static_cast<DUViewAnimation *>(view->animation) : nullptr; }

// The view's own transparency setter, without the fade's hook in the way.
VOID SetTransparency(DUView *view, UINT8 transparency) {
  const DUViewAnimationHooks *hooks = view->animationHooks;
  view->animationHooks = nullptr;
  DUViewSetTransparency(view, transparency);
  view->animationHooks = hooks;
}

BOOLEAN ScreenHasFades(DUScreen *screen) {
  for (ListEntry *e = ListNext(&gFades); e != &gFades; e = ListNext(e))
    if (LIST_RECORD(e, DUViewAnimation, link)->screen == screen) return true;
  return false;
}

VOID Detach(DUViewAnimation *a) {
  DUScreen *screen = a->screen;
  ListRemove(&a->link);
  if (a->view) {
    a->view->animation = nullptr;
    a->view->animationHooks = nullptr;
  }
  FreePoolIfAny(a);
  if (screen && !ScreenHasFades(screen)) {
    TimerDestroy(screen->timer);
    screen->timer = nullptr;
  }
}

EFI_STATUS HookSetTransparency(DUView *view, UINT8 transparency) {
  // A direct change ends the fade: the caller's value wins.
  DUViewStopFade(view);
  return DUViewSetTransparency(view, transparency);
}

VOID HookFree(DUView *view) {
  if (DUViewAnimation *a = Record(view)) {
    a->view = nullptr;
    view->animation = nullptr;
    Detach(a);
  }
}

constexpr DUViewAnimationHooks kFadeHooks = {nullptr, HookSetTransparency, HookFree};

UINT64 FadeTick_deferred(RunLoop *, UINT64 handle, UINT64) {
  _DUScreenFadeTick(static_cast<DUScreen *>(UIHandleResolve(handle)));
  return 0;
}

// The timer only posts; frames due while the loop is busy collapse into one.
VOID EFIAPI FadeTimerNotify(EFI_EVENT, VOID *handle) {
  RunLoopPostOnce(FadeTick_deferred, reinterpret_cast<UINT64>(handle), 0, "_DUScreenFadeTick");
}

DUViewAnimation *FirstFinished(const DUScreen *screen) {
  for (ListEntry *e = ListNext(&gFades); e != &gFades; e = ListNext(e)) {
    DUViewAnimation *a = LIST_RECORD(e, DUViewAnimation, link);
    if (a->screen == screen && a->finished) return a;
  }
  return nullptr;
}

}  // namespace

Fixed DUFixedSin(INT32 decidegrees) {
  INT32 d = decidegrees % 3600;
  if (d < 0) d += 3600;
  INT32 whole = d / 10, tenth = d % 10;
  INT32 a = kSine.v[whole], b = kSine.v[(whole + 1) % 360];
  return a + (b - a) * tenth / 10;
}

Fixed DUFadeCurveValue(UINT32 curve, UINT32 frame, UINT32 frames) {
  if (frames == 0 || frame >= frames) return kFixedOne;
  INT32 f = static_cast<INT32>(frame), n = static_cast<INT32>(frames);
  if (curve == kDUFadeCurveEaseOut) return DUFixedSin(900 * f / n);
  // (1 - cos(180 f / n)) / 2 = (1 + sin(180 f / n - 90)) / 2
  return (kFixedOne + DUFixedSin(1800 * f / n - 900)) / 2;
}

EFI_STATUS DUViewAnimateTransparency(DUView *view, UINT8 target, UINT32 curve, UINT32 durationMs) {
  if (!view || (curve != kDUFadeCurveEaseOut && curve != kDUFadeCurveEaseInOut)) return EFI_INVALID_PARAMETER;
  if (!view->screen) return EFI_NOT_READY;
  if (view->animation && view->animationHooks != &kFadeHooks) return EFI_ACCESS_DENIED;
  DUViewAnimation *a = Record(view);
  if (!a) {
    a = static_cast<DUViewAnimation *>(AllocateZeroPool(sizeof(DUViewAnimation)));
    if (!a) return EFI_OUT_OF_RESOURCES;
    a->view = view;
    ListInsertTail(&gFades, &a->link);
    view->animation = a;
    view->animationHooks = &kFadeHooks;
  }
  a->screen = view->screen;
  a->duration = durationMs;
  a->curve = curve;
  a->start = view->transparency;
  a->target = target;
  a->frames = durationMs / kDUFadeFrameMs;
  a->frame = 0;
  a->finished = false;
  if (a->frames == 0) {
    DUViewAnimationCompletion completion = a->completion;
    VOID *context = a->context;
    Detach(a);
    SetTransparency(view, target);
    if (completion) completion(view, context);
    return EFI_SUCCESS;
  }
  DUScreen *screen = view->screen;
  if (!screen->timer) {
    screen->timer = TimerCreate(FadeTimerNotify, reinterpret_cast<VOID *>(screen->handle), kFadeTimerPeriod, true);
    if (!screen->timer) {
      Detach(a);
      SetTransparency(view, target);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS DUViewSetAnimationCompletion(DUView *view, DUViewAnimationCompletion completion, VOID *context) {
  DUViewAnimation *a = view && view->animationHooks == &kFadeHooks ? Record(view) : nullptr;
  if (!a) return EFI_NOT_FOUND;
  a->completion = completion;
  a->context = context;
  return EFI_SUCCESS;
}

BOOLEAN DUViewIsFading(const DUView *view) { return view && view->animation && view->animationHooks == &kFadeHooks; }

VOID DUViewStopFade(DUView *view) {
  if (DUViewIsFading(view)) Detach(Record(view));
}

VOID _DUScreenFadeTick(DUScreen *screen) {
  if (!screen) return;
  UICountingLockAcquire(&screen->lock);
  // Every fade moves one frame; the finished ones stay listed until their completions have run.
  for (ListEntry *e = ListNext(&gFades); e != &gFades; e = ListNext(e)) {
    DUViewAnimation *a = LIST_RECORD(e, DUViewAnimation, link);
    if (a->screen != screen || !a->view || a->finished) continue;
    a->frame++;
    Fixed p = DUFadeCurveValue(a->curve, a->frame, a->frames);
    INT32 t = a->start + FixedToInt(FixedMulInt(p, static_cast<INT32>(a->target) - a->start));
    SetTransparency(a->view, static_cast<UINT8>(t));
    if (a->frame >= a->frames) a->finished = true;
  }
  UICountingLockRelease(&screen->lock);
  DUScreenDraw(screen);
  // One completion at a time, however many finished: each may start or stop fades or destroy views, so the
  // next is looked up afresh and its view found again by its handle.
  while (DUViewAnimation *a = FirstFinished(screen)) {
    UIHandle view = a->view ? a->view->handle : kUIHandleNone;
    DUViewAnimationCompletion completion = a->completion;
    VOID *context = a->context;
    Detach(a);
    DUView *v = static_cast<DUView *>(UIHandleResolve(view));
    if (completion && v) completion(v, context);
  }
}
