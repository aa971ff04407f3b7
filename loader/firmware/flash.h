/* The flash driver, one file per family (flash_g4.c, flash_u5.c). Every function returns
 * LOADER_STATUS_* bits: 0 when the controller reported no error. */
#ifndef VANTREL_LOADER_FLASH_H
#define VANTREL_LOADER_FLASH_H

#include <stdint.h>

struct flash_part {
    uint32_t page_bytes; /* the erase page */
    uint32_t unit_bytes; /* programmed at once with its ECC, once between erases */
    uint32_t size_bytes; /* main flash, all banks */
};

/* Reads the part's geometry from its registers; `product_id` tells G4 parts apart. */
void flash_describe(uint16_t product_id, struct flash_part* part);
/* Nonzero when [address, address + length) lies in main flash (a bank's hole excluded). */
int flash_contains(uint32_t address, uint32_t length);
/* Erases the page that starts at `address`. */
uint32_t flash_erase_page(uint32_t address);
/* Programs `units` units one after another from `address`, `words` holding unit_bytes / 4
 * words for each, and reads each back; on a failure `*failed_at` is its unit's address. */
uint32_t flash_program(uint32_t address, const uint32_t* words, uint32_t units,
                       uint32_t* failed_at);
/* Locks the controller, as a reset leaves it. */
void flash_lock(void);

/* Called while the controller is busy: the loader keeps its line and watchdog served. */
void loader_while_waiting(void);
/* Nonzero when a millisecond has passed since the last call: the waits' clock. */
int loader_millisecond(void);

#endif
