// The handle database: handles with their protocol interfaces, who opened them how, protocol notifications,
// the searches over them, and controller connection.
#include <string.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_set>

#include "sim/firmware_state.h"

namespace simfw {
namespace {

// One use of a protocol, identified by agent, controller and attributes together. Opening again
// with the same three raises `count` instead of adding a record.
struct OpenRec {
  EFI_HANDLE agent;
  EFI_HANDLE controller;
  uint32_t attributes;
  uint32_t count;
};

struct ProtocolRec {
  // Points into HandleState::guids, so it outlives the caller's GUID and can be handed out by
  // ProtocolsPerHandle.
  const EFI_GUID *guid;  // interned
  void *interface;
  uint64_t installed;    // install order across the database, for searches by protocol
  std::vector<OpenRec> opens;
};

// A handle is the address of one of these records. It lives as long as it carries at least one
// protocol.
struct HandleRec {
  std::vector<std::unique_ptr<ProtocolRec>> protocols;
};

// The address of this record is the key a caller receives from RegisterProtocolNotify.
struct Registration {
  EFI_GUID protocol;
  EFI_EVENT event;
  std::deque<EFI_HANDLE> pending;  // installs not yet picked up by LocateHandle / LocateProtocol
};

// The whole database. `order` and `live` hold the same handles, one for ordered walks and one for
// checking a handle, and must be changed together.
struct HandleState {
  std::vector<std::unique_ptr<HandleRec>> all;  // freed handles stay allocated so stale handles stay invalid
  std::vector<HandleRec *> order;               // live handles in creation order
  std::unordered_set<HandleRec *> live;
  // A deque, because appending to it leaves pointers to the earlier GUIDs valid.
  std::deque<EFI_GUID> guids;
  std::vector<std::unique_ptr<Registration>> registrations;
  // Keys still in force. Dropping a registration removes it from this set but keeps the record, so
  // an old key can be recognised as dead.
  std::unordered_set<Registration *> live_registrations;
  uint64_t install_counter = 0;
  std::vector<std::function<void(EFI_HANDLE, bool)>> connect_hooks;
};

HandleState gH;

// Turns a caller's handle into its record, or null. The pointer is only looked up in the set,
// never followed, so null, stale and made-up handles are all rejected without touching memory.
HandleRec *Rec(EFI_HANDLE handle) {
  HandleRec *rec = static_cast<HandleRec *>(handle);
  return gH.live.count(rec) ? rec : nullptr;
}

// Returns the one stored copy of a GUID, adding it on first sight. The search is linear, and
// entries are never removed.
const EFI_GUID *Intern(const EFI_GUID &guid) {
  for (const EFI_GUID &known : gH.guids)
    if (EfiGuidEqual(known, guid)) return &known;
  gH.guids.push_back(guid);
  return &gH.guids.back();
}

ProtocolRec *Find(HandleRec *handle, const EFI_GUID &guid) {
  for (auto &protocol : handle->protocols)
    if (EfiGuidEqual(*protocol->guid, guid)) return protocol.get();
  return nullptr;
}

// Must follow any removal of a protocol. The record itself stays in `all`; the handle only leaves
// the live set, the ordered list and the queues of pending notifications, so that no search
// returns it.
void FreeHandleIfEmpty(HandleRec *rec) {
  if (!rec->protocols.empty()) return;
  gH.live.erase(rec);
  std::erase(gH.order, rec);
  for (auto &registration : gH.registrations) std::erase(registration->pending, static_cast<EFI_HANDLE>(rec));
}

// Queues the handle on every matching live registration first and signals afterwards. That way an
// event finds all queues complete, and whatever a signal sets off cannot disturb the loop over the
// registrations.
void Notify(const EFI_GUID &guid, EFI_HANDLE handle) {
  std::vector<EFI_EVENT> events;
  for (auto &registration : gH.registrations) {
    if (!gH.live_registrations.count(registration.get()) || !EfiGuidEqual(registration->protocol, guid)) continue;
    registration->pending.push_back(handle);
    events.push_back(registration->event);
  }
  for (EFI_EVENT event : events) internal::SignalEventInternal(event);
}

// Handles that carry the protocol, in the order the protocol was installed on them.
std::vector<HandleRec *> HandlesWith(const EFI_GUID &guid) {
  std::vector<std::pair<uint64_t, HandleRec *>> found;
  for (HandleRec *rec : gH.order)
    if (ProtocolRec *protocol = Find(rec, guid)) found.push_back({protocol->installed, rec});
  // Install numbers are unique within the database, so the pointer in the pair never decides the
  // order.
  std::sort(found.begin(), found.end());
  std::vector<HandleRec *> handles;
  for (auto &[order, rec] : found) handles.push_back(rec);
  return handles;
}

// Removes driver opens (BY_DRIVER, EXCLUSIVE, BY_CHILD_CONTROLLER) of `agent` (null: of every agent) on all
// protocols of the controller, as stopping those drivers would. With a child, only opens for that child go.
void DetachAgents(HandleRec *controller, EFI_HANDLE agent, EFI_HANDLE child) {
  constexpr uint32_t kDriverOpens = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
  for (auto &protocol : controller->protocols) {
    std::erase_if(protocol->opens, [&](const OpenRec &open) {
      // The filters narrow in turn: a given agent must match, and a given child then limits
      // removal to BY_CHILD_CONTROLLER opens naming it. Plain opens such as GET_PROTOCOL are kept
      // in every case.
      if (agent && open.agent != agent) return false;
      if (child) return (open.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && open.controller == child;
      return (open.attributes & kDriverOpens) != 0;
    });
  }
}

// Swaps the interface in place. The protocol keeps its install number, so its rank in searches
// does not change, but registrations are notified as for a new install. `old_interface` must be
// the one now installed.
EFI_STATUS ReinstallImpl(EFI_HANDLE handle, const EFI_GUID *guid, void *old_interface, void *new_interface) {
  HandleRec *rec = Rec(handle);
  if (!rec || !guid) return EFI_INVALID_PARAMETER;
  ProtocolRec *protocol = Find(rec, *guid);
  if (!protocol || protocol->interface != old_interface) return EFI_NOT_FOUND;
  // Driver opens go before the swap, on every protocol of the handle, so no driver is still
  // recorded as holding the old interface.
  DetachAgents(rec, nullptr, nullptr);
  protocol->interface = new_interface;
  Notify(*guid, handle);
  return EFI_SUCCESS;
}

// Checks run in a fixed order: arguments, attributes with the handles they require, presence of
// the protocol, then conflicts with existing opens. Only an open that passes all of them is
// recorded.
EFI_STATUS OpenImpl(EFI_HANDLE handle, const EFI_GUID *guid, void **interface, EFI_HANDLE agent, EFI_HANDLE controller,
                    uint32_t attributes) {
  if (!guid) return EFI_INVALID_PARAMETER;
  // A TEST_PROTOCOL open asks only whether the protocol is there. It needs no place for the
  // interface and leaves no record.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && !interface) return EFI_INVALID_PARAMETER;
  HandleRec *rec = Rec(handle);
  if (!rec) return EFI_INVALID_PARAMETER;
  // The value is matched whole, not bit by bit, so BY_DRIVER with EXCLUSIVE is the single
  // combination accepted.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (!Rec(agent) || !Rec(controller) || handle == controller) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!Rec(agent) || !Rec(controller)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!Rec(agent)) return EFI_INVALID_PARAMETER;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  ProtocolRec *protocol = Find(rec, *guid);
  if (!protocol) {
    // Clears the output so that the caller does not go on with an old pointer.
    if (interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;

  bool by_driver = attributes & EFI_OPEN_PROTOCOL_BY_DRIVER;
  bool exclusive = attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE;
  // Only driver and exclusive opens can conflict; the others succeed even while another agent
  // holds the protocol exclusively.
  if (by_driver || exclusive) {
    for (const OpenRec &open : protocol->opens) {
      bool held_exclusive = open.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE;
      bool held_by_driver = open.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER;
      // An exclusive holder blocks both kinds of request, while a plain driver holder blocks only
      // a request without EXCLUSIVE. If the holder is the same agent, it gets the interface and
      // EFI_ALREADY_STARTED, and no second record is made.
      if (held_exclusive || (held_by_driver && !exclusive)) {
        if (open.agent != agent) return EFI_ACCESS_DENIED;
        *interface = protocol->interface;
        return EFI_ALREADY_STARTED;
      }
    }
    if (exclusive) {
      // Exclusive access takes the protocol away from the drivers that hold it.
      std::vector<EFI_HANDLE> holders;
      // The holders are gathered first because DetachAgents erases from the same list of opens. It
      // also drops each holder's driver opens on the handle's other protocols.
      for (const OpenRec &open : protocol->opens)
        if ((open.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && open.agent != agent) holders.push_back(open.agent);
      for (EFI_HANDLE holder : holders) DetachAgents(rec, holder, nullptr);
    }
  }
  *interface = protocol->interface;
  // Two identical opens leave one record with a count of 2.
  for (OpenRec &open : protocol->opens) {
    if (open.agent == agent && open.controller == controller && open.attributes == attributes) {
      open.count++;
      return EFI_SUCCESS;
    }
  }
  protocol->opens.push_back({agent, controller, attributes, 1});
  return EFI_SUCCESS;
}

EFI_STATUS CloseImpl(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE agent, EFI_HANDLE controller) {
  HandleRec *rec = Rec(handle);
  if (!rec || !guid || !Rec(agent) || (controller && !Rec(controller))) return EFI_INVALID_PARAMETER;
  ProtocolRec *protocol = Find(rec, *guid);
  if (!protocol) return EFI_NOT_FOUND;
  // Removes every record of this agent and controller, whatever its attributes or count, so one
  // close ends several identical opens.
  size_t removed = std::erase_if(protocol->opens, [&](const OpenRec &open) {
    return open.agent == agent && open.controller == controller;
  });
  return removed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS OpenInformationImpl(EFI_HANDLE handle, const EFI_GUID *guid, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries,
                               UINTN *count) {
  if (!guid || !entries || !count) return EFI_INVALID_PARAMETER;
  HandleRec *rec = Rec(handle);
  ProtocolRec *protocol = rec ? Find(rec, *guid) : nullptr;
  if (!protocol) return EFI_NOT_FOUND;
  size_t n = protocol->opens.size();
  void *buffer = nullptr;
  // Room for at least one entry is requested, so a protocol nobody has opened still yields a
  // buffer, with a count of 0.
  EFI_STATUS status = internal::PoolAllocate(EfiBootServicesData, (n ? n : 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &buffer);
  if (status != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  auto *out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(buffer);
  for (size_t i = 0; i < n; i++) {
    const OpenRec &open = protocol->opens[i];
    out[i] = {open.agent, open.controller, open.attributes, open.count};
  }
  *entries = out;
  *count = n;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolsPerHandleImpl(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  HandleRec *rec = Rec(handle);
  if (!rec || !buffer || !count) return EFI_INVALID_PARAMETER;
  size_t n = rec->protocols.size();
  void *block = nullptr;
  // A live handle has at least one protocol, so the size is never zero. The array comes from the
  // pool, but the GUIDs it points to belong to the database.
  if (internal::PoolAllocate(EfiBootServicesData, n * sizeof(EFI_GUID *), &block) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  auto **out = static_cast<EFI_GUID **>(block);
  for (size_t i = 0; i < n; i++) out[i] = const_cast<EFI_GUID *>(rec->protocols[i]->guid);
  *buffer = out;
  *count = n;
  return EFI_SUCCESS;
}

Registration *LiveRegistration(void *key) {
  auto *registration = static_cast<Registration *>(key);
  return gH.live_registrations.count(registration) ? registration : nullptr;
}

// The handles a search names. For ByRegisterNotify at most one: the oldest install not yet picked up.
EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *key, std::vector<EFI_HANDLE> *found) {
  switch (type) {
    case AllHandles:
      for (HandleRec *rec : gH.order) found->push_back(rec);
      return EFI_SUCCESS;
    case ByProtocol:
      if (!guid) return EFI_INVALID_PARAMETER;
      for (HandleRec *rec : HandlesWith(*guid)) found->push_back(rec);
      return EFI_SUCCESS;
    case ByRegisterNotify: {
      Registration *registration = LiveRegistration(key);
      if (!registration) return EFI_INVALID_PARAMETER;
      if (!registration->pending.empty()) found->push_back(registration->pending.front());
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS LocateHandleImpl(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *key, UINTN *size, EFI_HANDLE *buffer) {
  // A null buffer is accepted with a size of 0, which is how a caller asks for the size it needs.
  if (!size || (*size && !buffer)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  EFI_STATUS status = Search(type, guid, key, &found);
  if (status != EFI_SUCCESS) return status;
  size_t needed = found.size() * sizeof(EFI_HANDLE);
  if (found.empty()) {
    *size = 0;
    return EFI_NOT_FOUND;
  }
  // With three handles of 8 bytes, a size of 16 is raised to 24 and nothing is copied.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, found.data(), needed);
  *size = needed;
  // The notification is used up only after the copy, so a caller told that its buffer is too small
  // can retry and get the same handle.
  if (type == ByRegisterNotify) LiveRegistration(key)->pending.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS LocateHandleBufferImpl(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *key, UINTN *count, EFI_HANDLE **buffer) {
  if (!count || !buffer) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  EFI_STATUS status = Search(type, guid, key, &found);
  if (status != EFI_SUCCESS) return status;
  *count = 0;
  *buffer = nullptr;
  if (found.empty()) return EFI_NOT_FOUND;
  void *block = nullptr;
  if (internal::PoolAllocate(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &block) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  memcpy(block, found.data(), found.size() * sizeof(EFI_HANDLE));
  // Taken off the queue only after the allocation has succeeded, so running out of memory loses no
  // notification.
  if (type == ByRegisterNotify) LiveRegistration(key)->pending.pop_front();
  *count = found.size();
  *buffer = static_cast<EFI_HANDLE *>(block);
  return EFI_SUCCESS;
}

// Without a key, the answer is the earliest surviving install of the protocol. With a key, the
// registration's queue is read instead.
EFI_STATUS LocateProtocolImpl(const EFI_GUID *guid, void *registration_key, void **interface) {
  if (!guid || !interface) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration_key) {
    Registration *registration = LiveRegistration(registration_key);
    if (!registration) return EFI_NOT_FOUND;
    // Each entry looked at is consumed, including handles passed over because they do not carry
    // `guid`.
    while (!registration->pending.empty()) {
      HandleRec *rec = Rec(registration->pending.front());
      registration->pending.pop_front();
      if (ProtocolRec *protocol = rec ? Find(rec, *guid) : nullptr) {
        *interface = protocol->interface;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  std::vector<HandleRec *> handles = HandlesWith(*guid);
  if (handles.empty()) return EFI_NOT_FOUND;
  *interface = Find(handles.front(), *guid)->interface;
  return EFI_SUCCESS;
}

// The queue starts empty, so installs made before the registration are not reported through it.
EFI_STATUS RegisterProtocolNotifyImpl(const EFI_GUID *guid, EFI_EVENT event, void **registration) {
  if (!guid || !registration || !internal::ValidEvent(event)) return EFI_INVALID_PARAMETER;
  auto rec = std::make_unique<Registration>();
  rec->protocol = *guid;
  rec->event = event;
  *registration = rec.get();
  gH.live_registrations.insert(rec.get());
  gH.registrations.push_back(std::move(rec));
  return EFI_SUCCESS;
}

// ---- The services as the firmware table holds them ----

uint64_t U(const void *p) { return reinterpret_cast<uint64_t>(p); }
std::string G(const EFI_GUID *guid) { return guid ? GuidText(*guid) : "null"; }

// The wrappers from here on share one shape: refuse once boot services are gone, do the work in an
// inner function, then log the arguments with the resulting status. Outputs are logged only where
// they can be read, often just on success. Here the log comes after the install, so it shows a
// newly created handle.
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE type, VOID *interface) {
  if (internal::BootServicesGone("InstallProtocolInterface")) return EFI_UNSUPPORTED;
  EFI_STATUS status = type != EFI_NATIVE_INTERFACE ? EFI_INVALID_PARAMETER : internal::InstallInternal(handle, guid, interface);
  internal::Log("InstallProtocolInterface", {handle ? U(*handle) : 0, type, U(interface)}, status, G(guid));
  return status;
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *guid, VOID *old_interface, VOID *new_interface) {
  if (internal::BootServicesGone("ReinstallProtocolInterface")) return EFI_UNSUPPORTED;
  EFI_STATUS status = ReinstallImpl(handle, guid, old_interface, new_interface);
  internal::Log("ReinstallProtocolInterface", {U(handle), U(old_interface), U(new_interface)}, status, G(guid));
  return status;
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *guid, VOID *interface) {
  if (internal::BootServicesGone("UninstallProtocolInterface")) return EFI_UNSUPPORTED;
  EFI_STATUS status = internal::UninstallInternal(handle, guid, interface);
  internal::Log("UninstallProtocolInterface", {U(handle), U(interface)}, status, G(guid));
  return status;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface) {
  if (internal::BootServicesGone("HandleProtocol")) return EFI_UNSUPPORTED;
  // Recorded as an open by the firmware's own image with no controller, so repeated calls raise
  // the count of a single record.
  EFI_STATUS status = OpenImpl(handle, guid, interface, FirmwareImageHandle(), nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  internal::Log("HandleProtocol", {U(handle), status == EFI_SUCCESS ? U(*interface) : 0}, status, G(guid));
  return status;
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *guid, EFI_EVENT event, VOID **registration) {
  if (internal::BootServicesGone("RegisterProtocolNotify")) return EFI_UNSUPPORTED;
  EFI_STATUS status = RegisterProtocolNotifyImpl(guid, event, registration);
  internal::Log("RegisterProtocolNotify", {U(event), status == EFI_SUCCESS ? U(*registration) : 0}, status, G(guid));
  return status;
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *key, UINTN *size, EFI_HANDLE *buffer) {
  if (internal::BootServicesGone("LocateHandle")) return EFI_UNSUPPORTED;
  // Saved beforehand because the call overwrites the size; the log shows both values.
  uint64_t given = size ? *size : 0;
  EFI_STATUS status = LocateHandleImpl(type, guid, key, size, buffer);
  internal::Log("LocateHandle", {type, U(key), given, size ? *size : 0}, status, G(guid));
  return status;
}

EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  if (internal::BootServicesGone("LocateDevicePath")) return EFI_UNSUPPORTED;
  // The text is built first because a successful search moves `*path` forward to the part that did
  // not match.
  std::string detail = G(guid) + " " + (path && *path ? internal::DevicePathSummary(*path) : "null");
  EFI_STATUS status = internal::LocateDevicePathInternal(guid, path, device);
  internal::Log("LocateDevicePath", {status == EFI_SUCCESS ? U(*device) : 0}, status, detail);
  return status;
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface, EFI_HANDLE agent, EFI_HANDLE controller,
                               UINT32 attributes) {
  if (internal::BootServicesGone("OpenProtocol")) return EFI_UNSUPPORTED;
  EFI_STATUS status = OpenImpl(handle, guid, interface, agent, controller, attributes);
  internal::Log("OpenProtocol", {U(handle), U(agent), U(controller), attributes}, status, G(guid));
  return status;
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE agent, EFI_HANDLE controller) {
  if (internal::BootServicesGone("CloseProtocol")) return EFI_UNSUPPORTED;
  EFI_STATUS status = CloseImpl(handle, guid, agent, controller);
  internal::Log("CloseProtocol", {U(handle), U(agent), U(controller)}, status, G(guid));
  return status;
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *guid, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries,
                                          UINTN *count) {
  if (internal::BootServicesGone("OpenProtocolInformation")) return EFI_UNSUPPORTED;
  EFI_STATUS status = OpenInformationImpl(handle, guid, entries, count);
  internal::Log("OpenProtocolInformation", {U(handle), status == EFI_SUCCESS ? *count : 0}, status, G(guid));
  return status;
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  if (internal::BootServicesGone("ProtocolsPerHandle")) return EFI_UNSUPPORTED;
  EFI_STATUS status = ProtocolsPerHandleImpl(handle, buffer, count);
  internal::Log("ProtocolsPerHandle", {U(handle), status == EFI_SUCCESS ? *count : 0}, status);
  return status;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *key, UINTN *count, EFI_HANDLE **buffer) {
  if (internal::BootServicesGone("LocateHandleBuffer")) return EFI_UNSUPPORTED;
  EFI_STATUS status = LocateHandleBufferImpl(type, guid, key, count, buffer);
  internal::Log("LocateHandleBuffer", {type, U(key), status == EFI_SUCCESS ? *count : 0}, status, G(guid));
  return status;
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *guid, VOID *registration, VOID **interface) {
  if (internal::BootServicesGone("LocateProtocol")) return EFI_UNSUPPORTED;
  EFI_STATUS status = LocateProtocolImpl(guid, registration, interface);
  internal::Log("LocateProtocol", {U(registration), status == EFI_SUCCESS ? U(*interface) : 0}, status, G(guid));
  return status;
}

// Bounds how many pairs are read from a variable argument list, which otherwise ends at a null
// GUID.
constexpr size_t kMaxVariadicPairs = 64;

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
  if (internal::BootServicesGone("InstallMultipleProtocolInterfaces")) return EFI_UNSUPPORTED;
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  // EFIAPI functions take their arguments by the Microsoft x64 convention, so the matching va_list
  // type is needed to walk them.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  for (;;) {
    const EFI_GUID *guid = __builtin_va_arg(args, const EFI_GUID *);
    // The terminator is a lone null GUID, so the interface argument may be fetched only after this
    // test.
    if (!guid || pairs.size() == kMaxVariadicPairs) break;
    pairs.push_back({guid, __builtin_va_arg(args, void *)});
  }
  __builtin_ms_va_end(args);

  EFI_STATUS status = EFI_SUCCESS;
  std::string detail;
  for (auto &[guid, interface] : pairs) detail += (detail.empty() ? "" : " ") + GuidText(*guid);
  if (!handle) status = EFI_INVALID_PARAMETER;
  // A new handle may not repeat a device path that some handle already has.
  for (auto &[guid, interface] : pairs) {
    if (status != EFI_SUCCESS || !EfiGuidEqual(*guid, EFI_DEVICE_PATH_PROTOCOL_GUID) || !interface) continue;
    // A local copy of the pointer, because the search advances it. If nothing but the end node
    // remains afterwards, an existing handle has the same complete path.
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(interface);
    EFI_HANDLE existing = nullptr;
    if (internal::LocateDevicePathInternal(&EFI_DEVICE_PATH_PROTOCOL_GUID, &path, &existing) == EFI_SUCCESS && IsDevicePathEnd(path))
      status = EFI_ALREADY_STARTED;
  }
  size_t installed = 0;
  EFI_HANDLE original = handle ? *handle : nullptr;
  // `installed` counts the successes. If the third of four pairs fails, it stays at 2, and the
  // rollback removes pair 1 and then pair 0.
  for (; status == EFI_SUCCESS && installed < pairs.size(); installed++) {
    status = internal::InstallInternal(handle, pairs[installed].first, pairs[installed].second);
    if (status != EFI_SUCCESS) break;
  }
  if (status != EFI_SUCCESS && handle) {
    // Undone in reverse order. If the handle was created by this call, removing its last protocol
    // frees it, which is why the caller's original value is then put back.
    for (size_t i = installed; i-- > 0;) internal::UninstallInternal(*handle, pairs[i].first, pairs[i].second);
    *handle = original;
  }
  internal::Log("InstallMultipleProtocolInterfaces", {handle ? U(*handle) : 0, pairs.size()}, status, detail);
  return status;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  if (internal::BootServicesGone("UninstallMultipleProtocolInterfaces")) return EFI_UNSUPPORTED;
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  for (;;) {
    const EFI_GUID *guid = __builtin_va_arg(args, const EFI_GUID *);
    if (!guid || pairs.size() == kMaxVariadicPairs) break;
    pairs.push_back({guid, __builtin_va_arg(args, void *)});
  }
  __builtin_ms_va_end(args);

  EFI_STATUS status = EFI_SUCCESS;
  HandleRec *rec = Rec(handle);
  // All or nothing: every pair must be there before any goes.
  for (auto &[guid, interface] : pairs) {
    ProtocolRec *protocol = rec ? Find(rec, *guid) : nullptr;
    // The installed interface must be the same pointer, not just the same protocol.
    if (!protocol || protocol->interface != interface) status = EFI_INVALID_PARAMETER;
  }
  if (status == EFI_SUCCESS)
    for (auto &[guid, interface] : pairs) internal::UninstallInternal(handle, guid, interface);
  internal::Log("UninstallMultipleProtocolInterfaces", {U(handle), pairs.size()}, status);
  return status;
}

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE controller, EFI_HANDLE *drivers, EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive) {
  if (internal::BootServicesGone("ConnectController")) return EFI_UNSUPPORTED;
  EFI_STATUS status = Rec(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  // Logged before the hooks run, so calls the hooks make appear after this one in the log.
  internal::Log("ConnectController", {U(controller), U(drivers), U(remaining), recursive}, status);
  if (status == EFI_SUCCESS) {
    // Works on a copy, because a hook may register another hook and growing the vector would break
    // the loop. A hook added this way first runs at the next connect.
    auto hooks = gH.connect_hooks;
    for (auto &hook : hooks) hook(controller, recursive != 0);
  }
  return status;
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  if (internal::BootServicesGone("DisconnectController")) return EFI_UNSUPPORTED;
  EFI_STATUS status = EFI_SUCCESS;
  // A null driver stands for all agents and a null child for no restriction, but a handle that is
  // given must be live.
  HandleRec *rec = Rec(controller);
  if (!rec || (driver && !Rec(driver)) || (child && !Rec(child))) status = EFI_INVALID_PARAMETER;
  else DetachAgents(rec, driver, child);
  internal::Log("DisconnectController", {U(controller), U(driver), U(child)}, status);
  return status;
}

}  // namespace

// Hooks run in the order they were added. HandlesReset leaves them in place; ConnectHooksReset
// removes them.
void OnConnectController(std::function<void(EFI_HANDLE controller, bool recursive)> hook) {
  gH.connect_hooks.push_back(std::move(hook));
}

namespace internal {

// Empties the database for a new machine. The interned GUIDs are kept, so pointers to them stay
// good across the reset.
void HandlesReset() {
  gH.order.clear();
  gH.live.clear();
  gH.all.clear();
  gH.registrations.clear();
  gH.live_registrations.clear();
  gH.install_counter = 0;
}

void ConnectHooksReset() { gH.connect_hooks.clear(); }

void FillHandleServices(EFI_BOOT_SERVICES *bs) {
  bs->InstallProtocolInterface = InstallProtocolInterface;
  bs->ReinstallProtocolInterface = ReinstallProtocolInterface;
  bs->UninstallProtocolInterface = UninstallProtocolInterface;
  bs->HandleProtocol = HandleProtocol;
  bs->RegisterProtocolNotify = RegisterProtocolNotify;
  bs->LocateHandle = LocateHandle;
  bs->LocateDevicePath = LocateDevicePath;
  bs->OpenProtocol = OpenProtocol;
  bs->CloseProtocol = CloseProtocol;
  bs->OpenProtocolInformation = OpenProtocolInformation;
  bs->ProtocolsPerHandle = ProtocolsPerHandle;
  bs->LocateHandleBuffer = LocateHandleBuffer;
  bs->LocateProtocol = LocateProtocol;
  bs->InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bs->UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  bs->ConnectController = ConnectController;
  bs->DisconnectController = DisconnectController;
}

bool ValidHandle(EFI_HANDLE handle) { return Rec(handle) != nullptr; }

// A null `*handle` creates a new handle, and any other value must be a live one. A handle carries
// a protocol at most once, so a repeated GUID is refused.
EFI_STATUS InstallInternal(EFI_HANDLE *handle, const EFI_GUID *guid, void *interface) {
  if (!handle || !guid) return EFI_INVALID_PARAMETER;
  HandleRec *rec = nullptr;
  if (*handle) {
    rec = Rec(*handle);
    if (!rec) return EFI_INVALID_PARAMETER;
    if (Find(rec, *guid)) return EFI_INVALID_PARAMETER;
  } else {
    auto owned = std::make_unique<HandleRec>();
    rec = owned.get();
    gH.all.push_back(std::move(owned));
    gH.live.insert(rec);
    gH.order.push_back(rec);
  }
  auto protocol = std::make_unique<ProtocolRec>();
  protocol->guid = Intern(*guid);
  protocol->interface = interface;
  // Taken from a counter that only grows until reset, so removing a protocol and installing it
  // again moves it to the end of searches.
  protocol->installed = gH.install_counter++;
  rec->protocols.push_back(std::move(protocol));
  *handle = rec;
  // Comes last, when the record is complete and the caller's handle is set, so that a notified
  // event can already find the new interface.
  Notify(*guid, rec);
  return EFI_SUCCESS;
}

// Removes the protocol only if `interface` is the pointer now installed. The handle dies with its
// last protocol, so a caller must not count on it being valid afterwards.
EFI_STATUS UninstallInternal(EFI_HANDLE handle, const EFI_GUID *guid, void *interface) {
  HandleRec *rec = Rec(handle);
  if (!rec || !guid) return EFI_INVALID_PARAMETER;
  ProtocolRec *protocol = Find(rec, *guid);
  if (!protocol || protocol->interface != interface) return EFI_NOT_FOUND;
  // The drivers that manage the handle are stopped first; then nobody holds the protocol any more.
  DetachAgents(rec, nullptr, nullptr);
  // The record is owned here, so this frees it, and `protocol` must not be used after this line.
  std::erase_if(rec->protocols, [&](const std::unique_ptr<ProtocolRec> &p) { return p.get() == protocol; });
  FreeHandleIfEmpty(rec);
  return EFI_SUCCESS;
}

// A lookup that records no open. Null means a dead handle or an absent protocol, and a protocol
// installed with a null interface looks the same.
void *FindProtocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  HandleRec *rec = Rec(handle);
  ProtocolRec *protocol = rec ? Find(rec, guid) : nullptr;
  return protocol ? protocol->interface : nullptr;
}

// Only ends the registrations as far as lookups go: their keys stop working and Notify passes over
// them, while the records stay allocated until the reset.
void DropRegistrationsFor(EFI_EVENT event) {
  for (auto &registration : gH.registrations)
    if (registration->event == event) gH.live_registrations.erase(registration.get());
}

// Finds the handle whose device path is the longest leading part of `*path`, among those that also
// carry `guid`. For a path of 12, 6 and 42 byte nodes, handles at 12 and 18 bytes both match; the
// second wins and `*path` moves on 18 bytes to the last node. On failure both outputs are left
// alone.
EFI_STATUS LocateDevicePathInternal(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  if (!guid || !path || !*path || !device) return EFI_INVALID_PARAMETER;
  size_t source = DevicePathInstanceBytes(*path);
  if (source == SIZE_MAX) return EFI_INVALID_PARAMETER;
  HandleRec *best = nullptr;
  size_t best_size = 0;
  for (HandleRec *rec : HandlesWith(*guid)) {
    auto *candidate = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(FindProtocol(rec, EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (!candidate) continue;
    size_t size = DevicePathInstanceBytes(candidate);
    // The length test comes before the comparison, so memcmp never reads beyond the caller's path.
    if (size == SIZE_MAX || size > source || memcmp(candidate, *path, size) != 0) continue;
    // The test for no match yet lets a path of zero length count. The strict comparison means
    // that, of equal matches, the one installed first is kept.
    if (!best || size > best_size) {
      best = rec;
      best_size = size;
    }
  }
  if (!best) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) + best_size);
  return EFI_SUCCESS;
}

}  // namespace internal
}  // namespace simfw
