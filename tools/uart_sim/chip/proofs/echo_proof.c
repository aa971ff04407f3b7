// USART1 echo, polled: HSI16 as kernel clock, the rate from BRR; '>' tells the host the code
// listens. The words at MARK count the
// overruns and framing errors seen. Mode bits: 1 leaves USART1's clock off, 2 sets OVER8,
// 4 dawdles after each byte, 8 writes BRR again once enabled, 16 turns the FIFOs on, 32 leaves
// the pins as Go left them.
#include "tools/uart_sim/chip/proofs/proof.h"

#define USART1 0x40013800u
#define CR1 (USART1 + 0x00u)
#define BRR (USART1 + 0x0Cu)
#define ISR (USART1 + 0x1Cu)
#define ICR (USART1 + 0x20u)
#define RDR (USART1 + 0x24u)
#define TDR (USART1 + 0x28u)
#define MARK 0x20010000u

void Proof(uint32_t mode, uint32_t brr) {
    SysclkFromHsi16();
    if (!(mode & 32u)) Usart1Pins();
    if (!(mode & 1u)) REG(RCC_APB2ENR) |= 1u << 14;  // USART1EN
    REG(RCC_CCIPR) = (REG(RCC_CCIPR) & ~3u) | 2u;    // USART1SEL = HSI16
    REG(BRR) = brr;
    // FIFOEN, OVER8, TE, RE, UE
    REG(CR1) =
        ((mode & 16u) ? 1u << 29 : 0u) | ((mode & 2u) ? 1u << 15 : 0u) | 1u << 3 | 1u << 2 | 1u;
    if (mode & 8u) REG(BRR) = brr;
    REG(TDR) = '>';
    for (;;) {
        const uint32_t isr = REG(ISR);
        if (isr & (1u << 3)) {  // ORE
            REG(MARK) += 1;
            REG(ICR) = 1u << 3;
        }
        if (isr & (1u << 1)) {  // FE
            REG(MARK + 4) += 1;
            REG(ICR) = 1u << 1;
        }
        if (isr & (1u << 5)) {  // RXNE
            const uint32_t byte = REG(RDR);
            if (mode & 4u) {
                for (volatile uint32_t i = 0; i < 200; ++i) {
                }
            }
            while (!(REG(ISR) & (1u << 7))) {  // TXE
            }
            REG(TDR) = byte;
        }
    }
}
