/*
 * Encodes LZMA symbols one at a time with an adaptive binary range coder, using the decoder's
 * probability layout, and keeps a copy of the bytes a decoder would produce. Each symbol method
 * first spends its decision bits (is-match, is-rep and the rep group bits), chosen by state_ and
 * pos_state. It then codes its payload through the tree, reverse-tree or direct coders, and
 * finally updates state_, reps_ and the copy of the output. The range coder fields are shared by
 * every symbol, and the output only becomes complete in finish, which flushes the coder and
 * prepends the 13-byte header. greedy_compress drives the encoder by looking up earlier 3-byte
 * prefixes in a hash map.
 */
#include "tests/unpack/lzma_test_encoder.h"

#include <algorithm>
#include <unordered_map>

namespace quarn::test {

namespace {
// The decoder's probability layout (16-bit units).
constexpr uint32_t IS_MATCH = 0, IS_REP = 192, IS_REP_G0 = 204, IS_REP_G1 = 216, IS_REP_G2 = 228,
                   IS_REP0_LONG = 240, POS_SLOT = 432, DISTANCE_EXTRA = 688, ALIGN = 802, LEN_CODER = 818,
                   REP_LEN_CODER = 1332, LITERAL = 1846;
// Offsets inside a length coder: choice bits at 0 and 1, then low and mid trees of 8 entries per
// pos_state (16 × 8 = 128 each), then one 256-entry high tree.
constexpr uint32_t LEN_LOW = 2, LEN_MID = 130, LEN_HIGH = 258;
}  // namespace

// Each literal context has 0x300 probabilities, and there are 2^(lc+lp) contexts. Every entry
// starts at 0x400, half of the 2048 scale. For lc 3, lp 0 the vector holds 1846 + 8 × 0x300 = 7990
// entries.
lzma_test_encoder::lzma_test_encoder(uint32_t lc, uint32_t lp, uint32_t pb)
    : lc_(lc), lp_(lp), pb_(pb), probabilities_(LITERAL + (0x300u << (lc + lp)), 0x400) {}

uint32_t lzma_test_encoder::pos_state() const {
    // Takes the low pb bits of the position: with pb 2, position 13 gives 1.
    return static_cast<uint32_t>(position_) & ((1u << pb_) - 1);
}

void lzma_test_encoder::shift_low() {
    // The top byte can be emitted once no later carry can change it. That holds when low is below
    // 0xff000000 or a carry has already reached bit 32. Otherwise the byte is 0xff, and it stays
    // pending by incrementing cache_size_.
    if (static_cast<uint32_t>(low_) < 0xff000000u || (low_ >> 32) != 0) {
        uint8_t carry = static_cast<uint8_t>(low_ >> 32);
        uint8_t temp = cache_;
        // Writes cache_ plus the carry, then each pending 0xff plus the carry, where 0xff + 1
        // wraps to 0x00. The initial cache_ of 0 with a count of 1 makes the first output byte
        // zero.
        do {
            bytes_.push_back(static_cast<uint8_t>(temp + carry));
            temp = 0xff;
        } while (--cache_size_ != 0);
        cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    // Keeps bits 0 to 23 and moves them up, dropping the byte just taken into cache_ and any
    // carry.
    low_ = (low_ & 0x00ffffff) << 8;
}

void lzma_test_encoder::encode_bit(uint16_t* probability, uint32_t bit) {
    // The probability is P(bit = 0) on an 11-bit scale. With range 0xffffffff and probability
    // 0x400, bound is 0x1fffff × 0x400 = 0x7ffffc00.
    uint32_t bound = (range_ >> 11) * *probability;
    if (bit == 0) {
        range_ = bound;
        *probability = static_cast<uint16_t>(*probability + ((2048 - *probability) >> 5));
    } else {
        // A one takes the upper part of the interval, and its probability drops by 1/32 of itself.
        low_ += bound;
        range_ -= bound;
        *probability = static_cast<uint16_t>(*probability - (*probability >> 5));
    }
    // Normalising keeps range at 2^24 or above so the next bound keeps its precision. Each step
    // moves one byte of low toward the output.
    while (range_ < (1u << 24)) {
        range_ <<= 8;
        shift_low();
    }
}

// Fixed one-half probability, most significant bit first. Each bit halves the range, and a one
// adds the upper half to low.
void lzma_test_encoder::encode_direct(uint32_t value, uint32_t bits) {
    while (bits-- != 0) {
        range_ >>= 1;
        if ((value >> bits) & 1) {
            low_ += range_;
        }
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
        }
    }
}

// Most significant bit first, walking nodes from 1, so a tree of n bits uses entries 1 to 2^n − 1.
// Value 5 in 3 bits (101) uses nodes 1, 3 and 6.
void lzma_test_encoder::encode_tree(uint16_t* probabilities, uint32_t bits, uint32_t value) {
    uint32_t symbol = 1;
    while (bits-- != 0) {
        uint32_t bit = (value >> bits) & 1;
        encode_bit(&probabilities[symbol], bit);
        symbol = symbol * 2 + bit;
    }
}

// Least significant bit first, with the same node walk. Value 6 in 4 bits sends bits 0, 1, 1, 0
// through nodes 1, 2, 5 and 11.
void lzma_test_encoder::encode_reverse(uint16_t* probabilities, uint32_t bits, uint32_t value) {
    uint32_t symbol = 1;
    for (uint32_t i = 0; i < bits; ++i) {
        uint32_t bit = (value >> i) & 1;
        encode_bit(&probabilities[symbol], bit);
        symbol = symbol * 2 + bit;
    }
}

void lzma_test_encoder::encode_length(uint16_t* coder, uint32_t length) {
    // Each pos_state owns 8 entries of the low and mid trees; tree nodes 1 to 7 fall inside that
    // row.
    uint32_t row = pos_state() << 3;
    if (length < 8) {
        encode_bit(&coder[0], 0);
        encode_tree(coder + LEN_LOW + row, 3, length);
    } else if (length < 16) {
        encode_bit(&coder[0], 1);
        encode_bit(&coder[1], 0);
        encode_tree(coder + LEN_MID + row, 3, length - 8);
    } else {
        encode_bit(&coder[0], 1);
        encode_bit(&coder[1], 1);
        // The high tree is shared by every pos_state. Its 8 bits reach length − 2 = 271, which is
        // a match of 273.
        encode_tree(coder + LEN_HIGH, 8, length - 16);
    }
}

void lzma_test_encoder::encode_distance(uint32_t distance, uint32_t length) {
    uint32_t slot;
    if (distance < 4) {
        slot = distance;
    } else {
        // For 4 and up, the slot is twice the top bit's index plus the next bit down. Distance − 1
        // = 10 (1010) gives top 3, next bit 0, so slot 6.
        uint32_t top = 31 - static_cast<uint32_t>(__builtin_clz(distance));
        slot = 2 * top + ((distance >> (top - 1)) & 1);
    }
    // Slot trees are chosen by length − 2, clamped at 3, with 64 entries each.
    encode_tree(&probabilities_[POS_SLOT + (std::min(length, 3u) << 6)], 6, slot);
    if (slot < 4) {
        return;
    }
    uint32_t direct_bits = (slot >> 1) - 1;
    uint32_t base = (2 | (slot & 1)) << direct_bits;
    uint32_t reduced = distance - base;
    if (slot < 14) {
        // Slots below 14 send all their extra bits through reverse trees in DISTANCE_EXTRA. Slot 6
        // has base 8, 2 extra bits, reduced 2, and its tree starts at DISTANCE_EXTRA + 1.
        encode_reverse(&probabilities_[DISTANCE_EXTRA + base - slot - 1], direct_bits, reduced);
    } else {
        // Larger slots send the upper extra bits directly and the low 4 bits through the shared
        // align tree.
        encode_direct(reduced >> 4, direct_bits - 4);
        encode_reverse(&probabilities_[ALIGN], 4, reduced & 15);
    }
}

void lzma_test_encoder::copy(uint32_t distance, uint32_t length) {
    // Once a copy reaches before the first byte, or its distance is zero, data_ stops growing for
    // good. position_ still advances, so contexts keep following the stream.
    if (distance == 0 || distance > data_.size()) {
        data_valid_ = false;
    }
    for (uint32_t i = 0; i < length && data_valid_; ++i) {
        // Copying byte by byte lets a distance shorter than the length repeat bytes it has just
        // written.
        data_.push_back(data_[data_.size() - distance]);
    }
    position_ += length;
}

void lzma_test_encoder::literal(uint8_t byte) {
    encode_bit(&probabilities_[IS_MATCH + (state_ << 4) + pos_state()], 0);
    uint32_t previous = data_.empty() ? 0 : data_.back();
    // Combines the low lp bits of the position with the top lc bits of the previous byte. With lc
    // 3 and lp 0, a previous byte of 0xa5 gives context 5.
    uint32_t context = ((static_cast<uint32_t>(position_) & ((1u << lp_) - 1)) << lc_) + (previous >> (8 - lc_));
    uint16_t* probabilities = &probabilities_[LITERAL + 0x300 * context];
    // After literal-type states (0 to 6) the byte uses a plain 8-bit tree. After a match-type
    // state it is coded against the byte at distance rep0.
    if (state_ < 7) {
        encode_tree(probabilities, 8, byte);
    } else {
        // Uses 0 when the copy of the output cannot supply the byte.
        uint32_t match_byte = data_valid_ && reps_[0] <= data_.size() ? data_[data_.size() - reps_[0]] : 0;
        uint32_t offset = 0x100, symbol = 1;
        for (int i = 7; i >= 0; --i) {
            match_byte <<= 1;
            uint32_t match_bit = match_byte & offset;
            uint32_t bit = (byte >> i) & 1;
            encode_bit(&probabilities[offset + match_bit + symbol], bit);
            symbol = symbol * 2 + bit;
            // While the bits agree with the match byte, offset stays 0x100 and the matched half of
            // the table is used. After the first difference offset becomes 0, and the rest use the
            // plain tree entries.
            offset &= bit ? match_bit : ~match_bit;
        }
    }
    data_.push_back(byte);
    ++position_;
    // States 0 to 3 go to 0, 4 to 9 drop by 3, and 10 and 11 drop by 6.
    state_ = state_ < 4 ? 0 : (state_ < 10 ? state_ - 3 : state_ - 6);
}

void lzma_test_encoder::match(uint32_t distance, uint32_t length) {
    encode_bit(&probabilities_[IS_MATCH + (state_ << 4) + pos_state()], 1);
    encode_bit(&probabilities_[IS_REP + state_], 0);
    // The length comes first because the distance's slot tree depends on it.
    encode_length(&probabilities_[LEN_CODER], length - 2);
    encode_distance(distance - 1, length - 2);
    state_ = state_ < 7 ? 7 : 10;
    // The new distance becomes rep0, and the oldest one falls off.
    reps_[3] = reps_[2];
    reps_[2] = reps_[1];
    reps_[1] = reps_[0];
    reps_[0] = distance;
    copy(distance, length);
}

void lzma_test_encoder::end_marker() {
    encode_bit(&probabilities_[IS_MATCH + (state_ << 4) + pos_state()], 1);
    encode_bit(&probabilities_[IS_REP + state_], 0);
    encode_length(&probabilities_[LEN_CODER], 0);
    // Distance − 1 of 0xffffffff falls in slot 63 with every extra bit set, which decodes as the
    // end marker.
    encode_distance(0xffffffff, 0);
    state_ = state_ < 7 ? 7 : 10;
}

void lzma_test_encoder::rep(uint32_t index, uint32_t length) {
    encode_bit(&probabilities_[IS_MATCH + (state_ << 4) + pos_state()], 1);
    encode_bit(&probabilities_[IS_REP + state_], 1);
    // Index 0 sends a long-rep bit of 1. Index 1 is G1 = 0. Indices 2 and 3 send bit index − 2 at
    // G2. Indices above 0 move their distance to the front.
    if (index == 0) {
        encode_bit(&probabilities_[IS_REP_G0 + state_], 0);
        encode_bit(&probabilities_[IS_REP0_LONG + (state_ << 4) + pos_state()], 1);
    } else {
        encode_bit(&probabilities_[IS_REP_G0 + state_], 1);
        if (index == 1) {
            encode_bit(&probabilities_[IS_REP_G1 + state_], 0);
        } else {
            encode_bit(&probabilities_[IS_REP_G1 + state_], 1);
            encode_bit(&probabilities_[IS_REP_G2 + state_], index - 2);
        }
        uint32_t distance = reps_[index];
        for (uint32_t i = index; i > 0; --i) {
            reps_[i] = reps_[i - 1];
        }
        reps_[0] = distance;
    }
    encode_length(&probabilities_[REP_LEN_CODER], length - 2);
    state_ = state_ < 7 ? 8 : 11;
    // Uses reps_[0] after the reordering, which is the distance just chosen.
    copy(reps_[0], length);
}

void lzma_test_encoder::short_rep() {
    encode_bit(&probabilities_[IS_MATCH + (state_ << 4) + pos_state()], 1);
    encode_bit(&probabilities_[IS_REP + state_], 1);
    encode_bit(&probabilities_[IS_REP_G0 + state_], 0);
    // A long-rep bit of 0 means exactly one byte from rep0, with no length.
    encode_bit(&probabilities_[IS_REP0_LONG + (state_ << 4) + pos_state()], 0);
    state_ = state_ < 7 ? 9 : 11;
    copy(reps_[0], 1);
}

std::vector<uint8_t> lzma_test_encoder::finish(uint32_t dictionary_size, uint64_t declared_size) {
    // Five shifts push out cache_ and all four bytes of low.
    for (int i = 0; i < 5; ++i) {
        shift_low();
    }
    std::vector<uint8_t> stream;
    // For lc 3, lp 0, pb 2 this gives (2 × 5 + 0) × 9 + 3 = 93. The dictionary size and the
    // declared size follow, both little-endian.
    stream.push_back(static_cast<uint8_t>((pb_ * 5 + lp_) * 9 + lc_));
    for (int i = 0; i < 4; ++i) {
        stream.push_back(static_cast<uint8_t>(dictionary_size >> (8 * i)));
    }
    for (int i = 0; i < 8; ++i) {
        stream.push_back(static_cast<uint8_t>(declared_size >> (8 * i)));
    }
    stream.insert(stream.end(), bytes_.begin(), bytes_.end());
    return stream;
}

std::vector<uint8_t> greedy_compress(const std::vector<uint8_t>& data, uint32_t lc, uint32_t lp,
                                     uint32_t pb, uint32_t dictionary_size) {
    lzma_test_encoder encoder(lc, lp, pb);
    std::unordered_map<uint32_t, size_t> last_seen;
    // Tracks the encoder's reps_[0], which also starts at 1.
    uint32_t rep0 = 1;
    size_t i = 0;
    auto match_length = [&](size_t from) {
        size_t n = 0;
        while (i + n < data.size() && n < 273 && data[from + n] == data[i + n]) ++n;
        return n;
    };
    auto remember = [&](size_t at) {
        if (at + 3 <= data.size()) {
            // The key is the next 3 bytes, and each key keeps only its latest position.
            last_seen[data[at] | data[at + 1] << 8 | data[at + 2] << 16] = at;
        }
    };
    while (i < data.size()) {
        size_t rep_length = i >= rep0 ? match_length(i - rep0) : 0;
        size_t length = 0, from = 0;
        if (i + 3 <= data.size()) {
            auto it = last_seen.find(data[i] | data[i + 1] << 8 | data[i + 2] << 16);
            // Candidates further back than dictionary_size are ignored.
            if (it != last_seen.end() && i - it->second <= dictionary_size) {
                from = it->second;
                length = match_length(from);
            }
        }
        size_t step;
        // A rep codes no distance, so it wins unless the new match is at least two bytes longer.
        if (rep_length >= 2 && rep_length + 1 >= length) {
            encoder.rep(0, static_cast<uint32_t>(rep_length));
            step = rep_length;
        } else if (length >= 3) {
            // rep0 changes only on a new match, because rep(0, …) never reorders the list.
            rep0 = static_cast<uint32_t>(i - from);
            encoder.match(rep0, static_cast<uint32_t>(length));
            step = length;
        } else if (rep_length == 1 && i > 0) {
            encoder.short_rep();
            step = 1;
        } else {
            encoder.literal(data[i]);
            step = 1;
        }
        // Every consumed position is hashed, so later matches can start inside this one.
        for (size_t k = 0; k < step; ++k) remember(i + k);
        i += step;
    }
    encoder.end_marker();
    // A declared size of all ones means unknown, so the decoder stops at the end marker.
    return encoder.finish(dictionary_size, ~0ull);
}

}  // namespace quarn::test
