/* STM32G4 flash controller (RM0440 chapter 5), for 0x469 (G47x/G48x: one or two banks) and
 * 0x479 (G49x/G4Ax: one bank). */
#include "flash.h"

#include "loader/firmware/chip.h"
#include "loader/protocol.h"

/* RM0440 5.7 FLASH registers. */
#define FLASH_BASE 0x40022000u
#define FLASH_KEYR REG(FLASH_BASE + 0x08u) /* 5.7.3 */
#define FLASH_SR REG(FLASH_BASE + 0x10u)   /* 5.7.5 */
#define FLASH_CR REG(FLASH_BASE + 0x14u)   /* 5.7.6 */
#define FLASH_OPTR REG(FLASH_BASE + 0x20u) /* 5.7.8 */
#define FLASH_KEY1 0x45670123u             /* 5.3 "Unlocking the flash memory" */
#define FLASH_KEY2 0xCDEF89ABu
/* FLASH_SR (5.7.5). EOP is set only with EOPIE, so the end of an operation is BSY falling. */
#define FLASH_SR_OPERR (1u << 1)
#define FLASH_SR_PROGERR (1u << 3)
#define FLASH_SR_WRPERR (1u << 4)
#define FLASH_SR_PGAERR (1u << 5)
#define FLASH_SR_SIZERR (1u << 6)
#define FLASH_SR_PGSERR (1u << 7)
#define FLASH_SR_MISSERR (1u << 8)
#define FLASH_SR_FASTERR (1u << 9)
#define FLASH_SR_RDERR (1u << 14)
#define FLASH_SR_OPTVERR (1u << 15)
#define FLASH_SR_BSY (1u << 16)
#define FLASH_SR_ERRORS                                                                        \
    (FLASH_SR_OPERR | FLASH_SR_PROGERR | FLASH_SR_WRPERR | FLASH_SR_PGAERR | FLASH_SR_SIZERR | \
     FLASH_SR_PGSERR | FLASH_SR_MISSERR | FLASH_SR_FASTERR | FLASH_SR_RDERR | FLASH_SR_OPTVERR)
/* FLASH_CR (5.7.6): PNB is bits 10:3, BKER selects bank 2 in dual-bank mode. */
#define FLASH_CR_PG (1u << 0)
#define FLASH_CR_PER (1u << 1)
#define FLASH_CR_PNB_SHIFT 3u
#define FLASH_CR_BKER (1u << 11)
#define FLASH_CR_STRT (1u << 16)
#define FLASH_CR_LOCK (1u << 31)
/* FLASH_OPTR (5.7.8) on category 3 parts (0x469): 1 = two banks of 2 KiB pages. */
#define FLASH_OPTR_DBANK (1u << 22)

#define FLASH_START 0x08000000u
/* RM0440 5.3, "Flash memory organization": in dual-bank mode bank 2 starts here whatever the part's
 * size. */
#define FLASH_BANK2_START 0x08040000u

/* Longest operations (the G4 datasheet's flash characteristics, maxima: 2 KiB page erase
 * 24.5 ms, 64-bit programming 83.4 us; a 4 KiB page of single-bank mode erases within the same
 * time), in SysTick's milliseconds, twice over; a wait's first millisecond may be cut short. */
#define ERASE_MS 50u
#define PROGRAM_MS 2u

static struct {
    int dual_bank;
    uint32_t bank_bytes;
    uint32_t page_bytes;
} part;

void flash_describe(uint16_t product_id, struct flash_part* out) {
    const uint32_t size = (uint32_t)FLASH_SIZE_KIB * 1024u;
    /* 0x479 has one bank of 2 KiB pages; 0x469 has what DBANK says. */
    part.dual_bank = product_id == 0x469u && (FLASH_OPTR & FLASH_OPTR_DBANK) != 0;
    part.page_bytes = product_id == 0x469u && !part.dual_bank ? 4096u : 2048u;
    part.bank_bytes = part.dual_bank ? size / 2u : size;
    out->page_bytes = part.page_bytes;
    out->unit_bytes = 8u;
    out->size_bytes = size;
}

static int in_range(uint32_t address, uint32_t length, uint32_t start, uint32_t bytes) {
    return address >= start && address - start <= bytes && length <= bytes - (address - start);
}

int flash_contains(uint32_t address, uint32_t length) {
    if (in_range(address, length, FLASH_START, part.bank_bytes)) return 1;
    if (!part.dual_bank) return 0;
    if (in_range(address, length, FLASH_BANK2_START, part.bank_bytes)) return 1;
    /* On a 512 KiB part bank 1 ends where bank 2 starts, and a range may run across both. */
    return FLASH_START + part.bank_bytes == FLASH_BANK2_START &&
           in_range(address, length, FLASH_START, 2u * part.bank_bytes);
}

static uint32_t status_of(uint32_t sr) {
    uint32_t status = 0;
    if (sr & FLASH_SR_OPERR) status |= LOADER_STATUS_OPERATION;
    if (sr & FLASH_SR_PROGERR) status |= LOADER_STATUS_PROGRAMMING;
    if (sr & FLASH_SR_WRPERR) status |= LOADER_STATUS_PROTECTED;
    if (sr & FLASH_SR_PGAERR) status |= LOADER_STATUS_ALIGNMENT;
    if (sr & FLASH_SR_SIZERR) status |= LOADER_STATUS_SIZE;
    if (sr & (FLASH_SR_PGSERR | FLASH_SR_FASTERR)) status |= LOADER_STATUS_SEQUENCE;
    if (sr & FLASH_SR_MISSERR) status |= LOADER_STATUS_MISSED;
    if (sr & (FLASH_SR_RDERR | FLASH_SR_OPTVERR)) status |= LOADER_STATUS_OPERATION;
    return status;
}

static uint32_t wait_idle(uint32_t ms) {
    while (FLASH_SR & FLASH_SR_BSY) {
        if (loader_millisecond() && ms-- == 0) return LOADER_STATUS_TIMEOUT;
        loader_while_waiting();
    }
    return 0;
}

/* Unlocked, idle and with no error flag left from before (RM0440 5.3, "Flash program and erase
 * operations": a flag still set makes the next operation fail with PGSERR). */
static uint32_t begin(void) {
    uint32_t status = wait_idle(ERASE_MS);
    if (status) return status;
    if (FLASH_CR & FLASH_CR_LOCK) {
        FLASH_KEYR = FLASH_KEY1;
        FLASH_KEYR = FLASH_KEY2;
        if (FLASH_CR & FLASH_CR_LOCK) return LOADER_STATUS_LOCKED;
    }
    FLASH_SR = FLASH_SR_ERRORS; /* write 1 to clear */
    return 0;
}

/* The flags the operation left, cleared once read. */
static uint32_t finish(uint32_t ms) {
    uint32_t status = wait_idle(ms);
    const uint32_t sr = FLASH_SR;
    if (!(sr & FLASH_SR_ERRORS)) return status;
    FLASH_SR = sr & FLASH_SR_ERRORS;
    return status | status_of(sr);
}

uint32_t flash_erase_page(uint32_t address) {
    /* RM0440 5.3, "Page erase": PER, PNB (and BKER), then STRT. */
    uint32_t status = begin();
    if (status) return status;
    uint32_t offset = address - FLASH_START;
    uint32_t bank = 0;
    if (part.dual_bank && address >= FLASH_BANK2_START) {
        offset = address - FLASH_BANK2_START;
        bank = FLASH_CR_BKER;
    }
    FLASH_CR = FLASH_CR_PER | bank | (offset / part.page_bytes) << FLASH_CR_PNB_SHIFT;
    FLASH_CR |= FLASH_CR_STRT;
    status = finish(ERASE_MS);
    FLASH_CR = 0;
    return status;
}

uint32_t flash_program(uint32_t address, const uint32_t* words, uint32_t units,
                       uint32_t* failed_at) {
    /* RM0440 5.3, "Standard programming": PG, then each double word written as two words, the
     * first at the double word's address; PG stays set until no more double words follow. */
    *failed_at = address;
    uint32_t status = begin();
    if (status) return status;
    FLASH_CR = FLASH_CR_PG;
    for (uint32_t unit = 0; unit < units; ++unit, address += 8u, words += 2) {
        /* A unit programmed at once leaves no busy time to serve the line in. */
        loader_while_waiting();
        REG(address) = words[0];
        REG(address + 4u) = words[1];
        status = finish(PROGRAM_MS);
        if (!status && (REG(address) != words[0] || REG(address + 4u) != words[1]))
            status = LOADER_STATUS_VERIFY;
        if (status) {
            *failed_at = address;
            break;
        }
    }
    FLASH_CR = 0;
    return status;
}

void flash_lock(void) {
    (void)wait_idle(ERASE_MS);
    /* A locked control register takes no write. */
    if (!(FLASH_CR & FLASH_CR_LOCK)) FLASH_CR = FLASH_CR_LOCK;
}
