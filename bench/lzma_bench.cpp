// lzma-bench [FILE...]: decodes LZMA-alone files with the extraction core's decoder and
// with liblzma, checks that both give the same bytes, and prints the speeds.
// Without arguments it builds and measures a corpus compressed as the image's payload is.
// lzma-bench --write-corpus FILE writes that corpus, uncompressed, and measures nothing
// (the bulk of a test kernel of real code for boot-cost).
#include <dirent.h>
#include <lzma.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "extract/core.h"
#include "extract/lzma.h"
#include "mkimage.h"

namespace {

constexpr int RUNS = 7;
constexpr size_t CORPUS_SIZE = 9 * 1000 * 1000;
constexpr size_t CANARY_SIZE = 1 << 20;  // after the expected output, must stay untouched
constexpr uint8_t CANARY = 0xa5;
constexpr size_t HEADER_SIZE = 13;

using clock_type = std::chrono::steady_clock;

std::vector<std::string> decode_errors;

void record_error(const char* message) {
    decode_errors.emplace_back(message);
}

bool read_file(const std::string& path, std::vector<uint8_t>& data) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) != 0) {
        data.insert(data.end(), chunk, chunk + n);
    }
    fclose(f);
    return true;
}

// liblzma, whole buffers in one call. The stream is kept between calls, so that liblzma
// reuses its dictionary rather than allocating and faulting in a new one each time.
// Returns false when the stream does not decode.
bool liblzma_decode(lzma_stream* strm, const std::vector<uint8_t>& in, uint8_t* out, size_t out_capacity,
                    size_t* out_size) {
    if (lzma_alone_decoder(strm, UINT64_MAX) != LZMA_OK) {
        return false;
    }
    strm->next_in = in.data();
    strm->avail_in = in.size();
    strm->next_out = out;
    strm->avail_out = out_capacity;
    lzma_ret ret = lzma_code(strm, LZMA_FINISH);
    *out_size = out_capacity - strm->avail_out;
    return ret == LZMA_STREAM_END;
}

bool liblzma_decode(const std::vector<uint8_t>& in, uint8_t* out, size_t out_capacity, size_t* out_size) {
    lzma_stream strm = LZMA_STREAM_INIT;
    bool ok = liblzma_decode(&strm, in, out, out_capacity, out_size);
    lzma_end(&strm);
    return ok;
}

// The reference output, growing the buffer until the whole stream fits.
bool reference_decode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    size_t capacity = std::max<size_t>(in.size() * 4, 1 << 20);
    for (;;) {
        out.resize(capacity);
        size_t size = 0;
        if (liblzma_decode(in, out.data(), capacity, &size)) {
            out.resize(size);
            return true;
        }
        if (size < capacity) {
            return false;
        }
        capacity *= 2;
    }
}

bool quarn_decode(const std::vector<uint8_t>& in, uint8_t* out) {
    quarn::heap_start = reinterpret_cast<uintptr_t>(quarn::heap_area);
    quarn::heap_end = quarn::heap_start + quarn::HEAP_SIZE;
    quarn::heap_next = 0;
    quarn::heap_live_count = 0;
    return quarn::lzma_decode(in.data(), static_cast<uint32_t>(in.size()), out, record_error);
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// One line for one stream; false on a mismatch.
bool bench(const std::string& name, const std::vector<uint8_t>& in) {
    std::vector<uint8_t> expected;
    if (in.size() < HEADER_SIZE || !reference_decode(in, expected)) {
        fprintf(stderr, "lzma-bench: liblzma cannot decode %s\n", name.c_str());
        printf("%s bytes=0 quarn_MBps=0 liblzma_MBps=0 ratio=0 match=no\n", name.c_str());
        return false;
    }
    const size_t n = expected.size();

    std::vector<uint8_t> out(n + CANARY_SIZE);
    std::vector<uint8_t> lib_out(n + 1);
    lzma_stream lib_stream = LZMA_STREAM_INIT;
    double best_quarn = 1e30;
    double best_lib = 1e30;
    bool match = true;
    // The two decoders take turns, so that a change in the machine's load hits both.
    for (int run = 0; run < RUNS; ++run) {
        memset(out.data(), 0, n);
        memset(out.data() + n, CANARY, CANARY_SIZE);
        decode_errors.clear();
        auto start = clock_type::now();
        bool ok = quarn_decode(in, out.data());
        best_quarn = std::min(best_quarn, seconds_since(start));
        bool canary_intact = std::all_of(out.begin() + static_cast<ptrdiff_t>(n), out.end(),
                                         [](uint8_t b) { return b == CANARY; });
        if (!ok || !decode_errors.empty() || !canary_intact || memcmp(out.data(), expected.data(), n) != 0) {
            match = false;
        }

        size_t size = 0;
        start = clock_type::now();
        ok = liblzma_decode(&lib_stream, in, lib_out.data(), lib_out.size(), &size);
        best_lib = std::min(best_lib, seconds_since(start));
        if (!ok || size != n) {
            match = false;
        }
    }

    lzma_end(&lib_stream);

    double quarn_mbps = static_cast<double>(n) / 1e6 / best_quarn;
    double lib_mbps = static_cast<double>(n) / 1e6 / best_lib;
    printf("%s bytes=%zu quarn_MBps=%.1f liblzma_MBps=%.1f ratio=%.3f match=%s\n", name.c_str(), n,
           quarn_mbps, lib_mbps, quarn_mbps / lib_mbps, match ? "yes" : "no");
    for (const std::string& e : decode_errors) {
        fprintf(stderr, "lzma-bench: %s: the decoder reported \"%s\"\n", name.c_str(), e.c_str());
    }
    return match;
}

bool is_elf(const std::vector<uint8_t>& data) {
    return data.size() > 4 && data[0] == 0x7f && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
}

// Code-like data: the build machine's own executables, in name order.
std::vector<uint8_t> gather_corpus() {
    std::vector<uint8_t> corpus;
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/lib/x86_64-linux-gnu"}) {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir)) {
            while (dirent* e = readdir(d)) {
                names.emplace_back(e->d_name);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::vector<uint8_t> data;
            if (!read_file(std::string(dir) + "/" + name, data) || !is_elf(data)) {
                continue;
            }
            size_t take = std::min(data.size(), CORPUS_SIZE - corpus.size());
            corpus.insert(corpus.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
            if (corpus.size() == CORPUS_SIZE) {
                return corpus;
            }
        }
    }
    return corpus;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--write-corpus") == 0) {
        std::vector<uint8_t> corpus = gather_corpus();
        FILE* f = fopen(argv[2], "wb");
        bool written = f != nullptr && !corpus.empty() && fwrite(corpus.data(), 1, corpus.size(), f) == corpus.size();
        if (f != nullptr && fclose(f) != 0) {
            written = false;
        }
        if (!written) {
            fprintf(stderr, "lzma-bench: cannot write the corpus to %s\n", argv[2]);
            return 2;
        }
        return 0;
    }
    bool all_match = true;
    if (argc == 1) {
        std::vector<uint8_t> corpus = gather_corpus();
        if (corpus.empty()) {
            fprintf(stderr, "lzma-bench: cannot build the corpus\n");
            return 2;
        }
        // Compressed as the image tool compresses the payload.
        std::vector<uint8_t> stream;
        try {
            stream = quarn::mkimage::compress_payload(corpus);
        } catch (const std::exception& e) {
            fprintf(stderr, "lzma-bench: cannot compress the corpus: %s\n", e.what());
            return 2;
        }
        all_match = bench("corpus", stream);
    }
    for (int i = 1; i < argc; ++i) {
        std::vector<uint8_t> in;
        if (!read_file(argv[i], in)) {
            fprintf(stderr, "lzma-bench: cannot read %s\n", argv[i]);
            return 2;
        }
        all_match = bench(argv[i], in) && all_match;
    }
    return all_match ? 0 : 1;
}
