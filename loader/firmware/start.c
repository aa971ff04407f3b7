/* The entry Go jumps to, with the stack pointer already taken from the loader's first word:
 * the image was written whole into RAM, so only .bss needs clearing. */
#include <stdint.h>

extern uint32_t __bss_start, __bss_end;
void loader_main(void) __attribute__((noreturn));
void loader_entry(void) __attribute__((noreturn));

void loader_entry(void) {
    for (volatile uint32_t* word = &__bss_start; word < &__bss_end; ++word) *word = 0;
    loader_main();
}
