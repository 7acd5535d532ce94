// What the unpacking tests share: liblzma as the reference encoder, buffers that
// sit against inaccessible pages, a recording error callback and a fresh heap.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace quarn::test {

struct lzma_properties {
    uint32_t lc, lp, pb;
    uint32_t dictionary_size;
};

// liblzma's LZMA-alone encoder: declared size all ones, end marker.
std::vector<uint8_t> liblzma_compress(const std::vector<uint8_t>& data, const lzma_properties& p);

// Overwrites the header's declared size.
void set_declared_size(std::vector<uint8_t>& stream, uint64_t size);

// Memory whose bytes [data(), data() + size) are readable and writable, with an
// inaccessible page right after the last byte (tail) or right before the first (head):
// any access outside faults.
class guarded_buffer {
public:
    enum class guard { tail, head };
    guarded_buffer(size_t size, guard where);
    guarded_buffer(const std::vector<uint8_t>& contents, guard where);
    ~guarded_buffer();
    guarded_buffer(const guarded_buffer&) = delete;
    guarded_buffer& operator=(const guarded_buffer&) = delete;
    uint8_t* data() { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* mapping_ = nullptr;
    size_t mapping_size_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// The messages the decoder reported, in order.
std::vector<std::string>& reported();
void record_message(const char* message);

// An empty, set-up heap.
void reset_heap();

// Deterministic test data.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);
std::vector<uint8_t> code_like_bytes(size_t n, uint32_t seed);

}  // namespace quarn::test
