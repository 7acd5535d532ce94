// A symbol-level LZMA encoder for the tests: it writes exactly the literals, matches and
// markers it is told to, valid or not, so that a test can build streams that no real
// encoder would produce (a match before the first byte, a distance past the dictionary).
#pragma once

#include <stdint.h>

#include <vector>

namespace quarn::test {

class lzma_test_encoder {
public:
    lzma_test_encoder(uint32_t lc, uint32_t lp, uint32_t pb);

    void literal(uint8_t byte);
    // A simple match: distance as bytes back from the write position (1 = the byte just
    // before), length in bytes (2 to 273).
    void match(uint32_t distance, uint32_t length);
    // A long repeated match with the index'th most recent distance (0 to 3).
    void rep(uint32_t index, uint32_t length);
    void short_rep();
    void end_marker();

    // Header (properties, dictionary size, declared size) followed by the flushed data.
    std::vector<uint8_t> finish(uint32_t dictionary_size, uint64_t declared_size);

    // What a decoder produces from the symbols so far, as long as they are valid.
    const std::vector<uint8_t>& data() const { return data_; }

private:
    void encode_bit(uint16_t* probability, uint32_t bit);
    void encode_direct(uint32_t value, uint32_t bits);
    void encode_tree(uint16_t* probabilities, uint32_t bits, uint32_t value);
    void encode_reverse(uint16_t* probabilities, uint32_t bits, uint32_t value);
    void encode_length(uint16_t* coder, uint32_t length_minus_2);
    void encode_distance(uint32_t distance_minus_1, uint32_t length_minus_2);
    void shift_low();
    void copy(uint32_t distance, uint32_t length);
    uint32_t pos_state() const;

    uint32_t lc_, lp_, pb_;
    std::vector<uint16_t> probabilities_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xffffffff;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
    std::vector<uint8_t> bytes_;
    uint32_t state_ = 0;
    uint32_t reps_[4] = {1, 1, 1, 1};
    uint64_t position_ = 0;
    std::vector<uint8_t> data_;
    bool data_valid_ = true;
};

// A simple greedy compressor over the test encoder, for property sets that liblzma's
// encoder refuses (lc + lp = 5).
std::vector<uint8_t> greedy_compress(const std::vector<uint8_t>& data, uint32_t lc, uint32_t lp,
                                     uint32_t pb, uint32_t dictionary_size);

}  // namespace quarn::test
