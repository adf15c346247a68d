#include "kernel/macho_loader.h"

#include "boot/boot_globals.h"
#include "kernel/fat_file.h"
#include "lib/console.h"
#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/kernel_memory.h"
#include "lib/tracked_memory.h"

namespace {

// A segment may not be larger than the region that physical addresses can name.
constexpr UINT64 kMaxSegmentSize = kKernelPhysicalMask + 1;

UINT32 Load32(const UINT8 *p) {
  UINT32 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
UINT64 Load64(const UINT8 *p) {
  UINT64 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
// A relocated pointer may lie at any alignment, so the sum is formed in a local and copied back.
// It wraps modulo 2^64.
void Add64(UINT8 *p, UINT64 amount) {
  UINT64 v = Load64(p) + amount;
  __builtin_memcpy(p, &v, sizeof v);
}

// Relies on UEFI mapping memory one to one while boot services run.
UINT8 *PhysicalPointer(UINT64 physical) { return reinterpret_cast<UINT8 *>(static_cast<UINTN>(physical)); }

// 0x1001 becomes 0x2000 and 0 stays 0. A size within a page of 2^64 would wrap, so PlaceSegment
// caps vmsize before calling this.
UINT64 RoundUpToPage(UINT64 size) { return (size + EFI_PAGE_SIZE - 1) & ~UINT64(EFI_PAGE_SIZE - 1); }

// Segment names are 16 bytes, NUL-padded unless all 16 are used.
bool SegmentNameIs(const char (&segname)[16], const char *name) {
  UINTN i = 0;
  for (; name[i]; i++)
    if (i >= sizeof segname || segname[i] != name[i]) return false;
  // The NUL test keeps "__TEXT" from matching a longer name that begins with it; the length test
  // comes first so that segname[16] is not read.
  return i == sizeof segname || segname[i] == 0;
}

// The smallest size each command we act on must have, so that its fixed fields lie inside it.
UINT64 MinimumCommandSize(UINT32 cmd) {
  // For a thread command this covers only the fixed part; TakeEntryPoint checks the register
  // state.
  switch (cmd) {
    case LC_SEGMENT_64: return sizeof(segment_command_64);
    case LC_SYMTAB: return sizeof(symtab_command);
    case LC_DYSYMTAB: return sizeof(dysymtab_command);
    case LC_UNIXTHREAD: return sizeof(thread_command);
    default: return sizeof(load_command);
  }
}

// Checks that ncmds commands tile the command area: each at least 8 bytes, a multiple of 8 (so that records
// in a page-aligned copy are aligned), inside the area and large enough for its fixed fields and, for a
// segment, its sections. Counts the segments.
EFI_STATUS CheckCommands(const UINT8 *commands, UINT32 size, UINT32 count, UINT32 *segments) {
  *segments = 0;
  // offset stays at or below size, so size - offset cannot wrap.
  UINT64 offset = 0;
  for (UINT32 i = 0; i < count; i++) {
    if (size - offset < sizeof(load_command)) return EFI_LOAD_ERROR;
    UINT32 cmd = Load32(commands + offset);
    UINT32 cmdsize = Load32(commands + offset + 4);
    // The 8-byte minimum also guarantees that each round moves forward.
    if (cmdsize < MinimumCommandSize(cmd) || cmdsize % 8 || cmdsize > size - offset) return EFI_LOAD_ERROR;
    if (cmd == LC_SEGMENT_64) {
      UINT32 nsects = Load32(commands + offset + __builtin_offsetof(segment_command_64, nsects));
      // The product is taken in 64 bits so that a huge nsects cannot wrap. A cmdsize of 152 leaves
      // 80 bytes, room for one section; two would need 160 and are refused.
      if (UINT64(nsects) * sizeof(section_64) > cmdsize - sizeof(segment_command_64)) return EFI_LOAD_ERROR;
      (*segments)++;
    }
    offset += cmdsize;
  }
  return EFI_SUCCESS;
}

struct PlacedSegment {
  UINT64 Physical;
  UINT64 Size;  // page-rounded, as allocated
};

// The state of one load.
struct KernelLoad {
  FileHandle *File;
  KernelImageInfo *Kernel;
  UINT64 SliceOffset;
  UINT64 SliceSize;
  UINT64 Slide;  // 0 unless sliding
  bool Sliding;
  UINT32 SizeOfCommands;
  // One slot per segment command, as counted by CheckCommands; null when there are none.
  PlacedSegment *Placed;
  UINT32 PlacedCount;
  UINT32 LastHit;        // the placed segment the previous relocation fell in
  UINT8 *RelocationBase; // first writable segment, in memory
  UINT8 *Linkedit;       // "__LINKEDIT" in memory
  UINT64 LinkeditFileOffset;
  UINT64 LinkeditFileBytes;  // what was read into it from the file
  bool HaveEntry;
};

// Works on physical ranges because distinct kernel addresses can share their low 30 bits. The
// ranges are half-open: with 0x1000 to 0x3000 placed, a segment at 0x3000 fits and one at 0x2000
// does not.
bool Overlaps(const KernelLoad &load, UINT64 physical, UINT64 size) {
  for (UINT32 i = 0; i < load.PlacedCount; i++) {
    const PlacedSegment &p = load.Placed[i];
    if (physical < p.Physical + p.Size && p.Physical < physical + size) return true;
  }
  return false;
}

// True when [physical, physical + size) lies inside one placed segment.
bool InsidePlaced(KernelLoad *load, UINT64 physical, UINT64 size) {
  // The first two tests keep both subtractions from wrapping, and physical + size is not formed at
  // all. In a segment at 0x1000 of 0x1000 bytes, 8 bytes at 0x1FF8 pass and at 0x1FF9 fail.
  auto inside = [&](const PlacedSegment &p) {
    return physical >= p.Physical && size <= p.Size && physical - p.Physical <= p.Size - size;
  };
  if (load->LastHit < load->PlacedCount && inside(load->Placed[load->LastHit])) return true;
  for (UINT32 i = 0; i < load->PlacedCount; i++) {
    if (inside(load->Placed[i])) {
      load->LastHit = i;
      return true;
    }
  }
  return false;
}

// Moves the addresses in the header that lies at the start of the placed __TEXT segment.
void SlideHeader(mach_header_64 *header, UINT64 slide) {
  // Only the placed copy changes. The command buffer keeps the linked addresses, so PlaceSegment
  // adds the slide just once to each later segment.
  for (segment_command_64 *segment = GetFirstSegment(header); segment; segment = GetNextSegment(header, segment)) {
    segment->vmaddr += slide;
    for (section_64 *section = GetFirstSection(segment); section; section = GetNextSection(segment, section))
      section->addr += slide;
  }
}

EFI_STATUS PlaceSegment(KernelLoad *load, const UINT8 *command) {
  segment_command_64 segment;
  __builtin_memcpy(&segment, command, sizeof segment);
  if (segment.vmsize == 0) return EFI_SUCCESS;
  UINT64 file_size = segment.filesize < segment.vmsize ? segment.filesize : segment.vmsize;
  // Nothing is read for a zero-fill segment, so its file offset does not matter.
  if (file_size && (segment.fileoff > load->SliceSize || file_size > load->SliceSize - segment.fileoff))
    return EFI_LOAD_ERROR;
  if (segment.vmsize > kMaxSegmentSize) return EFI_LOAD_ERROR;
  UINT64 address = segment.vmaddr + load->Slide;
  if (address < segment.vmaddr || address == 0 || address % EFI_PAGE_SIZE) return EFI_LOAD_ERROR;
  if (~UINT64(0) - address < RoundUpToPage(segment.vmsize)) return EFI_LOAD_ERROR;
  if (Overlaps(*load, KernelToPhysical(address), RoundUpToPage(segment.vmsize))) return EFI_LOAD_ERROR;

  UINT64 size = segment.vmsize, kernel_address = address;
  UINT64 physical = AllocateKernelMemory(&size, &kernel_address);
  if (!physical) return EFI_OUT_OF_RESOURCES;
  load->Placed[load->PlacedCount++] = {physical, size};
  UINT8 *buffer = PhysicalPointer(physical);

  if (file_size) {
    EFI_STATUS status = SetFilePosition(load->File, load->SliceOffset + segment.fileoff);
    if (EFI_ERROR(status)) {
      ConsolePrint("Set offset failed\n");
      return status;
    }
    UINTN count = static_cast<UINTN>(file_size);
    status = ReadFile(load->File, &count, buffer);
    if (EFI_ERROR(status) || count != file_size) {
      ConsolePrint("Read file failed: status %d, buffer size 0x%x\n", static_cast<UINT32>(status),
                   static_cast<UINT32>(count));
      return EFI_ERROR(status) ? status : EFI_LOAD_ERROR;
    }
  }
  gFirmware.BootServices->SetMem(buffer + file_size, static_cast<UINTN>(size - file_size), 0);

  if (load->Sliding) {
    if (!load->RelocationBase && (segment.initprot & VM_PROT_WRITE)) load->RelocationBase = buffer;
    if (SegmentNameIs(segment.segname, "__LINKEDIT")) {
      load->Linkedit = buffer;
      load->LinkeditFileOffset = segment.fileoff;
      load->LinkeditFileBytes = file_size;
    }
    if (SegmentNameIs(segment.segname, "__TEXT")) {
      // The header the kernel reads at run time is this segment's first bytes; it must be the one we read.
      if (segment.fileoff != 0 || file_size < sizeof(mach_header_64) + load->SizeOfCommands) return EFI_LOAD_ERROR;
      SlideHeader(reinterpret_cast<mach_header_64 *>(buffer), load->Slide);
    }
  }

  KernelImageInfo *kernel = load->Kernel;
  if (kernel->virtStart == 0 || address < kernel->virtStart) {
    kernel->virtStart = address;
    kernel->physStart = physical;
  }
  if (kernel->virtEnd == 0 || address + size > kernel->virtEnd) {
    kernel->virtEnd = address + size;
    kernel->physEnd = physical + size;
  }
  return EFI_SUCCESS;
}

// The entry is only recorded here. WalkCommands checks it at the end, so this command may come
// before the segment that holds the entry.
EFI_STATUS TakeEntryPoint(KernelLoad *load, const UINT8 *command) {
  thread_command thread;
  __builtin_memcpy(&thread, command, sizeof thread);
  if (thread.flavor != x86_THREAD_STATE64) {
    ConsolePrint("Only 64-bit version of LC_UNIXTHREAD is supported\n");
    return EFI_UNSUPPORTED;
  }
  // count is in 32-bit words, so at least 42 for the 168-byte state, and cmdsize must reach 16 +
  // 168 = 184. That keeps the read of rip, at offset 144, inside the command.
  if (thread.count < x86_THREAD_STATE64_COUNT || thread.cmdsize < sizeof thread + sizeof(x86_thread_state64))
    return EFI_LOAD_ERROR;
  UINT64 rip = Load64(command + sizeof thread + __builtin_offsetof(x86_thread_state64, rip));
  load->Kernel->entryVirt = rip + load->Slide;
  load->Kernel->entryPhys = KernelToPhysical(load->Kernel->entryVirt);
  load->HaveEntry = true;
  return EFI_SUCCESS;
}

// The part of __LINKEDIT that holds count entries of entry_size bytes at a file offset, or null when they are
// not all inside what was read into it.
UINT8 *LinkeditTable(const KernelLoad &load, UINT64 file_offset, UINT64 count, UINT64 entry_size) {
  if (!load.Linkedit || file_offset < load.LinkeditFileOffset) return nullptr;
  UINT64 start = file_offset - load.LinkeditFileOffset;
  // A 32-bit count times a small entry size cannot overflow 64 bits. With 0x1000 bytes read and
  // start at 0xFF0, one 16-byte symbol fits and two do not.
  if (start > load.LinkeditFileBytes || count * entry_size > load.LinkeditFileBytes - start) return nullptr;
  return load.Linkedit + start;
}

// Patches the symbol table inside the placed __LINKEDIT, so it fails if that segment has not been
// placed yet.
EFI_STATUS SlideSymbols(KernelLoad *load, const UINT8 *command) {
  symtab_command symtab;
  __builtin_memcpy(&symtab, command, sizeof symtab);
  if (!load->Sliding || symtab.nsyms == 0) return EFI_SUCCESS;
  UINT8 *table = LinkeditTable(*load, symtab.symoff, symtab.nsyms, sizeof(nlist_64));
  if (!table) return EFI_LOAD_ERROR;
  for (UINT32 i = 0; i < symtab.nsyms; i++) {
    UINT8 *entry = table + UINT64(i) * sizeof(nlist_64);
    if (entry[__builtin_offsetof(nlist_64, n_type)] <= kSymbolTypeLastNonDebug)
      Add64(entry + __builtin_offsetof(nlist_64, n_value), load->Slide);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ApplyLocalRelocations(KernelLoad *load, const UINT8 *command) {
  dysymtab_command dysymtab;
  __builtin_memcpy(&dysymtab, command, sizeof dysymtab);
  if (!load->Sliding || dysymtab.nlocrel == 0) return EFI_SUCCESS;
  if (!load->RelocationBase || !load->Linkedit) return EFI_LOAD_ERROR;
  const UINT8 *table = LinkeditTable(*load, dysymtab.locreloff, dysymtab.nlocrel, sizeof(relocation_info));
  if (!table) return EFI_LOAD_ERROR;
  UINT64 base = reinterpret_cast<UINTN>(load->RelocationBase);
  for (UINT32 i = 0; i < dysymtab.nlocrel; i++) {
    relocation_info reloc;
    __builtin_memcpy(&reloc, table + UINT64(i) * sizeof reloc, sizeof reloc);
    UINT32 info = reloc.r_info;
    // Only local, absolute 64-bit pointers of type 0 are accepted: 0x06000001 passes, 0x0E000001
    // has the extern bit and ends the load.
    if ((info & kRelocTypeMask) || (info & kRelocLengthMask) != kRelocLength8 || (info & kRelocPcRelative) ||
        (info & kRelocExtern))
      return EFI_LOAD_ERROR;
    // r_address is signed: -16 extends to 0xFFFFFFFFFFFFFFF0, and the sum wraps to 16 bytes below
    // the base.
    UINT64 target = base + static_cast<UINT64>(static_cast<INT64>(reloc.r_address));
    // Must precede the write, since r_address comes straight from the file and could name memory
    // outside the kernel.
    if (!InsidePlaced(load, target, sizeof(UINT64))) return EFI_LOAD_ERROR;
    Add64(PhysicalPointer(target), load->Slide);
  }
  return EFI_SUCCESS;
}

// Has no bounds checks of its own; CheckCommands must have accepted the same buffer and count.
EFI_STATUS WalkCommands(KernelLoad *load, const UINT8 *commands, UINT32 count) {
  UINT64 offset = 0;
  for (UINT32 i = 0; i < count; i++) {
    const UINT8 *command = commands + offset;
    EFI_STATUS status = EFI_SUCCESS;
    switch (Load32(command)) {
      case LC_SEGMENT_64: status = PlaceSegment(load, command); break;
      case LC_UNIXTHREAD: status = TakeEntryPoint(load, command); break;
      case LC_SYMTAB: status = SlideSymbols(load, command); break;
      case LC_DYSYMTAB: status = ApplyLocalRelocations(load, command); break;
      default: break;
    }
    if (EFI_ERROR(status)) return status;
    offset += Load32(command + 4);
  }
  if (!load->HaveEntry || !InsidePlaced(load, load->Kernel->entryPhys, 1)) return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

// Reads from the current position and stops right behind the 32-byte header, where LoadKernel goes
// on to read the commands.
EFI_STATUS ReadHeader(FileHandle *file, mach_header_64 *header) {
  UINTN count = kMachHeaderCommonSize;
  EFI_STATUS status = ReadFile(file, &count, header);
  if (EFI_ERROR(status) || count != kMachHeaderCommonSize) return EFI_LOAD_ERROR;
  if (header->magic == MH_MAGIC) {
    ConsolePrint("Booting from 32-bit kernelcache is not supported. Exiting.\n");
    FailAndExit(EFI_UNSUPPORTED);
  }
  if (header->magic != MH_MAGIC_64) {
    ConsolePrint("Mach-O file has bad magic number 0x%x\n", header->magic);
    return EFI_LOAD_ERROR;
  }
  count = sizeof header->reserved;
  status = ReadFile(file, &count, &header->reserved);
  if (EFI_ERROR(status) || count != sizeof header->reserved) return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS LoadKernel(FileHandle *file, KernelImageInfo *kernel) {
  if (!file || !kernel) return EFI_INVALID_PARAMETER;
  __builtin_memset(kernel, 0, sizeof *kernel);

  UINT64 slice_size = 0, slice_offset = 0;
  EFI_STATUS status = FindArchSlice(file, &slice_size, &slice_offset);
  if (EFI_ERROR(status)) return status;
  if (slice_size == 0) return EFI_NOT_FOUND;

  mach_header_64 header;
  status = ReadHeader(file, &header);
  if (EFI_ERROR(status)) return status;

  if ((gBoot.BootFlags & kBootSlideEnabled) && !(header.flags & MH_PIE)) {
    gBoot.KernelSlide = 0;
    gBoot.BootFlags &= ~kBootSlideEnabled;
  }
  if (header.sizeofcmds == 0 || slice_size < sizeof header || header.sizeofcmds > slice_size - sizeof header)
    return EFI_LOAD_ERROR;

  UINT8 *commands = static_cast<UINT8 *>(AllocateTrackedPool(header.sizeofcmds));
  if (!commands) FatalError("Out of memory in LoadKernel\n");
  UINTN count = header.sizeofcmds;
  status = ReadFile(file, &count, commands);
  if (EFI_ERROR(status) || count != header.sizeofcmds) status = EFI_LOAD_ERROR;

  UINT32 segments = 0;
  if (!EFI_ERROR(status)) status = CheckCommands(commands, header.sizeofcmds, header.ncmds, &segments);

  const KernelMemoryMark mark = MarkKernelMemory();
  KernelLoad load = {};
  load.File = file;
  load.Kernel = kernel;
  load.SliceOffset = slice_offset;
  load.SliceSize = slice_size;
  load.Sliding = (gBoot.BootFlags & kBootSlideEnabled) != 0;
  load.Slide = load.Sliding ? gBoot.KernelSlide : 0;
  load.SizeOfCommands = header.sizeofcmds;
  if (!EFI_ERROR(status) && segments) {
    load.Placed = static_cast<PlacedSegment *>(AllocateTrackedPool(segments * sizeof(PlacedSegment)));
    if (!load.Placed) FatalError("Out of memory in LoadKernel\n");
  }
  if (!EFI_ERROR(status)) status = WalkCommands(&load, commands, header.ncmds);
  // A failed kernel gives back every segment it placed: the next candidate is linked at the same addresses.
  if (EFI_ERROR(status) && load.PlacedCount) {
    for (UINT32 i = 0; i < load.PlacedCount; i++)
      FreeTrackedPages(load.Placed[i].Physical, static_cast<UINTN>(load.Placed[i].Size / EFI_PAGE_SIZE));
    RewindKernelMemory(mark);
    __builtin_memset(kernel, 0, sizeof *kernel);
  }

  if (load.Placed) FreeTrackedPool(load.Placed);
  FreeTrackedPool(commands);
  return status;
}

segment_command_64 *GetFirstSegment(mach_header_64 *header) { return GetNextSegment(header, nullptr); }

// Walks from the first command each time: the commands carry no index, and the walk re-checks each size.
segment_command_64 *GetNextSegment(mach_header_64 *header, segment_command_64 *segment) {
  if (!header) return nullptr;
  UINT8 *commands = reinterpret_cast<UINT8 *>(header + 1);
  // Without a segment the first match counts. Otherwise matching starts only after the given one
  // has been met, and a pointer that is not among the commands yields null.
  bool passed = segment == nullptr;
  UINT64 offset = 0;
  for (UINT32 i = 0; i < header->ncmds; i++) {
    if (header->sizeofcmds - offset < sizeof(load_command)) return nullptr;
    auto *command = reinterpret_cast<load_command *>(commands + offset);
    if (command->cmdsize < sizeof(load_command) || command->cmdsize % 8 ||
        command->cmdsize > header->sizeofcmds - offset)
      return nullptr;
    if (command->cmd == LC_SEGMENT_64 && passed) {
      if (command->cmdsize < sizeof(segment_command_64)) return nullptr;
      return reinterpret_cast<segment_command_64 *>(command);
    }
    // Comes after the match test, so the given segment is not returned as its own successor.
    if (reinterpret_cast<UINT8 *>(command) == reinterpret_cast<UINT8 *>(segment)) passed = true;
    offset += command->cmdsize;
  }
  return nullptr;
}

section_64 *GetFirstSection(segment_command_64 *segment) {
  if (!segment || segment->nsects == 0 || segment->cmdsize < sizeof(segment_command_64)) return nullptr;
  if (UINT64(segment->nsects) * sizeof(section_64) > segment->cmdsize - sizeof(segment_command_64)) return nullptr;
  return reinterpret_cast<section_64 *>(segment + 1);
}

section_64 *GetNextSection(segment_command_64 *segment, section_64 *section) {
  section_64 *first = GetFirstSection(segment);
  if (!first || !section || section < first) return nullptr;
  // With three sections, the second gives index 2 and so the third; the third gives index 3 and
  // ends the walk with null.
  UINT64 index = static_cast<UINT64>(section - first) + 1;
  return index < segment->nsects ? first + index : nullptr;
}
