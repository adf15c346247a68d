// Firmware variables: namespaces (vendor GUID and name), attributes and data, with the access rules of boot
// time and run time and a bounded store.
#include <string.h>

#include "sim/firmware_state.h"

namespace simfw {
namespace {

// Bits outside this mask are invalid parameters. The authenticated bits are included so that they
// get past that check and are answered as unsupported instead.
constexpr uint32_t kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                                      EFI_VARIABLE_HARDWARE_ERROR_RECORD | 0x10 | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                                      EFI_VARIABLE_APPEND_WRITE;
constexpr uint32_t kAuthenticatedAttributes = 0x10 | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// The NUL must fall within this many characters, so the longest accepted name has 1023.
constexpr size_t kMaxNameChars = 1024;

std::vector<Variable> gVars;  // in creation order, which is the order GetNextVariableName walks

// Length of a NUL-terminated name of at most `limit` characters; SIZE_MAX when no NUL comes in time.
size_t NameLength(const CHAR16 *name, size_t limit) {
  for (size_t i = 0; i < limit; i++)
    if (!name[i]) return i;
  return SIZE_MAX;
}

// Once boot services have exited, variables without runtime access stay in the store but are
// hidden from the services.
bool Visible(const Variable &v) { return !BootServicesExited() || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS); }

// Ignores visibility, so the service functions check it themselves. The pointer goes stale as soon
// as gVars grows or loses an element.
Variable *Lookup(const EFI_GUID &vendor, const std::u16string &name) {
  for (Variable &v : gVars)
    if (EfiGuidEqual(v.vendor, vendor) && v.name == name) return &v;
  return nullptr;
}

// Volatile and non-volatile variables are totalled separately. A name costs two bytes per
// character including its NUL: four characters with 3 bytes of data use 13.
uint64_t Used(bool non_volatile) {
  uint64_t used = 0;
  for (const Variable &v : gVars)
    if (((v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == non_volatile) used += (v.name.size() + 1) * 2 + v.data.size();
  return used;
}

// Builds the log text from raw caller arguments, so it copes with null pointers; a name without a
// NUL in range is treated as empty.
std::string Describe(const CHAR16 *name, const EFI_GUID *vendor) {
  std::string text = name ? Utf16ToUtf8(std::u16string(name, NameLength(name, kMaxNameChars) == SIZE_MAX ? 0 : NameLength(name, kMaxNameChars))) : "null";
  if (!vendor) return text + " null";
  return text + " " + (EfiGuidEqual(*vendor, EFI_GLOBAL_VARIABLE) ? std::string("global") : GuidText(*vendor));
}

EFI_STATUS GetVariableImpl(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, VOID *data) {
  if (!name || !vendor || !size) return EFI_INVALID_PARAMETER;
  size_t length = NameLength(name, kMaxNameChars);
  if (length == SIZE_MAX) return EFI_INVALID_PARAMETER;
  if (length == 0) return EFI_NOT_FOUND;
  Variable *v = Lookup(*vendor, std::u16string(name, length));
  if (!v || !Visible(*v)) return EFI_NOT_FOUND;
  // A null data pointer is accepted on this path, so a caller can pass size 0 to learn the size
  // and attributes before allocating a buffer.
  if (*size < v->data.size()) {
    *size = v->data.size();
    if (attributes) *attributes = v->attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!data) return EFI_INVALID_PARAMETER;
  if (!v->data.empty()) memcpy(data, v->data.data(), v->data.size());
  *size = v->data.size();
  if (attributes) *attributes = v->attributes;
  return EFI_SUCCESS;
}

// Validates the arguments, decides between deletion and writing, then checks the limits before
// touching the store, so a failed call changes nothing in it.
EFI_STATUS SetVariableImpl(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes, UINTN size, const VOID *data) {
  if (!name || !vendor) return EFI_INVALID_PARAMETER;
  size_t length = NameLength(name, kMaxNameChars);
  if (length == SIZE_MAX || length == 0) return EFI_INVALID_PARAMETER;
  if (size && !data) return EFI_INVALID_PARAMETER;
  if (attributes & ~kKnownAttributes) return EFI_INVALID_PARAMETER;
  if (attributes & kAuthenticatedAttributes) return EFI_UNSUPPORTED;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) return EFI_INVALID_PARAMETER;
  EFI_STATUS fault;
  // Injected faults come after the argument checks, so a malformed call gets its own error and
  // does not reach them.
  if (internal::TakeSetVariableFault(name, &fault)) return fault;

  std::u16string key(name, length);
  Variable *v = Lookup(*vendor, key);
  if (v && !Visible(*v)) v = nullptr;
  bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
  uint32_t stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // Deletion is requested by empty data without the append bit, or by leaving out both access
  // bits; attributes 0 with 5 bytes of data also deletes.
  bool remove = (size == 0 && !append) || !(attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));
  if (BootServicesExited()) {
    // At run time only non-volatile runtime variables can be written, created or deleted.
    uint32_t effective = remove && v ? v->attributes : stored;
    // A deletion is judged by the attributes of the existing variable, because the caller may pass
    // 0 for them.
    if (!(effective & EFI_VARIABLE_RUNTIME_ACCESS) || !(effective & EFI_VARIABLE_NON_VOLATILE)) return EFI_INVALID_PARAMETER;
  }
  if (remove) {
    if (!v) return EFI_NOT_FOUND;
    // Turns the pointer into an index for erase; v must not be used after this.
    gVars.erase(gVars.begin() + (v - gVars.data()));
    return EFI_SUCCESS;
  }
  // Attributes are fixed at creation, so changing them means deleting the variable first. The
  // append bit is an instruction for one call and is left out of the comparison.
  if (v && v->attributes != stored) return EFI_INVALID_PARAMETER;
  // Appending nothing succeeds without creating an absent variable.
  if (append && size == 0) return EFI_SUCCESS;
  size_t data_after = (append && v ? v->data.size() : 0) + size;
  uint64_t entry = (length + 1) * 2 + data_after;
  if (entry > Config().max_variable_size) return EFI_OUT_OF_RESOURCES;
  bool non_volatile = stored & EFI_VARIABLE_NON_VOLATILE;
  // The old entry is credited back because the write replaces it. Growing a four-character
  // variable from 3 to 5 bytes gives an entry of 15 and a credit of 13, a net 2. The attributes
  // match by now, so the old entry is part of the same total and the subtraction cannot wrap.
  uint64_t replaced = v ? (v->name.size() + 1) * 2 + v->data.size() : 0;
  if (Used(non_volatile) - replaced + entry > Config().variable_storage) return EFI_OUT_OF_RESOURCES;
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  if (!v) {
    gVars.push_back({*vendor, key, stored, {}});
    // push_back may move the elements, so the pointer is taken from the vector afterwards.
    v = &gVars.back();
  }
  // An append keeps the old bytes and adds to them. Size is above zero here, since empty writes
  // have returned earlier.
  if (!append) v->data.clear();
  v->data.insert(v->data.end(), bytes, bytes + size);
  return EFI_SUCCESS;
}

// An empty name starts the walk. Otherwise the given name and vendor are located again on each
// call and the next visible entry is returned, so no cursor is kept between calls.
EFI_STATUS GetNextVariableNameImpl(UINTN *size, CHAR16 *name, EFI_GUID *vendor) {
  if (!size || !name || !vendor) return EFI_INVALID_PARAMETER;
  // The size is in bytes and bounds the scan, so the input name needs its NUL inside the caller's
  // buffer.
  size_t length = NameLength(name, *size / sizeof(CHAR16));
  if (length == SIZE_MAX) return EFI_INVALID_PARAMETER;
  size_t next = 0;
  if (length) {
    std::u16string current(name, length);
    size_t i = 0;
    for (; i < gVars.size(); i++)
      if (Visible(gVars[i]) && EfiGuidEqual(gVars[i].vendor, *vendor) && gVars[i].name == current) break;
    // A caller that deletes the variable it has just been given cannot continue from that name.
    if (i == gVars.size()) return EFI_INVALID_PARAMETER;
    next = i + 1;
  }
  while (next < gVars.size() && !Visible(gVars[next])) next++;
  if (next >= gVars.size()) return EFI_NOT_FOUND;
  const Variable &v = gVars[next];
  size_t needed = (v.name.size() + 1) * sizeof(CHAR16);
  // Name and vendor stay untouched here, so the caller can repeat the call with a larger buffer
  // holding the same name.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(name, v.name.c_str(), needed);
  *vendor = v.vendor;
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS QueryVariableInfoImpl(UINT32 attributes, UINT64 *maximum_storage, UINT64 *remaining, UINT64 *maximum_size) {
  if (!maximum_storage || !remaining || !maximum_size || attributes == 0 || (attributes & ~kKnownAttributes)) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) return EFI_INVALID_PARAMETER;
  if (attributes & kAuthenticatedAttributes) return EFI_UNSUPPORTED;
  if (BootServicesExited() && !(attributes & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_INVALID_PARAMETER;
  // The non-volatile bit selects which total is reported; each kind is measured against the full
  // configured storage. PutVariable can push a total past that limit, so the remainder below stops
  // at zero.
  uint64_t used = Used(attributes & EFI_VARIABLE_NON_VOLATILE);
  *maximum_storage = Config().variable_storage;
  *remaining = used < Config().variable_storage ? Config().variable_storage - used : 0;
  *maximum_size = Config().max_variable_size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, VOID *data) {
  // Saved first because the call may overwrite the size, and the log shows both values.
  uint64_t given = size ? *size : 0;
  EFI_STATUS status =
      internal::TakeGetVariableFault() ? EFI_DEVICE_ERROR : GetVariableImpl(name, vendor, attributes, size, data);
  internal::Log("GetVariable", {given, size ? *size : 0}, status, Describe(name, vendor));
  return status;
}

EFI_STATUS EFIAPI SetVariable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes, UINTN size, const VOID *data) {
  EFI_STATUS status = SetVariableImpl(name, vendor, attributes, size, data);
  internal::Log("SetVariable", {attributes, size}, status, Describe(name, vendor));
  return status;
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN *size, CHAR16 *name, EFI_GUID *vendor) {
  uint64_t given = size ? *size : 0;
  EFI_STATUS status = GetNextVariableNameImpl(size, name, vendor);
  // The name is logged only on success, when it is known to be terminated; after a failure,
  // scanning it could run past the caller's buffer.
  internal::Log("GetNextVariableName", {given, size ? *size : 0}, status,
                status == EFI_SUCCESS ? Describe(name, vendor) : "");
  return status;
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 attributes, UINT64 *maximum_storage, UINT64 *remaining, UINT64 *maximum_size) {
  EFI_STATUS status = QueryVariableInfoImpl(attributes, maximum_storage, remaining, maximum_size);
  internal::Log("QueryVariableInfo", {attributes}, status);
  return status;
}

}  // namespace

// Writes directly to the store, without the attribute, size and storage checks, the injected
// faults or the log. Replacing a variable keeps its place in the walk order.
void PutVariable(const EFI_GUID &vendor, const std::u16string &name, uint32_t attributes, const std::vector<uint8_t> &data) {
  if (Variable *v = Lookup(vendor, name)) {
    v->attributes = attributes;
    v->data = data;
    return;
  }
  gVars.push_back({vendor, name, attributes, data});
}

void PutVariableString(const EFI_GUID &vendor, const std::u16string &name, uint32_t attributes, const std::string &bytes) {
  PutVariable(vendor, name, attributes, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Finds variables hidden at run time as well, and copies the match so that later store changes do
// not affect it. A null out only tests for presence.
bool FindVariable(const EFI_GUID &vendor, const std::u16string &name, Variable *out) {
  Variable *v = Lookup(vendor, name);
  if (v && out) *out = *v;
  return v != nullptr;
}

// Works regardless of attributes and boot phase, unlike deletion through SetVariable.
bool RemoveVariable(const EFI_GUID &vendor, const std::u16string &name) {
  Variable *v = Lookup(vendor, name);
  if (!v) return false;
  gVars.erase(gVars.begin() + (v - gVars.data()));
  return true;
}

std::vector<Variable> Variables() { return gVars; }

namespace internal {

void VariablesReset() { gVars.clear(); }

// Sets only the four variable services and leaves the rest of the table as it is.
void FillVariableServices(EFI_RUNTIME_SERVICES *rt) {
  rt->GetVariable = GetVariable;
  rt->SetVariable = SetVariable;
  rt->GetNextVariableName = GetNextVariableName;
  rt->QueryVariableInfo = QueryVariableInfo;
}

}  // namespace internal
}  // namespace simfw
