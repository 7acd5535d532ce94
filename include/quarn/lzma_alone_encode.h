// LZMA-alone streams made with liblzma, for the host programs that make them: the image
// tool's payload, the decoder benchmark's corpus and the tests' payloads. Host code only;
// each program links the liblzma of its own flavour (64-bit, or i386 for the 32-bit tests).
#pragma once

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn {

struct lzma_alone_settings {
    uint32_t preset;           // liblzma's level, with LZMA_PRESET_EXTREME or not
    uint32_t dictionary_size;  // 2^n or 2^n + 2^(n-1) bytes, which the header holds as it is
    uint32_t lc = 3, lp = 0, pb = 2;
};

struct lzma_alone_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `data` as an LZMA-alone stream: the 13-byte header (the properties byte, the dictionary
// size, the unpacked size as unknown) and the data up to an end marker. Throws
// lzma_alone_error when liblzma cannot, or writes a header other than the one asked for.
inline std::vector<uint8_t> lzma_alone_encode(const std::vector<uint8_t>& data, const lzma_alone_settings& settings) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, settings.preset))
        throw lzma_alone_error("liblzma: preset " + std::to_string(settings.preset & LZMA_PRESET_LEVEL_MASK) +
                               (settings.preset & LZMA_PRESET_EXTREME ? "e" : "") + " is not supported");
    options.dict_size = settings.dictionary_size;
    options.lc = settings.lc;
    options.lp = settings.lp;
    options.pb = settings.pb;
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&strm, &options) != LZMA_OK)
        throw lzma_alone_error("liblzma: cannot set up the LZMA-alone encoder");
    std::vector<uint8_t> out(data.size() + data.size() / 16 + 4096);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret ret;
    while ((ret = lzma_code(&strm, LZMA_FINISH)) == LZMA_OK) {
        if (strm.avail_out == 0) {
            const size_t used = out.size();
            out.resize(out.size() * 2);
            strm.next_out = out.data() + used;
            strm.avail_out = out.size() - used;
        }
    }
    const size_t produced = strm.total_out;
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END)
        throw lzma_alone_error("liblzma: encoding failed (lzma_ret " + std::to_string(int(ret)) + ")");
    out.resize(produced);
    // The header says what was asked for, the unpacked size as unknown (all ones).
    uint32_t dictionary = 0;
    for (int i = 0; i < 4 && out.size() >= 13; ++i) dictionary |= uint32_t(out[1 + i]) << (8 * i);
    if (out.size() < 13 || out[0] != (settings.pb * 5 + settings.lp) * 9 + settings.lc ||
        dictionary != settings.dictionary_size ||
        std::any_of(out.begin() + 5, out.begin() + 13, [](uint8_t b) { return b != 0xff; }))
        throw lzma_alone_error("liblzma: the LZMA-alone header does not say what was asked for");
    return out;
}

}  // namespace quarn
