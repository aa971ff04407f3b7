/* The RAM loader: started by the bootloader's Go, it speaks loader/protocol.h on USART1 at
 * 2 Mbaud and drives the flash controller itself. It polls, never takes an interrupt, and
 * touches only USART1 and its pins, their clocks, the system clock's switch to HSI16, SysTick,
 * the CRC unit, the watchdog's refresh and the flash controller's program and erase registers:
 * never the PLL, the option bytes or OTP. It sets up everything it uses itself: what the
 * bootloader leaves behind at Go differs between the maker's own documents. */
#include <stdint.h>

#include "loader/firmware/chip.h"
#include "loader/firmware/flash.h"
#include "loader/protocol.h"

/* Bytes of a frame after its start byte and before its CRC, and room to complete a word. */
#define BODY_WORDS ((4u + LOADER_MAX_PAYLOAD + 3u) / 4u)
#define RING_MASK (LOADER_RING_BYTES - 1u)
#if (LOADER_RING_BYTES & RING_MASK) != 0
#error "The ring's size must be a power of two"
#endif
/* Polls of a ready flag before the clock or transmitter is taken as stuck, where SysTick does
 * not run yet: far longer than a byte at the slowest rate the bootloader may have run (1200
 * baud, 9 ms). */
#define LINE_POLLS 4000000u
/* SysTick's period: one millisecond of the core clock. */
#define TICKS_PER_MS (CORE_HZ / 1000u)
/* How long the loader greets at each rate: longer than the host listens there (0.3 s at the
 * first, 1 s at the second), so that the host's listening at the second rate overlaps the
 * loader's greeting there whichever starts first. */
#define GREETING_MS 500u
#define FALLBACK_GREETING_MS 1000u
/* A host that spoke and then fell silent this long is gone (killed, unplugged): the loader goes
 * home, where a new run finds the bootloader. */
#define HOST_SILENT_MS 2000u
/* After a flash error the loader refuses every change; once the host's frames in flight have
 * stopped arriving for this long, it goes home. */
#define QUIET_AFTER_FAILURE_MS 100u
/* A damaged frame is asked for again only from a host that spoke this recently: bytes after a
 * silence are more likely a new run's synchronisation at the bootloader's rate, to which an
 * answer at the loader's rate would be noise. A host that was silent longer waits for its
 * answer in vain and sends again. */
#define ASK_AGAIN_MS 200u
/* Waiting for the last byte to leave: a greeting at the slowest rate takes under 1 ms. */
#define SENT_MS 10u
/* A CRC serves the line after this many words: a word takes a handful of cycles, so eight
 * stay far within the FIFO's 40 us, while a pump after each would take most of the time. */
#define WORDS_PER_PUMP 8u
/* Distances between sequence numbers up to this are frames already done. */
#define SEQUENCE_BEHIND 128u

extern void loader_entry(void);
extern uint32_t __stack_top;

/* Word 0 is the stack top and word 1 the entry, as Go reads them; word 7 (a reserved vector)
 * is where the host writes the product ID before it writes the loader into the chip. */
__attribute__((section(".vectors"), used)) void (*const vectors[8])(void) = {
    (void (*)(void)) & __stack_top, loader_entry, 0, 0, 0, 0, 0, 0};
#define PRODUCT_ID (*(volatile const uint32_t*)((uintptr_t)vectors + 28u))

static uint8_t ring[LOADER_RING_BYTES];
static uint32_t ring_head;          /* bytes received, counted from start */
static uint32_t ring_tail;          /* bytes taken */
static uint32_t body[BODY_WORDS];   /* a received frame from its length field on */
static uint32_t answer[BODY_WORDS]; /* the answer being sent, laid out the same way */
/* What each of the last 256 sequence numbers was answered, for a frame sent again. */
static uint8_t done_code[256];
static uint8_t done_detail[256];

static struct flash_part part;
static uint32_t status;        /* LOADER_STATUS_* bits, sticky */
static uint32_t error_address; /* the first failed operation's address */
static uint8_t expected;       /* the sequence number awaited */
static int again_asked;        /* the awaited frame was asked for again already */
static int heard;              /* a good frame has arrived */
static uint32_t silent_ms;     /* since the host's last good frame, once heard */
static int hsi_was_on;

/* SysTick counts the core clock, so the core runs on HSI16, a clock the loader knows, while the
 * loader runs: a G4 leaves reset on it, a U5 on MSIS at 4 MHz (22 cycles a byte at 2 Mbaud, too
 * few to copy, check and program while the line runs), and a bootloader may have left either on
 * another clock. The U5 first gets the flash read wait state 16 MHz needs in the reset voltage
 * range 4 (RM0456 "Read access latency": 0 wait states up to 12 MHz); a G4 leaves reset in
 * voltage range 1, where 16 MHz needs none (RM0440 "Read access latency"), and wait states a
 * bootloader left do no harm. Both go back before the loader leaves. */
static uint32_t sw_was;
static int core_switched;
#if defined(LOADER_FAMILY_U5)
static uint32_t latency_was;
#endif

static uint32_t core_source(void) {
    return (RCC_CFGR >> RCC_CFGR_SWS_SHIFT) & RCC_CFGR_SW_MASK;
}

static void core_switch(uint32_t source) {
    RCC_CFGR = (RCC_CFGR & ~RCC_CFGR_SW_MASK) | source;
    for (uint32_t polls = LINE_POLLS; polls && core_source() != source; --polls) {
    }
}

static void core_on_hsi16(void) {
    if (core_source() == RCC_CFGR_SW_HSI16) return;
    sw_was = RCC_CFGR & RCC_CFGR_SW_MASK;
#if defined(LOADER_FAMILY_U5)
    latency_was = FLASH_ACR & FLASH_ACR_LATENCY_MASK;
    if (latency_was < 1u) FLASH_ACR = (FLASH_ACR & ~FLASH_ACR_LATENCY_MASK) | 1u;
#endif
    core_switch(RCC_CFGR_SW_HSI16);
    core_switched = 1;
}

static void core_back(void) {
    if (!core_switched) return;
    core_switch(sw_was);
#if defined(LOADER_FAMILY_U5)
    FLASH_ACR = (FLASH_ACR & ~FLASH_ACR_LATENCY_MASK) | latency_was;
#endif
}

/* One millisecond has passed since the last call (SysTick wraps once a millisecond). Waits call
 * it far more often than that; one that calls it less often only waits longer. */
int loader_millisecond(void) {
    return (SYST_CSR & SYST_CSR_COUNTFLAG) != 0;
}

static void timer_start(void) {
    SYST_RVR = TICKS_PER_MS - 1u;
    SYST_CVR = 0;
    SYST_CSR = SYST_CSR_CLKSOURCE | SYST_CSR_ENABLE;
}

#define USART_ISR_ERRORS (USART_ISR_ORE | USART_ISR_FE | USART_ISR_PE | USART_ISR_NE)

__attribute__((noinline)) static void drain(uint32_t isr) {
    /* The FIFO holds 8 characters, 40 us at 2 Mbaud: the time between two calls may reach it. */
    for (; isr & (USART_ISR_RXNE | USART_ISR_ERRORS); isr = USART_ISR) {
        if (isr & USART_ISR_ERRORS) {
            /* A byte with a framing, parity or noise error (the flags go with the byte at the
             * FIFO's top) is dropped: the frame's CRC tells, and it is asked for again. Bytes at
             * another rate, a new run's synchronisation, never reach the ring. An overrun lost a
             * byte before this one, which is whole. */
            USART_ICR = USART_ICR_ALL;
            if ((isr & USART_ISR_ERRORS) != USART_ISR_ORE && (isr & USART_ISR_RXNE))
                (void)USART_RDR;
            continue;
        }
        const uint8_t byte = (uint8_t)USART_RDR;
        /* A host beyond its window loses bytes here, as over a full line. */
        if (ring_head - ring_tail < LOADER_RING_BYTES) ring[ring_head++ & RING_MASK] = byte;
    }
}

/* Most of the loader's time is spent here, polling an idle line or a busy flash: with the
 * draining apart, a poll stores nothing to memory, which the emulator the tests run the loader
 * in pays for dearly. */
static void pump(void) {
    IWDG_KR = IWDG_KEY_REFRESH;
    const uint32_t isr = USART_ISR;
    if (isr & (USART_ISR_ERRORS | USART_ISR_RXNE)) drain(isr);
}

void loader_while_waiting(void) {
    pump();
}

/* Inline: the search for a frame's start reads the ring byte by byte. */
__attribute__((always_inline)) static inline uint8_t ring_at(uint32_t offset) {
    return ring[(ring_tail + offset) & RING_MASK];
}

static void send_byte(uint8_t byte) {
    while (!(USART_ISR & USART_ISR_TXE)) pump();
    USART_TDR = byte;
}

static void wait_sent(void) {
    for (uint32_t ms = 0; ms < SENT_MS && !(USART_ISR & USART_ISR_TC);) {
        if (loader_millisecond()) ++ms;
        pump();
    }
}

/* The CRC unit over `count` words, the line served between them. */
static uint32_t crc_words(const volatile uint32_t* words, uint32_t count) {
    CRC_CR = CRC_CR_RESET;
    for (uint32_t i = 0; i < count; ++i) {
        CRC_DR = words[i];
        if (i % WORDS_PER_PUMP == 0) pump();
    }
    return CRC_DR;
}

static uint32_t get32(const uint8_t* bytes) {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
           (uint32_t)bytes[3] << 24;
}

static void put32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = (uint8_t)(value >> (8 * i));
}

/* The answer's data area: after length (2), sequence, code, status and address. */
static uint8_t* answer_data(void) {
    return (uint8_t*)answer + 12;
}

/* Sends the answer whose data (`data_bytes` of them) is already in place. */
static void send_answer(uint8_t sequence, uint8_t code, uint32_t data_bytes) {
    uint8_t* bytes = (uint8_t*)answer;
    const uint32_t length = 8u + data_bytes;
    bytes[0] = (uint8_t)length;
    bytes[1] = (uint8_t)(length >> 8);
    bytes[2] = sequence;
    bytes[3] = code;
    put32(bytes + 4, status);
    put32(bytes + 8, error_address);
    const uint32_t body_bytes = 4u + length;
    for (uint32_t i = body_bytes; i % 4u != 0; ++i) bytes[i] = 0;
    const uint32_t crc = crc_words(answer, (body_bytes + 3u) / 4u);
    send_byte(LOADER_FRAME_START);
    for (uint32_t i = 0; i < body_bytes; ++i) send_byte(bytes[i]);
    for (int i = 0; i < 4; ++i) send_byte((uint8_t)(crc >> (8 * i)));
}

static void send_short(uint8_t sequence, uint8_t code, uint8_t detail) {
    answer_data()[0] = detail;
    send_answer(sequence, code, 1);
}

static void fail(uint32_t flash_status, uint32_t address) {
    if (flash_status && !(status & LOADER_STATUS_FLASH_ERRORS)) error_address = address;
    status |= flash_status;
}

static uint32_t crc_of_flash(uint32_t address, uint32_t length) {
    const volatile uint32_t* words = (const volatile uint32_t*)address;
    CRC_CR = CRC_CR_RESET;
    for (uint32_t i = 0; i < length / 4u; ++i) {
        CRC_DR = words[i];
        if (i % WORDS_PER_PUMP == 0) pump();
    }
    return CRC_DR;
}

/* An erase checked: every word reads erased. */
static int is_blank(uint32_t address, uint32_t length) {
    const volatile uint32_t* words = (const volatile uint32_t*)address;
    uint32_t all = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length / 4u; ++i) {
        all &= words[i];
        if (i % WORDS_PER_PUMP == 0) pump();
    }
    return all == 0xFFFFFFFFu;
}

/* Each command: checks its payload, does its work, leaves its answer's data and returns its
 * length, or returns a refusal as a negative LOADER_REFUSED_* value. */
static int32_t page_crcs(const uint8_t* payload, uint32_t length) {
    if (length != 6u) return -LOADER_REFUSED_LENGTH;
    const uint32_t address = get32(payload);
    const uint32_t count = (uint32_t)payload[4] | (uint32_t)payload[5] << 8;
    if (count == 0 || count > LOADER_MAX_PAGE_CRCS) return -LOADER_REFUSED_LENGTH;
    if (!flash_contains(address, count * part.page_bytes)) return -LOADER_REFUSED_ADDRESS;
    if (address % part.page_bytes) return -LOADER_REFUSED_ALIGNMENT;
    for (uint32_t i = 0; i < count; ++i)
        put32(answer_data() + 4u * i,
              crc_of_flash(address + i * part.page_bytes, part.page_bytes));
    return (int32_t)(4u * count);
}

static int32_t erase_page(const uint8_t* payload, uint32_t length) {
    if (length != 8u) return -LOADER_REFUSED_LENGTH;
    const uint32_t address = get32(payload);
    if (!flash_contains(address, part.page_bytes)) return -LOADER_REFUSED_ADDRESS;
    if (address % part.page_bytes) return -LOADER_REFUSED_ALIGNMENT;
    if (status & LOADER_STATUS_FLASH_ERRORS) return -LOADER_REFUSED_FLASH_ERROR;
    /* A page that reads blank is erased all the same: units programmed with all ones read
     * blank, yet their ECC takes no second programming before an erase. */
    uint8_t outcome = LOADER_ERASE_DONE;
    if (crc_of_flash(address, part.page_bytes) == get32(payload + 4)) {
        outcome = LOADER_ERASE_HELD;
    } else {
        fail(flash_erase_page(address), address);
        if (!is_blank(address, part.page_bytes)) fail(LOADER_STATUS_VERIFY, address);
    }
    answer_data()[0] = outcome;
    return 1;
}

static int32_t write(const uint8_t* payload, uint32_t length) {
    if (length < 4u + part.unit_bytes || length > 4u + LOADER_MAX_DATA) {
        return -LOADER_REFUSED_LENGTH;
    }
    const uint32_t address = get32(payload);
    const uint32_t bytes = length - 4u;
    if (bytes % part.unit_bytes) return -LOADER_REFUSED_LENGTH;
    if (!flash_contains(address, bytes)) return -LOADER_REFUSED_ADDRESS;
    if (address % part.unit_bytes) return -LOADER_REFUSED_ALIGNMENT;
    if (status & LOADER_STATUS_FLASH_ERRORS) return -LOADER_REFUSED_FLASH_ERROR;
    /* The payload's data starts on a word: the frame body holds length, sequence, code and
     * address before it. */
    uint32_t failed_at = 0;
    const uint32_t result = flash_program(address, (const uint32_t*)(payload + 4),
                                          bytes / part.unit_bytes, &failed_at);
    if (result) fail(result, failed_at);
    return 0;
}

static int32_t crc_range(const uint8_t* payload, uint32_t length) {
    if (length != 8u && length != 12u) return -LOADER_REFUSED_LENGTH;
    const uint32_t address = get32(payload);
    const uint32_t bytes = get32(payload + 4);
    if (!flash_contains(address, bytes)) return -LOADER_REFUSED_ADDRESS;
    if (address % 4u || bytes % 4u) return -LOADER_REFUSED_ALIGNMENT;
    /* Going on from an earlier CRC: the unit's RESET loads INIT into DR (RM0440 and RM0456,
     * "CRC control register", RESET). */
    if (length == 12u) CRC_INIT = get32(payload + 8);
    put32(answer_data(), crc_of_flash(address, bytes));
    CRC_INIT = 0xFFFFFFFFu;
    return 4;
}

static int32_t read(const uint8_t* payload, uint32_t length) {
    if (length != 6u) return -LOADER_REFUSED_LENGTH;
    const uint32_t address = get32(payload);
    const uint32_t bytes = (uint32_t)payload[4] | (uint32_t)payload[5] << 8;
    if (bytes == 0 || bytes > LOADER_MAX_DATA) return -LOADER_REFUSED_LENGTH;
    if (!flash_contains(address, bytes)) return -LOADER_REFUSED_ADDRESS;
    const volatile uint8_t* source = (const volatile uint8_t*)address;
    for (uint32_t i = 0; i < bytes; ++i) {
        answer_data()[i] = source[i];
        if (i % 4u == 0) pump();
    }
    return (int32_t)bytes;
}

/* UE first, alone: the word format, OVER8 and the rate may change only once it is 0 (RM0440
 * and RM0456, "USART control register 1": M, OVER8, PCE "can only be written when the USART is
 * disabled"). */
static void usart_stop(void) {
    USART_CR1 &= ~USART_CR1_UE;
    USART_CR1 = 0;
}

/* Each of the two pins' fields in a register with `bits` bits a pin, set to `value`. */
static uint32_t with_pins(uint32_t reg, uint32_t bits, uint32_t value) {
    const uint32_t mask = (1u << bits) - 1u;
    const uint32_t tx = (USART1_TX_PIN % (32u / bits)) * bits;
    const uint32_t rx = (USART1_RX_PIN % (32u / bits)) * bits;
    return (reg & ~(mask << tx | mask << rx)) | value << tx | value << rx;
}

/* PA9 and PA10 in USART1's function, RX pulled up so a line without a host reads idle. The
 * function, pull and speed go first, the mode last, so the pins never drive anything else. */
static void pins_to_usart(void) {
    RCC_AHB2ENR |= RCC_AHB2ENR_GPIOAEN;
    (void)RCC_AHB2ENR; /* the clock reaches the port before its first access */
    GPIOA_AFRH = with_pins(GPIOA_AFRH, 4u, GPIO_AF_USART1);
    GPIOA_OTYPER &= ~(1u << USART1_TX_PIN | 1u << USART1_RX_PIN);
    GPIOA_OSPEEDR = with_pins(GPIOA_OSPEEDR, 2u, GPIO_SPEED_HIGH);
    GPIOA_PUPDR = (with_pins(GPIOA_PUPDR, 2u, 0u) | GPIO_PULL_UP << (2u * USART1_RX_PIN));
    GPIOA_MODER = with_pins(GPIOA_MODER, 2u, GPIO_MODE_ALTERNATE);
}

/* Back to port A's reset values: analog mode first, then no function, pull or speed. */
static void pins_back(void) {
    GPIOA_MODER = with_pins(GPIOA_MODER, 2u, GPIO_MODE_ANALOG);
    GPIOA_PUPDR = with_pins(GPIOA_PUPDR, 2u, 0u);
    GPIOA_OSPEEDR = with_pins(GPIOA_OSPEEDR, 2u, 0u);
    GPIOA_AFRH = with_pins(GPIOA_AFRH, 4u, 0u);
    RCC_AHB2ENR &= ~RCC_AHB2ENR_GPIOAEN;
}

/* As a reset leaves them: the flash locked, USART1 stopped with its registers at their reset
 * values, its pins back to theirs, the clocks of USART1, GPIOA and the CRC unit off and the
 * kernel clock selection at its reset value (RM0440 7.4.14, 7.4.15, 7.4.19, 7.4.26; RM0456
 * 11.8), SysTick stopped, the core back on its clock and HSI16 off again if the loader started
 * it (it may be the system clock otherwise). */
static void leave(void) {
    wait_sent();
    flash_lock();
    usart_stop();
    USART_CR2 = 0;
    USART_CR3 = 0;
    USART_BRR = 0;
    USART_PRESC = 0;
    USART_ICR = USART_ICR_ALL;
    pins_back();
    RCC_CCIPR &= ~RCC_CCIPR_USART1SEL_MASK;
    RCC_APB2ENR &= ~RCC_APB2ENR_USART1EN;
    RCC_AHB1ENR &= ~RCC_AHB1ENR_CRCEN;
    SYST_CSR = 0;
    SYST_RVR = 0;
    SYST_CVR = 0;
    core_back();
    if (!hsi_was_on) RCC_CR &= ~RCC_CR_HSION;
}

/* As the bootloader's Go: VTOR, then the stack pointer and the entry from the table. */
__attribute__((noreturn)) static void jump(uint32_t table) {
    SCB_VTOR = table;
    const uint32_t stack = *(const volatile uint32_t*)table;
    const uint32_t entry = *(const volatile uint32_t*)(table + 4u);
    __asm__ volatile("msr msp, %0\n\tbx %1" : : "r"(stack), "r"(entry) : "memory");
    __builtin_unreachable();
}

static int32_t go(const uint8_t* payload, uint32_t length) {
    if (length != 4u) return -LOADER_REFUSED_LENGTH;
    const uint32_t address = get32(payload);
    if (!flash_contains(address, 8u)) return -LOADER_REFUSED_ADDRESS;
    /* VTOR needs a table on a 128-byte boundary at least (Armv7-M and Armv8-M: TBLOFF). */
    if (address % 128u) return -LOADER_REFUSED_ALIGNMENT;
    return 0;
}

/* An empty To Bootloader is taken before any sequence check (see handle): here only the
 * others. */
static int32_t to_bootloader(const uint8_t* payload, uint32_t length) {
    (void)payload;
    (void)length;
    return -LOADER_REFUSED_LENGTH;
}

typedef int32_t (*handler)(const uint8_t* payload, uint32_t length);

/* Commands that only read are done again when their frame comes again. */
static const struct {
    uint8_t code;
    uint8_t reads_only;
    handler run;
} commands[] = {
    {LOADER_CMD_PAGE_CRCS, 1, page_crcs},
    {LOADER_CMD_ERASE_PAGE, 0, erase_page},
    {LOADER_CMD_WRITE, 0, write},
    {LOADER_CMD_CRC_RANGE, 1, crc_range},
    {LOADER_CMD_READ, 1, read},
    {LOADER_CMD_GO, 0, go},
    {LOADER_CMD_TO_BOOTLOADER, 0, to_bootloader},
};

static void ask_again(void) {
    if (!again_asked && silent_ms < ASK_AGAIN_MS) send_answer(expected, LOADER_ANSWER_AGAIN, 0);
    again_asked = 1;
}

__attribute__((noreturn)) static void go_home(void) {
    leave();
    jump(SYSTEM_MEMORY);
}

static void handle(uint8_t sequence, uint8_t code, const uint8_t* payload, uint32_t length) {
    /* The host sends it after a failure, whatever frames of its own were lost on the way. */
    if (code == LOADER_CMD_TO_BOOTLOADER && length == 0) {
        send_answer(sequence, LOADER_ANSWER_DONE, 0);
        go_home();
    }
    if (sequence != expected && (uint8_t)(expected - sequence) > SEQUENCE_BEHIND) {
        /* An earlier frame went missing: the host sends again from the awaited one. */
        ask_again();
        return;
    }
    uint32_t i = 0;
    while (i < sizeof commands / sizeof commands[0] && commands[i].code != code) ++i;
    const int known = i < sizeof commands / sizeof commands[0];
    if (sequence != expected && !(known && commands[i].reads_only)) {
        /* Done already: answered as then, not done twice. */
        if (done_code[sequence] == LOADER_ANSWER_DONE && code == LOADER_CMD_ERASE_PAGE) {
            send_short(sequence, LOADER_ANSWER_DONE, done_detail[sequence]);
        } else if (done_code[sequence] == LOADER_ANSWER_DONE) {
            send_answer(sequence, LOADER_ANSWER_DONE, 0);
        } else {
            send_short(sequence, done_code[sequence], done_detail[sequence]);
        }
        return;
    }
    const int32_t result =
        known ? commands[i].run(payload, length) : -LOADER_REFUSED_UNKNOWN_COMMAND;
    if (sequence == expected) {
        ++expected;
        again_asked = 0;
    }
    if (result < 0) {
        done_code[sequence] = LOADER_ANSWER_REFUSED;
        done_detail[sequence] = (uint8_t)-result;
        send_short(sequence, LOADER_ANSWER_REFUSED, (uint8_t)-result);
        return;
    }
    done_code[sequence] = LOADER_ANSWER_DONE;
    done_detail[sequence] = answer_data()[0];
    send_answer(sequence, LOADER_ANSWER_DONE, (uint32_t)result);
    if (code == LOADER_CMD_GO) {
        leave();
        jump(get32(payload));
    }
}

/* Takes the next frame out of the ring, if one is complete. A start byte that begins no
 * good frame is dropped, and the search goes on from the byte after it. */
static void take_frame(void) {
    for (;;) {
        /* After a damaged frame the search may cross a whole frame's bytes: longer than the
         * FIFO lasts, so the line is served on the way. */
        while (ring_head != ring_tail && ring_at(0) != LOADER_FRAME_START) {
            if ((++ring_tail & 7u) == 0) pump();
        }
        if (ring_head - ring_tail < LOADER_HEADER_BYTES) return;
        const uint32_t length = (uint32_t)ring_at(1) | (uint32_t)ring_at(2) << 8;
        if (length > LOADER_MAX_PAYLOAD) {
            ++ring_tail;
            continue;
        }
        const uint32_t total = LOADER_FRAME_OVERHEAD + length;
        if (ring_head - ring_tail < total) return;
        uint8_t* bytes = (uint8_t*)body;
        const uint32_t body_bytes = 4u + length;
        /* In pieces of 32 bytes, the line served between them: a piece takes far less than
         * the FIFO's 8 characters last. */
        for (uint32_t i = 0, from = ring_tail + 1u; i < body_bytes;) {
            const uint32_t end = body_bytes - i < 32u ? body_bytes : i + 32u;
            for (; i < end; ++i, ++from) bytes[i] = ring[from & RING_MASK];
            pump();
        }
        for (uint32_t i = body_bytes; i % 4u != 0; ++i) bytes[i] = 0;
        uint32_t sent_crc = 0;
        for (uint32_t i = 0; i < 4u; ++i)
            sent_crc |= (uint32_t)ring_at(1u + body_bytes + i) << (8 * i);
        if (crc_words(body, (body_bytes + 3u) / 4u) != sent_crc) {
            ++ring_tail;
            ask_again();
            continue;
        }
        ring_tail += total;
        heard = 1;
        silent_ms = 0;
        handle(bytes[2], bytes[3], bytes + 4, length);
    }
}

/* BRR, OVER8 and the word format are written only while UE is 0. */
static void set_rate(uint32_t brr) {
    usart_stop();
    USART_BRR = brr;
    USART_ICR = USART_ICR_ALL;
    USART_CR1 = USART_CR1_FIFOEN | USART_CR1_M0 | USART_CR1_PCE | USART_CR1_OVER8 | USART_CR1_TE |
                USART_CR1_RE | USART_CR1_UE;
}

/* HSI16 as USART1's kernel clock; 8 data bits, even parity, 1 stop bit. */
static void start_line(void) {
    hsi_was_on = (RCC_CR & RCC_CR_HSION) != 0;
    RCC_CR |= RCC_CR_HSION;
    for (uint32_t polls = LINE_POLLS; polls && !(RCC_CR & RCC_CR_HSIRDY); --polls) {
    }
    RCC_APB2ENR |= RCC_APB2ENR_USART1EN;
    RCC_AHB1ENR |= RCC_AHB1ENR_CRCEN;
    /* The bootloader's last acknowledge may still be leaving. */
    for (uint32_t polls = LINE_POLLS;
         polls && (USART_CR1 & USART_CR1_TE) && !(USART_ISR & USART_ISR_TC); --polls) {
    }
    usart_stop();
    core_on_hsi16();  /* once the bootloader's USART, clocked from SYSCLK, has finished */
    timer_start();
    pins_to_usart();
    RCC_CCIPR = (RCC_CCIPR & ~RCC_CCIPR_USART1SEL_MASK) | RCC_CCIPR_USART1SEL_HSI16;
    USART_CR2 = 0;
    USART_CR3 = 0;
    USART_PRESC = 0;
    CRC_INIT = 0xFFFFFFFFu;
    CRC_POL = 0x04C11DB7u;
}

static void greet(void) {
    uint8_t* data = answer_data();
    const uint16_t product = (uint16_t)PRODUCT_ID;
    data[LOADER_GREETING_VERSION - 8u] = LOADER_PROTOCOL_VERSION;
    data[LOADER_GREETING_PRODUCT - 8u] = (uint8_t)product;
    data[LOADER_GREETING_PRODUCT - 8u + 1u] = (uint8_t)(product >> 8);
    put32(data + LOADER_GREETING_RING - 8u, LOADER_RING_BYTES);
    data[LOADER_GREETING_MAX_DATA - 8u] = (uint8_t)LOADER_MAX_DATA;
    data[LOADER_GREETING_MAX_DATA - 8u + 1u] = (uint8_t)(LOADER_MAX_DATA >> 8);
    put32(data + LOADER_GREETING_PAGE_BYTES - 8u, part.page_bytes);
    put32(data + LOADER_GREETING_FLASH_BYTES - 8u, part.size_bytes);
    data[LOADER_GREETING_UNIT_BYTES - 8u] = (uint8_t)part.unit_bytes;
    send_answer(0, LOADER_ANSWER_GREETING, LOADER_GREETING_BYTES - 8u);
}

/* Greets at the rate `brr` gives for `ms` milliseconds or until the host's first good frame.
 * Nonzero once heard. */
static int greet_at(uint32_t brr, uint32_t ms) {
    wait_sent();
    set_rate(brr);
    for (uint32_t passed = 0; passed < ms && !heard;) {
        greet();
        /* A greeting takes a fraction of a millisecond: the line times the loop, SysTick the
         * window. */
        while (!(USART_ISR & USART_ISR_TC) && !heard) {
            if (loader_millisecond()) ++passed;
            pump();
            take_frame();
        }
    }
    return heard;
}

__attribute__((noreturn)) void loader_main(void) {
    start_line();
    flash_describe((uint16_t)PRODUCT_ID, &part);
    if (!greet_at(USART_BRR_2MBAUD_HSI16, GREETING_MS) &&
        !greet_at(USART_BRR_1MBAUD_HSI16, FALLBACK_GREETING_MS)) {
        /* A host that cannot hear the loader finds the bootloader again. */
        go_home();
    }
    /* Only bytes that arrived since the last look can complete a frame: the idle loop stays
     * a few register reads long and stores nothing. */
    uint32_t looked_at = ring_head;
    uint32_t quiet_ms = 0; /* since the last byte arrived */
    for (;;) {
        pump();
        if (ring_head != looked_at) {
            take_frame();
            looked_at = ring_head;
            quiet_ms = 0;
        }
        if (loader_millisecond()) {
            ++silent_ms;
            ++quiet_ms;
        }
        /* The host gone, or a flash error and the frames behind it drained: home, where the
         * next run finds the bootloader at its own rate. */
        if (silent_ms >= HOST_SILENT_MS ||
            ((status & LOADER_STATUS_FLASH_ERRORS) && quiet_ms >= QUIET_AFTER_FAILURE_MS)) {
            go_home();
        }
    }
}
