/*
 * Helpers for the image tests: they build small ELF kernels in memory, run the mkimage program as
 * a child process with its output captured in a log file, rewrite an image's payload while keeping
 * its describing fields in step, and run the extraction core's unpacker and decoder inside the
 * test process. The core keeps its inputs and heap in globals (kernel_layout, relocation_limit,
 * heap_start, heap_end, heap_next, heap_live_count), so core_unpack_problem and decode_in_place
 * set all of them before each call. Failures come back through note_failure into decode_failed and
 * first_failure. A start_mkimage call must be followed by finish_mkimage, which reaps the child
 * and deletes its log.
 */
#include "test_support.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "elf32.h"
#include "image_format.h"
#include "mkimage.h"
#include "quarn/boot_params.h"

#include "extract/lzma.h"
#include "extract/platform.h"

// The unpacking path takes the core's memmove, whose file can also print a warning on the
// VGA console; the path reports every failure through its callback, so the machine seam
// behind that console is never reached here.
namespace quarn {
// Both abort, so a run that did reach the seam would fail loudly instead of touching memory.
volatile uint8_t* phys_ptr(uint32_t) { std::abort(); }
void halt_forever() { std::abort(); }
}  // namespace quarn

namespace quarn::image_test {

std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

// The folder is emptied first, so files from an earlier run never look like this run's output.
// Each test gets its own folder, so tests running at the same time do not collide.
std::string scratch_dir(const std::string& test_name) {
    std::string dir = std::string(FIXTURE_DIR) + "/scratch/" + test_name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// Each segment's file offset is rounded up to a page boundary and then given the segment's offset
// within its page, so p_offset and p_vaddr agree modulo the page size. For example, with
// 0x1000-byte pages, the headers ending at 0x54 and a segment at kernel offset 0x1010, the segment
// lands at file offset 0x1000 + 0x10 = 0x1010.
std::vector<uint8_t> make_kernel(const std::vector<test_segment>& segments, uint32_t entry_offset) {
    using namespace mkimage;
    uint32_t offset = ELF_HEADER_SIZE + PROGRAM_HEADER_SIZE * segments.size();
    std::vector<elf32_program_header> phs;
    for (const test_segment& s : segments) {
        offset = (offset + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE + s.offset % PAGE_SIZE;
        elf32_program_header ph{};
        ph.p_type = PT_LOAD;
        ph.p_offset = offset;
        ph.p_vaddr = KERNEL_VIRTUAL_LOAD_ADDRESS + s.offset;
        ph.p_paddr = KERNEL_LOAD_ADDRESS + s.offset;
        ph.p_filesz = s.bytes.size();
        // A memsz of 0, the default, means the memory size is just the file bytes. A larger memsz
        // adds zero-filled memory that takes no file bytes.
        ph.p_memsz = std::max<uint32_t>(s.bytes.size(), s.memsz);
        ph.p_flags = s.flags;
        ph.p_align = PAGE_SIZE;
        phs.push_back(ph);
        offset += s.bytes.size();
    }
    // The file ends where the last segment's bytes end, and the padding between segments stays
    // zero.
    std::vector<uint8_t> out(offset, 0);
    elf32_header h{};
    // These are the ELF magic followed by 32-bit class, little-endian data and version 1. The rest
    // of e_ident stays zero.
    std::memcpy(h.e_ident, "\x7f" "ELF\x01\x01\x01", 7);
    h.e_type = ET_EXEC;
    h.e_machine = EM_386;
    h.e_version = 1;
    // The entry point is a physical address, relative to the first segment's p_paddr base, not the
    // virtual link address.
    h.e_entry = KERNEL_LOAD_ADDRESS + entry_offset;
    h.e_phoff = ELF_HEADER_SIZE;
    h.e_ehsize = ELF_HEADER_SIZE;
    h.e_phentsize = PROGRAM_HEADER_SIZE;
    h.e_phnum = static_cast<uint16_t>(phs.size());
    // Only the entry size is set: e_shnum stays 0, so the file has no section headers.
    h.e_shentsize = SECTION_HEADER_SIZE;
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + ELF_HEADER_SIZE, phs.data(), phs.size() * PROGRAM_HEADER_SIZE);
    for (size_t i = 0; i < segments.size(); ++i)
        std::memcpy(out.data() + phs[i].p_offset, segments[i].bytes.data(), segments[i].bytes.size());
    return out;
}

// The first segment is executable code of 0x90 bytes (flags 5). Middle pieces are read-only (flags
// 4), each filled with its own index, and the last is read-write (flags 6). For count 4, the
// segments start at 0, 0x20 and 0x30, and the last at 0x20 + 0x10 * 2 = 0x40.
std::vector<test_segment> many_segments(uint32_t count, const std::vector<uint8_t>& last) {
    constexpr uint32_t CODE_SIZE = 0x20, PIECE = 0x10;
    std::vector<test_segment> segments = {{0, 5, std::vector<uint8_t>(CODE_SIZE, 0x90)}};
    for (uint32_t i = 1; i + 1 < count; ++i)
        segments.push_back({CODE_SIZE + PIECE * (i - 1), 4, std::vector<uint8_t>(PIECE, static_cast<uint8_t>(i))});
    segments.push_back({CODE_SIZE + PIECE * (count - 2), 6, last});
    return segments;
}

namespace {
uint32_t header_u32(const std::vector<uint8_t>& image, size_t field) {
    return mkimage::read_u32(&image[BOOT_HEADER_OFFSET + field]);
}
}  // namespace

// payload_offset counts from the end of the setup part. The last PAYLOAD_TRAILER_SIZE bytes of
// payload_length are the length trailer, not part of the stream, so they are left out of what is
// decoded.
std::vector<uint8_t> unpacked_payload(const std::vector<uint8_t>& image) {
    using namespace mkimage;
    const uint32_t start = SETUP_PART_SIZE + header_u32(image, offsetof(boot_header, payload_offset));
    const uint32_t length = header_u32(image, offsetof(boot_header, payload_length));
    return decode_payload(&image[start], length - PAYLOAD_TRAILER_SIZE, "the image's payload");
}

// The new stream is written over the old one's place, and every field that describes it is
// rewritten. The layout constants and relocation_limit are found through the layout index that
// follows kernel_info.
std::vector<uint8_t> with_payload(const std::vector<uint8_t>& image, const std::vector<uint8_t>& unpacked,
                                  const kernel_values* values) {
    using namespace mkimage;
    std::vector<uint8_t> b = image;
    const uint32_t start = SETUP_PART_SIZE + header_u32(b, offsetof(boot_header, payload_offset));
    const uint32_t old_length = header_u32(b, offsetof(boot_header, payload_length));
    std::vector<uint8_t> payload = compress_payload(unpacked);
    payload.resize(payload.size() + PAYLOAD_TRAILER_SIZE);
    write_u32(&payload[payload.size() - PAYLOAD_TRAILER_SIZE], static_cast<uint32_t>(unpacked.size()));
    // The check runs after the trailer is added, because the trailer must fit in the old place
    // too.
    if (payload.size() > old_length)
        throw std::runtime_error("the new payload (" + std::to_string(payload.size()) +
                                 " bytes) does not fit in the old one's place (" + std::to_string(old_length) + ")");
    // The whole old place is zeroed first, so no tail of a longer old stream is left after the new
    // one.
    std::fill(b.begin() + start, b.begin() + start + old_length, 0);
    std::memcpy(&b[start], payload.data(), payload.size());
    const uint32_t length = static_cast<uint32_t>(payload.size());
    write_u32(&b[BOOT_HEADER_OFFSET + offsetof(boot_header, payload_length)], length);
    const uint32_t index =
        SETUP_PART_SIZE + header_u32(b, offsetof(boot_header, kernel_info_offset)) + KERNEL_INFO_SIZE;
    // The entries of the layout index are offsets from the end of the setup part, like
    // payload_offset.
    uint8_t* layout = &b[SETUP_PART_SIZE + read_u32(&b[index + LAYOUT_INDEX_LAYOUT])];
    write_u32(layout + offsetof(layout_constants, compressed_payload_length), length);
    write_u32(layout + offsetof(layout_constants, unpacked_image_length), static_cast<uint32_t>(unpacked.size()));
    if (values) {
        write_u32(layout + offsetof(layout_constants, kernel_text_size), values->text_size);
        write_u32(layout + offsetof(layout_constants, kernel_init_text_offset), values->init_text_offset);
        write_u32(layout + offsetof(layout_constants, kernel_init_text_size), values->init_text_size);
        // relocation_limit is a word of its own, reached through its own entry of the index, not a
        // field of layout_constants.
        write_u32(&b[SETUP_PART_SIZE + read_u32(&b[index + LAYOUT_INDEX_LIMIT])], values->relocation_limit);
    }
    return b;
}

// The random part comes from a xorshift generator and keeps bits 24 to 31 of its state for each
// byte. The +1 keeps seed 0 from starting the generator at a zero state, which would only ever
// give zeros.
std::vector<uint8_t> uneven_data(size_t zeros, size_t random, uint32_t seed) {
    std::vector<uint8_t> out(zeros + random, 0);
    uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
    for (size_t i = zeros; i < out.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// The log name joins the process id with a counter that increases on each call, so neither
// concurrent test processes nor successive runs share a file. TMPDIR and the in_child hook affect
// only the child, and run after the redirection, so anything the hook prints lands in the log. If
// execv returns, the child exits with 127.
tool_process start_mkimage(const std::vector<std::string>& args, const tool_options& options) {
    static int runs = 0;
    std::string log = std::string(FIXTURE_DIR) + "/scratch/tool-output." + std::to_string(getpid()) + "." +
                      std::to_string(runs++);
    std::filesystem::create_directories(std::string(FIXTURE_DIR) + "/scratch");
    std::vector<std::string> all = {MKIMAGE_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        if (!options.tmpdir.empty()) setenv("TMPDIR", options.tmpdir.c_str(), 1);
        if (options.in_child) options.in_child();
        execv(argv[0], argv.data());
        _exit(127);
    }
    return {pid, log};
}

tool_run finish_mkimage(const tool_process& p, int timeout_seconds) {
    int status = 0;
    bool timed_out = false;
    // A timeout of 0 blocks until the child ends. Otherwise the child is polled every 10 ms, and
    // past the deadline it gets SIGKILL and is then reaped with a blocking wait, so no zombie is
    // left.
    if (timeout_seconds == 0) {
        waitpid(p.pid, &status, 0);
    } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
        while (waitpid(p.pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(p.pid, SIGKILL);
                waitpid(p.pid, &status, 0);
                timed_out = true;
                break;
            }
            usleep(10000);
        }
    }
    // A run ended by a signal, including a timeout's SIGKILL, gets status -1 and the signal
    // number.
    tool_run r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0, {}};
    std::vector<uint8_t> text = mkimage::read_file(p.log);
    r.output.assign(text.begin(), text.end());
    if (timed_out) r.output += "(killed: still running after " + std::to_string(timeout_seconds) + " s)";
    // The log is deleted once read, so each tool_process can be finished only once.
    unlink(p.log.c_str());
    return r;
}

tool_run run_mkimage(const std::vector<std::string>& args, const tool_options& options) {
    return finish_mkimage(start_mkimage(args, options));
}

// Sorting gives a stable order to compare against, whatever order the filesystem lists the names
// in.
std::vector<std::string> directory_entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

namespace {
// Shared with the core through note_failure. Only the first message is kept, and callers reset
// decode_failed before each run.
bool decode_failed;
std::string first_failure;
void note_failure(const char* message) {
    if (!decode_failed) first_failure = message;
    decode_failed = true;
}
}  // namespace

// Reads the layout index the same way with_payload does, and copies the layout constants and
// relocation_limit into the core's globals as the image would provide them. Zeroing all heap
// globals gives the state with no heap set up. The buffer is large enough for both the initialised
// kernel and the unpacked image.
std::string core_unpack_problem(const std::vector<uint8_t>& image) {
    using namespace mkimage;
    const uint32_t index =
        SETUP_PART_SIZE + header_u32(image, offsetof(boot_header, kernel_info_offset)) + KERNEL_INFO_SIZE;
    std::memcpy(&quarn::kernel_layout, &image[SETUP_PART_SIZE + read_u32(&image[index + LAYOUT_INDEX_LAYOUT])],
                sizeof quarn::kernel_layout);
    quarn::relocation_limit = read_u32(&image[SETUP_PART_SIZE + read_u32(&image[index + LAYOUT_INDEX_LIMIT])]);
    quarn::set_compressed_payload_address(
        &image[SETUP_PART_SIZE + header_u32(image, offsetof(boot_header, payload_offset))]);
    quarn::heap_start = quarn::heap_end = quarn::heap_next = 0;
    quarn::heap_live_count = 0;
    std::vector<uint8_t> buffer(
        std::max(quarn::kernel_layout.kernel_init_size, quarn::kernel_layout.unpacked_image_length));
    decode_failed = false;
    const uint32_t entry = quarn::unpack_kernel_image(reinterpret_cast<uintptr_t>(buffer.data()),
                                                      quarn::kernel_load_address, note_failure, 0);
    if (decode_failed) return first_failure;
    // The core can fail without calling back, in which case it returns 0xffffffff; that case gets
    // a message of its own, so it is never taken for success.
    return entry == 0xffffffff ? "failed without a message" : "";
}

bool decode_in_place(std::vector<uint8_t>& buffer, size_t stream_offset, size_t stream_size) {
    // The heap is pointed at the core's own static heap_area, and its use counters are reset, so
    // leftovers from an earlier decode do not carry over.
    quarn::heap_start = reinterpret_cast<uintptr_t>(quarn::heap_area);
    quarn::heap_end = quarn::heap_start + quarn::HEAP_SIZE;
    quarn::heap_next = 0;
    quarn::heap_live_count = 0;
    decode_failed = false;
    bool ok = quarn::lzma_decode(buffer.data() + stream_offset, static_cast<uint32_t>(stream_size),
                                 buffer.data(), note_failure);
    // A decode succeeds only if the decoder returns true and also reported nothing through the
    // callback.
    return ok && !decode_failed;
}

bool decode_in_place_bounded(std::vector<uint8_t>& buffer, size_t stream_offset, size_t stream_size,
                             size_t* produced) {
    lzma_stream strm = LZMA_STREAM_INIT;
    // The decoder reads the LZMA_Alone (.lzma) format with no memory limit. It fails at once if
    // liblzma cannot set it up.
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) return false;
    lzma_ret ret = LZMA_OK;
    // One input byte at a time, reading it from the buffer only when the decoder takes it,
    // and every output byte written into the same buffer before the next is read.
    while (ret == LZMA_OK && strm.total_in < stream_size) {
        // Both pointers are recomputed from the running totals, so input is read and output
        // written at exactly the offsets a true in-place decode would use. avail_out is capped by
        // the buffer's end, so an overrun stops the loop instead of writing past the vector.
        strm.next_in = buffer.data() + stream_offset + strm.total_in;
        strm.avail_in = 1;
        strm.next_out = buffer.data() + strm.total_out;
        strm.avail_out = buffer.size() - strm.total_out;
        if (strm.avail_out == 0) break;
        ret = lzma_code(&strm, LZMA_RUN);
    }
    *produced = strm.total_out;
    lzma_end(&strm);
    // Only reaching the end marker counts as success: input used up, a full buffer or a decoder
    // error all return false.
    return ret == LZMA_STREAM_END;
}

}  // namespace quarn::image_test
