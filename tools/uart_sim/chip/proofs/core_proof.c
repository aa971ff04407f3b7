// The core's own rules: a system reset through AIRCR (ignored without its key), an access
// outside the modelled map, a jump back into the bootloader's ROM, SYSCLK switched to HSI16,
// VTOR set and a jump into the flash, as code starts the firmware.
#include "tools/uart_sim/chip/proofs/proof.h"

#define SCB_VTOR 0xE000ED08u
#define SCB_AIRCR 0xE000ED0Cu
#define MARK 0x20010000u  // a word the test reads back

void Proof(uint32_t mode, uint32_t argument) {
    switch (mode) {
        case 0:  // reset
            REG(SCB_AIRCR) = 0x05FA0004u;
            break;
        case 1:  // a wrong key: no reset
            REG(SCB_AIRCR) = 0x12340004u;
            REG(MARK) = 0xC0FFEEu;
            break;
        case 2:  // a read where nothing is modelled
            REG(MARK) = REG(argument);
            break;
        case 3: {  // into system memory, as code hands the chip back to the bootloader
            const uint32_t sp = REG(argument);
            const uint32_t pc = REG(argument + 4);
            __asm volatile("msr msp, %0\n bx %1" : : "r"(sp), "r"(pc));
            break;
        }
        case 4:
            SysclkFromHsi16();
            break;
        case 5:  // the firmware's vector table, then into its code
            REG(SCB_VTOR) = argument;
            REG(MARK) = REG(SCB_VTOR);
            __asm volatile("bx %0" : : "r"(argument | 1u));
            break;
        default:
            break;
    }
}
