// Console input: the simple-text-input protocol and its extended form, fed from a script of keys that arrive
// on the virtual clock.
#include <deque>
#include <memory>

#include "efi/simple_text_in.h"
#include "sim/firmware_state.h"

namespace simfw {
namespace {

// One registered callback. Its heap address is the handle the caller gets, which is why the list
// holds pointers: the list can grow without moving the object.
struct KeyNotify {
  EFI_KEY_DATA key;
  EFI_KEY_NOTIFY_FUNCTION function;
};

// Both protocols read from the one `arrived` queue, so a key taken through either is gone for the
// other.
struct InputState {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL protocol_ex;
  std::deque<EFI_KEY_DATA> arrived;
  EFI_KEY_TOGGLE_STATE toggle = 0;
  std::vector<std::unique_ptr<KeyNotify>> notifies;
};

InputState gIn;

EFI_KEY_DATA KeyData(const ScriptedKey &k) {
  EFI_KEY_DATA data = {};
  data.Key = k.key;
  // The valid bit is set only when the script gives a state; otherwise the field stays 0. The
  // toggle state below follows the same rule.
  data.KeyState.KeyShiftState = k.shift_state ? (k.shift_state | EFI_SHIFT_STATE_VALID) : 0;
  data.KeyState.KeyToggleState = k.toggle_state ? static_cast<EFI_KEY_TOGGLE_STATE>(k.toggle_state | EFI_TOGGLE_STATE_VALID) : 0;
  return data;
}

void Arrive(EFI_KEY_DATA key) {
  gIn.arrived.push_back(key);
  // The matching functions are collected before any is called, because a callback may register or
  // unregister and so change the list during the walk. Only the scan code and character are
  // compared, not the shift state. Callbacks get this function's own copy, so their edits don't
  // reach the queued key.
  std::vector<EFI_KEY_NOTIFY_FUNCTION> due;
  for (auto &n : gIn.notifies)
    if (n->key.Key.ScanCode == key.Key.ScanCode && n->key.Key.UnicodeChar == key.Key.UnicodeChar) due.push_back(n->function);
  for (EFI_KEY_NOTIFY_FUNCTION function : due) function(&key);
}

// A wait-for-key event is signalled when it is checked while a key is waiting.
VOID EFIAPI WaitForKeyNotify(EFI_EVENT event, VOID *) {
  // The key stays in the queue; only a read takes it out.
  if (!gIn.arrived.empty()) internal::SignalEventInternal(event);
}

EFI_STATUS Pop(EFI_KEY_DATA *key) {
  // Every poll costs virtual time, even with no key waiting, so a loop that only polls still moves
  // the clock towards the next scripted key. Time passes before the queue is looked at, so a key
  // that arrives during the advance is returned by this same call.
  internal::AdvanceClock(Config().poll_cost_ns, true);
  if (gIn.arrived.empty()) return EFI_NOT_READY;
  *key = gIn.arrived.front();
  gIn.arrived.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
  if (internal::BootServicesGone("ConIn.Reset")) return EFI_UNSUPPORTED;
  // Only keys that have already arrived are dropped; scripted keys due later still come.
  gIn.arrived.clear();
  internal::Log("ConIn.Reset", {}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
  if (internal::BootServicesGone("ConIn.ReadKeyStroke")) return EFI_UNSUPPORTED;
  if (!key) return EFI_INVALID_PARAMETER;
  EFI_KEY_DATA data;
  EFI_STATUS status = Pop(&data);
  // Empty polls are not logged, so a polling loop doesn't fill the call log.
  if (status == EFI_SUCCESS) {
    *key = data.Key;
    internal::Log("ConIn.ReadKeyStroke", {key->ScanCode, key->UnicodeChar}, status);
  }
  return status;
}

EFI_STATUS EFIAPI ResetEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, BOOLEAN) {
  if (internal::BootServicesGone("ConInEx.Reset")) return EFI_UNSUPPORTED;
  gIn.arrived.clear();
  internal::Log("ConInEx.Reset", {}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_DATA *key) {
  if (internal::BootServicesGone("ConInEx.ReadKeyStrokeEx")) return EFI_UNSUPPORTED;
  if (!key) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = Pop(key);
  if (status == EFI_SUCCESS) {
    // A toggle state scripted with the key wins; the one stored by SetState fills in only when the
    // key has none.
    if (!key->KeyState.KeyToggleState && gIn.toggle)
      key->KeyState.KeyToggleState = static_cast<EFI_KEY_TOGGLE_STATE>(gIn.toggle | EFI_TOGGLE_STATE_VALID);
    internal::Log("ConInEx.ReadKeyStrokeEx", {key->Key.ScanCode, key->Key.UnicodeChar, key->KeyState.KeyShiftState}, status);
  }
  return status;
}

EFI_STATUS EFIAPI SetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_TOGGLE_STATE *toggle) {
  if (internal::BootServicesGone("ConInEx.SetState")) return EFI_UNSUPPORTED;
  if (!toggle) return EFI_INVALID_PARAMETER;
  // The two flag bits are stripped, so gIn.toggle is nonzero only when a lock is on.
  // ReadKeyStrokeEx adds the valid bit back.
  gIn.toggle = *toggle & ~(EFI_TOGGLE_STATE_VALID | EFI_KEY_STATE_EXPOSED);
  internal::Log("ConInEx.SetState", {*toggle}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_DATA *key, EFI_KEY_NOTIFY_FUNCTION function,
                                    VOID **handle) {
  if (internal::BootServicesGone("ConInEx.RegisterKeyNotify")) return EFI_UNSUPPORTED;
  if (!key || !function || !handle) return EFI_INVALID_PARAMETER;
  auto notify = std::make_unique<KeyNotify>(KeyNotify{*key, function});
  *handle = notify.get();
  gIn.notifies.push_back(std::move(notify));
  internal::Log("ConInEx.RegisterKeyNotify", {key->Key.ScanCode, key->Key.UnicodeChar}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnregisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, VOID *handle) {
  if (internal::BootServicesGone("ConInEx.UnregisterKeyNotify")) return EFI_UNSUPPORTED;
  // The handle is only compared, never dereferenced, so a null or already removed one simply
  // matches nothing and gives EFI_INVALID_PARAMETER.
  size_t removed = std::erase_if(gIn.notifies, [&](const std::unique_ptr<KeyNotify> &n) { return n.get() == handle; });
  EFI_STATUS status = removed ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  internal::Log("ConInEx.UnregisterKeyNotify", {reinterpret_cast<uint64_t>(handle)}, status);
  return status;
}

}  // namespace

void ScriptKeys(const std::vector<ScriptedKey> &keys) {
  for (const ScriptedKey &k : keys) {
    EFI_KEY_DATA data = KeyData(k);
    // Script times are in microseconds and the scheduler takes nanoseconds: 5 becomes 5000. The
    // lambda holds its own copy of the key, since the caller's list may be gone when it runs.
    ScheduleAt(k.at_us * 1000, [data] { Arrive(data); });
  }
}

void ScriptText(const std::u16string &text, uint64_t start_us, uint64_t step_us) {
  std::vector<ScriptedKey> keys;
  for (size_t i = 0; i < text.size(); i++) {
    ScriptedKey k;
    // With a start of 1000 and a step of 50, the third character arrives at 1100. Each UTF-16 unit
    // is a key of its own, so a surrogate pair arrives as two.
    k.at_us = start_us + i * step_us;
    k.key = {SCAN_NULL, text[i]};
    keys.push_back(k);
  }
  ScriptKeys(keys);
}

size_t PendingKeys() { return gIn.arrived.size(); }

namespace internal {

EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConsoleInReset(EFI_HANDLE *handle_out) {
  gIn.arrived.clear();
  gIn.toggle = 0;
  // This frees the callback records, so handles from before the reset no longer match anything.
  gIn.notifies.clear();
  EFI_EVENT wait = nullptr, wait_ex = nullptr;
  // Each protocol gets its own event, but both share one handler and so one queue.
  CreateEventInternal(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, nullptr, &wait);
  CreateEventInternal(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, nullptr, &wait_ex);
  gIn.protocol = {Reset, ReadKeyStroke, wait};
  gIn.protocol_ex = {ResetEx, ReadKeyStrokeEx, wait_ex, SetState, RegisterKeyNotify, UnregisterKeyNotify};
  // The first install creates the handle and the second adds to it, so both protocols end up on
  // the same handle.
  EFI_HANDLE handle = nullptr;
  InstallInternal(&handle, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &gIn.protocol);
  InstallInternal(&handle, &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, &gIn.protocol_ex);
  *handle_out = handle;
  return &gIn.protocol;
}

}  // namespace internal
}  // namespace simfw
