#include "handoff/memory_map_final.h"

#include "arch/arch.h"
#include "boot/boot_globals.h"
#include "boot/quiesce.h"
#include "diag/performance_records.h"
#include "handoff/boot_args.h"
#include "handoff/platform_nodes.h"
#include "lib/checked_math.h"
#include "lib/console.h"
#include "lib/crc32.h"
#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/kernel_memory.h"
#include "lib/memory_map.h"
#include "lib/memory_utils.h"
#include "lib/pool.h"
#include "lib/string_utils.h"

namespace {

// Bytes added to a reported map size, because allocating the buffer can itself add descriptors to
// the map.
constexpr UINTN kMapSlack = 512;
constexpr UINTN kMapReadTries = 4;
constexpr UINTN kExitRounds = 5;
constexpr UINT64 kPageMask = EFI_PAGE_SIZE - 1;
constexpr UINT64 kAcpiWindowFloor = 16 * 1024;     // a window this close to the start keeps the head
constexpr UINT64 kAcpiWindowCeiling = 32 * 1024;   // ... and this close to the end takes the tail
// More configuration tables than this is a broken system table, not a real one.
constexpr UINTN kMaxConfigurationTables = 1024;

// Compared as whole strings; a match enlarges the runtime area by kRuntimeAreaExtraPages.
const CHAR8 *const kLargeRuntimeAreaPlatforms[14] = {
    "VMM",            "Board-2A6C0F13", "Board-3B7D1024", "Board-4C8E2135", "Board-5D9F3246",
    "Board-6EA04357", "Board-7FB15468", "Board-80C26579", "Board-91D3768A", "Board-A2E4879B",
    "Board-B3F598AC", "Board-C406A9BD", "Board-D517BACE", "Board-E628CBDF",
};

// "VMM" under a hypervisor, else the board identifier.
const CHAR8 *PlatformIdentifier() {
  // Null when the identifier cannot be read, which PlatformNeedsLargeRuntimeArea takes as no
  // match.
  const CHAR8 *board_id = nullptr;
  return EFI_ERROR(GetBoardId(&board_id)) ? nullptr : board_id;
}

// After the exit nothing is left to return to. The console is written only while the system table still
// names one (the firmware clears it at the exit).
[[noreturn]] void HaltAfterExit(const CHAR8 *message) {
  ConsolePrint("%s", message);
  ArchDisableInterrupts();
  // The loop goes back to idling if the processor wakes.
  for (;;) CpuIdle();
}

UINT8 *Bytes(const void *p) { return reinterpret_cast<UINT8 *>(const_cast<void *>(p)); }
EFI_MEMORY_DESCRIPTOR *At(const void *p) { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(const_cast<void *>(p)); }

// The whole stride must lie before end, so a partial descriptor at the tail is not read: with a
// stride of 48 and 40 bytes left the walk stops.
bool Holds(const EFI_MEMORY_DESCRIPTOR *d, const EFI_MEMORY_DESCRIPTOR *end, UINTN descriptor_size) {
  return Bytes(d) + descriptor_size <= Bytes(end);
}

// The order check comes first because the subtraction would wrap if at were past limit. With 100
// bytes left and a stride of 48, two descriptors fit and three do not.
bool RoomFor(const EFI_MEMORY_DESCRIPTOR *at, const EFI_MEMORY_DESCRIPTOR *limit, UINTN descriptors, UINTN descriptor_size) {
  return Bytes(at) <= Bytes(limit) && static_cast<UINTN>(Bytes(limit) - Bytes(at)) / descriptor_size >= descriptors;
}

// Comparing the offset avoids computing start plus size, which could wrap at the top of the
// address space. A region of 0 pages holds no address.
bool InRange(UINT64 address, UINT64 start, UINT64 pages) {
  return address >= start && address - start < pages * EFI_PAGE_SIZE;
}

// Appends a descriptor of the given shape at *end, advancing it, with the rest of the descriptor (beyond the
// record, when the firmware's stride is larger) zero.
void AppendDescriptor(EFI_MEMORY_DESCRIPTOR **end, UINTN descriptor_size, UINT32 type, UINT64 start, UINT64 pages,
                      UINT64 attribute) {
  ZeroMemory(*end, descriptor_size);
  (*end)->Type = type;
  (*end)->PhysicalStart = start;
  (*end)->VirtualStart = 0;
  (*end)->NumberOfPages = pages;
  (*end)->Attribute = attribute;
  *end = NextMemoryDescriptor(*end, descriptor_size);
}

// These types become free memory for the kernel after the exit, so a work area inside them needs a
// reservation. An address in a region of another type is left alone.
bool AcpiWorkAreaHost(UINT32 type) {
  return type == EfiLoaderCode || type == EfiLoaderData || type == EfiBootServicesCode ||
         type == EfiBootServicesData || type == EfiConventionalMemory;
}

// A runtime code or data region whose virtual start maps to another physical place than where it is.
bool IsMoved(const EFI_MEMORY_DESCRIPTOR *d) {
  return (d->Type == EfiRuntimeServicesCode || d->Type == EfiRuntimeServicesData) &&
         (d->Attribute & EFI_MEMORY_RUNTIME) && d->NumberOfPages != 0 &&
         KernelToPhysical(d->VirtualStart) != d->PhysicalStart;
}

// Looks an address up by the old physical place of a region. It depends on the type, runtime
// attribute and virtual start still being set, so it finds nothing once RelocateRuntimeServices
// has turned the old regions into free memory.
const EFI_MEMORY_DESCRIPTOR *MovedRegionHolding(const EFI_MEMORY_DESCRIPTOR *map, const EFI_MEMORY_DESCRIPTOR *end,
                                                UINTN descriptor_size, UINT64 address) {
  for (const EFI_MEMORY_DESCRIPTOR *d = map; Holds(d, end, descriptor_size); d = NextMemoryDescriptor(d, descriptor_size))
    if (IsMoved(d) && InRange(address, d->PhysicalStart, d->NumberOfPages)) return d;
  return nullptr;
}

// Where the bytes at a (physical or already converted virtual) address lie now that regions have moved, and
// how many bytes of their region follow; a plain physical address outside every runtime region is itself.
UINT64 ReadableAddress(const EFI_MEMORY_DESCRIPTOR *map, const EFI_MEMORY_DESCRIPTOR *end, UINTN descriptor_size,
                       UINT64 address, UINT64 *available) {
  *available = ~0ull;
  for (const EFI_MEMORY_DESCRIPTOR *d = map; Holds(d, end, descriptor_size); d = NextMemoryDescriptor(d, descriptor_size)) {
    if (!(d->Attribute & EFI_MEMORY_RUNTIME) || d->NumberOfPages == 0) continue;
    // Where the region's bytes are at present: the new place for a moved region, the original one
    // otherwise.
    UINT64 now = IsMoved(d) ? KernelToPhysical(d->VirtualStart) : d->PhysicalStart;
    UINT64 bytes = d->NumberOfPages * EFI_PAGE_SIZE;
    // An old physical address keeps its offset: if a region moved from 0x7F000000 to 0x2000000,
    // then 0x7F000120 is read at 0x2000120.
    if (IsMoved(d) && InRange(address, d->PhysicalStart, d->NumberOfPages)) {
      *available = bytes - (address - d->PhysicalStart);
      return now + (address - d->PhysicalStart);
    }
    // The firmware may already have converted the pointer to a virtual one. A virtual start of 0
    // means none was assigned, so it is not matched.
    if (d->VirtualStart && InRange(address, d->VirtualStart, d->NumberOfPages)) {
      *available = bytes - (address - d->VirtualStart);
      return now + (address - d->VirtualStart);
    }
  }
  return address;
}

// The checksum covers its own field, which must therefore be 0 while it is computed. A header size
// outside the range from the bare header to the full structure is replaced by the structure's
// size.
void RefreshHeaderCrc(EFI_SYSTEM_TABLE *st) {
  UINT32 size = st->Hdr.HeaderSize;
  if (size < sizeof(EFI_TABLE_HEADER) || size > sizeof(EFI_SYSTEM_TABLE)) size = sizeof(EFI_SYSTEM_TABLE);
  st->Hdr.CRC32 = 0;
  st->Hdr.CRC32 = Crc32(0, st, size);
}

// Virtual starts for every runtime descriptor, in map order from the base; type 0 never is runtime. Checked
// in full before anything is written, so that a map the area cannot hold is left as it was.
EFI_STATUS AssignVirtualStarts(EFI_MEMORY_DESCRIPTOR *map, EFI_MEMORY_DESCRIPTOR *end, UINTN descriptor_size,
                               UINT64 area_start, UINT64 area_end, UINT64 virtual_base, UINT64 *assigned_pages) {
  // The first pass only checks and the second repeats the same walk with writing on. Regions are
  // packed without gaps: with 3 and then 2 pages they start at the base and at base + 0x3000, and
  // 5 pages are reported. Reserved descriptors lose their runtime attribute in the writing pass,
  // so the later steps skip them as well.
  UINT64 area_pages = area_end > area_start ? (area_end - area_start) / EFI_PAGE_SIZE : 0;
  for (bool write = false;; write = true) {
    UINT64 next = virtual_base, pages = 0;
    for (EFI_MEMORY_DESCRIPTOR *d = map; Holds(d, end, descriptor_size); d = NextMemoryDescriptor(d, descriptor_size)) {
      if (d->Type == EfiReservedMemoryType) {
        if (write) d->Attribute &= ~EFI_MEMORY_RUNTIME;
        continue;
      }
      if (!(d->Attribute & EFI_MEMORY_RUNTIME)) continue;
      // pages never exceeds area_pages, so the subtraction cannot wrap. The test also bounds
      // NumberOfPages before it is multiplied into bytes.
      if (d->NumberOfPages > area_pages - pages) return EFI_NO_MAPPING;
      UINT64 bytes = d->NumberOfPages * EFI_PAGE_SIZE;
      UINT64 physical = KernelToPhysical(next);
      // The physical place behind the virtual address must lie in the area too; subtracting from
      // area_end avoids an overflowing sum.
      if (physical < area_start || physical > area_end || bytes > area_end - physical) return EFI_NO_MAPPING;
      if (write) d->VirtualStart = next;
      next += bytes;
      pages += d->NumberOfPages;
    }
    *assigned_pages = pages;
    if (write) return EFI_SUCCESS;
  }
}

// The configuration table and its entries' tables point into moved regions through their old physical
// places; the kernel reaches them through the virtual ones. Reads go through where the bytes are now.
bool ConvertConfigurationTables(EFI_MEMORY_DESCRIPTOR *map, EFI_MEMORY_DESCRIPTOR *end, UINTN descriptor_size,
                                EFI_SYSTEM_TABLE *st) {
  bool changed = false;
  UINT64 tables = reinterpret_cast<UINT64>(st->ConfigurationTable);
  if (!tables) return false;
  UINT64 available = 0;
  // The old address is looked up before the field is rewritten, since the entries must be read at
  // their present physical place while the field receives a virtual address.
  UINT64 readable = ReadableAddress(map, end, descriptor_size, tables, &available);
  if (const EFI_MEMORY_DESCRIPTOR *r = MovedRegionHolding(map, end, descriptor_size, tables)) {
    st->ConfigurationTable = reinterpret_cast<EFI_CONFIGURATION_TABLE *>(tables - r->PhysicalStart + r->VirtualStart);
    changed = true;
  }
  UINTN count = st->NumberOfTableEntries;
  // The array must end inside its region: with 240 bytes left and 24-byte entries, at most 10 are
  // accepted. Beyond that the entries stay untouched, but a converted array pointer is still
  // reported so that the checksum is renewed.
  if (count > kMaxConfigurationTables || count > available / sizeof(EFI_CONFIGURATION_TABLE)) return changed;
  auto *entries = reinterpret_cast<EFI_CONFIGURATION_TABLE *>(readable);
  for (UINTN i = 0; i < count; i++) {
    UINT64 table = reinterpret_cast<UINT64>(entries[i].VendorTable);
    // The offset into the region is kept, so a table 0x1040 bytes into the old region ends up
    // 0x1040 bytes past its virtual start. Tables outside moved regions keep their address.
    if (const EFI_MEMORY_DESCRIPTOR *r = MovedRegionHolding(map, end, descriptor_size, table)) {
      entries[i].VendorTable = reinterpret_cast<VOID *>(table - r->PhysicalStart + r->VirtualStart);
      changed = true;
    }
  }
  return changed;
}

// Platforms whose runtime area gets the extra pages.
bool PlatformNeedsLargeRuntimeArea(const CHAR8 *identifier) {
  if (!identifier) return false;
  for (const CHAR8 *entry : kLargeRuntimeAreaPlatforms)
    if (StringCompare(entry, identifier) == 0) return true;
  return false;
}

}  // namespace

EFI_STATUS GetCurrentMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR **map, UINTN *map_key, UINTN *descriptor_size,
                               UINT32 *descriptor_version) {
  if (!size || !map || !map_key || !descriptor_size || !descriptor_version || !gFirmware.BootServices)
    return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  EFI_MEMORY_DESCRIPTOR *buffer = nullptr;
  UINTN capacity = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (UINTN round = 0; round < kMapReadTries; round++) {
    UINTN reported = 0;
    status = bs->GetMemoryMap(&reported, nullptr, map_key, descriptor_size, descriptor_version);
    if (status != EFI_BUFFER_TOO_SMALL) {
      FreePoolIfAny(buffer);
      FatalError("Couldn't get memory map size (%x)\n", static_cast<UINT32>(status));
    }
    if (reported > capacity) {
      FreePoolIfAny(buffer);
      buffer = CheckedAdd<UINTN>(reported, kMapSlack, &capacity)
                   ? static_cast<EFI_MEMORY_DESCRIPTOR *>(AllocatePoolUntracked(capacity))
                   : nullptr;
      if (!buffer) FatalError("Can't get current memory map (3)\n");
    }
    UINTN got = capacity;
    status = bs->GetMemoryMap(&got, buffer, map_key, descriptor_size, descriptor_version);
    if (!EFI_ERROR(status) && (*descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || got > capacity))
      status = EFI_INVALID_PARAMETER;
    if (!EFI_ERROR(status)) {
      *size = got;
      *map = buffer;
      return EFI_SUCCESS;
    }
  }
  FreePoolIfAny(buffer);
  FatalError("Can't get current memory map after retries (%x)\n", static_cast<UINT32>(status));
}

// Turns the pages around address into ACPI NVS by cutting the descriptor that holds them. A window
// near the start takes the head, one near the end takes the tail, and one between splits the
// region in three. Room is checked before anything is changed, so EFI_BUFFER_TOO_SMALL leaves the
// map as it was. The appended pieces leave the map unsorted.
EFI_STATUS ReserveAcpiWorkArea(EFI_MEMORY_DESCRIPTOR *map, EFI_MEMORY_DESCRIPTOR **map_end,
                               const EFI_MEMORY_DESCRIPTOR *map_limit, UINTN descriptor_size, UINT64 address) {
  if (!map || !map_end || !*map_end || !map_limit || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
    return EFI_INVALID_PARAMETER;
  EFI_MEMORY_DESCRIPTOR *d = map;
  for (; Holds(d, *map_end, descriptor_size); d = NextMemoryDescriptor(d, descriptor_size))
    if (AcpiWorkAreaHost(d->Type) && MemoryDescriptorPagesFit(d, d->NumberOfPages) &&
        InRange(address, d->PhysicalStart, d->NumberOfPages))
      break;
  if (!Holds(d, *map_end, descriptor_size)) return EFI_NOT_FOUND;

  const UINT64 start = d->PhysicalStart, end = MemoryDescriptorEnd(d);
  const UINT32 type = d->Type;
  const UINT64 attribute = d->Attribute;
  const UINT64 window_start = address & ~kPageMask;
  // An address that is not page-aligned makes the window reach into one more page.
  const UINT64 window_pages = kAcpiWorkAreaPages + ((address & kPageMask) ? 1 : 0);
  const UINT64 offset = address - start;

  // Up to four pages from the region's start, a separate piece in front is not kept. For an offset
  // of 0x1200, keep is 5 + 1 = 6 pages, which covers everything up to offset 0x5200.
  if (window_start < start + kAcpiWindowFloor) {
    // The head up to the window's end becomes NVS; the rest keeps its type.
    UINT64 keep = ((offset + kAcpiWindowFloor) >> 12) + ((offset & kPageMask) ? 1 : 0);
    if (keep > d->NumberOfPages) keep = d->NumberOfPages;
    bool tail = keep < d->NumberOfPages;
    if (tail && !RoomFor(*map_end, map_limit, 1, descriptor_size)) return EFI_BUFFER_TOO_SMALL;
    // This must come before the head is shortened, because the tail's length is taken from the old
    // page count.
    if (tail) AppendDescriptor(map_end, descriptor_size, type, start + keep * EFI_PAGE_SIZE, d->NumberOfPages - keep, attribute);
    d->Type = EfiACPIMemoryNVS;
    d->NumberOfPages = keep;
  } else if (end >= kAcpiWindowCeiling && window_start < end - kAcpiWindowCeiling) {
    // Three pieces result, two of them new. For a region from 0x100000 to 0x164000 and address
    // 0x120000, the head keeps 0x20 pages and the NVS piece starts at 0x120000.
    if (!RoomFor(*map_end, map_limit, 2, descriptor_size)) return EFI_BUFFER_TOO_SMALL;
    UINT64 after = window_start + window_pages * EFI_PAGE_SIZE;
    d->NumberOfPages = (window_start - start) / EFI_PAGE_SIZE;
    AppendDescriptor(map_end, descriptor_size, EfiACPIMemoryNVS, window_start, window_pages, attribute);
    AppendDescriptor(map_end, descriptor_size, type, after, (end - after) / EFI_PAGE_SIZE, attribute);
  } else {
    // Everything from the window to the region's end becomes NVS, so no small remainder is left
    // behind it. In a region from 0x100000 to 0x164000, address 0x160000 leaves 0x60 pages in
    // front and makes the last 4 NVS.
    if (!RoomFor(*map_end, map_limit, 1, descriptor_size)) return EFI_BUFFER_TOO_SMALL;
    d->NumberOfPages = (window_start - start) / EFI_PAGE_SIZE;
    AppendDescriptor(map_end, descriptor_size, EfiACPIMemoryNVS, window_start, (end - window_start) / EFI_PAGE_SIZE,
                     attribute);
  }
  return EFI_SUCCESS;
}

// Cuts the given pages out of the region that holds them and returns their descriptor in *region,
// which is null when there is no room.
EFI_STATUS SplitMemoryRegion(EFI_MEMORY_DESCRIPTOR *map, EFI_MEMORY_DESCRIPTOR *map_end,
                             EFI_MEMORY_DESCRIPTOR **new_map_end, const EFI_MEMORY_DESCRIPTOR *map_limit,
                             EFI_MEMORY_DESCRIPTOR **region, UINTN descriptor_size, UINT64 address, UINT64 pages) {
  if (!map || !map_end || !new_map_end || !*new_map_end || !map_limit || !region ||
      descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
    return EFI_INVALID_PARAMETER;
  *region = nullptr;
  // Cutting from the middle of a region leaves a piece on each side, hence up to two new
  // descriptors.
  if (!RoomFor(*new_map_end, map_limit, 2, descriptor_size)) return EFI_BUFFER_TOO_SMALL;
  // Pieces appended by earlier cuts belong to the map as well.
  EFI_MEMORY_DESCRIPTOR *search_end = Bytes(*new_map_end) > Bytes(map_end) ? *new_map_end : map_end;
  return SplitMemoryDescriptor(map, search_end, new_map_end, region, descriptor_size, address, pages);
}

EFI_STATUS RelocateRuntimeServices(EFI_MEMORY_DESCRIPTOR *map, EFI_MEMORY_DESCRIPTOR *map_end,
                                   EFI_MEMORY_DESCRIPTOR **new_map_end, const EFI_MEMORY_DESCRIPTOR *map_limit,
                                   UINTN descriptor_size, UINT32 descriptor_version, UINT64 area_start,
                                   UINT64 area_end, UINT64 virtual_base) {
  if (!map || !map_end || !new_map_end || !*new_map_end || !map_limit || Bytes(map_end) < Bytes(map) ||
      descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || !gFirmware.SystemTable)
    return EFI_INVALID_PARAMETER;
  UINT64 assigned_pages = 0;
  EFI_STATUS status =
      AssignVirtualStarts(map, map_end, descriptor_size, area_start, area_end, virtual_base, &assigned_pages);
  if (EFI_ERROR(status)) return status;

  EFI_SYSTEM_TABLE *st = gFirmware.SystemTable;
  if (assigned_pages) {
    if (!gFirmware.RuntimeServices) return EFI_INVALID_PARAMETER;
    UINTN map_size = static_cast<UINTN>(Bytes(map_end) - Bytes(map)) / descriptor_size * descriptor_size;
    status = gFirmware.RuntimeServices->SetVirtualAddressMap(map_size, descriptor_size, descriptor_version, map);
    if (EFI_ERROR(status)) return status;
  } else {
    st->RuntimeServices = nullptr;
    RefreshHeaderCrc(st);
  }

  // The firmware has fixed its own pointers where the regions are now; move them to where the kernel maps
  // them, leaving nothing behind in the pages that become free memory.
  for (EFI_MEMORY_DESCRIPTOR *d = map; Holds(d, map_end, descriptor_size); d = NextMemoryDescriptor(d, descriptor_size)) {
    if (!IsMoved(d)) continue;
    UINTN bytes = d->NumberOfPages * EFI_PAGE_SIZE;
    MoveMemory(reinterpret_cast<void *>(KernelToPhysical(d->VirtualStart)), reinterpret_cast<void *>(d->PhysicalStart), bytes);
    ZeroMemory(reinterpret_cast<void *>(d->PhysicalStart), bytes);
  }

  UINT64 table = reinterpret_cast<UINT64>(st);
  if (const EFI_MEMORY_DESCRIPTOR *r = MovedRegionHolding(map, map_end, descriptor_size, table))
    table = (table - r->PhysicalStart + (r->VirtualStart & 0xFFFFFFFFull)) & kKernelPhysicalMask;
  EFI_SYSTEM_TABLE *moved = reinterpret_cast<EFI_SYSTEM_TABLE *>(table);
  if (ConvertConfigurationTables(map, map_end, descriptor_size, moved)) RefreshHeaderCrc(moved);
  gFirmware.SystemTable = moved;

  for (EFI_MEMORY_DESCRIPTOR *d = map; Holds(d, map_end, descriptor_size); d = NextMemoryDescriptor(d, descriptor_size)) {
    if (!IsMoved(d)) continue;
    const UINT32 type = d->Type;
    const UINT64 virtual_start = d->VirtualStart, pages = d->NumberOfPages;
    d->Type = EfiConventionalMemory;
    d->Attribute &= ~EFI_MEMORY_RUNTIME;
    d->VirtualStart = 0;
    EFI_MEMORY_DESCRIPTOR *piece = nullptr;
    status = SplitMemoryRegion(map, map_end, new_map_end, map_limit, &piece, descriptor_size,
                               KernelToPhysical(virtual_start), pages);
    if (EFI_ERROR(status)) return EFI_BUFFER_TOO_SMALL;
    piece->Type = type;
    piece->VirtualStart = virtual_start;
    piece->Attribute |= EFI_MEMORY_RUNTIME;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FinalizeMemoryMap(EFI_HANDLE image_handle, BootArgs *boot_args, UINT64 acpi_work_area) {
  if (!boot_args || !gFirmware.BootServices) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;

  QuiesceDevices(false);

  UINTN snapshot_size = 0, map_key = 0, descriptor_size = 0;
  UINT32 descriptor_version = 0;
  EFI_MEMORY_DESCRIPTOR *snapshot = nullptr;
  GetCurrentMemoryMap(&snapshot_size, &snapshot, &map_key, &descriptor_size, &descriptor_version);
  UINTN runtime_count = 0;
  UINT64 runtime_pages = 0;
  CountRuntimePages(snapshot, At(Bytes(snapshot) + snapshot_size), descriptor_size, &runtime_count, &runtime_pages);
  FreePoolIfAny(snapshot);

  // The firmware's page counts may add up past 64 bits: such an area is as impossible as one too large.
  UINT64 area_pages = 0;
  bool area_sized = CheckedAdd<UINT64>(runtime_pages, kRuntimeAreaSlackPages, &area_pages);
  if (area_sized && !(gBoot.BootFlags & kBootKorvaneConfigLoaded) && PlatformNeedsLargeRuntimeArea(PlatformIdentifier()))
    area_sized = CheckedAdd<UINT64>(area_pages, kRuntimeAreaExtraPages, &area_pages);
  UINT64 area_size = area_pages * EFI_PAGE_SIZE, area_kernel = 0;
  UINT64 area_start = area_sized && area_pages < (1ull << 20) ? AllocateKernelMemory(&area_size, &area_kernel) : 0;
  if (!area_start) FatalError("Couldn't allocate runtime area\n");

  // Room for the pieces the edits after the exit append, in the firmware's descriptor stride.
  const UINTN sizing_count = runtime_count + 1;
  UINT64 extra_room = 0, map_capacity = 0, map_kernel = 0;
  if (!CheckedMultiply<UINT64>(sizing_count + 2, descriptor_size, &extra_room) ||
      !CheckedAdd<UINT64>(extra_room, kMapSlack, &extra_room) ||
      !CheckedAdd<UINT64>(snapshot_size, extra_room, &map_capacity))
    FatalError("Couldn't allocate memory map\n");
  UINT64 map_start = AllocateKernelMemory(&map_capacity, &map_kernel);
  if (!map_start) FatalError("Couldn't allocate memory map\n");

  // Frozen, not stopped: the boot's last marks ("End FinalizeBootStruct", "End") still go in where they fit.
  PerfHandOff();
  PerfGetBootArgsRange(&boot_args->performanceData, &boot_args->performanceDataSize);

  UINTN map_size = 0;
  for (UINTN round = 1;; round++) {
    UINTN reported = 0;
    EFI_STATUS status = bs->GetMemoryMap(&reported, nullptr, &map_key, &descriptor_size, &descriptor_version);
    if (status != EFI_BUFFER_TOO_SMALL) FatalError("Couldn't get memory map size (%x)\n", static_cast<UINT32>(status));
    UINT64 wanted = 0;
    if (!CheckedAdd<UINT64>(reported, extra_room, &wanted)) FatalError("Couldn't allocate memory map (2)\n");
    if (map_capacity < wanted) {
      FreeKernelMemory(map_start, map_kernel, map_capacity);
      map_capacity = wanted;
      map_kernel = 0;
      map_start = AllocateKernelMemory(&map_capacity, &map_kernel);
      if (!map_start) FatalError("Couldn't allocate memory map (2)\n");
    }
    for (UINTN attempt = 0; attempt < kMapReadTries; attempt++) {
      map_size = map_capacity;
      status = bs->GetMemoryMap(&map_size, At(reinterpret_cast<void *>(map_start)), &map_key, &descriptor_size,
                                &descriptor_version);
      if (!EFI_ERROR(status) && (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || map_size > map_capacity))
        status = EFI_INVALID_PARAMETER;
      if (!EFI_ERROR(status)) break;
    }
    if (EFI_ERROR(status)) FatalError("Can't get current memory map (5, %lx)\n", status);
    map_size = map_size / descriptor_size * descriptor_size;
    boot_args->memoryMap = static_cast<UINT32>(map_start);
    boot_args->memoryMapSize = static_cast<UINT32>(map_size);
    boot_args->memoryMapDescriptorSize = static_cast<UINT32>(descriptor_size);
    boot_args->memoryMapDescriptorVersion = descriptor_version;
    status = bs->ExitBootServices(image_handle, map_key);
    if (!EFI_ERROR(status)) break;
    if (status != EFI_INVALID_PARAMETER || round >= kExitRounds) FatalError("Error exiting boot services\n");
  }
  gFirmware.BootServices = nullptr;

  EFI_MEMORY_DESCRIPTOR *map = At(reinterpret_cast<void *>(map_start));
  EFI_MEMORY_DESCRIPTOR *map_end = At(Bytes(map) + map_size);
  const EFI_MEMORY_DESCRIPTOR *map_limit = At(Bytes(map) + map_capacity / descriptor_size * descriptor_size);
  if (acpi_work_area) {
    EFI_STATUS status = ReserveAcpiWorkArea(map, &map_end, map_limit, descriptor_size, acpi_work_area);
    if (EFI_ERROR(status) && status != EFI_NOT_FOUND) HaltAfterExit("Couldn't protect the ACPI work area\n");
  }
  SortMemoryMap(map, map_end, descriptor_size);

  EFI_MEMORY_DESCRIPTOR *new_end = map_end;
  EFI_STATUS status = RelocateRuntimeServices(map, map_end, &new_end, map_limit, descriptor_size, descriptor_version,
                                              area_start, area_start + area_size, area_kernel);
  if (status == EFI_NO_MAPPING) HaltAfterExit("Runtime area too small for the runtime services\n");
  if (status == EFI_BUFFER_TOO_SMALL) HaltAfterExit("Could not create subregion");
  if (EFI_ERROR(status)) HaltAfterExit("Error in SetVirtualAddressMap\n");
  SortMemoryMap(map, new_end, descriptor_size);
  boot_args->memoryMapSize = static_cast<UINT32>(Bytes(new_end) - Bytes(map));

  boot_args->systemTable = static_cast<UINT32>(reinterpret_cast<UINT64>(gFirmware.SystemTable));
  if (!boot_args->systemTable) HaltAfterExit("Error finding runtimeServicesVirtual\n");
  gFirmware.RuntimeServices = nullptr;

  boot_args->runtimePageStart = static_cast<UINT32>(area_start >> 12);
  boot_args->runtimePageCount = static_cast<UINT32>(area_size >> 12);
  boot_args->runtimeVirtualPageStart = area_kernel >> 12;
  UINT64 kernel_start = 0, kernel_end = 0;
  GetKernelMemoryRange(&kernel_start, &kernel_end);
  boot_args->kernelStart = static_cast<UINT32>(kernel_start);
  boot_args->kernelSize = static_cast<UINT32>(kernel_end - kernel_start);
  return EFI_SUCCESS;
}
