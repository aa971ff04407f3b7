#pragma once

#include <stdint.h>

// Freestanding code for the emulated core, loaded at 0x20004000 and started by Go.
#define REG(address) (*(volatile uint32_t*)(address))

// Where the two families keep what the proofs touch (RM0440, RM0456 non-secure aliases).
#if defined(CHIP_U5)
#define RCC 0x46020C00u
#define RCC_CFGR (RCC + 0x1Cu)
#define RCC_AHB1ENR (RCC + 0x88u)
#define RCC_AHB2ENR (RCC + 0x8Cu)
#define RCC_APB2ENR (RCC + 0xA4u)
#define GPIOA 0x42020000u
#define RCC_CCIPR (RCC + 0xE0u)
#define FLASH_KEYR 0x40022008u
#define FLASH_SR 0x40022020u
#define FLASH_CR 0x40022028u
#define FLASH_PAGE_BYTES 8192u
#define FLASH_UNIT_WORDS 4u
#define FLASH_BANK2 0x08100000u
#define OTP 0x0BFA0000u
#else
#define RCC 0x40021000u
#define RCC_CFGR (RCC + 0x08u)
#define RCC_AHB1ENR (RCC + 0x48u)
#define RCC_AHB2ENR (RCC + 0x4Cu)
#define RCC_APB2ENR (RCC + 0x60u)
#define GPIOA 0x48000000u
#define RCC_CCIPR (RCC + 0x88u)
#define FLASH_KEYR 0x40022008u
#define FLASH_SR 0x40022010u
#define FLASH_CR 0x40022014u
#define FLASH_PAGE_BYTES 2048u
#define FLASH_UNIT_WORDS 2u
#define FLASH_BANK2 0x08040000u
#define OTP 0x1FFF7000u
#endif
#define RCC_CR (RCC + 0x00u)

// HSI16 on, then SYSCLK from it (SW = SWS = 01): already so on G4 after reset, not on U5.
static inline void SysclkFromHsi16(void) {
    REG(RCC_CR) |= 1u << 8;                // HSION
    while (!(REG(RCC_CR) & (1u << 10))) {  // HSIRDY
    }
    REG(RCC_CFGR) = 1u;
    while (((REG(RCC_CFGR) >> 2) & 3u) != 1u) {
    }
}

// PA9 (TX) and PA10 (RX) in alternate function 7, USART1's, with GPIOA's clock on.
static inline void Usart1Pins(void) {
    REG(RCC_AHB2ENR) |= 1u;                                                    // GPIOAEN
    REG(GPIOA + 0x24u) = (REG(GPIOA + 0x24u) & ~0xFF0u) | 0x770u;              // AFRH
    REG(GPIOA + 0x00u) = (REG(GPIOA + 0x00u) & ~(0xFu << 18)) | (0xAu << 18);  // MODER
}

// Go's stack pointer and entry point, then two words a test sets before Go: which case of a
// proof runs, and a value for it.
extern const volatile uint32_t vector[4];

// The proof's code; it returns into an endless loop.
void Proof(uint32_t mode, uint32_t argument);
