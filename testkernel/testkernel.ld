/* One flat image linked at 0 and run wherever the loader puts it: the entry stubs first (their offsets are
   fixed), then code and data, the stack last. Everything is loaded bytes, so the flat copy holds it all. */
ENTRY(tk_entry_normal)
SECTIONS
{
  . = 0;
  .image : {
    KEEP(*(.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.got .got.plt)
    *(.data .data.*)
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
    KEEP(*(.stack))
  }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}
