// The Mach-O records the kernel loader reads: the 64-bit header, the load commands it acts on, symbols and
// relocations. Little-endian, as the x86-64 kernel is stored. Records in a file need not be aligned in memory,
// so readers copy them out with __builtin_memcpy rather than casting a pointer into the file.
#pragma once

#include "efi/types.h"

// Header magics as read in host (little-endian) order; the CIGAM forms are the byte-swapped ones.
constexpr UINT32 MH_MAGIC = 0xFEEDFACE;
constexpr UINT32 MH_CIGAM = 0xCEFAEDFE;
constexpr UINT32 MH_MAGIC_64 = 0xFEEDFACF;
constexpr UINT32 MH_CIGAM_64 = 0xCFFAEDFE;

constexpr UINT32 CPU_ARCH_ABI64 = 0x01000000;
constexpr UINT32 CPU_TYPE_X86 = 7;
constexpr UINT32 CPU_TYPE_X86_64 = CPU_TYPE_X86 | CPU_ARCH_ABI64;
constexpr UINT32 CPU_SUBTYPE_X86_64_ALL = 3;
constexpr UINT32 CPU_SUBTYPE_X86_64_H = 8;

constexpr UINT32 MH_EXECUTE = 2;
constexpr UINT32 MH_PIE = 0x00200000;

constexpr UINT32 LC_SYMTAB = 0x2;
constexpr UINT32 LC_UNIXTHREAD = 0x5;
constexpr UINT32 LC_DYSYMTAB = 0xB;
constexpr UINT32 LC_SEGMENT_64 = 0x19;

constexpr UINT32 VM_PROT_READ = 1;
constexpr UINT32 VM_PROT_WRITE = 2;
constexpr UINT32 VM_PROT_EXECUTE = 4;

struct mach_header_64 {
  UINT32 magic;
  UINT32 cputype;
  UINT32 cpusubtype;
  UINT32 filetype;
  UINT32 ncmds;
  UINT32 sizeofcmds;
  UINT32 flags;
  UINT32 reserved;
};
static_assert(sizeof(mach_header_64) == 32);
// The part shared with the 32-bit header: what is read before the magic says which one it is.
constexpr UINTN kMachHeaderCommonSize = 28;

struct load_command {
  UINT32 cmd;
  UINT32 cmdsize;
};
static_assert(sizeof(load_command) == 8);

struct segment_command_64 {
  UINT32 cmd;
  UINT32 cmdsize;
  char segname[16];
  UINT64 vmaddr;
  UINT64 vmsize;
  UINT64 fileoff;
  UINT64 filesize;
  UINT32 maxprot;
  UINT32 initprot;
  UINT32 nsects;
  UINT32 flags;
};
static_assert(sizeof(segment_command_64) == 72);
static_assert(__builtin_offsetof(segment_command_64, vmaddr) == 24);

struct section_64 {
  char sectname[16];
  char segname[16];
  UINT64 addr;
  UINT64 size;
  UINT32 offset;
  UINT32 align;
  UINT32 reloff;
  UINT32 nreloc;
  UINT32 flags;
  UINT32 reserved1;
  UINT32 reserved2;
  UINT32 reserved3;
};
static_assert(sizeof(section_64) == 80);
static_assert(__builtin_offsetof(section_64, addr) == 32);

struct symtab_command {
  UINT32 cmd;
  UINT32 cmdsize;
  UINT32 symoff;
  UINT32 nsyms;
  UINT32 stroff;
  UINT32 strsize;
};
static_assert(sizeof(symtab_command) == 24);

struct dysymtab_command {
  UINT32 cmd;
  UINT32 cmdsize;
  UINT32 ilocalsym;
  UINT32 nlocalsym;
  UINT32 iextdefsym;
  UINT32 nextdefsym;
  UINT32 iundefsym;
  UINT32 nundefsym;
  UINT32 tocoff;
  UINT32 ntoc;
  UINT32 modtaboff;
  UINT32 nmodtab;
  UINT32 extrefsymoff;
  UINT32 nextrefsyms;
  UINT32 indirectsymoff;
  UINT32 nindirectsyms;
  UINT32 extreloff;
  UINT32 nextrel;
  UINT32 locreloff;
  UINT32 nlocrel;
};
static_assert(sizeof(dysymtab_command) == 80);

struct nlist_64 {
  UINT32 n_strx;
  UINT8 n_type;
  UINT8 n_sect;
  UINT16 n_desc;
  UINT64 n_value;
};
static_assert(sizeof(nlist_64) == 16);
// Types above this are debugging (stab) entries, whose values are not addresses to slide.
constexpr UINT8 kSymbolTypeLastNonDebug = 0x1F;

// The second word packs symbol number (24 bits), pc-relative (1), length (2, log2 of the size) and extern (1)
// below the 4-bit type; kept as a plain word so the bits are tested exactly as stored.
struct relocation_info {
  INT32 r_address;
  UINT32 r_info;
};
static_assert(sizeof(relocation_info) == 8);
constexpr UINT32 kRelocTypeMask = 0xF0000000;
constexpr UINT32 kRelocExtern = 0x08000000;
constexpr UINT32 kRelocLengthMask = 0x06000000;
constexpr UINT32 kRelocLength8 = 0x06000000;  // log2 3: a 64-bit pointer
constexpr UINT32 kRelocPcRelative = 0x01000000;

struct thread_command {
  UINT32 cmd;
  UINT32 cmdsize;
  UINT32 flavor;
  UINT32 count;  // of 32-bit words in the state that follows
};
static_assert(sizeof(thread_command) == 16);

constexpr UINT32 x86_THREAD_STATE64 = 4;

struct x86_thread_state64 {
  UINT64 rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
  UINT64 r8, r9, r10, r11, r12, r13, r14, r15;
  UINT64 rip, rflags, cs, fs, gs;
};
static_assert(sizeof(x86_thread_state64) == 168);
constexpr UINT32 x86_THREAD_STATE64_COUNT = sizeof(x86_thread_state64) / 4;
static_assert(sizeof(thread_command) + __builtin_offsetof(x86_thread_state64, rip) == 144);
