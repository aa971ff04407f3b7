/* STM32U5 flash controller (RM0456 chapter 7), non-secure registers, for 0x482
 * (U575/U585): two banks of 8 KiB pages. */
#include "flash.h"

#include "loader/firmware/chip.h"
#include "loader/protocol.h"

/* RM0456 7.9 FLASH registers. */
#define FLASH_BASE 0x40022000u
#define FLASH_NSKEYR REG(FLASH_BASE + 0x08u) /* 7.9.2 */
#define FLASH_NSSR REG(FLASH_BASE + 0x20u)   /* 7.9.7 */
#define FLASH_NSCR REG(FLASH_BASE + 0x28u)   /* 7.9.9 */
#define FLASH_OPTR REG(FLASH_BASE + 0x40u)   /* 7.9.13 */
#define FLASH_KEY1 0x45670123u /* 7.3 "Flash program and erase operations", unlocking */
#define FLASH_KEY2 0xCDEF89ABu
/* FLASH_NSSR (7.9.7). EOP is set only with EOPIE, so the end of an operation is BSY and WDW
 * falling. */
#define FLASH_NSSR_OPERR (1u << 1)
#define FLASH_NSSR_PROGERR (1u << 3)
#define FLASH_NSSR_WRPERR (1u << 4)
#define FLASH_NSSR_PGAERR (1u << 5)
#define FLASH_NSSR_SIZERR (1u << 6)
#define FLASH_NSSR_PGSERR (1u << 7)
#define FLASH_NSSR_OPTWERR (1u << 13)
#define FLASH_NSSR_BSY (1u << 16)
#define FLASH_NSSR_WDW (1u << 17)
#define FLASH_NSSR_ERRORS                                                            \
    (FLASH_NSSR_OPERR | FLASH_NSSR_PROGERR | FLASH_NSSR_WRPERR | FLASH_NSSR_PGAERR | \
     FLASH_NSSR_SIZERR | FLASH_NSSR_PGSERR | FLASH_NSSR_OPTWERR)
/* FLASH_NSCR (7.9.9): PNB is bits 9:3 within the bank BKER selects. */
#define FLASH_NSCR_PG (1u << 0)
#define FLASH_NSCR_PER (1u << 1)
#define FLASH_NSCR_PNB_SHIFT 3u
#define FLASH_NSCR_BKER (1u << 11)
#define FLASH_NSCR_STRT (1u << 16)
#define FLASH_NSCR_LOCK (1u << 31)
/* FLASH_OPTR (7.9.13): SWAP_BANK puts bank 2 at the start of the flash. */
#define FLASH_OPTR_SWAP_BANK (1u << 20)

#define FLASH_START 0x08000000u
#define PAGE_BYTES 8192u

/* Longest operations (the U5 datasheet's flash characteristics: an 8 KiB page erases within
 * 5 ms, a quad word programs within 0.12 ms), in SysTick's milliseconds, twice over; a wait's
 * first millisecond may be cut short. */
#define ERASE_MS 10u
#define PROGRAM_MS 2u

static uint32_t flash_bytes;

void flash_describe(uint16_t product_id, struct flash_part* out) {
    (void)product_id;
    flash_bytes = (uint32_t)FLASH_SIZE_KIB * 1024u;
    out->page_bytes = PAGE_BYTES;
    out->unit_bytes = 16u;
    out->size_bytes = flash_bytes;
}

int flash_contains(uint32_t address, uint32_t length) {
    return address >= FLASH_START && address - FLASH_START <= flash_bytes &&
           length <= flash_bytes - (address - FLASH_START);
}

static uint32_t status_of(uint32_t sr) {
    uint32_t status = 0;
    if (sr & FLASH_NSSR_OPERR) status |= LOADER_STATUS_OPERATION;
    if (sr & FLASH_NSSR_PROGERR) status |= LOADER_STATUS_PROGRAMMING;
    if (sr & FLASH_NSSR_WRPERR) status |= LOADER_STATUS_PROTECTED;
    if (sr & FLASH_NSSR_PGAERR) status |= LOADER_STATUS_ALIGNMENT;
    if (sr & FLASH_NSSR_SIZERR) status |= LOADER_STATUS_SIZE;
    if (sr & FLASH_NSSR_PGSERR) status |= LOADER_STATUS_SEQUENCE;
    if (sr & FLASH_NSSR_OPTWERR) status |= LOADER_STATUS_OPERATION;
    return status;
}

static uint32_t wait_idle(uint32_t ms) {
    while (FLASH_NSSR & (FLASH_NSSR_BSY | FLASH_NSSR_WDW)) {
        if (loader_millisecond() && ms-- == 0) return LOADER_STATUS_TIMEOUT;
        loader_while_waiting();
    }
    return 0;
}

/* Unlocked, idle and with no error flag left from before (RM0456 7.3: a flag still set
 * makes the next operation fail with PGSERR). */
static uint32_t begin(void) {
    uint32_t status = wait_idle(ERASE_MS);
    if (status) return status;
    if (FLASH_NSCR & FLASH_NSCR_LOCK) {
        FLASH_NSKEYR = FLASH_KEY1;
        FLASH_NSKEYR = FLASH_KEY2;
        if (FLASH_NSCR & FLASH_NSCR_LOCK) return LOADER_STATUS_LOCKED;
    }
    FLASH_NSSR = FLASH_NSSR_ERRORS; /* write 1 to clear */
    return 0;
}

static uint32_t finish(uint32_t ms) {
    uint32_t status = wait_idle(ms);
    const uint32_t sr = FLASH_NSSR;
    if (!(sr & FLASH_NSSR_ERRORS)) return status;
    FLASH_NSSR = sr & FLASH_NSSR_ERRORS;
    return status | status_of(sr);
}

uint32_t flash_erase_page(uint32_t address) {
    /* RM0456 7.3, "Page erase": PER, PNB and BKER, then STRT. */
    uint32_t status = begin();
    if (status) return status;
    const uint32_t bank_bytes = flash_bytes / 2u;
    const uint32_t offset = address - FLASH_START;
    uint32_t bank = offset >= bank_bytes ? FLASH_NSCR_BKER : 0u;
    if (FLASH_OPTR & FLASH_OPTR_SWAP_BANK) bank ^= FLASH_NSCR_BKER;
    FLASH_NSCR = FLASH_NSCR_PER | bank | (offset % bank_bytes / PAGE_BYTES) << FLASH_NSCR_PNB_SHIFT;
    FLASH_NSCR |= FLASH_NSCR_STRT;
    status = finish(ERASE_MS);
    FLASH_NSCR = 0;
    return status;
}

uint32_t flash_program(uint32_t address, const uint32_t* words, uint32_t units,
                       uint32_t* failed_at) {
    /* RM0456 7.3, "Flash memory programming": PG, then each quad word written as four words in
     * order; PG stays set until no more quad words follow. */
    *failed_at = address;
    uint32_t status = begin();
    if (status) return status;
    FLASH_NSCR = FLASH_NSCR_PG;
    for (uint32_t unit = 0; unit < units; ++unit, address += 16u, words += 4) {
        /* A unit programmed at once leaves no busy time to serve the line in. */
        loader_while_waiting();
        for (uint32_t i = 0; i < 4u; ++i) REG(address + 4u * i) = words[i];
        status = finish(PROGRAM_MS);
        for (uint32_t i = 0; !status && i < 4u; ++i)
            if (REG(address + 4u * i) != words[i]) status = LOADER_STATUS_VERIFY;
        if (status) {
            *failed_at = address;
            break;
        }
    }
    FLASH_NSCR = 0;
    return status;
}

void flash_lock(void) {
    (void)wait_idle(ERASE_MS);
    /* A locked control register takes no write. */
    if (!(FLASH_NSCR & FLASH_NSCR_LOCK)) FLASH_NSCR = FLASH_NSCR_LOCK;
}
