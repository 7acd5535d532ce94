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

// More input bytes than one symbol can take. A modelled bit narrows the range by at most
// 31/2048 (just over 6 bits), a direct bit by half; each input byte widens it by 8 bits.
// The longest symbol, a far match with a long length, has 22 modelled and 26 direct bits:
// under 160 bits, so at most 21 bytes.
constexpr uintptr_t SYMBOL_INPUT_MAX = 32;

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

QUARN_INLINE void lzma_refill_input(lzma_input_state* state) {
    state->buffer_size = state->refill(state->buffer, REFILL_COUNT);
    if (state->buffer_size <= 0) {
        state->error(MESSAGE_EOF);
    }
    state->next_in = state->buffer;
    state->buffer_end = window_end(state->buffer, state->buffer_size);
}

// With `checked` false the caller has made sure that the window holds enough bytes for
// the whole symbol (SYMBOL_INPUT_MAX), so no byte can find the window used up.
template <bool checked>
QUARN_INLINE uint32_t next_byte(lzma_input_state* state) {
    if (checked && QUARN_UNLIKELY(reinterpret_cast<uintptr_t>(state->next_in) >=
                                  reinterpret_cast<uintptr_t>(state->buffer_end))) {
        lzma_refill_input(state);
    }
    return *state->next_in++;
}

template <bool checked>
QUARN_INLINE void normalise(lzma_input_state* state) {
    if (state->range < RANGE_TOP) {
        state->range <<= 8;
        state->code = (state->code << 8) | next_byte<checked>(state);
    }
}

// One adaptive bit, shifted into *symbol. The bits inside trees are as good as random,
// so this takes no branch on the bit's value: both outcomes are computed and one kept.
template <bool checked>
QUARN_INLINE uint32_t lzma_decode_bit(lzma_input_state* state, uint16_t* probability,
                                      uint32_t* symbol) {
    normalise<checked>(state);
    uint32_t p = *probability;
    state->bound = (state->range >> PROBABILITY_BITS) * p;
    uint32_t bit = state->code >= state->bound ? 1 : 0;
    uint32_t mask = 0 - bit;
    uint32_t range_if_one = state->range - state->bound;
    state->range = state->bound ^ ((state->bound ^ range_if_one) & mask);
    state->code -= state->bound & mask;
    uint32_t up = p + ((PROBABILITY_ONE - p) >> PROBABILITY_MOVE_BITS);
    uint32_t down = p - (p >> PROBABILITY_MOVE_BITS);
    *probability = static_cast<uint16_t>(up ^ ((up ^ down) & mask));
    *symbol = (*symbol << 1) | bit;
    return bit;
}

// A single decision: the same arithmetic, with a branch, since the caller branches on it.
template <bool checked>
QUARN_INLINE uint32_t decide(lzma_input_state* state, uint16_t* probability) {
    normalise<checked>(state);
    uint32_t p = *probability;
    state->bound = (state->range >> PROBABILITY_BITS) * p;
    if (state->code < state->bound) {
        state->range = state->bound;
        *probability = static_cast<uint16_t>(p + ((PROBABILITY_ONE - p) >> PROBABILITY_MOVE_BITS));
        return 0;
    }
    state->range -= state->bound;
    state->code -= state->bound;
    *probability = static_cast<uint16_t>(p - (p >> PROBABILITY_MOVE_BITS));
    return 1;
}

// A bit tree of `bits` levels; the result still has its leading 1.
template <bool checked, uint32_t bits>
QUARN_INLINE uint32_t decode_tree(lzma_input_state* state, uint16_t* probabilities) {
    uint32_t symbol = 1;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < bits; ++i) {
        lzma_decode_bit<checked>(state, &probabilities[symbol], &symbol);
    }
    return symbol;
}

// Length minus the minimum match length: 0 to 271.
template <bool checked>
QUARN_INLINE uint32_t decode_length(lzma_input_state* state, uint16_t* coder, uint32_t pos_state) {
    if (decide<checked>(state, &coder[LEN_CHOICE]) == 0) {
        return decode_tree<checked, LEN_LOW_BITS>(state, coder + LEN_LOW + (pos_state << LEN_POS_STATE_SHIFT)) -
               LEN_LOW_SYMBOLS;
    }
    if (decide<checked>(state, &coder[LEN_CHOICE2]) == 0) {
        return decode_tree<checked, LEN_LOW_BITS>(state, coder + LEN_MID + (pos_state << LEN_POS_STATE_SHIFT));
    }
    return decode_tree<checked, LEN_HIGH_BITS>(state, coder + LEN_HIGH) - (1u << LEN_HIGH_BITS) +
           2 * LEN_LOW_SYMBOLS;
}

// The 0-based distance of a simple match; 0xffffffff is the end marker.
template <bool checked>
QUARN_INLINE uint32_t decode_distance(lzma_input_state* state, uint16_t* probabilities,
                                      uint32_t length) {
    uint32_t length_state = length < LEN_TO_POS_STATES ? length : LEN_TO_POS_STATES - 1;
    uint32_t slot = decode_tree<checked, POS_SLOT_BITS>(
                        state, probabilities + POS_SLOT + (length_state << POS_SLOT_BITS)) -
                    (1u << POS_SLOT_BITS);
    if (slot < START_POS_MODEL_INDEX) {
        return slot;
    }
    uint32_t direct_bits = (slot >> 1) - 1;
    uint32_t distance = (2 | (slot & 1)) << direct_bits;
    uint16_t* reverse;
    uint32_t reverse_bits;
    if (slot < END_POS_MODEL_INDEX) {
        reverse = probabilities + DISTANCE_EXTRA + distance - slot - 1;
        reverse_bits = direct_bits;
    } else {
        uint32_t direct = 0;
        for (uint32_t i = direct_bits - ALIGN_BITS; i != 0; --i) {
            normalise<checked>(state);
            state->range >>= 1;
            uint32_t bit = state->code >= state->range ? 1 : 0;
            state->code -= state->range & (0 - bit);
            direct = (direct << 1) | bit;
        }
        distance += direct << ALIGN_BITS;
        reverse = probabilities + ALIGN;
        reverse_bits = ALIGN_BITS;
    }
    uint32_t index = 1;
    for (uint32_t i = 0; i < reverse_bits; ++i) {
        distance |= lzma_decode_bit<checked>(state, &reverse[index], &index) << i;
    }
    return distance;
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

QUARN_INLINE uint32_t load_le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The decoding loop's variables.
struct decoder {
    uint16_t* probabilities;
    uint8_t* out;
    uint32_t limit;  // the smaller of the declared size and the caller's bound
    uint32_t dictionary_size;
    uint32_t lc;
    uint32_t pos_state_mask;
    uint32_t literal_pos_mask;
    uint32_t previous_shift;
    uint32_t state;
    uint32_t rep0, rep1, rep2, rep3;
    uint32_t previous_byte;
    uint32_t position;
};

enum class step { next, end, fail };

// Decodes one symbol (a literal, a match or the end marker) and writes its bytes.
template <bool checked>
QUARN_INLINE step decode_symbol(lzma_input_state* input, decoder* d) {
    uint16_t* const probabilities = d->probabilities;
    uint8_t* const out = d->out;
    const uint32_t pos_state = d->position & d->pos_state_mask;
    if (decide<checked>(input, &probabilities[IS_MATCH + (d->state << STATE_ROW_SHIFT) + pos_state]) == 0) {
        uint16_t* literal = probabilities + LITERAL +
                            LITERAL_CODER_SIZE * (((d->position & d->literal_pos_mask) << d->lc) +
                                                  (d->previous_byte >> d->previous_shift));
        uint32_t symbol;
        if (d->state < LITERAL_STATES) {
            symbol = decode_tree<checked, 8>(input, literal);
        } else {
            // Matched literal: follow the byte at rep0 while the decoded bits agree.
            uint32_t match_byte = out[d->position - d->rep0];
            uint32_t offset = 0x100;
            symbol = 1;
            do {
                match_byte <<= 1;
                uint32_t match_bit = match_byte & offset;
                uint32_t bit = lzma_decode_bit<checked>(input, &literal[offset + match_bit + symbol], &symbol);
                offset &= match_bit ^ (bit - 1);  // 1 keeps match_bit, 0 keeps ~match_bit
            } while (symbol < 0x100);
        }
        d->previous_byte = symbol & 0xff;
        out[d->position++] = static_cast<uint8_t>(d->previous_byte);
        d->state = d->state < 4 ? 0 : (d->state < 10 ? d->state - 3 : d->state - 6);
        return step::next;
    }

    uint32_t length;
    if (decide<checked>(input, &probabilities[IS_REP + d->state]) == 0) {
        d->rep3 = d->rep2;
        d->rep2 = d->rep1;
        d->rep1 = d->rep0;
        d->state = d->state < LITERAL_STATES ? 0 : 3;
        length = decode_length<checked>(input, probabilities + LEN_CODER, pos_state);
        d->state += 7;
        d->rep0 = decode_distance<checked>(input, probabilities, length) + 1;
        if (d->rep0 == 0) {
            return step::end;  // end marker
        }
        if (d->rep0 > d->dictionary_size || d->rep0 > d->position) {
            input->error(MESSAGE_CORRUPT);
            return step::fail;
        }
    } else {
        if (d->position == 0) {
            input->error(MESSAGE_CORRUPT);  // no repeated distance exists yet
            return step::fail;
        }
        if (decide<checked>(input, &probabilities[IS_REP_G0 + d->state]) == 0) {
            if (decide<checked>(input, &probabilities[IS_REP0_LONG + (d->state << STATE_ROW_SHIFT) +
                                                      pos_state]) == 0) {
                d->state = d->state < LITERAL_STATES ? 9 : 11;
                d->previous_byte = out[d->position - d->rep0];
                out[d->position++] = static_cast<uint8_t>(d->previous_byte);
                return step::next;
            }
        } else {
            uint32_t distance;
            if (decide<checked>(input, &probabilities[IS_REP_G1 + d->state]) == 0) {
                distance = d->rep1;
            } else {
                if (decide<checked>(input, &probabilities[IS_REP_G2 + d->state]) == 0) {
                    distance = d->rep2;
                } else {
                    distance = d->rep3;
                    d->rep3 = d->rep2;
                }
                d->rep2 = d->rep1;
            }
            d->rep1 = d->rep0;
            d->rep0 = distance;
        }
        d->state = d->state < LITERAL_STATES ? 8 : 11;
        length = decode_length<checked>(input, probabilities + REP_LEN_CODER, pos_state);
    }

    // A match may end exactly at the declared size, not past it.
    uint32_t count = length + MATCH_MIN_LENGTH;
    uint32_t room = d->limit - d->position;
    bool crosses = room < count;
    if (crosses) {
        count = room;
    }
    copy_match(out + d->position, d->rep0, count);
    d->position += count;
    d->previous_byte = out[d->position - 1];
    if (crosses) {
        input->error(MESSAGE_CORRUPT);
        return step::fail;
    }
    return step::next;
}

}  // namespace

int32_t lzma_refill_none(uint8_t*, int32_t) {
    return -1;
}

bool lzma_decode(const uint8_t* in, uint32_t in_size, uint8_t* out, error_callback error,
                 uint32_t out_limit, uint32_t* out_size) {
    lzma_input_state state;
    state.refill = lzma_refill_none;
    // The window is only read; a refill routine that writes brings its own buffer.
    state.buffer = in_size != 0 ? const_cast<uint8_t*>(in) : empty_window;
    state.next_in = state.buffer;
    state.buffer_size = static_cast<int32_t>(in_size);
    state.buffer_end = window_end(state.buffer, state.buffer_size);
    state.code = 0;
    state.range = 0xffffffff;
    state.bound = 0;
    state.error = error;

    uint8_t header[HEADER_SIZE];
    for (uint32_t i = 0; i < HEADER_SIZE; ++i) {
        header[i] = static_cast<uint8_t>(next_byte<true>(&state));
    }
    uint32_t properties = header[0];
    if (properties > PROPERTIES_MAX) {
        error(MESSAGE_BAD_HEADER);
        return false;
    }
    uint32_t lc = properties % 9;
    uint32_t lp = (properties / 9) % 5;
    uint32_t pb = properties / 45;
    uint32_t dictionary_size = load_le32(header + 1);
    if (dictionary_size == 0) {
        dictionary_size = 1;
    }
    uint64_t declared_size =
        static_cast<uint64_t>(load_le32(header + 5)) | static_cast<uint64_t>(load_le32(header + 9)) << 32;

    uint32_t probability_count = LITERAL + (LITERAL_CODER_SIZE << (lc + lp));
    uint16_t* probabilities =
        static_cast<uint16_t*>(malloc(static_cast<int32_t>(probability_count * sizeof(uint16_t))));
    if (probabilities == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < probability_count; ++i) {
        probabilities[i] = PROBABILITY_INITIAL;
    }

    for (uint32_t i = 0; i < RANGE_INIT_BYTES; ++i) {
        state.code = (state.code << 8) | next_byte<true>(&state);
    }

    decoder d;
    d.probabilities = probabilities;
    d.out = out;
    d.limit = declared_size < out_limit ? static_cast<uint32_t>(declared_size) : out_limit;
    d.dictionary_size = dictionary_size;
    d.lc = lc;
    d.pos_state_mask = (1u << pb) - 1;
    d.literal_pos_mask = (1u << lp) - 1;
    d.previous_shift = 8 - lc;
    d.state = 0;
    d.rep0 = d.rep1 = d.rep2 = d.rep3 = 1;
    d.previous_byte = 0;
    d.position = 0;

    bool ok = true;
    while (d.position < d.limit) {
        // Far from the window's end no byte of this symbol can run out, so the symbol
        // is decoded without looking for the end; near it, every byte looks.
        step result;
        if (reinterpret_cast<uintptr_t>(state.buffer_end) - reinterpret_cast<uintptr_t>(state.next_in) >=
                SYMBOL_INPUT_MAX &&
            reinterpret_cast<uintptr_t>(state.next_in) < reinterpret_cast<uintptr_t>(state.buffer_end)) {
            result = decode_symbol<false>(&state, &d);
        } else {
            result = decode_symbol<true>(&state, &d);
        }
        if (result == step::fail) {
            ok = false;
            break;
        }
        if (result == step::end) {
            break;
        }
        if (state.buffer_size <= 0) {
            ok = false;  // the input ran out during this symbol; already reported
            break;
        }
    }
    if (state.buffer_size <= 0) {
        ok = false;
    }
    free(probabilities);
    if (out_size != nullptr) {
        *out_size = d.position;
    }
    return ok;
}

}  // namespace quarn
