/* Code loaded into SRAM above the bootloader's first 16 KiB, started by Go. */
MEMORY
{
    RAM (rwx) : ORIGIN = 0x20004000, LENGTH = 64K
}

SECTIONS
{
    .text : { KEEP(*(.vector)) *(.text*) *(.rodata*) } > RAM
    .data : { *(.data*) } > RAM
    .bss : { _bss_start = .; *(.bss*) *(COMMON) _bss_end = .; } > RAM
    _stack_top = ORIGIN(RAM) + LENGTH(RAM);
}
