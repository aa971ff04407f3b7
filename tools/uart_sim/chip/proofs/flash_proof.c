// The flash interface's sequences (RM0440 and RM0456, "Flash main memory erase sequences",
// "Flash main memory programming sequences") and the errors of wrong ones. The argument is a page
// of bank 1; the proof leaves the status register (without BSY) at MARK and 0xD0 at MARK + 4
// once done. A programming unit takes FLASH_UNIT_WORDS words of the pattern below.
#include "tools/uart_sim/chip/proofs/proof.h"

#define KEYR FLASH_KEYR
#define SR FLASH_SR
#define CR FLASH_CR
#define PG (1u << 0)
#define PER (1u << 1)
#define MER1 (1u << 2)
#define BKER (1u << 11)
#define STRT (1u << 16)
#define EOPIE (1u << 24)
#define BSY (1u << 16)
#define MARK 0x20010000u

static void Wait(void) {
    while (REG(SR) & BSY) {
    }
}

static void Unlock(uint32_t second_key) {
    REG(KEYR) = 0x45670123u;
    REG(KEYR) = second_key;
}

static void ErasePage(uint32_t page, uint32_t bank) {
    REG(CR) = PER | page << 3 | bank;
    REG(CR) |= STRT;
    Wait();
    REG(CR) = 0;
}

static const uint32_t pattern[4] = {0x11223344u, 0x55667788u, 0x99AABBCCu, 0xDDEEFF00u};
static const uint32_t zeros[4] = {0, 0, 0, 0};

static void Program(uint32_t address, const uint32_t* words, uint32_t eopie) {
    REG(CR) = PG | eopie;
    for (uint32_t i = 0; i < FLASH_UNIT_WORDS; ++i) REG(address + 4u * i) = words[i];
    Wait();
    REG(CR) = 0;
}

void Proof(uint32_t mode, uint32_t page) {
    const uint32_t address = 0x08000000u + page * FLASH_PAGE_BYTES;
    const uint32_t unit = 4u * FLASH_UNIT_WORDS;
    if (mode == 6) {
        Unlock(0x12345678u);  // wrong second key
    } else if (mode != 7) {
        Unlock(0xCDEF89ABu);
    }
    switch (mode) {
        case 0:  // erase, then program a double word
        case 1:  // the same with EOPIE: EOP reports the end
            ErasePage(page, 0);
            Program(address, pattern, mode == 1 ? EOPIE : 0);
            break;
        case 2:  // a double word programmed twice
            ErasePage(page, 0);
            Program(address, pattern, 0);
            Program(address, pattern, 0);
            break;
        case 3:  // a double word begun at its second word
            ErasePage(page, 0);
            Program(address + 4u, pattern, 0);
            break;
        case 4:  // a byte
            ErasePage(page, 0);
            REG(CR) = PG;
            *(volatile uint8_t*)address = 0x11u;
            REG(CR) = 0;
            break;
        case 5:  // flash written with PG = 0
            ErasePage(page, 0);
            REG(address) = 0x11223344u;
            break;
        case 7:  // CR written while locked
            REG(CR) = PER;
            break;
        case 8:  // zeros over a programmed double word
            ErasePage(page, 0);
            Program(address, pattern, 0);
            Program(address, zeros, 0);
            break;
        case 9:  // OTP
            REG(CR) = PG;
            REG(OTP) = 0;
            break;
        case 10:  // page 0 of bank 2
            ErasePage(0, BKER);
            Program(FLASH_BANK2, pattern, 0);
            break;
        case 11:  // an error left set: the next double word is not programmed
            ErasePage(page, 0);
            Program(address + 4u, pattern, 0);
            Program(address + unit, pattern, 0);
            break;
        case 12:  // one word of a unit, the rest not yet written
            ErasePage(page, 0);
            REG(CR) = PG;
            REG(address) = pattern[0];
            break;
        case 13:  // bank 1 mass erase
            REG(CR) = MER1;
            REG(CR) |= STRT;
            Wait();
            REG(CR) = 0;
            break;
        case 14:  // a page erase and a mass erase at once
            REG(CR) = PER | MER1;
            REG(CR) |= STRT;
            Wait();
            REG(CR) = 0;
            break;
        case 15:  // the user option bytes (G4)
            REG(MARK + 8u) = REG(0x40022020u);
            break;
        default:
            break;
    }
    REG(MARK) = REG(SR) & ~BSY;
    REG(MARK + 4u) = 0xD0u;
}
