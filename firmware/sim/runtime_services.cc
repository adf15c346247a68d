// The runtime-services table: time and wake-up time on the virtual clock, reset, the switch to virtual
// addressing (checked against the firmware's own runtime regions), pointer conversion and the rest.
#include <string.h>

#include "sim/event_groups.h"
#include "sim/firmware_state.h"

namespace simfw {
namespace {

constexpr UINTN EFI_OPTIONAL_PTR = 0x1;
constexpr size_t kMaxResetData = 0x10000;

struct RuntimeState {
  int64_t base_seconds = 0;   // wall time, in seconds since 1970, at clock offset base_clock_ns
  uint32_t base_nanoseconds = 0;
  uint64_t base_clock_ns = 0;
  INT16 time_zone = EFI_UNSPECIFIED_TIMEZONE;
  UINT8 daylight = 0;
  bool wakeup_enabled = false;
  EFI_TIME wakeup = {};
  bool virtual_map_set = false;
  // True only while the change event is signalled and the system table is converted; outside that
  // window ConvertPointerImpl refuses non-null pointers.
  bool in_virtual_map_change = false;
  std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map;
  std::vector<EFI_MEMORY_DESCRIPTOR> runtime_at_exit;  // the firmware's runtime regions when boot services ended
  uint32_t high_monotonic = 0;
};

RuntimeState gRt;

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year. Years then start in March and the
  // leap day falls at the end, where it cannot shift the other months.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years too.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March = 0, and (153 * month + 2) / 5 gives the days before each. Adding -3 to
  // the unsigned month wraps around to the right result.
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 the era is 4 and the day of era 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, going through the same March-based years. Day 0 gives era 4, year
// of era 369, day of year 306 and month index 10, which is January 1st; the year is then raised by
// one to 1970.
void CivilFromDays(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365; otherwise late days of an era
  // would land in the following year.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool LeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool ValidTime(const EFI_TIME &t) {
  static const uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12) return false;
  // The leap day is added only for February: 2024 allows 29 days, 1900 only 28.
  unsigned days = kDays[t.Month - 1] + (t.Month == 2 && LeapYear(t.Year));
  if (t.Day < 1 || t.Day > days || t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Nanosecond > 999999999) return false;
  if (t.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (t.TimeZone < -1440 || t.TimeZone > 1440)) return false;
  return (t.Daylight & ~3) == 0;
}

// Setting the time moves the base and leaves the virtual clock alone, so timers are not disturbed.
// The time zone is kept and handed back but never applied to the seconds.
void SetWallTime(const EFI_TIME &t) {
  gRt.base_seconds = DaysFromCivil(t.Year, t.Month, t.Day) * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
  gRt.base_nanoseconds = t.Nanosecond;
  gRt.base_clock_ns = internal::ClockNs();
  gRt.time_zone = t.TimeZone;
  gRt.daylight = t.Daylight;
}

EFI_TIME WallTime() {
  // The stored fraction is added before splitting, so it carries: a base of 600,000,000 ns plus
  // 500,000,000 ns elapsed gives one more second and 100,000,000 ns.
  uint64_t elapsed = internal::ClockNs() - gRt.base_clock_ns + gRt.base_nanoseconds;
  int64_t seconds = gRt.base_seconds + static_cast<int64_t>(elapsed / 1000000000ull);
  // Rounds down for times before 1970, keeping the rest within 0 to 86399: second -1 becomes day
  // -1 with rest 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t rest = seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  EFI_TIME t = {};
  t.Year = static_cast<UINT16>(y);
  t.Month = static_cast<UINT8>(m);
  t.Day = static_cast<UINT8>(d);
  t.Hour = static_cast<UINT8>(rest / 3600);
  t.Minute = static_cast<UINT8>(rest / 60 % 60);
  t.Second = static_cast<UINT8>(rest % 60);
  t.Nanosecond = static_cast<UINT32>(elapsed % 1000000000ull);
  t.TimeZone = gRt.time_zone;
  t.Daylight = gRt.daylight;
  return t;
}

EFI_STATUS EFIAPI GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  if (time) {
    *time = WallTime();
    if (capabilities) *capabilities = {1, 50000000, false};
    status = EFI_SUCCESS;
  }
  internal::Log("GetTime", {reinterpret_cast<uint64_t>(time)}, status);
  return status;
}

EFI_STATUS EFIAPI SetTime(EFI_TIME *time) {
  EFI_STATUS status = time && ValidTime(*time) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  if (status == EFI_SUCCESS) SetWallTime(*time);
  internal::Log("SetTime", {reinterpret_cast<uint64_t>(time)}, status);
  return status;
}

EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *enabled, BOOLEAN *pending, EFI_TIME *time) {
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  if (enabled && pending && time) {
    *enabled = gRt.wakeup_enabled;
    *pending = false;
    *time = gRt.wakeup;
    status = EFI_SUCCESS;
  }
  internal::Log("GetWakeupTime", {}, status);
  return status;
}

EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN enable, EFI_TIME *time) {
  EFI_STATUS status = EFI_SUCCESS;
  // Enabling with a missing or invalid time changes nothing. Disabling ignores `time` and keeps
  // the stored one, which GetWakeupTime still returns.
  if (enable) {
    if (!time || !ValidTime(*time)) status = EFI_INVALID_PARAMETER;
    else gRt.wakeup = *time;
  }
  if (status == EFI_SUCCESS) gRt.wakeup_enabled = enable != 0;
  internal::Log("SetWakeupTime", {enable}, status);
  return status;
}

// Whether the runtime descriptors of `map` cover [start, start + pages) without a gap.
bool Covered(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, uint64_t start, uint64_t pages) {
  uint64_t at = start, end = start + pages * EFI_PAGE_SIZE;
  // The map may be in any order, so passes repeat until one makes no progress. For three pages
  // from 0x1000 and a map listing 0x3000 (one page) before 0x1000 (two pages), the first pass
  // reaches 0x3000 and the second 0x4000.
  for (bool progressed = true; at < end && progressed;) {
    progressed = false;
    for (const EFI_MEMORY_DESCRIPTOR &d : map) {
      uint64_t d_end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
      if ((d.Attribute & EFI_MEMORY_RUNTIME) && d.PhysicalStart <= at && at < d_end) {
        at = d_end;
        progressed = true;
      }
    }
  }
  return at >= end;
}

EFI_STATUS ConvertPointerImpl(UINTN disposition, VOID **address);

EFI_STATUS SetVirtualAddressMapImpl(UINTN map_size, UINTN descriptor_size, UINT32 version, EFI_MEMORY_DESCRIPTOR *map) {
  // The map can be set once per machine, after boot services end. A call that fails below leaves
  // the flag clear, so the caller may try again.
  if (!BootServicesExited() || gRt.virtual_map_set) return EFI_UNSUPPORTED;
  // The size check comes first so that the modulo and the division never see a zero divisor.
  if (!map || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || version != EFI_MEMORY_DESCRIPTOR_VERSION ||
      map_size % descriptor_size != 0 || map_size / descriptor_size > 0x10000)
    return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> given;
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(map);
  // Steps by the caller's descriptor size, which may exceed the structure's, and copies only the
  // known part of each entry.
  for (size_t offset = 0; offset < map_size; offset += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, bytes + offset, sizeof d);
    given.push_back(d);
  }
  std::vector<EFI_MEMORY_DESCRIPTOR> runtime;
  for (const EFI_MEMORY_DESCRIPTOR &d : given) {
    if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
    // With at most 2^40 pages, the byte counts computed below stay at or under 2^52 and cannot
    // overflow.
    if (d.NumberOfPages == 0 || d.NumberOfPages > (1ull << 40) || (d.PhysicalStart & (EFI_PAGE_SIZE - 1)) ||
        (d.VirtualStart & (EFI_PAGE_SIZE - 1)))
      return EFI_INVALID_PARAMETER;
    runtime.push_back(d);
  }
  // Runtime ranges may not overlap, physically or virtually.
  for (size_t i = 0; i < runtime.size(); i++) {
    for (size_t j = i + 1; j < runtime.size(); j++) {
      const EFI_MEMORY_DESCRIPTOR &a = runtime[i], &b = runtime[j];
      uint64_t a_bytes = a.NumberOfPages * EFI_PAGE_SIZE, b_bytes = b.NumberOfPages * EFI_PAGE_SIZE;
      // The ranges are half-open, so neighbours may touch: one page at 0x1000 and another at
      // 0x2000 do not overlap.
      if (a.PhysicalStart < b.PhysicalStart + b_bytes && b.PhysicalStart < a.PhysicalStart + a_bytes) return EFI_INVALID_PARAMETER;
      if (a.VirtualStart < b.VirtualStart + b_bytes && b.VirtualStart < a.VirtualStart + a_bytes) return EFI_INVALID_PARAMETER;
    }
  }
  for (const EFI_MEMORY_DESCRIPTOR &region : gRt.runtime_at_exit)
    if (!Covered(runtime, region.PhysicalStart, region.NumberOfPages)) return EFI_NO_MAPPING;
  // All checks are done and nothing has been changed until here. The map and the window flag must
  // be set before the event, because handlers call ConvertPointer, which reads both.
  gRt.virtual_map = given;
  gRt.virtual_map_set = true;
  gRt.in_virtual_map_change = true;
  internal::SignalGroup(kEventGroupVirtualAddressChange);
  // The system table's pointers into runtime memory now hold virtual addresses, as the OS will map them. The
  // service entry points are host code and stay where they are.
  EFI_SYSTEM_TABLE *st = SystemTable();
  // The optional flag lets a null table pointer pass unchanged. A pointer outside the runtime
  // ranges also keeps its value, since the status is ignored.
  ConvertPointerImpl(EFI_OPTIONAL_PTR, reinterpret_cast<void **>(&st->RuntimeServices));
  ConvertPointerImpl(EFI_OPTIONAL_PTR, reinterpret_cast<void **>(&st->FirmwareVendor));
  ConvertPointerImpl(EFI_OPTIONAL_PTR, reinterpret_cast<void **>(&st->ConfigurationTable));
  // The three pointers are part of the table the checksum covers, so it is computed after they
  // change.
  internal::RefreshSystemTableCrc();
  gRt.in_virtual_map_change = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 version, EFI_MEMORY_DESCRIPTOR *map) {
  EFI_STATUS status = SetVirtualAddressMapImpl(map_size, descriptor_size, version, map);
  internal::Log("SetVirtualAddressMap", {map_size, descriptor_size, version, reinterpret_cast<uint64_t>(map)}, status);
  return status;
}

EFI_STATUS ConvertPointerImpl(UINTN disposition, VOID **address) {
  if (!address) return EFI_INVALID_PARAMETER;
  // Null is settled before the window check, so an optional null pointer succeeds at any time.
  if (!*address) return (disposition & EFI_OPTIONAL_PTR) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  if (!gRt.in_virtual_map_change) return EFI_UNSUPPORTED;
  uint64_t physical = reinterpret_cast<uint64_t>(*address);
  for (const EFI_MEMORY_DESCRIPTOR &d : gRt.virtual_map) {
    if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
    // Comparing the offset with the length avoids computing an end address that could overflow.
    // With a range at 0x5000 mapped to 0x90000, 0x5010 becomes 0x90010.
    if (physical >= d.PhysicalStart && physical - d.PhysicalStart < d.NumberOfPages * EFI_PAGE_SIZE) {
      *address = reinterpret_cast<void *>(physical - d.PhysicalStart + d.VirtualStart);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ConvertPointer(UINTN disposition, VOID **address) {
  // The conversion overwrites the pointer in place, so the old value is saved for the log.
  uint64_t before = address ? reinterpret_cast<uint64_t>(*address) : 0;
  EFI_STATUS status = ConvertPointerImpl(disposition, address);
  internal::Log("ConvertPointer", {disposition, before, status == EFI_SUCCESS ? reinterpret_cast<uint64_t>(*address) : 0}, status);
  return status;
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *high) {
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  // Incremented before it is returned, so the first call on a new machine gives 1.
  if (high) {
    *high = ++gRt.high_monotonic;
    status = EFI_SUCCESS;
  }
  internal::Log("GetNextHighMonotonicCount", {high ? *high : 0}, status);
  return status;
}

VOID EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size, const VOID *data) {
  {
    // As in SimProcessorEnterKernel, the block ends the outcome's lifetime before EndPendingRun.
    internal::Log("ResetSystem", {type, status, data_size}, EFI_SUCCESS);
    Outcome outcome;
    outcome.kind = Outcome::Reset;
    outcome.status = status;
    outcome.reset_type = type;
    if (data && data_size) {
      const uint8_t *bytes = static_cast<const uint8_t *>(data);
      // The data is copied, up to 64 KiB, so the outcome does not refer to the caller's buffer.
      outcome.reset_data.assign(bytes, bytes + std::min(data_size, kMaxResetData));
    }
    outcome.time_us = NowUs();
    internal::SetPendingOutcome(outcome);
  }
  internal::EndPendingRun();
}

EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN count, EFI_PHYSICAL_ADDRESS) {
  internal::Log("UpdateCapsule", {count}, EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN count, UINT64 *, EFI_RESET_TYPE *) {
  internal::Log("QueryCapsuleCapabilities", {count}, EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

}  // namespace

bool VirtualAddressMapSet() { return gRt.virtual_map_set; }
const std::vector<EFI_MEMORY_DESCRIPTOR> &VirtualAddressMap() { return gRt.virtual_map; }
EFI_TIME CurrentTime() { return WallTime(); }

namespace internal {

void RuntimeServicesReset(EFI_RUNTIME_SERVICES *rt) {
  // State is cleared before SetWallTime, which ties the start time to the current clock reading;
  // the other order would wipe it.
  gRt = {};
  SetWallTime(Config().start_time);
  // Entries not filled in below stay null instead of keeping old contents.
  memset(rt, 0, sizeof *rt);
  rt->Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt->Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  rt->Hdr.HeaderSize = sizeof *rt;
  rt->GetTime = GetTime;
  rt->SetTime = SetTime;
  rt->GetWakeupTime = GetWakeupTime;
  rt->SetWakeupTime = SetWakeupTime;
  rt->SetVirtualAddressMap = SetVirtualAddressMap;
  rt->ConvertPointer = ConvertPointer;
  rt->GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  rt->ResetSystem = ResetSystem;
  rt->UpdateCapsule = UpdateCapsule;
  rt->QueryCapsuleCapabilities = QueryCapsuleCapabilities;
  FillVariableServices(rt);
  // Comes last because the checksum covers every pointer set above, including the variable
  // services.
  UpdateTableCrc(&rt->Hdr);
}

// Must run as boot services end: SetVirtualAddressMap checks coverage against this snapshot, and
// an empty one would let a map without the firmware's regions pass.
void RuntimeNoteExitBootServices() { gRt.runtime_at_exit = RuntimeRegions(); }

}  // namespace internal
}  // namespace simfw
