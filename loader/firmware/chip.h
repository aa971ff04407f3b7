/* The registers the loader uses outside the flash controller, per family. Every address and
 * bit is the reference manual's: RM0440 for STM32G4 (LOADER_FAMILY_G4), RM0456 for STM32U5
 * (LOADER_FAMILY_U5, non-secure aliases, as the bootloader leaves TrustZone off). */
#ifndef VANTREL_LOADER_CHIP_H
#define VANTREL_LOADER_CHIP_H

#include <stdint.h>

#define REG(address) (*(volatile uint32_t*)(address))

#if defined(LOADER_FAMILY_G4)
/* RM0440 7.4 RCC registers. */
#define RCC_BASE 0x40021000u
#define RCC_CR REG(RCC_BASE + 0x00u)      /* 7.4.1 */
#define RCC_CFGR REG(RCC_BASE + 0x08u)    /* 7.4.3: SW in bits 1:0, SWS in bits 3:2 */
#define RCC_AHB1ENR REG(RCC_BASE + 0x48u) /* 7.4.14 */
#define RCC_AHB2ENR REG(RCC_BASE + 0x4Cu) /* 7.4.15: GPIOAEN in bit 0 */
#define RCC_APB2ENR REG(RCC_BASE + 0x60u) /* 7.4.19 */
#define RCC_CCIPR REG(RCC_BASE + 0x88u)   /* 7.4.26: USART1SEL in bits 1:0 */
/* RM0440 2.3.2 memory map and Table 3: CRC, IWDG, USART1. */
#define CRC_BASE 0x40023000u
#define IWDG_BASE 0x40003000u
#define USART1_BASE 0x40013800u
/* System memory, where the bootloader's vector table is (RM0440 2.3 memory map). */
#define SYSTEM_MEMORY 0x1FFF0000u
/* RM0440 2.2.2 "Memory map and register boundary addresses": GPIOA on AHB2. */
#define GPIOA_BASE 0x48000000u
/* RM0440 "Device electronic signature", flash size data register: KiB, 16 bits. */
#define FLASH_SIZE_KIB (*(volatile const uint16_t*)0x1FFF75E0u)
#elif defined(LOADER_FAMILY_U5)
/* RM0456 11.8 RCC registers, by their offsets there. */
#define RCC_BASE 0x46020C00u
#define RCC_CR REG(RCC_BASE + 0x000u)
#define RCC_AHB1ENR REG(RCC_BASE + 0x088u)
#define RCC_AHB2ENR REG(RCC_BASE + 0x08Cu) /* RCC_AHB2ENR1: GPIOAEN in bit 0 */
#define RCC_APB2ENR REG(RCC_BASE + 0x0A4u)
#define RCC_CCIPR REG(RCC_BASE + 0x0E0u) /* RCC_CCIPR1: USART1SEL in bits 1:0 */
/* RM0456 2.3 memory organization, non-secure aliases: CRC, IWDG, USART1. */
#define CRC_BASE 0x40023000u
#define IWDG_BASE 0x40003000u
#define USART1_BASE 0x40013800u
#define SYSTEM_MEMORY 0x0BF90000u /* RM0456 2.3: system memory, the bootloader */
/* RM0456 2.3 "Memory map and peripheral register boundary addresses": GPIOA's non-secure alias. */
#define GPIOA_BASE 0x42020000u
#define RCC_CFGR REG(RCC_BASE + 0x01Cu) /* RCC_CFGR1: SW in bits 1:0, SWS in bits 3:2 */
/* RM0456 7.9.1 FLASH_ACR: LATENCY in bits 3:0. */
#define FLASH_ACR REG(0x40022000u)
#define FLASH_ACR_LATENCY_MASK 0xFu
/* RM0456 "Flash size data register" in the device electronic signature: KiB, 16 bits. */
#define FLASH_SIZE_KIB (*(volatile const uint16_t*)0x0BFA07A0u)
#else
#error "Build the loader with LOADER_FAMILY_G4 or LOADER_FAMILY_U5"
#endif

/* The bits below are the same on both families (RCC_CR, RCC_CFGR/CFGR1, RCC_AHB1ENR,
 * RCC_AHB2ENR/AHB2ENR1, RCC_APB2ENR, RCC_CCIPR/CCIPR1 of RM0440 7.4 and RM0456 11.8). */
#define RCC_CR_HSION (1u << 8)
#define RCC_CR_HSIRDY (1u << 10)
#define RCC_CFGR_SW_MASK 3u
#define RCC_CFGR_SW_HSI16 1u
#define RCC_CFGR_SWS_SHIFT 2u
#define RCC_AHB1ENR_CRCEN (1u << 12)
#define RCC_AHB2ENR_GPIOAEN (1u << 0)
#define RCC_APB2ENR_USART1EN (1u << 14)
#define RCC_CCIPR_USART1SEL_MASK 3u
#define RCC_CCIPR_USART1SEL_HSI16 2u

/* GPIO registers (RM0440 and RM0456, "GPIO registers"): the same layout on both. USART1_TX is
 * PA9 and USART1_RX PA10 in alternate function 7 on both families (the G4 and U5 datasheets'
 * alternate-function tables for port A). Port A's reset values ("GPIO port mode register",
 * "GPIO port pull-up/pull-down register", "GPIO port output speed register") leave both pins in
 * analog mode, neither pulled, at low speed. */
#define GPIOA_MODER REG(GPIOA_BASE + 0x00u)
#define GPIOA_OTYPER REG(GPIOA_BASE + 0x04u)
#define GPIOA_OSPEEDR REG(GPIOA_BASE + 0x08u)
#define GPIOA_PUPDR REG(GPIOA_BASE + 0x0Cu)
#define GPIOA_AFRH REG(GPIOA_BASE + 0x24u)
#define USART1_TX_PIN 9u
#define USART1_RX_PIN 10u
#define GPIO_AF_USART1 7u
#define GPIO_MODE_ALTERNATE 2u
#define GPIO_MODE_ANALOG 3u
#define GPIO_PULL_UP 1u
#define GPIO_SPEED_HIGH 2u

/* USART registers (RM0440 and RM0456, chapter USART, "USART registers"): the same layout on
 * both. */
#define USART_CR1 REG(USART1_BASE + 0x00u)
#define USART_CR2 REG(USART1_BASE + 0x04u)
#define USART_CR3 REG(USART1_BASE + 0x08u)
#define USART_BRR REG(USART1_BASE + 0x0Cu)
#define USART_ISR REG(USART1_BASE + 0x1Cu)
#define USART_ICR REG(USART1_BASE + 0x20u)
#define USART_RDR REG(USART1_BASE + 0x24u)
#define USART_TDR REG(USART1_BASE + 0x28u)
#define USART_PRESC REG(USART1_BASE + 0x2Cu)
#define USART_CR1_UE (1u << 0)
#define USART_CR1_RE (1u << 2)
#define USART_CR1_TE (1u << 3)
#define USART_CR1_PCE (1u << 10) /* parity on; PS (bit 9) = 0: even */
#define USART_CR1_M0 (1u << 12)  /* 9-bit word: 8 data bits and the parity bit */
#define USART_CR1_FIFOEN (1u << 29) /* 8-byte receive FIFO; ISR bit 5 then reads RXFNE */
#define USART_CR1_OVER8 (1u << 15)
#define USART_ISR_PE (1u << 0)
#define USART_ISR_FE (1u << 1)
#define USART_ISR_NE (1u << 2)
#define USART_ISR_ORE (1u << 3)
#define USART_ISR_RXNE (1u << 5)
#define USART_ISR_TC (1u << 6)
#define USART_ISR_TXE (1u << 7)
#define USART_ICR_ALL 0x0000001Fu /* PECF, FECF, NECF, ORECF, IDLECF */
/* Baud rate generation with OVER8 = 1: USARTDIV = 2 x 16 MHz / 2 Mbaud = 16, and
 * BRR = USARTDIV[15:4] << 4 | USARTDIV[3:0] >> 1 = 0x10: exact, no rounding. */
#define USART_BRR_2MBAUD_HSI16 0x10u
/* And for 1 Mbaud: USARTDIV = 32, BRR = 0x20. */
#define USART_BRR_1MBAUD_HSI16 0x20u

/* CRC unit (RM0440 CRC registers; RM0456 CRC registers): the same on both. */
#define CRC_DR REG(CRC_BASE + 0x00u)
#define CRC_CR REG(CRC_BASE + 0x08u)
#define CRC_INIT REG(CRC_BASE + 0x10u)
#define CRC_POL REG(CRC_BASE + 0x14u)
#define CRC_CR_RESET (1u << 0) /* POLYSIZE 32-bit, REV_IN and REV_OUT off: all other bits 0 */

/* Independent watchdog key register (RM0440 IWDG_KR; RM0456 IWDG_KR): the refresh key. */
#define IWDG_KR REG(IWDG_BASE + 0x00u)
#define IWDG_KEY_REFRESH 0xAAAAu

/* System control block (Armv7-M / Armv8-M architecture reference: SCB VTOR). */
#define SCB_VTOR REG(0xE000ED08u)
/* SysTick (PM0214 4.5 "SysTick timer"; the Armv8-M manual's "The system timer, SysTick"): the
 * loader's only clock. CLKSOURCE = 1 counts the processor clock; COUNTFLAG is set when the
 * counter reaches 0 and cleared when CSR is read. All three registers reset to 0 (CLKSOURCE is
 * written whenever the timer is enabled). */
#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)
#define SYST_CSR_ENABLE (1u << 0)
#define SYST_CSR_CLKSOURCE (1u << 2)
#define SYST_CSR_COUNTFLAG (1u << 16)
/* The core runs on HSI16 while the loader runs, on both families. */
#define CORE_HZ 16000000u

#endif
