#pragma once

#include <stdint.h>

// Freestanding code for the emulated core, loaded at 0x20004000 and started by Go.
#define REG(address) (*(volatile uint32_t*)(address))

// Go's stack pointer and entry point, then two words a test sets before Go: which case of a
// proof runs, and a value for it.
extern const volatile uint32_t vector[4];

// The proof's code; it returns into an endless loop.
void Proof(uint32_t mode, uint32_t argument);
