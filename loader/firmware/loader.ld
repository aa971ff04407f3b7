/* The loader in the chip's SRAM above the bootloader's own first 16 KiB (AN2606): code,
 * data, the receive ring and the stack in 24 KiB from 0x20004000. The image Go starts is
 * everything up to .bss; word 0 is the stack top, word 1 the entry. */
MEMORY
{
  RAM (rwx) : ORIGIN = 0x20004000, LENGTH = 24K
}

ENTRY(loader_entry)

SECTIONS
{
  .image :
  {
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.data .data.*)
    . = ALIGN(4);
  } > RAM

  .bss (NOLOAD) :
  {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  __stack_top = ORIGIN(RAM) + LENGTH(RAM);
  ASSERT(__stack_top - __bss_end >= 1024, "less than 1 KiB left for the loader's stack")
  ASSERT(SIZEOF(.image) <= 6144, "the loader's image is larger than the 6 KiB it promises")

  /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
