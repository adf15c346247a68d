/* The restore stub: one flat image linked at 0, entry and parameter record first, the stack last. */
ENTRY(rs_entry)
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
