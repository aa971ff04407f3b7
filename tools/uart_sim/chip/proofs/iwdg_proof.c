// The independent watchdog: mode 0 refreshes it for good, 1 never does, 2 sets RLR without
// opening it first and never refreshes, 3 refreshes above a window. The argument is RLR.
#include "tools/uart_sim/chip/proofs/proof.h"

#define IWDG 0x40003000u
#define KR (IWDG + 0x00u)
#define PR (IWDG + 0x04u)
#define RLR (IWDG + 0x08u)
#define WINR (IWDG + 0x10u)

void Proof(uint32_t mode, uint32_t reload) {
    REG(KR) = 0xCCCCu;
    if (mode != 2) REG(KR) = 0x5555u;
    REG(PR) = 0;  // LSI / 4: 8 kHz
    REG(RLR) = reload;
    if (mode == 3) REG(WINR) = reload / 2;
    REG(KR) = 0xAAAAu;
    if (mode == 0 || mode == 3) {
        for (;;) REG(KR) = 0xAAAAu;
    }
}
