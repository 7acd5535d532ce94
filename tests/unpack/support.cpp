/*
 * Supports the unpacking tests. It wraps the reference encoder and patches the LZMA-alone header's
 * declared size. It builds buffers next to an inaccessible page with mmap and mprotect, collects
 * callback messages in one static list, resets the decoder heap's globals, and produces
 * deterministic byte streams from a seed.
 */
#include "tests/unpack/support.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "extract/core.h"
#include "quarn/lzma_alone_encode.h"

namespace quarn::test {

std::vector<uint8_t> liblzma_compress(const std::vector<uint8_t>& data, const lzma_properties& p) {
    return lzma_alone_encode(data, {6, p.dictionary_size, p.lc, p.lp, p.pb});
}

void set_declared_size(std::vector<uint8_t>& stream, uint64_t size) {
    // The declared size sits at bytes 5 to 12, after the properties byte and the 4-byte dictionary
    // size. The stream must hold at least 13 bytes.
    for (int i = 0; i < 8; ++i) stream[5 + i] = static_cast<uint8_t>(size >> (8 * i));
}

guarded_buffer::guarded_buffer(size_t size, guard where) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Data pages are rounded up, and one guard page is added. With 4096-byte pages and size 5000,
    // that is 2 data pages and a 12288-byte mapping.
    size_t data_pages = (size + page - 1) / page;
    mapping_size_ = (data_pages + 1) * page;
    void* m = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap");
    mapping_ = static_cast<uint8_t*>(m);
    if (where == guard::tail) {
        uint8_t* guard_page = mapping_ + data_pages * page;
        mprotect(guard_page, page, PROT_NONE);
        // The data ends exactly where the guard begins. For size 5000, data_ is mapping + 8192 −
        // 5000 = mapping + 3192.
        data_ = guard_page - size;
    } else {
        mprotect(mapping_, page, PROT_NONE);
        // The data starts right after the guard. Any slack in the last data page lies after the
        // final byte.
        data_ = mapping_ + page;
    }
}

guarded_buffer::guarded_buffer(const std::vector<uint8_t>& contents, guard where)
    : guarded_buffer(contents.size(), where) {
    // The copy is skipped for empty contents.
    if (!contents.empty()) memcpy(data_, contents.data(), contents.size());
}

guarded_buffer::~guarded_buffer() {
    // The whole mapping is released, guard page included.
    munmap(mapping_, mapping_size_);
}

std::vector<std::string>& reported() {
    // A function-local static, so every test shares one list and must clear it itself.
    static std::vector<std::string> messages;
    return messages;
}

void record_message(const char* message) {
    reported().emplace_back(message);
}

void reset_heap() {
    heap_start = reinterpret_cast<uintptr_t>(heap_area);
    heap_end = heap_start + HEAP_SIZE;
    // A zero next offset and a zero live count make the heap empty.
    heap_next = 0;
    heap_live_count = 0;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    // Scrambles the seed and adds 1, so seed 0 still starts from a nonzero state. Each step is a
    // 13/17/5 xorshift, and its top byte is output.
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// Instruction-like records: a few opcodes, small immediates, repeated call targets and
// strings, so that matches of every length and literal contexts all occur.
std::vector<uint8_t> code_like_bytes(size_t n, uint32_t seed) {
    static const char* const words[] = {"push", "ebp", "mov", "esp", "call", "ret", "kernel",
                                        "zero_page", "init", "\0\0\0\0"};
    std::vector<uint8_t> noise = random_bytes(n, seed);
    std::vector<uint8_t> out;
    size_t k = 0;
    while (out.size() < n) {
        uint8_t r = noise[k++ % noise.size()];
        switch (r % 5) {
            case 0: {
                const char* w = words[r % 10];
                // The last word is four zero bytes, which strlen would count as 0, so its length
                // is fixed at 4.
                size_t len = r % 10 == 9 ? 4 : strlen(w);
                out.insert(out.end(), w, w + len);
                break;
            }
            case 1:
                out.insert(out.end(), {0x55, 0x89, 0xe5, 0x83, 0xec, static_cast<uint8_t>(r & 0x3c)});
                break;
            case 2:
                out.insert(out.end(), {0xe8, noise[(k * 7) % noise.size()], 0x10, 0x00, 0xc1});
                break;
            case 3:
                out.push_back(noise[(k * 13) % noise.size()]);
                break;
            default:
                // Back-references start only after 300 bytes, so from = size − 1 − (0 to 299)
                // stays in range. Copies of 2 to 41 bytes may overlap what they are appending.
                if (out.size() > 300) {
                    size_t from = out.size() - 1 - noise[(k * 3) % noise.size()] % 300;
                    size_t len = 2 + r % 40;
                    for (size_t i = 0; i < len; ++i) out.push_back(out[from + i]);
                }
                break;
        }
    }
    // The last record can overshoot n, so the output is trimmed.
    out.resize(n);
    return out;
}

}  // namespace quarn::test
