/* The RAM loader's protocol: one definition for the loader (C11) and the host (C++).
 *
 * Both directions carry the same frame, little-endian throughout:
 *
 *   offset 0          LOADER_FRAME_START
 *   offset 1..2       payload length L (0..LOADER_MAX_PAYLOAD)
 *   offset 3          sequence number (the host counts 0..255 and wraps; an answer repeats it)
 *   offset 4          command (host to loader) or answer (loader to host) code
 *   offset 5..5+L-1   payload
 *   offset 5+L..+3    CRC-32 of offsets 1..5+L-1
 *
 * CRC-32: the chip's CRC unit as it leaves reset (polynomial 0x04C11DB7, initial value
 * 0xFFFFFFFF, no input or output reversal, no final XOR, fed 32-bit words). The bytes are
 * taken as little-endian 32-bit words, a last partial word completed with zero bytes, and
 * each word is shifted in from its most significant bit. A host computes the same by running
 * the bitwise MSB-first CRC (CRC-32/MPEG-2) over each word's bytes in the order 3, 2, 1, 0.
 * One CRC serves frames and flash ranges, so the loader computes both with the CRC unit.
 *
 * Every answer's payload starts with the loader's status word (LOADER_STATUS_* bits, sticky
 * until the loader restarts) and the address of the first failed operation (0 when none),
 * then the command's own data. A frame that arrives damaged is answered with
 * LOADER_ANSWER_AGAIN carrying the sequence number the loader waits for; frames after it are
 * dropped until that one arrives. A frame whose sequence number the loader has already done is
 * answered again, not done again (a read is read again). */
#ifndef VANTREL_LOADER_PROTOCOL_H
#define VANTREL_LOADER_PROTOCOL_H

#define LOADER_PROTOCOL_VERSION 1u

#define LOADER_FRAME_START 0x5Au
#define LOADER_HEADER_BYTES 5u /* start, length (2), sequence, code */
#define LOADER_CRC_BYTES 4u
#define LOADER_FRAME_OVERHEAD (LOADER_HEADER_BYTES + LOADER_CRC_BYTES)

/* Flash bytes a Write carries or a Read returns at most. */
#define LOADER_MAX_DATA 1024u
/* The longest payload: an answer's status and address words, then LOADER_MAX_DATA bytes. */
#define LOADER_MAX_PAYLOAD (8u + LOADER_MAX_DATA)
/* Bytes the loader keeps while the flash is busy: the host's frames in flight never exceed
 * it, counted whole (header, payload, CRC). */
#define LOADER_RING_BYTES 16384u
/* Pages whose CRCs one Page CRCs answer carries. */
#define LOADER_MAX_PAGE_CRCS ((LOADER_MAX_PAYLOAD - 8u) / 4u)

/* The loader's line: USART1 at this rate, 8 data bits, even parity, 1 stop bit, as the
 * bootloader's own line, so a host changes nothing but the rate. */
#define LOADER_BAUD 2000000u
/* The loader greets at LOADER_BAUD for 0.5 s or until a good frame arrives, then for 1 s at
 * LOADER_FALLBACK_BAUD, both timed by its SysTick; heard at neither, it returns into the system
 * bootloader, which waits for a new synchronisation at the host's old rate. Heard, it returns
 * there too once the host has been silent for 2 s, and after a flash error once the host's
 * frames have stopped arriving for 0.1 s. */
#define LOADER_FALLBACK_BAUD 1000000u

/* Commands (host to loader); payload fields in order. */
enum loader_command {
    /* address (4), page count (2): the CRC of each whole page from `address`, which starts a
     * page. Answer: one CRC (4) per page. */
    LOADER_CMD_PAGE_CRCS = 0x01,
    /* address (4) of a page's start, the CRC (4) of the bytes the page is to hold: a page
     * that already holds them is left alone; any other is erased, even one that reads blank
     * (its units may have been programmed with all ones). Answer: one LOADER_ERASE_* byte. */
    LOADER_CMD_ERASE_PAGE = 0x02,
    /* address (4) of a programming unit, then whole units of data (at most LOADER_MAX_DATA)
     * into erased flash. No answer data. */
    LOADER_CMD_WRITE = 0x03,
    /* address (4), length (4), both multiples of 4, and optionally the CRC (4) of the bytes
     * just before the range, to go on from. Answer: the CRC (4) of the range, or of those
     * bytes and the range together. */
    LOADER_CMD_CRC_RANGE = 0x04,
    /* address (4), length (2, at most LOADER_MAX_DATA). Answer: the bytes. */
    LOADER_CMD_READ = 0x05,
    /* address (4) of a vector table in flash: answered, then the flash locked, USART1 and
     * its clocks put back as they were at reset, the stack pointer and VTOR set from the
     * table and its reset entry called, as the bootloader's Go does. */
    LOADER_CMD_GO = 0x06,
    /* No payload: answered, then the same clean-up as Go and a jump into the system
     * bootloader, which waits for a new synchronisation byte. Taken whatever its sequence
     * number, so that a host can send it after losing track of its frames. */
    LOADER_CMD_TO_BOOTLOADER = 0x07
};

/* Answers (loader to host). */
enum loader_answer {
    LOADER_ANSWER_DONE = 0x80,    /* status, address, the command's data */
    LOADER_ANSWER_AGAIN = 0x81,   /* status, address; its sequence number is the one awaited */
    LOADER_ANSWER_REFUSED = 0x82, /* status, address, one LOADER_REFUSED_* byte */
    /* Sent at start, repeated until the host's first good frame (see LOADER_FALLBACK_BAUD),
     * with sequence number 0: status, address, then the fields below. */
    LOADER_ANSWER_GREETING = 0x83
};

/* The greeting's fields after the status and address words. */
#define LOADER_GREETING_VERSION 8u      /* 1 byte: LOADER_PROTOCOL_VERSION */
#define LOADER_GREETING_PRODUCT 9u      /* 2 bytes: the product ID the loader was built for */
#define LOADER_GREETING_RING 11u        /* 4 bytes: LOADER_RING_BYTES */
#define LOADER_GREETING_MAX_DATA 15u    /* 2 bytes: LOADER_MAX_DATA */
#define LOADER_GREETING_PAGE_BYTES 17u  /* 4 bytes: the erase page of the part in hand */
#define LOADER_GREETING_FLASH_BYTES 21u /* 4 bytes: main flash of the part in hand */
#define LOADER_GREETING_UNIT_BYTES 25u  /* 1 byte: the programming unit */
#define LOADER_GREETING_BYTES 26u

/* Why a command was refused; nothing was changed. */
enum loader_refusal {
    LOADER_REFUSED_UNKNOWN_COMMAND = 1,
    LOADER_REFUSED_LENGTH = 2,     /* the payload does not fit the command */
    LOADER_REFUSED_ADDRESS = 3,    /* outside main flash */
    LOADER_REFUSED_ALIGNMENT = 4,  /* not on a page, unit or word as the command needs */
    LOADER_REFUSED_FLASH_ERROR = 5 /* an earlier operation failed: the status tells */
};

/* The erase's outcome. */
enum loader_erase_outcome {
    LOADER_ERASE_DONE = 0,
    LOADER_ERASE_HELD = 1 /* the page already holds the bytes: neither erase nor write it */
};

/* Status bits: the flash controller's error flags as the loader saw them after each
 * operation (the same meaning on both families), and the loader's own. Once set, a bit stays
 * set, and the loader refuses to change the flash further. */
#define LOADER_STATUS_OPERATION 0x0001u   /* OPERR */
#define LOADER_STATUS_PROGRAMMING 0x0002u /* PROGERR: a unit not erased before programming */
#define LOADER_STATUS_PROTECTED 0x0004u   /* WRPERR: a write-protected page */
#define LOADER_STATUS_ALIGNMENT 0x0008u   /* PGAERR */
#define LOADER_STATUS_SIZE 0x0010u        /* SIZERR */
#define LOADER_STATUS_SEQUENCE 0x0020u    /* PGSERR */
#define LOADER_STATUS_MISSED 0x0040u      /* MISSERR (G4) */
#define LOADER_STATUS_LOCKED 0x0080u      /* the controller stayed locked after its keys */
#define LOADER_STATUS_TIMEOUT 0x0100u     /* the flash stayed busy past its longest time */
#define LOADER_STATUS_VERIFY 0x0200u      /* programmed bytes did not read back */
#define LOADER_STATUS_FLASH_ERRORS 0x03FFu

#endif
