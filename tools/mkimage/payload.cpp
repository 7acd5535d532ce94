// The payload stream: LZMA-alone with properties 0x5d, a 64 MiB dictionary, no declared
// size and an end marker, made with liblzma's strongest preset.
#include <lzma.h>

#include "mkimage.h"
#include "quarn/lzma_alone_encode.h"

namespace quarn::mkimage {

// lc 3, lp 0 and pb 2 make the properties byte that the image's decoder expects.
constexpr lzma_alone_settings PAYLOAD_LZMA{9 | LZMA_PRESET_EXTREME, LZMA_DICTIONARY_SIZE, 3, 0, 2};
static_assert((PAYLOAD_LZMA.pb * 5 + PAYLOAD_LZMA.lp) * 9 + PAYLOAD_LZMA.lc == LZMA_PROPERTIES);

std::vector<uint8_t> compress_payload(const std::vector<uint8_t>& data) {
    // The encoder checks that the header it wrote is the one asked for.
    try {
        return lzma_alone_encode(data, PAYLOAD_LZMA);
    } catch (const lzma_alone_error& e) {
        throw mkimage_error(e.what());
    }
}

std::vector<uint8_t> decode_payload(const uint8_t* stream, size_t size, const std::string& name) {
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK)
        throw mkimage_error("liblzma: cannot set up the LZMA-alone decoder");
    std::vector<uint8_t> out(size * 4 + 4096);
    strm.next_in = stream;
    strm.avail_in = size;
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret ret;
    while ((ret = lzma_code(&strm, LZMA_FINISH)) == LZMA_OK) {
        if (strm.avail_out == 0) {
            size_t used = out.size();
            if (used > KERNEL_WINDOW_END) {
                lzma_end(&strm);
                throw mkimage_error(name + ": the payload decodes to more than any kernel can hold");
            }
            out.resize(out.size() * 2);
            strm.next_out = out.data() + used;
            strm.avail_out = out.size() - used;
        }
    }
    size_t produced = strm.total_out, consumed = strm.total_in;
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END) throw mkimage_error(name + ": the payload does not decode (LZMA data is corrupt or truncated)");
    if (consumed != size) throw mkimage_error(name + ": the payload stream ends before the payload does");
    out.resize(produced);
    return out;
}

uint32_t in_place_distance(const uint8_t* stream, size_t size) {
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK)
        throw mkimage_error("liblzma: cannot set up the LZMA-alone decoder");
    // Output is counted, not kept: a small buffer is drained after every input byte.
    std::vector<uint8_t> sink(1 << 20);
    int64_t worst = 0;
    lzma_ret ret = LZMA_OK;
    for (size_t read = 0; read < size && ret == LZMA_OK;) {
        strm.next_in = stream + read;
        strm.avail_in = 1;
        do {
            strm.next_out = sink.data();
            strm.avail_out = sink.size();
            ret = lzma_code(&strm, LZMA_RUN);
        } while (ret == LZMA_OK && strm.avail_out == 0);
        if (strm.total_in == read) break;  // no progress: the stream is damaged
        read = strm.total_in;
        // Everything written so far lies below output + total_out; the first byte not
        // yet read lies at stream + total_in.
        int64_t gap = int64_t(strm.total_out) - int64_t(strm.total_in);
        if (gap > worst) worst = gap;
    }
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END) throw mkimage_error("the payload stream does not decode to its end");
    return static_cast<uint32_t>(worst);
}

}  // namespace quarn::mkimage
