// The G4 flash controller's sequences (RM0440 3.3.5-3.3.7) and the errors of wrong ones. The
// argument is a page of bank 1; the proof leaves FLASH_SR (without BSY) at MARK and 0xD0 at
// MARK + 4 once done.
#include "tools/uart_sim/chip/proofs/proof.h"

#define FLASH 0x40022000u
#define KEYR (FLASH + 0x08u)
#define SR (FLASH + 0x10u)
#define CR (FLASH + 0x14u)
#define PG (1u << 0)
#define PER (1u << 1)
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

static void Program(uint32_t address, uint32_t low, uint32_t high, uint32_t eopie) {
    REG(CR) = PG | eopie;
    REG(address) = low;
    REG(address + 4u) = high;
    Wait();
    REG(CR) = 0;
}

void Proof(uint32_t mode, uint32_t page) {
    const uint32_t address = 0x08000000u + page * 2048u;
    if (mode == 6) {
        Unlock(0x12345678u);  // wrong second key
    } else if (mode != 7) {
        Unlock(0xCDEF89ABu);
    }
    switch (mode) {
        case 0:  // erase, then program a double word
        case 1:  // the same with EOPIE: EOP reports the end
            ErasePage(page, 0);
            Program(address, 0x11223344u, 0x55667788u, mode == 1 ? EOPIE : 0);
            break;
        case 2:  // a double word programmed twice
            ErasePage(page, 0);
            Program(address, 0x11223344u, 0x55667788u, 0);
            Program(address, 0x11223344u, 0x55667788u, 0);
            break;
        case 3:  // a double word begun at its second word
            ErasePage(page, 0);
            Program(address + 4u, 0x11223344u, 0x55667788u, 0);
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
            Program(address, 0x11223344u, 0x55667788u, 0);
            Program(address, 0, 0, 0);
            break;
        case 9:  // OTP
            REG(CR) = PG;
            REG(0x1FFF7000u) = 0;
            break;
        case 10:  // page 0 of bank 2
            ErasePage(0, BKER);
            Program(0x08040000u, 0x11223344u, 0x55667788u, 0);
            break;
        case 11:  // an error left set: the next double word is not programmed
            ErasePage(page, 0);
            Program(address + 4u, 0x11223344u, 0x55667788u, 0);
            Program(address + 8u, 0x11223344u, 0x55667788u, 0);
            break;
        default:
            break;
    }
    REG(MARK) = REG(SR) & ~BSY;
    REG(MARK + 4u) = 0xD0u;
}
