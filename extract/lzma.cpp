// LZMA-alone decoder. The output buffer is the dictionary: byte k of the stream's output
// lands at out + k and never moves, and a match copies from behind the write position.
// The input is one window in memory whose refill always fails.
#include "extract/lzma.h"

namespace quarn {

namespace {

#define QUARN_INLINE inline __attribute__((always_inline))
#define QUARN_UNLIKELY(x) __builtin_expect(!!(x), 0)

constexpr uint32_t RANGE_TOP = 1u << 24;
constexpr uint32_t PROBABILITY_BITS = 11;
constexpr uint32_t PROBABILITY_ONE = 1u << PROBABILITY_BITS;
constexpr uint32_t PROBABILITY_MOVE_BITS = 5;
constexpr uint16_t PROBABILITY_INITIAL = PROBABILITY_ONE / 2;
constexpr int32_t REFILL_COUNT = 0x10000;

constexpr uint32_t HEADER_SIZE = 13;
constexpr uint32_t RANGE_INIT_BYTES = 5;
constexpr uint32_t PROPERTIES_MAX = 224;  // lc 8, lp 4, pb 4

constexpr uint32_t LITERAL_STATES = 7;
constexpr uint32_t STATE_ROW_SHIFT = 4;  // rows of 16 pos_states
constexpr uint32_t MATCH_MIN_LENGTH = 2;

// The probability block, in 16-bit units.
constexpr uint32_t IS_MATCH = 0;
constexpr uint32_t IS_REP = 192;
constexpr uint32_t IS_REP_G0 = 204;
constexpr uint32_t IS_REP_G1 = 216;
constexpr uint32_t IS_REP_G2 = 228;
constexpr uint32_t IS_REP0_LONG = 240;
constexpr uint32_t POS_SLOT = 432;
constexpr uint32_t DISTANCE_EXTRA = 688;
constexpr uint32_t ALIGN = 802;
constexpr uint32_t LEN_CODER = 818;
constexpr uint32_t REP_LEN_CODER = 1332;
constexpr uint32_t LITERAL = 1846;
constexpr uint32_t LITERAL_CODER_SIZE = 0x300;

// Inside a length decoder.
constexpr uint32_t LEN_CHOICE = 0;
constexpr uint32_t LEN_CHOICE2 = 1;
constexpr uint32_t LEN_LOW = 2;
constexpr uint32_t LEN_MID = 130;
constexpr uint32_t LEN_HIGH = 258;
constexpr uint32_t LEN_LOW_BITS = 3;
constexpr uint32_t LEN_HIGH_BITS = 8;
constexpr uint32_t LEN_LOW_SYMBOLS = 1u << LEN_LOW_BITS;
constexpr uint32_t LEN_POS_STATE_SHIFT = 3;

constexpr uint32_t POS_SLOT_BITS = 6;
constexpr uint32_t LEN_TO_POS_STATES = 4;
constexpr uint32_t START_POS_MODEL_INDEX = 4;
constexpr uint32_t END_POS_MODEL_INDEX = 14;
constexpr uint32_t ALIGN_BITS = 4;
// The end marker's distance, all ones, lies in the last slot alone.
constexpr uint32_t END_MARKER_SLOT = (1u << POS_SLOT_BITS) - 1;
constexpr uint32_t END_MARKER_DIRECT_BITS = (END_MARKER_SLOT >> 1) - 1 - ALIGN_BITS;

// Loading both children of a tree node before its bit is known takes the load off the
// bit-to-bit dependency chain; it pays where there are registers for the two extra
// values (64-bit builds), and costs more spilled instructions than it saves in the
// 32-bit image.
constexpr bool PREFETCH_CHILDREN = sizeof(uintptr_t) == 8;

const char* const MESSAGE_EOF = "unexpected EOF";
const char* const MESSAGE_BAD_HEADER = "bad header";
const char* const MESSAGE_CORRUPT = LZMA_MESSAGE_CORRUPT;

// An empty stream still has a "first byte" to hand out after a failed refill; it must not
// be a byte past the stream.
uint8_t empty_window[1];

QUARN_INLINE const uint8_t* window_end(const uint8_t* buffer, int32_t size) {
    // After a failed refill the end lies at or before the start.
    return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(buffer) +
                                            static_cast<uintptr_t>(static_cast<intptr_t>(size)));
}

// Runs only when the window is used up, which with lzma_refill_none means the stream's
// bytes are exhausted: kept out of line, away from the decoding loop.
__attribute__((noinline, cold)) void lzma_refill_input(lzma_input_state* state) {
    state->buffer_size = state->refill(state->buffer, REFILL_COUNT);
    if (state->buffer_size <= 0) {
        state->error(MESSAGE_EOF);
    }
    state->next_in = state->buffer;
    state->buffer_end = window_end(state->buffer, state->buffer_size);
}

constexpr uint32_t WORD = sizeof(uintptr_t);

QUARN_INLINE void copy_word(uint8_t* destination, const uint8_t* source) {
    uintptr_t word;
    __builtin_memcpy(&word, source, WORD);
    __builtin_memcpy(destination, &word, WORD);
}

// Gives the bytes of a forward byte-by-byte copy from `distance` bytes back (so an
// overlapping copy repeats what it has just written), and writes nothing past the
// last byte: the bytes after it may still be unread input.
QUARN_INLINE void copy_match(uint8_t* destination, uint32_t distance, uint32_t count) {
    const uint8_t* source = destination - distance;
    if (distance < WORD) {
        if (count < 2 * WORD) {
            for (uint32_t i = 0; i < count; ++i) {
                destination[i] = source[i];
            }
            return;
        }
        // The copy repeats a short period. Spell out one multiple of it that is at least a
        // word long; from there, whole words from that far back give the same bytes.
        uint32_t period = distance;
        while (period < WORD) {
            period += distance;
        }
        for (uint32_t i = 0; i < period; ++i) {
            destination[i] = source[i];
        }
        destination += period;
        count -= period;
        distance = period;
        source = destination - distance;
    }
    if (count >= WORD) {
        // Every word's source is written before it is read, as distance >= WORD; the last,
        // overlapping word rewrites bytes with the values they already have.
        uint32_t i = 0;
        for (; i + WORD <= count; i += WORD) {
            copy_word(destination + i, source + i);
        }
        if (i < count) {
            copy_word(destination + count - WORD, source + count - WORD);
        }
        return;
    }
    // Shorter than a word and further back than its length: no overlap.
    if (count >= 4) {
        uint32_t head, tail;
        __builtin_memcpy(&head, source, 4);
        __builtin_memcpy(&tail, source + count - 4, 4);
        __builtin_memcpy(destination, &head, 4);
        __builtin_memcpy(destination + count - 4, &tail, 4);
    } else if (count >= 2) {
        uint16_t head, tail;
        __builtin_memcpy(&head, source, 2);
        __builtin_memcpy(&tail, source + count - 2, 2);
        __builtin_memcpy(destination, &head, 2);
        __builtin_memcpy(destination + count - 2, &tail, 2);
    } else if (count == 1) {
        destination[0] = source[0];
    }
}

// The range decoder's registers and read position, kept apart from `input` while the
// loop runs; the window's end stays in `input`, where only a refill changes it.
struct range_decoder {
    uint32_t range;
    uint32_t code;
    const uint8_t* next_in;
    lzma_input_state* input;

    QUARN_INLINE uint32_t next_byte() {
        if (QUARN_UNLIKELY(reinterpret_cast<uintptr_t>(next_in) >= reinterpret_cast<uintptr_t>(input->buffer_end))) {
            lzma_refill_input(input);
            next_in = input->next_in;
        }
        return *next_in++;
    }

    QUARN_INLINE void normalise() {
        if (range < RANGE_TOP) {
            range <<= 8;
            code = (code << 8) | next_byte();
        }
    }

    // A single decision, with a branch, since the caller branches on it.
    QUARN_INLINE uint32_t decide(uint16_t* probability) {
        normalise();
        uint32_t p = *probability;
        uint32_t bound = (range >> PROBABILITY_BITS) * p;
        if (code < bound) {
            range = bound;
            *probability = static_cast<uint16_t>(p + ((PROBABILITY_ONE - p) >> PROBABILITY_MOVE_BITS));
            return 0;
        }
        range -= bound;
        code -= bound;
        *probability = static_cast<uint16_t>(p - (p >> PROBABILITY_MOVE_BITS));
        return 1;
    }

// The register steps of one tree bit, for a 32-bit `range`, `code` and probability `p`:
// bound = (range >> 11) * p; then, by the borrow of code - bound, range and code take
// their outcome by conditional moves, which the compiler will not reliably emit by
// itself, and the borrow as a mask gives p + (K - p) / 32 (arithmetic shift) with K = 2048
// for a 0 and 31 for a 1: p + (2048 - p) / 32 and p - p / 32 rounded down, as the
// adaptation prescribes. `extra` may pick one more register by the same borrow.
#define QUARN_TREE_BIT_STEPS(extra)          \
    "movl %[range], %[bound]\n\t"          \
    "shrl $11, %[bound]\n\t"               \
    "imull %[p], %[bound]\n\t"             \
    "movl %[code], %[zero_mask]\n\t"       \
    "subl %[bound], %[range]\n\t"          \
    "subl %[bound], %[zero_mask]\n\t"      \
    "cmovael %[zero_mask], %[code]\n\t"    \
    "cmovbl %[bound], %[range]\n\t" extra  \
    "sbbl %[zero_mask], %[zero_mask]\n\t"  \
    "movl %[zero_mask], %[bound]\n\t"      \
    "andl $2017, %[bound]\n\t"             \
    "addl $31, %[bound]\n\t"               \
    "subl %[p], %[bound]\n\t"              \
    "sarl $5, %[bound]\n\t"                \
    "addl %[bound], %[p]"

// The same steps for the 32-bit build, where seven free registers are more than a frame
// pointer, -Os or -O0 leaves: the probability is read from its 16-bit `probability` memory
// operand into zero_mask (free until code - bound), and adapted in place there by 16-bit
// arithmetic, which gives the same value since K - p fits in 16 bits. Four registers
// besides the probability's address, and fewer instructions than loading and storing p.
// In plain C++ (masks, selects) GCC 12 spends 146 to 174 instructions per unpacked byte of
// the image against 123.7; a branch, 124, mispredicts: natively a quarter to two fifths slower.
#define QUARN_TREE_BIT_IN_MEMORY(probability)        \
    "movzwl " probability ", %[zero_mask]\n\t"      \
    "movl %[range], %[bound]\n\t"                  \
    "shrl $11, %[bound]\n\t"                       \
    "imull %[zero_mask], %[bound]\n\t"             \
    "movl %[code], %[zero_mask]\n\t"               \
    "subl %[bound], %[range]\n\t"                  \
    "subl %[bound], %[zero_mask]\n\t"              \
    "cmovael %[zero_mask], %[code]\n\t"            \
    "cmovbl %[bound], %[range]\n\t"                \
    "sbbl %[zero_mask], %[zero_mask]\n\t"          \
    "movl %[zero_mask], %[bound]\n\t"              \
    "andl $2017, %[bound]\n\t"                     \
    "addl $31, %[bound]\n\t"                       \
    "subw " probability ", %w[bound]\n\t"          \
    "sarw $5, %w[bound]\n\t"                       \
    "addw %w[bound], " probability

    // A tree bit with probability p (already loaded from *probability) that also picks
    // the next level's probability into *next from `children`, the two that may come
    // next (low half for a 0). The bits inside trees are as good as random, so neither
    // this nor lzma_decode_bit takes a branch on the bit's value.
    QUARN_INLINE uint32_t tree_bit_ahead(uint16_t* probability, uint32_t p, uint32_t* symbol, uint32_t children,
                                         uint32_t* next) {
        normalise();
        uint32_t bound, zero_mask;
        uint32_t next_p = children >> 16;
        __asm__(QUARN_TREE_BIT_STEPS("cmovbl %[zero_child], %[next_p]\n\t")
                : [range] "+r"(range), [code] "+r"(code), [p] "+r"(p), [bound] "=&r"(bound),
                  [zero_mask] "=&r"(zero_mask), [next_p] "+r"(next_p)
                : [zero_child] "rm"(children & 0xffff)
                : "cc");
        *next = next_p;
        *probability = static_cast<uint16_t>(p);
        uint32_t bit = zero_mask + 1;
        *symbol = (*symbol << 1) + bit;
        return bit;
    }

    // One adaptive bit of a tree, shifted into *symbol. The probability is read and
    // written inside the same steps, so that no register holds its address.
    // (In a tree, *symbol indexes the probability from `base`.)
    QUARN_INLINE uint32_t tree_bit_at(uint16_t* base, uint32_t* symbol) {
#if defined(__i386__)
        // The probability is addressed from the tree's base and the symbol, which takes
        // the new bit once the probability is written back. (The register operands are
        // locals, so that at -O0 no register holds their addresses.)
        normalise();
        uint32_t sym = *symbol;
        uint32_t r = range, c = code;
        uint32_t bound, zero_mask;
        __asm__(QUARN_TREE_BIT_IN_MEMORY("(%[base],%[sym],2)") "\n\t"
                "leal 1(%[zero_mask],%[sym],2), %[sym]"
                : [range] "+r"(r), [code] "+r"(c), [sym] "+r"(sym), [bound] "=&r"(bound),
                  [zero_mask] "=&r"(zero_mask)
                : [base] "r"(base)
                : "cc", "memory");
        range = r;
        code = c;
        *symbol = sym;
        return zero_mask + 1;
#else
        return lzma_decode_bit(&base[*symbol], symbol);
#endif
    }

    QUARN_INLINE uint32_t lzma_decode_bit(uint16_t* probability, uint32_t* symbol) {
        normalise();
#if defined(__i386__)
        uint32_t r = range, c = code;
        uint32_t bound, zero_mask;
        __asm__(QUARN_TREE_BIT_IN_MEMORY("%[probability]")
                : [range] "+r"(r), [code] "+r"(c), [bound] "=&r"(bound), [zero_mask] "=&r"(zero_mask),
                  [probability] "+m"(*probability)
                :
                : "cc");
        range = r;
        code = c;
#else
        uint32_t p, bound, zero_mask;
        __asm__("movzwl %[probability], %[p]\n\t" QUARN_TREE_BIT_STEPS("") "\n\t"
                "movw %w[p], %[probability]"
                : [range] "+r"(range), [code] "+r"(code), [p] "=&r"(p), [bound] "=&r"(bound),
                  [zero_mask] "=&r"(zero_mask), [probability] "+m"(*probability)
                :
                : "cc");
#endif
        uint32_t bit = zero_mask + 1;
        *symbol = (*symbol << 1) + bit;
        return bit;
    }

    // A bit tree of `bits` levels; the result still has its leading 1.
    template <uint32_t bits>
    QUARN_INLINE uint32_t decode_tree(uint16_t* probabilities) {
        uint32_t symbol = 1;
        if constexpr (PREFETCH_CHILDREN) {
            uint32_t p = probabilities[1];
#pragma GCC unroll 8
            for (uint32_t i = 0; i + 1 < bits; ++i) {
                uint32_t children;
                __builtin_memcpy(&children, &probabilities[2 * symbol], sizeof children);
                tree_bit_ahead(&probabilities[symbol], p, &symbol, children, &p);
            }
            lzma_decode_bit(&probabilities[symbol], &symbol);
        } else {
#pragma GCC unroll 8
            for (uint32_t i = 0; i < bits; ++i) {
                tree_bit_at(probabilities, &symbol);
            }
        }
        return symbol;
    }

    // Length minus the minimum match length: 0 to 271.
    QUARN_INLINE uint32_t decode_length(uint16_t* coder, uint32_t pos_state) {
        if (decide(&coder[LEN_CHOICE]) == 0) {
            return decode_tree<LEN_LOW_BITS>(coder + LEN_LOW + (pos_state << LEN_POS_STATE_SHIFT)) - LEN_LOW_SYMBOLS;
        }
        if (decide(&coder[LEN_CHOICE2]) == 0) {
            return decode_tree<LEN_LOW_BITS>(coder + LEN_MID + (pos_state << LEN_POS_STATE_SHIFT));
        }
        return decode_tree<LEN_HIGH_BITS>(coder + LEN_HIGH) - (1u << LEN_HIGH_BITS) + 2 * LEN_LOW_SYMBOLS;
    }

    // A direct (fixed one-half) bit of a far distance.
    QUARN_INLINE uint32_t direct_bit() {
        normalise();
        range >>= 1;
        uint32_t bit = code >= range ? 1 : 0;
        code -= range & (0 - bit);
        return bit;
    }

    // A single decision and a bit tree of them, out of line: for the one symbol after an
    // output bound, where only their size counts.
    __attribute__((noinline, cold)) uint32_t decide_apart(uint16_t* probability) {
        return decide(probability);
    }
    __attribute__((noinline, cold)) uint32_t decide_tree(uint16_t* probabilities, uint32_t bits) {
        uint32_t symbol = 1;
        for (uint32_t i = 0; i < bits; ++i) {
            symbol = (symbol << 1) + decide_apart(&probabilities[symbol]);
        }
        return symbol;
    }
};

// Whether the next symbol is the end marker: a simple match of any length whose distance
// is all ones, which only the last slot with every direct and aligned bit 1 gives. It
// decodes as far as the first bit that rules the marker out. Kept out of line: it runs
// once, after the loop.
__attribute__((noinline, cold)) bool end_marker_follows(range_decoder* rc, uint16_t* probabilities,
                                                         uint32_t state, uint32_t pos_state) {
    if (rc->decide_apart(&probabilities[IS_MATCH + (state << STATE_ROW_SHIFT) + pos_state]) == 0 ||
        rc->decide_apart(&probabilities[IS_REP + state]) != 0) {
        return false;  // a literal or a repeated match
    }
    // Only the row of distance slots that the length picks matters: rows 0 to 2 for the
    // three shortest lengths, else row 3.
    uint16_t* coder = probabilities + LEN_CODER;
    uint32_t length_state = LEN_TO_POS_STATES - 1;
    if (rc->decide_apart(&coder[LEN_CHOICE]) == 0) {
        uint32_t length =
            rc->decide_tree(coder + LEN_LOW + (pos_state << LEN_POS_STATE_SHIFT), LEN_LOW_BITS) - LEN_LOW_SYMBOLS;
        if (length < length_state) {
            length_state = length;
        }
    } else if (rc->decide_apart(&coder[LEN_CHOICE2]) == 0) {
        rc->decide_tree(coder + LEN_MID + (pos_state << LEN_POS_STATE_SHIFT), LEN_LOW_BITS);
    } else {
        rc->decide_tree(coder + LEN_HIGH, LEN_HIGH_BITS);
    }
    uint16_t* slots = probabilities + POS_SLOT + (length_state << POS_SLOT_BITS);
    if (rc->decide_tree(slots, POS_SLOT_BITS) - (1u << POS_SLOT_BITS) != END_MARKER_SLOT) {
        return false;
    }
    for (uint32_t i = 0; i < END_MARKER_DIRECT_BITS; ++i) {
        if (rc->direct_bit() == 0) {
            return false;
        }
    }
    uint32_t index = 1;
    for (uint32_t i = 0; i < ALIGN_BITS; ++i) {
        uint32_t bit = rc->decide_apart(&probabilities[ALIGN + index]);
        if (bit == 0) {
            return false;
        }
        index = (index << 1) + bit;
    }
    return true;
}

QUARN_INLINE uint32_t load_le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

int32_t lzma_refill_none(uint8_t*, int32_t) {
    return -1;
}

bool lzma_decode(const uint8_t* in, uint32_t in_size, uint8_t* out, error_callback error,
                 uint32_t out_limit, uint32_t* out_size) {
    lzma_input_state input;
    input.refill = lzma_refill_none;
    // The window is only read; a refill routine that writes brings its own buffer.
    input.buffer = in_size != 0 ? const_cast<uint8_t*>(in) : empty_window;
    input.next_in = input.buffer;
    input.buffer_size = static_cast<int32_t>(in_size);
    input.buffer_end = window_end(input.buffer, input.buffer_size);
    input.code = 0;
    input.range = 0xffffffff;
    input.bound = 0;
    input.error = error;

    // The range decoder's registers stay in a local record of this loop and go back to
    // `input` only around a refill, so that the compiler can keep them in registers.
    range_decoder rc{input.range, input.code, input.next_in, &input};

    uint8_t header[HEADER_SIZE];
    for (uint32_t i = 0; i < HEADER_SIZE; ++i) {
        header[i] = static_cast<uint8_t>(rc.next_byte());
    }
    uint32_t properties = header[0];
    if (properties > PROPERTIES_MAX) {
        error(MESSAGE_BAD_HEADER);
        return false;
    }
    const uint32_t lc = properties % 9;
    const uint32_t lp = (properties / 9) % 5;
    const uint32_t pb = properties / 45;
    uint32_t dictionary_size = load_le32(header + 1);
    if (dictionary_size == 0) {
        dictionary_size = 1;
    }
    const uint64_t declared_size =
        static_cast<uint64_t>(load_le32(header + 5)) | static_cast<uint64_t>(load_le32(header + 9)) << 32;
    // The smaller of the declared size and the caller's bound ends the output.
    const uint32_t limit = declared_size < out_limit ? static_cast<uint32_t>(declared_size) : out_limit;

    const uint32_t probability_count = LITERAL + (LITERAL_CODER_SIZE << (lc + lp));
    uint16_t* const probabilities =
        static_cast<uint16_t*>(malloc(static_cast<int32_t>(probability_count * sizeof(uint16_t))));
    if (probabilities == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < probability_count; ++i) {
        probabilities[i] = PROBABILITY_INITIAL;
    }

    for (uint32_t i = 0; i < RANGE_INIT_BYTES; ++i) {
        rc.code = (rc.code << 8) | rc.next_byte();
    }

    const uint32_t pos_state_mask = (1u << pb) - 1;
    const uint32_t literal_pos_mask = (1u << lp) - 1;
    const uint32_t previous_shift = 8 - lc;
    uint32_t state = 0;
    uint32_t rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;
    uint32_t previous_byte = 0;
    uint32_t position = 0;

    bool ok = true;
    while (position < limit) {
        const uint32_t pos_state = position & pos_state_mask;
        if (rc.decide(&probabilities[IS_MATCH + (state << STATE_ROW_SHIFT) + pos_state]) == 0) {
            uint16_t* literal = probabilities + LITERAL +
                                LITERAL_CODER_SIZE * (((position & literal_pos_mask) << lc) +
                                                      (previous_byte >> previous_shift));
            uint32_t symbol = 1;
            if (state < LITERAL_STATES) {
                symbol = rc.decode_tree<8>(literal);
            } else {
                // Matched literal: follow the byte at rep0 while the decoded bits agree.
                uint32_t match_byte = out[position - rep0];
                uint32_t offset = 0x100;
                do {
                    match_byte <<= 1;
                    uint32_t match_bit = match_byte & offset;
                    uint32_t bit = rc.lzma_decode_bit(&literal[offset + match_bit + symbol], &symbol);
                    offset &= match_bit ^ (bit - 1);  // 1 keeps match_bit, 0 keeps ~match_bit
                } while (symbol < 0x100);
            }
            previous_byte = symbol & 0xff;
            out[position++] = static_cast<uint8_t>(previous_byte);
            state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
        } else {
            // Both kinds of match share one length decoder (with their own probabilities).
            const bool simple = rc.decide(&probabilities[IS_REP + state]) == 0;
            uint16_t* length_coder = probabilities + LEN_CODER;
            if (simple) {
                rep3 = rep2;
                rep2 = rep1;
                rep1 = rep0;
                state = state < LITERAL_STATES ? 7 : 10;
            } else {
                if (position == 0) {
                    error(MESSAGE_CORRUPT);  // no repeated distance exists yet
                    ok = false;
                    break;
                }
                if (rc.decide(&probabilities[IS_REP_G0 + state]) == 0) {
                    if (rc.decide(&probabilities[IS_REP0_LONG + (state << STATE_ROW_SHIFT) + pos_state]) == 0) {
                        state = state < LITERAL_STATES ? 9 : 11;
                        previous_byte = out[position - rep0];
                        out[position++] = static_cast<uint8_t>(previous_byte);
                        goto symbol_done;
                    }
                } else {
                    uint32_t distance;
                    if (rc.decide(&probabilities[IS_REP_G1 + state]) == 0) {
                        distance = rep1;
                    } else {
                        if (rc.decide(&probabilities[IS_REP_G2 + state]) == 0) {
                            distance = rep2;
                        } else {
                            distance = rep3;
                            rep3 = rep2;
                        }
                        rep2 = rep1;
                    }
                    rep1 = rep0;
                    rep0 = distance;
                }
                state = state < LITERAL_STATES ? 8 : 11;
                length_coder = probabilities + REP_LEN_CODER;
            }
            const uint32_t length = rc.decode_length(length_coder, pos_state);
            if (simple) {
                // The distance: a slot, then reverse-coded or direct and aligned extra bits.
                uint32_t length_state = length < LEN_TO_POS_STATES ? length : LEN_TO_POS_STATES - 1;
                uint32_t slot =
                    rc.decode_tree<POS_SLOT_BITS>(probabilities + POS_SLOT + (length_state << POS_SLOT_BITS)) -
                    (1u << POS_SLOT_BITS);
                uint32_t distance = slot;
                if (slot >= START_POS_MODEL_INDEX) {
                    uint32_t direct_bits = (slot >> 1) - 1;
                    distance = (2 | (slot & 1)) << direct_bits;
                    uint16_t* reverse;
                    uint32_t reverse_bits;
                    if (slot < END_POS_MODEL_INDEX) {
                        reverse = probabilities + DISTANCE_EXTRA + distance - slot - 1;
                        reverse_bits = direct_bits;
                    } else {
                        uint32_t direct = 0;
                        for (uint32_t i = direct_bits - ALIGN_BITS; i != 0; --i) {
                            direct = (direct << 1) | rc.direct_bit();
                        }
                        distance += direct << ALIGN_BITS;
                        reverse = probabilities + ALIGN;
                        reverse_bits = ALIGN_BITS;
                    }
                    uint32_t index = 1;
                    for (uint32_t i = 0; i < reverse_bits; ++i) {
                        distance |= rc.lzma_decode_bit(&reverse[index], &index) << i;
                    }
                }
                rep0 = distance + 1;
                if (rep0 == 0) {
                    break;  // end marker
                }
                if (rep0 > dictionary_size || rep0 > position) {
                    error(MESSAGE_CORRUPT);
                    ok = false;
                    break;
                }
            }

            // A match may end exactly at the limit, not past it.
            uint32_t count = length + MATCH_MIN_LENGTH;
            uint32_t room = limit - position;
            bool crosses = room < count;
            if (crosses) {
                count = room;
            }
            copy_match(out + position, rep0, count);
            position += count;
            previous_byte = out[position - 1];
            if (crosses) {
                error(MESSAGE_CORRUPT);
                ok = false;
                break;
            }
        }
    symbol_done:
        if (input.buffer_size <= 0) {
            ok = false;  // the input ran out during this symbol; already reported
            break;
        }
    }
    // A bound below the declared size ends the output, so the stream must end there too:
    // whatever else follows (a literal, any match) describes bytes past the bound.
    if (ok && position == limit && limit < declared_size) {
        range_decoder last = rc;  // rc's own address stays private to the loop
        bool ends = end_marker_follows(&last, probabilities, state, position & pos_state_mask);
        rc = last;
        if (!ends) {
            error(MESSAGE_CORRUPT);
            ok = false;
        }
    }
    if (input.buffer_size <= 0) {
        ok = false;
    }
    input.next_in = rc.next_in;
    input.range = rc.range;
    input.code = rc.code;
    free(probabilities);
    if (out_size != nullptr) {
        *out_size = position;
    }
    return ok;
}

}  // namespace quarn
