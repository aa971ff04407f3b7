// The CRC unit over "123456789" (or "12345678" in words): mode holds CR's bits 0-7, bit 8 sets
// INIT to 0, bit 9 leaves the unit's clock off, bit 10 feeds words; the argument is POL. DR ends
// at MARK.
#include "tools/uart_sim/chip/proofs/proof.h"

#define CRC 0x40023000u
#define DR (CRC + 0x00u)
#define CR (CRC + 0x08u)
#define INIT (CRC + 0x10u)
#define POL (CRC + 0x14u)
#define MARK 0x20010000u

void Proof(uint32_t mode, uint32_t polynomial) {
    static const char text[] = "123456789";
    if (!(mode & (1u << 9))) REG(RCC_AHB1ENR) |= 1u << 12;  // CRCEN
    REG(POL) = polynomial;
    if (mode & (1u << 8)) REG(INIT) = 0;
    REG(CR) = (mode & 0xFFu) | 1u;  // RESET loads INIT
    if (mode & (1u << 10)) {
        for (uint32_t i = 0; i < 8; i += 4) {
            REG(DR) = (uint32_t)text[i] | (uint32_t)text[i + 1] << 8 | (uint32_t)text[i + 2] << 16 |
                      (uint32_t)text[i + 3] << 24;
        }
    } else {
        for (uint32_t i = 0; i < 9; ++i) *(volatile uint8_t*)DR = (uint8_t)text[i];
    }
    REG(MARK) = REG(DR);
}
