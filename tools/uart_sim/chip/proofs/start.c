/*
 * Zeroes .bss before any proof code runs, then passes it the case and value stored in the vector.
 */
#include "tools/uart_sim/chip/proofs/proof.h"

extern uint32_t _stack_top;
extern uint32_t _bss_start;
extern uint32_t _bss_end;

static void Start(void) {
    for (uint32_t* p = &_bss_start; p < &_bss_end; ++p) *p = 0;
    Proof(vector[2], vector[3]);
    for (;;) {
    }
}

__attribute__((section(".vector"), used))
const volatile uint32_t vector[4] = {(uint32_t)&_stack_top, (uint32_t)&Start, 0, 0};
