// Fault injection: allocations, the exit from boot services, variable writes and device reads that fail on
// request.
#include "sim/firmware_state.h"

namespace simfw {
namespace {

// Fails calls number [first, first + count) of a service, counted from the moment the fault was set.
struct CountedFault {
  // Calls are numbered from 1, since Take counts before it compares.
  uint64_t calls = 0;
  uint64_t first = 0;
  uint64_t count = 0;

  // Call once per service call, as calls that pass are counted too. With first 3 and count 2,
  // calls 3 and 4 fail and call 5 passes. A count of 0 never fails.
  bool Take() {
    calls++;
    return count != 0 && calls >= first && calls < first + count;
  }
};

// A variable write that fails with a given status. An empty name matches every variable.
struct NamedFault {
  std::u16string name;
  EFI_STATUS status;
  uint32_t remaining;
  uint32_t skip;  // matching calls that still pass before the first failure
};

// A read failure tied to one byte offset on a device. An empty device name matches every device.
struct ReadFault {
  std::string device;
  uint64_t offset;
  EFI_STATUS status;
  uint32_t remaining;
};

CountedFault gPages, gPool, gGetVariable;
uint32_t gExitBootServicesFailures = 0;
std::vector<NamedFault> gVariableFaults;
std::vector<ReadFault> gReadFaults;

}  // namespace

// Setting the fault replaces the earlier one and restarts the count at 0, so nth is relative to
// this moment.
void FailAllocatePages(uint32_t nth, uint32_t count) { gPages = {0, nth, count}; }
void FailAllocatePool(uint32_t nth, uint32_t count) { gPool = {0, nth, count}; }
void FailExitBootServices(uint32_t times) { gExitBootServicesFailures = times; }

void FailSetVariable(const std::u16string &name, EFI_STATUS status, uint32_t count, uint32_t nth) {
  // Faults add up instead of replacing each other. nth counts from 1, so nth 3 lets two matching
  // writes pass; 0 acts like 1.
  gVariableFaults.push_back({name, status, count, nth ? nth - 1 : 0});
}

void FailGetVariable(uint32_t nth, uint32_t count) { gGetVariable = {0, nth, count}; }

void FailReadAt(const std::string &device, uint64_t offset, EFI_STATUS status, uint32_t count) {
  gReadFaults.push_back({device, offset, status, count});
}

bool TakeReadFault(const std::string &device, uint64_t offset, uint64_t length, EFI_STATUS *status) {
  for (ReadFault &fault : gReadFaults) {
    if (fault.remaining == 0 || (!fault.device.empty() && fault.device != device)) continue;
    // Hits when the fault's offset lies inside the read. A read of 512 bytes at 4096 covers 4096
    // to 4607, so a fault at 4608 misses. Subtracting avoids an overflow of offset + length.
    if (fault.offset < offset || fault.offset - offset >= length) continue;
    fault.remaining--;
    if (status) *status = fault.status;
    return true;
  }
  return false;
}

void ClearFaults() {
  gPages = {};
  gPool = {};
  gGetVariable = {};
  gExitBootServicesFailures = 0;
  gVariableFaults.clear();
  gReadFaults.clear();
}

namespace internal {

void FaultsReset() { ClearFaults(); }
bool TakeAllocatePagesFault() { return gPages.Take(); }
bool TakeAllocatePoolFault() { return gPool.Take(); }
bool TakeGetVariableFault() { return gGetVariable.Take(); }

bool TakeExitBootServicesFault() {
  if (gExitBootServicesFailures == 0) return false;
  gExitBootServicesFailures--;
  return true;
}

bool TakeSetVariableFault(const char16_t *name, EFI_STATUS *status) {
  for (NamedFault &fault : gVariableFaults) {
    if (fault.remaining == 0 || (!fault.name.empty() && fault.name != name)) continue;
    // A fault that is still skipping uses up one skip and lets later faults in the list decide
    // this call. Once a fault fires, those behind it do not see the call.
    if (fault.skip) {
      fault.skip--;
      continue;
    }
    fault.remaining--;
    *status = fault.status;
    return true;
  }
  return false;
}

}  // namespace internal
}  // namespace simfw
