// Helpers shared by the image tool's tests: fixture paths, an in-memory ELF kernel
// builder, running the tool as a program, and decoding a payload in place.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quarn::image_test {

std::string fixture(const std::string& name);
// A fresh directory for one test, removed by the next run's set-up.
std::string scratch_dir(const std::string& test_name);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool file_exists(const std::string& path);

// A kernel ELF file made in memory: segments at physical 0x1000000 + offset, virtual
// 0xC1000000 + offset, file bytes `bytes`, memory size max(bytes, memsz).
struct test_segment {
    uint32_t offset;
    uint32_t flags;
    std::vector<uint8_t> bytes;
    uint32_t memsz = 0;
};
std::vector<uint8_t> make_kernel(const std::vector<test_segment>& segments, uint32_t entry_offset = 0);
// `count` segments side by side from the kernel's start: 0x20 bytes of code, then 16-byte
// pieces of data, each a segment of its own, the last one `last`.
std::vector<test_segment> many_segments(uint32_t count, const std::vector<uint8_t>& last);

// The unpacked image (stripped ELF file and relocation_list) that an image's payload
// decodes to.
std::vector<uint8_t> unpacked_payload(const std::vector<uint8_t>& image);
// The values of kernel_layout_constants and relocation_limit that follow the kernel.
struct kernel_values {
    uint32_t text_size;
    uint32_t init_text_offset;
    uint32_t init_text_size;
    uint32_t relocation_limit;
};
// `image`, built from a small kernel, with its payload swapped for the stream of
// `unpacked`, and every value that describes the payload made to match: payload_length
// and compressed_payload_length, the length trailer, unpacked_image_length, and `values`
// when given. The new stream must be no longer than the one it replaces; the payload is
// shortened to it (the image decodes nothing past its end marker, and --inspect refuses
// bytes after it).
std::vector<uint8_t> with_payload(const std::vector<uint8_t>& image, const std::vector<uint8_t>& unpacked,
                                  const kernel_values* values = nullptr);

// Deterministic data that compresses unevenly: `zeros` zero bytes, then `random`
// incompressible bytes.
std::vector<uint8_t> uneven_data(size_t zeros, size_t random, uint32_t seed = 1);

struct tool_run {
    int status;          // exit status, or -1 when a signal ended the run
    int signal = 0;      // the signal that ended it
    std::string output;  // stdout and stderr together
};
struct tool_options {
    std::string tmpdir;                   // TMPDIR for the run, when not empty
    std::function<void()> in_child;       // run in the child just before exec
};
tool_run run_mkimage(const std::vector<std::string>& args, const tool_options& options = {});

// The same in two steps, for a test that acts on the run meanwhile.
struct tool_process {
    pid_t pid;
    std::string log;
};
tool_process start_mkimage(const std::vector<std::string>& args, const tool_options& options = {});
// Waits for the run to end; after `timeout_seconds` (0: no limit) it is killed and the
// result says so in its output.
tool_run finish_mkimage(const tool_process& p, int timeout_seconds = 0);

// Names in a directory (without . and ..), sorted.
std::vector<std::string> directory_entries(const std::string& dir);

// Decodes the stream that lies at buffer + stream_offset into buffer + 0, in place, with
// the extraction core's own decoder. False when the decoder reports a failure.
bool decode_in_place(std::vector<uint8_t>& buffer, size_t stream_offset, size_t stream_size);
// The same with liblzma, writing through a bounded window, for streams that may be
// damaged by the overlap (the core decoder bounds its writes only by the stream).
bool decode_in_place_bounded(std::vector<uint8_t>& buffer, size_t stream_offset, size_t stream_size,
                             size_t* produced);
// What the extraction core reports when it unpacks the payload of `image` into a buffer of
// its own as the UEFI stub does (heap not yet set up): "" when it unpacks it, the first
// message it reports otherwise.
std::string core_unpack_problem(const std::vector<uint8_t>& image);

}  // namespace quarn::image_test
