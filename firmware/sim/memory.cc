// Memory services: the RAM arena at fixed host addresses, the page map with its descriptor list, and pool
// memory from the host allocator (so that the sanitizers guard it).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <map>
#include <unordered_map>

#include "sim/firmware_state.h"

namespace simfw {
namespace {

constexpr uint64_t kPage = EFI_PAGE_SIZE;
constexpr uint64_t kRamAttributes = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
// Written over new pages and pool blocks when fill_allocations is set, so code that counts on
// zeroed memory reads 0xAF bytes instead.
constexpr uint8_t kFreshFill = 0xAF;
constexpr uint8_t kFreedFill = 0xFD;

// The start address is the key in MemoryState::regions. The end is derived by RegionEnd from the
// page count, so a resize has one number to change.
struct Region {
  uint64_t pages;
  uint32_t type;
  uint64_t attribute;
};

// A bump allocator inside one start-up region of the firmware.
struct FirmwareArea {
  // next is the first unused byte and end is one past the last. Nothing is given back one block at
  // a time.
  uint64_t next = 0, end = 0;
};

struct MemoryState {
  // The host mapping behind the arena, both zero while there is none. MemoryReset leaves these
  // alone, so that MapArena can tell whether the old mapping fits the new machine.
  uint64_t mapped_base = 0, mapped_top = 0;
  std::map<uint64_t, Region> regions;        // start -> region; ascending, non-overlapping
  // Kept apart from `regions` because FreePages must refuse the firmware's own regions, which have
  // allocated types but no entry here. Touching ranges are not merged.
  std::map<uint64_t, uint64_t> allocated;    // page ranges handed out by AllocatePages: start -> end
  std::unordered_map<void *, PoolBlock> pool;
  uint64_t pool_bytes = 0;  // the sizes of the blocks in `pool`
  std::map<uint32_t, FirmwareArea> areas;
  uint64_t map_key = 1;

  // Pool blocks still allocated when the process ends belong to the last machine, not to a leak.
  ~MemoryState() {
    for (auto &[address, block] : pool) free(address);
  }
};

MemoryState gMem;

uint64_t RegionEnd(const std::map<uint64_t, Region>::iterator &it) { return it->first + it->second.pages * kPage; }

// Describes [start, end) as one region of the type, replacing whatever covered it; merges equal neighbours.
void SetRange(uint64_t start, uint64_t end, uint32_t type, uint64_t attribute, bool described = true) {
  auto &regions = gMem.regions;
  // upper_bound finds the first region that starts after `start`. The one before it may still
  // reach into the range, so the walk begins there.
  auto it = regions.upper_bound(start);
  if (it != regions.begin()) --it;
  while (it != regions.end() && it->first < end) {
    uint64_t rs = it->first, re = RegionEnd(it);
    Region r = it->second;
    // The region stepped back to ends before the range begins, so it stays as it is.
    if (re <= start) {
      ++it;
      continue;
    }
    // Erase the region and put back what sticks out on either side. Setting 0x2000-0x3000 inside a
    // region 0x1000-0x5000 leaves one page at 0x1000 and two pages at 0x3000, both with the old
    // type and attribute.
    it = regions.erase(it);
    if (rs < start) regions[rs] = {(start - rs) / kPage, r.type, r.attribute};
    if (re > end) regions[end] = {(re - end) / kPage, r.type, r.attribute};
  }
  // An undescribed range stays a hole: GetMemoryMap does not report it, and RangeIsType and
  // FindFreeTopDown do not offer it as free.
  if (!described) return;
  auto inserted = regions.insert({start, {(end - start) / kPage, type, attribute}}).first;
  // Merge with the following and the preceding neighbour when they touch and match.
  auto next = std::next(inserted);
  if (next != regions.end() && next->first == RegionEnd(inserted) && next->second.type == type &&
      next->second.attribute == attribute) {
    // The follower is absorbed first, so that its pages move on too if the predecessor then
    // absorbs this region.
    inserted->second.pages += next->second.pages;
    regions.erase(next);
  }
  if (inserted != regions.begin()) {
    auto prev = std::prev(inserted);
    if (RegionEnd(prev) == inserted->first && prev->second.type == type && prev->second.attribute == attribute) {
      prev->second.pages += inserted->second.pages;
      regions.erase(inserted);
    }
  }
}

// The range may span several regions, since neighbours of one type stay apart when their
// attributes differ. The walk goes from end to start of touching regions, and a hole fails it.
bool RangeIsType(uint64_t start, uint64_t end, uint32_t type) {
  auto it = gMem.regions.upper_bound(start);
  if (it == gMem.regions.begin()) return false;
  --it;
  uint64_t at = start;
  while (it != gMem.regions.end() && at < end) {
    if (it->first > at || RegionEnd(it) <= at || it->second.type != type) return false;
    at = RegionEnd(it);
    ++it;
  }
  return at >= end;
}

// Takes the nearest region that starts at or below the address. AllocatePagesImpl asks about a
// start it has already found inside conventional memory, so that region is the containing one.
uint64_t AttributeAt(uint64_t address) {
  auto it = gMem.regions.upper_bound(address);
  if (it == gMem.regions.begin()) return kRamAttributes;
  --it;
  return it->second.attribute;
}

// Highest page-aligned start of `pages` free pages whose last byte is at most `max_address`; 0 if none.
uint64_t FindFreeTopDown(uint64_t pages, uint64_t max_address) {
  uint64_t bytes = pages * kPage;
  // Regions are walked from the highest down, so the first one with room gives the highest start.
  for (auto it = gMem.regions.rbegin(); it != gMem.regions.rend(); ++it) {
    if (it->second.type != EfiConventionalMemory) continue;
    uint64_t start = it->first, end = start + it->second.pages * kPage;
    // max_address is the last byte allowed, so it is turned into an exclusive page boundary.
    // 0x5FFF gives 0x6000, but 0x5800 gives 0x5000, because the page at 0x5000 ends beyond it.
    // UINT64_MAX is handled apart, as adding 1 would wrap to 0.
    uint64_t limit = max_address == UINT64_MAX ? end : std::min(end, (max_address + 1) & ~(kPage - 1));
    if (limit < start + bytes || limit <= start) continue;
    return limit - bytes;
  }
  // Zero can stand for failure because BuildInitialMap reserves the memory from address 0 upwards,
  // so it is no valid result.
  return 0;
}

// One free may span several allocations. With entries 0x10000-0x12000 and 0x12000-0x13000, a range
// of three pages at 0x10000 is covered; any gap between entries makes it fail.
bool AllocatedCovers(uint64_t start, uint64_t end) {
  auto it = gMem.allocated.upper_bound(start);
  if (it == gMem.allocated.begin()) return false;
  --it;
  uint64_t at = start;
  while (it != gMem.allocated.end() && at < end) {
    if (it->first > at || it->second <= at) return false;
    at = it->second;
    ++it;
  }
  return at >= end;
}

void AllocatedAdd(uint64_t start, uint64_t end) { gMem.allocated[start] = end; }

// Cuts the range out and keeps the remainders, which is what makes partial frees work. Removing
// 0x11000-0x12000 from 0x10000-0x14000 leaves 0x10000-0x11000 and 0x12000-0x14000.
void AllocatedRemove(uint64_t start, uint64_t end) {
  auto it = gMem.allocated.upper_bound(start);
  if (it != gMem.allocated.begin()) --it;
  while (it != gMem.allocated.end() && it->first < end) {
    uint64_t s = it->first, e = it->second;
    if (e <= start) {
      ++it;
      continue;
    }
    it = gMem.allocated.erase(it);
    if (s < start) gMem.allocated[s] = start;
    if (e > end) gMem.allocated[end] = e;
  }
}

bool ValidAllocationType(uint32_t type) {
  // Conventional memory is the type that marks pages as free, so pages allocated with it could be
  // handed out a second time.
  if (type == EfiConventionalMemory || type == EfiPersistentMemory) return false;
  // Types from EfiMaxMemoryType to 0x6FFFFFFF are reserved by UEFI. The values above belong to
  // OEMs and OS loaders, and are accepted without a known meaning.
  return type < EfiMaxMemoryType || type >= 0x70000000u;
}

// The runtime bit follows the new type alone. Whatever the base carried is cleared first, while
// the caching bits pass through.
uint64_t AttributeFor(uint32_t type, uint64_t base_attribute) {
  uint64_t attribute = base_attribute & ~EFI_MEMORY_RUNTIME;
  if (type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData) attribute |= EFI_MEMORY_RUNTIME;
  return attribute;
}

// Arena addresses are host addresses, so the rest of this code can turn a simulated physical
// address into a pointer with a cast. That is why the mapping must land exactly at `base`, and why
// failure aborts.
void MapArena(uint64_t base, uint64_t top) {
  if (gMem.mapped_base == base && gMem.mapped_top == top) {
    // Same machine size: give the pages back to the host, so they read as zero again.
    madvise(reinterpret_cast<void *>(base), top - base, MADV_DONTNEED);
    return;
  }
  if (gMem.mapped_top) munmap(reinterpret_cast<void *>(gMem.mapped_base), gMem.mapped_top - gMem.mapped_base);
  gMem.mapped_base = gMem.mapped_top = 0;
  void *at = mmap(reinterpret_cast<void *>(base), top - base, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  // Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a hint and may succeed
  // elsewhere, so the result is compared as well.
  if (at == MAP_FAILED || at != reinterpret_cast<void *>(base)) {
    fprintf(stderr, "simfw: cannot map the RAM arena at 0x%llx-0x%llx: %s\n", static_cast<unsigned long long>(base),
            static_cast<unsigned long long>(top), strerror(errno));
    abort();
  }
  gMem.mapped_base = base;
  gMem.mapped_top = top;
}

// The start-up map of a PC: legacy areas, the firmware's own regions near the top of the arena, device
// windows below 4 GiB, conventional memory for the rest.
void BuildInitialMap(const MachineConfig &config) {
  uint64_t base = config.ram_base, top = config.ram_top;
  SetRange(0, 0xA0000, EfiReservedMemoryType, kRamAttributes);
  SetRange(0xA0000, 0x100000, EfiReservedMemoryType, EFI_MEMORY_UC);
  if (base > 0x100000) SetRange(0x100000, base, EfiReservedMemoryType, kRamAttributes);
  // The whole arena starts as free memory, and the calls below carve the firmware's regions out of
  // it. The order matters, because a later SetRange replaces what an earlier one described.
  SetRange(base, top, EfiConventionalMemory, kRamAttributes);

  struct Layout {
    uint32_t type;
    uint64_t bytes;
  };
  // From the top of the arena downwards. Runtime regions are kept apart, as firmware scatters them.
  static const Layout kLayout[] = {
      {EfiReservedMemoryType, 0x100000},    {EfiRuntimeServicesData, 0x80000}, {EfiBootServicesCode, 0x200000},
      {EfiRuntimeServicesCode, 0x80000},    {EfiACPIMemoryNVS, 0x20000},       {EfiACPIReclaimMemory, 0x40000},
      {EfiBootServicesData, 0x800000},      {EfiRuntimeServicesData, 0x40000}, {EfiBootServicesCode, 0x200000},
  };
  // With top at 0x80000000 the first item takes 0x7FF00000-0x80000000, the second
  // 0x7FE80000-0x7FF00000, and so on without gaps.
  uint64_t at = top;
  for (const Layout &item : kLayout) {
    uint64_t start = at - item.bytes;
    SetRange(start, at, item.type, AttributeFor(item.type, kRamAttributes));
    // The first region of a type, the highest one, serves FirmwareAllocate. Further regions of
    // that type appear in the map but are not allocated from.
    if (!gMem.areas.count(item.type)) gMem.areas[item.type] = {start, at};
    at = start;
  }
  // The layout takes 0xEA0000 bytes and 16 MiB must remain below it, so the smallest arena
  // accepted is 0x1EA0000 bytes.
  if (at < base + 0x1000000) {
    fprintf(stderr, "simfw: a RAM arena of 0x%llx bytes is too small\n", static_cast<unsigned long long>(top - base));
    abort();
  }
  // Runtime code reads as a recognisable pattern, so that moved copies can be checked.
  FirmwareArea &code = gMem.areas[EfiRuntimeServicesCode];
  for (uint64_t p = code.next; p < code.end; p += 8) {
    // Each word carries its own address, so a copy tells where it came from: the word at
    // 0x7FC00000 reads 0xC0DE00007FC00000.
    uint64_t pattern = 0xC0DE000000000000ull | p;
    memcpy(reinterpret_cast<void *>(p), &pattern, 8);
  }
  code.next = code.end;  // nothing else lives there

  // Device windows; only the chipset window the variable services use is runtime.
  if (top <= 0xE0000000) SetRange(0xE0000000, 0xF0000000, EfiMemoryMappedIO, EFI_MEMORY_UC);
  SetRange(0xFEC00000, 0xFEC01000, EfiMemoryMappedIO, EFI_MEMORY_UC);
  SetRange(0xFED00000, 0xFED01000, EfiMemoryMappedIO, EFI_MEMORY_UC);
  SetRange(0xFED1C000, 0xFED20000, EfiMemoryMappedIO, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  SetRange(0xFEE00000, 0xFEE01000, EfiMemoryMappedIO, EFI_MEMORY_UC);
  SetRange(0xFF000000, 0x100000000ull, EfiMemoryMappedIO, EFI_MEMORY_UC | EFI_MEMORY_WP);
}

// Must follow each change to the map, so that a key from an earlier GetMemoryMap no longer equals
// the current one.
void ChangedMap() {
  gMem.map_key++;
}

// The allocation itself, without the log or the boot-services check, shared by AllocatePages and
// AllocatePagesInternal. *memory is an input for AllocateMaxAddress and AllocateAddress, and is
// left untouched on failure.
EFI_STATUS AllocatePagesImpl(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  if (!memory || type >= MaxAllocateType || !ValidAllocationType(memory_type)) return EFI_INVALID_PARAMETER;
  // The cap of 2^40 pages keeps pages * kPage at 2^52 or below, so the products that follow cannot
  // overflow.
  if (pages == 0 || pages > (1ull << 40)) return EFI_INVALID_PARAMETER;
  uint64_t start = 0;
  switch (type) {
    case AllocateAnyPages:
      start = FindFreeTopDown(pages, UINT64_MAX);
      if (!start) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateMaxAddress:
      start = FindFreeTopDown(pages, *memory);
      if (!start) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateAddress:
      start = *memory;
      if ((start & (kPage - 1)) || start + pages * kPage < start) return EFI_NOT_FOUND;
      if (!RangeIsType(start, start + pages * kPage, EfiConventionalMemory)) return EFI_NOT_FOUND;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  uint64_t end = start + pages * kPage;
  // AttributeAt runs before SetRange replaces the region, so the new one inherits the caching bits
  // of the memory it is cut from.
  SetRange(start, end, memory_type, AttributeFor(memory_type, AttributeAt(start)));
  AllocatedAdd(start, end);
  if (Config().fill_allocations) memset(reinterpret_cast<void *>(start), kFreshFill, end - start);
  ChangedMap();
  *memory = start;
  return EFI_SUCCESS;
}

EFI_STATUS FreePagesImpl(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if ((memory & (kPage - 1)) || pages == 0 || memory + pages * kPage < memory) return EFI_INVALID_PARAMETER;
  uint64_t end = memory + pages * kPage;
  // Refuses the firmware's regions, pages that were never handed out and a second free, before
  // anything is changed.
  if (!AllocatedCovers(memory, end)) return EFI_NOT_FOUND;
  AllocatedRemove(memory, end);
  if (Config().fill_allocations) memset(reinterpret_cast<void *>(memory), kFreedFill, end - memory);
  SetRange(memory, end, EfiConventionalMemory, kRamAttributes);
  ChangedMap();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  if (internal::BootServicesGone("AllocatePages")) return EFI_UNSUPPORTED;
  // Saved for the log, because success overwrites *memory with the address chosen.
  uint64_t requested = memory ? *memory : 0;
  EFI_STATUS status = internal::TakeAllocatePagesFault() ? EFI_OUT_OF_RESOURCES : AllocatePagesImpl(type, memory_type, pages, memory);
  internal::Log("AllocatePages", {type, memory_type, pages, requested, status == EFI_SUCCESS ? *memory : 0}, status);
  return status;
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (internal::BootServicesGone("FreePages")) return EFI_UNSUPPORTED;
  EFI_STATUS status = FreePagesImpl(memory, pages);
  internal::Log("FreePages", {memory, pages}, status);
  return status;
}

EFI_STATUS GetMemoryMapImpl(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key, UINTN *descriptor_size,
                            UINT32 *descriptor_version) {
  if (!map_size) return EFI_INVALID_PARAMETER;
  size_t stride = Config().descriptor_size;
  size_t needed = gMem.regions.size() * stride;
  // Stride and version are set before the size check, so a first call with too small a buffer
  // already learns how to size and walk the next one.
  if (descriptor_size) *descriptor_size = stride;
  if (descriptor_version) *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*map_size < needed) {
    *map_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Reached when the size would do, so a null map with a size of 0 is a size query and gets
  // EFI_BUFFER_TOO_SMALL instead.
  if (!map) return EFI_INVALID_PARAMETER;
  uint8_t *out = reinterpret_cast<uint8_t *>(map);
  // The stride comes from the configuration and may exceed the descriptor, so the bytes between
  // entries are cleared. Readers must step by the descriptor size returned here.
  memset(out, 0, needed);
  for (const auto &[start, region] : gMem.regions) {
    EFI_MEMORY_DESCRIPTOR d = {region.type, 0, start, 0, region.pages, region.attribute};
    memcpy(out, &d, sizeof d);
    out += stride;
  }
  *map_size = needed;
  if (map_key) *map_key = gMem.map_key;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key, UINTN *descriptor_size,
                               UINT32 *descriptor_version) {
  if (internal::BootServicesGone("GetMemoryMap")) return EFI_UNSUPPORTED;
  uint64_t given = map_size ? *map_size : 0;
  EFI_STATUS status = GetMemoryMapImpl(map_size, map, map_key, descriptor_size, descriptor_version);
  internal::Log("GetMemoryMap", {given, map_size ? *map_size : 0, status == EFI_SUCCESS ? gMem.map_key : 0}, status);
  return status;
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  if (internal::BootServicesGone("AllocatePool")) return EFI_UNSUPPORTED;
  EFI_STATUS status = internal::TakeAllocatePoolFault() ? EFI_OUT_OF_RESOURCES : internal::PoolAllocate(type, size, buffer);
  // Pool blocks come from the host and do not appear in the page map. This option moves the key
  // all the same, as on firmware whose pool takes pages from the map.
  if (status == EFI_SUCCESS && Config().pool_changes_map_key) ChangedMap();
  internal::Log("AllocatePool", {type, size, status == EFI_SUCCESS ? reinterpret_cast<uint64_t>(*buffer) : 0}, status);
  return status;
}

EFI_STATUS EFIAPI FreePool(VOID *buffer) {
  if (internal::BootServicesGone("FreePool")) return EFI_UNSUPPORTED;
  EFI_STATUS status = internal::PoolFree(buffer);
  // Real firmware reads a pool header in front of the block and faults or asserts when there is none.
  if (status != EFI_SUCCESS && buffer) ReportFirmwareError("FreePool of memory that is no pool block");
  if (status == EFI_SUCCESS && Config().pool_changes_map_key) ChangedMap();
  internal::Log("FreePool", {reinterpret_cast<uint64_t>(buffer)}, status);
  return status;
}

}  // namespace

std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap() {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  for (const auto &[start, region] : gMem.regions) map.push_back({region.type, 0, start, 0, region.pages, region.attribute});
  return map;
}

uint64_t MapKey() { return gMem.map_key; }

// The blocks come in no particular order, as the pool is a hash map.
std::vector<PoolBlock> OutstandingPool() {
  std::vector<PoolBlock> blocks;
  for (const auto &[address, block] : gMem.pool) blocks.push_back(block);
  return blocks;
}

// The length is compared with the room left rather than added to the address, so a huge length
// cannot wrap round and pass.
bool InArena(uint64_t address, uint64_t length) {
  return address >= gMem.mapped_base && address <= gMem.mapped_top && length <= gMem.mapped_top - address;
}

void *FirmwareAllocate(EFI_MEMORY_TYPE type, size_t bytes) {
  auto it = gMem.areas.find(type);
  if (it == gMem.areas.end()) return nullptr;
  FirmwareArea &area = it->second;
  uint64_t at = (area.next + 15) & ~uint64_t(15);
  // Rounding up to 16 bytes can carry `at` past the end, so that is tested first; otherwise end -
  // at would wrap to a huge room.
  if (at > area.end || bytes > area.end - at) return nullptr;
  area.next = at + bytes;
  return reinterpret_cast<void *>(at);
}

// `below` is exclusive, while FindFreeTopDown wants the last byte allowed, hence the minus one. A
// `below` of 0 wraps to UINT64_MAX and means no limit. The pages get no entry in `allocated`, so
// FreePages refuses them.
uint64_t ReserveFirmwareMemory(EFI_MEMORY_TYPE type, uint64_t pages, uint64_t attribute, bool described, uint64_t below) {
  if (pages == 0) return 0;
  uint64_t start = FindFreeTopDown(pages, below - 1);
  if (!start) return 0;
  SetRange(start, start + pages * kPage, type, attribute, described);
  ChangedMap();
  return start;
}

namespace internal {

// Pointers from the previous machine's pool are invalid afterwards. The arena has to be mapped
// before BuildInitialMap, which writes the runtime code pattern into it.
void MemoryReset(const MachineConfig &config) {
  for (auto &[address, block] : gMem.pool) free(address);
  gMem.pool.clear();
  gMem.pool_bytes = 0;
  gMem.regions.clear();
  gMem.allocated.clear();
  gMem.areas.clear();
  gMem.map_key = 1;
  MapArena(config.ram_base, config.ram_top);
  BuildInitialMap(config);
}

EFI_STATUS PoolAllocate(EFI_MEMORY_TYPE type, size_t size, void **buffer) {
  if (!buffer || !ValidAllocationType(type)) return EFI_INVALID_PARAMETER;
  // Pool lives in the machine's RAM on real firmware: all of it together can never exceed the arena.
  if (size > Config().ram_top - Config().ram_base - gMem.pool_bytes) return EFI_OUT_OF_RESOURCES;
  // A block of size 0 still needs a unique address that is not null, as the address is the key in
  // `pool`.
  void *block = malloc(size ? size : 1);
  if (!block) return EFI_OUT_OF_RESOURCES;
  if (Config().fill_allocations) memset(block, kFreshFill, size);
  gMem.pool[block] = {block, size, type};
  // The check above admits no more than the room left, so this sum stays within the arena size and
  // the subtraction there cannot wrap.
  gMem.pool_bytes += size;
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS PoolFree(void *buffer) {
  // The lookup wants the exact start of a live block. An inner pointer or a second free is refused
  // without touching the memory.
  auto it = gMem.pool.find(buffer);
  if (!buffer || it == gMem.pool.end()) return EFI_INVALID_PARAMETER;
  if (Config().fill_allocations) memset(buffer, kFreedFill, it->second.size);
  gMem.pool_bytes -= it->second.size;
  gMem.pool.erase(it);
  free(buffer);
  return EFI_SUCCESS;
}

void BumpMapKey() { ChangedMap(); }

// True for the exact start of a block, not for an address inside it.
bool IsPoolBlock(const void *address, size_t size) {
  auto it = gMem.pool.find(const_cast<void *>(address));
  return it != gMem.pool.end() && size <= it->second.size;
}

std::vector<EFI_MEMORY_DESCRIPTOR> RuntimeRegions() {
  std::vector<EFI_MEMORY_DESCRIPTOR> runtime;
  for (const EFI_MEMORY_DESCRIPTOR &d : MemoryMap())
    if (d.Attribute & EFI_MEMORY_RUNTIME) runtime.push_back(d);
  return runtime;
}

// Skips the boot-services check, the injected fault and the log entry that AllocatePages adds for
// the loader's calls.
EFI_STATUS AllocatePagesInternal(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, uint64_t pages, uint64_t *address) {
  return AllocatePagesImpl(type, memory_type, pages, address);
}

bool FreeRange(uint64_t address, uint64_t pages) { return FreePagesImpl(address, pages) == EFI_SUCCESS; }

void FillMemoryServices(EFI_BOOT_SERVICES *bs) {
  bs->AllocatePages = AllocatePages;
  bs->FreePages = FreePages;
  bs->GetMemoryMap = GetMemoryMap;
  bs->AllocatePool = AllocatePool;
  bs->FreePool = FreePool;
}

}  // namespace internal
}  // namespace simfw
