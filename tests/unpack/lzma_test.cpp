#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "extract/core.h"
#include "extract/lzma.h"
#include "tests/unpack/lzma_test_encoder.h"
#include "tests/unpack/support.h"

namespace quarn {
namespace {

using test::guarded_buffer;
using test::lzma_test_encoder;
using test::reported;

const std::string EOF_MESSAGE = "unexpected EOF";
const std::string CORRUPT = "LZMA data is corrupt";
const std::string BAD_HEADER = "bad header";
constexpr uint64_t NO_SIZE = ~0ull;
constexpr uint8_t UNWRITTEN = 0xee;

struct decoded {
    bool ok;
    std::vector<uint8_t> out;  // the whole output buffer afterwards
    std::vector<std::string> messages;
};

// Decodes with the input flush against an inaccessible page and the output buffer of
// exactly `capacity` bytes against another, so any access outside either faults. With
// `bounded` the capacity is also the decoder's output bound.
decoded decode(const std::vector<uint8_t>& stream, size_t capacity,
               guarded_buffer::guard output_guard = guarded_buffer::guard::tail, bool bounded = false) {
    test::reset_heap();
    reported().clear();
    guarded_buffer in(stream, guarded_buffer::guard::tail);
    guarded_buffer out(capacity, output_guard);
    if (capacity != 0) memset(out.data(), UNWRITTEN, capacity);
    bool ok = bounded ? lzma_decode(in.data(), static_cast<uint32_t>(stream.size()), out.data(), test::record_message,
                                    static_cast<uint32_t>(capacity))
                      : lzma_decode(in.data(), static_cast<uint32_t>(stream.size()), out.data(), test::record_message);
    EXPECT_EQ(heap_live_count, 0u) << "the probability block was not freed";
    return {ok, std::vector<uint8_t>(out.data(), out.data() + capacity), reported()};
}

std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> runs() {
    std::vector<uint8_t> out(5000, 'A');
    out.insert(out.end(), 3000, 'B');
    out.insert(out.end(), 100000, 0);
    for (int i = 0; i < 2000; ++i) out.push_back(static_cast<uint8_t>("ab"[i % 2]));
    return out;
}

TEST(LzmaDecode, ReproducesWhatLiblzmaEncodes) {
    struct input {
        const char* name;
        std::vector<uint8_t> data;
    };
    const std::vector<input> inputs = {
        {"empty", {}},
        {"short text", bytes("Quarn boot image")},
        {"code-like", test::code_like_bytes(120000, 1)},
        {"incompressible", test::random_bytes(40000, 2)},
        {"long runs", runs()},
    };
    // Encoder dictionary, then the one the header claims (a larger limit is always valid).
    struct properties {
        test::lzma_properties p;
        uint32_t header_dictionary;
    };
    const std::vector<properties> sets = {
        {{3, 0, 2, 1 << 20}, 64u << 20}, {{0, 0, 0, 4096}, 4096},  {{4, 0, 4, 1 << 16}, 1 << 16},
        {{0, 4, 2, 4096}, 4096},          {{2, 2, 1, 1 << 16}, 1 << 16}, {{1, 3, 3, 1 << 20}, 1 << 20},
    };
    for (const properties& set : sets) {
        for (const input& in : inputs) {
            SCOPED_TRACE(testing::Message() << in.name << " lc " << set.p.lc << " lp " << set.p.lp
                                            << " pb " << set.p.pb);
            std::vector<uint8_t> stream = test::liblzma_compress(in.data, set.p);
            for (int i = 0; i < 4; ++i) stream[1 + i] = static_cast<uint8_t>(set.header_dictionary >> (8 * i));
            // End marker only, then the same stream with its size declared too.
            for (bool declared : {false, true}) {
                if (declared) test::set_declared_size(stream, in.data.size());
                decoded d = decode(stream, in.data.size());
                EXPECT_TRUE(d.ok) << "declared size: " << declared;
                EXPECT_TRUE(d.messages.empty());
                EXPECT_TRUE(d.out == in.data) << "declared size: " << declared;
            }
        }
    }
}

TEST(LzmaDecode, ReproducesWideLiteralContexts) {
    // liblzma refuses lc + lp above 4; the block for 5 still fits in the heap.
    std::vector<uint8_t> data = test::code_like_bytes(30000, 3);
    for (auto [lc, lp, pb] : {std::tuple{5u, 0u, 2u}, {1u, 4u, 0u}, {3u, 2u, 4u}, {8u, 0u, 0u}}) {
        SCOPED_TRACE(testing::Message() << "lc " << lc << " lp " << lp << " pb " << pb);
        std::vector<uint8_t> stream = test::greedy_compress(data, lc, lp, pb, 1 << 16);
        decoded d = decode(stream, data.size());
        if (lc + lp <= 5) {
            EXPECT_TRUE(d.ok);
            EXPECT_TRUE(d.out == data);
        } else {
            EXPECT_FALSE(d.ok);  // block too big for the heap: no report
        }
        EXPECT_TRUE(d.messages.empty());
    }
}

TEST(LzmaDecode, HeaderChecks) {
    std::vector<uint8_t> stream = test::liblzma_compress(bytes("abc"), {3, 0, 2, 4096});
    struct header_case {
        uint8_t properties;
        std::vector<std::string> messages;
    };
    for (const header_case& c : std::vector<header_case>{{225, {BAD_HEADER}}, {0xff, {BAD_HEADER}}, {224, {}}}) {
        SCOPED_TRACE(int{c.properties});
        stream[0] = c.properties;
        decoded d = decode(stream, 16);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.messages, c.messages);
        if (c.properties > 224) {
            EXPECT_EQ(heap_next, 0u) << "nothing may be allocated";
        }
        EXPECT_EQ(d.out, std::vector<uint8_t>(16, UNWRITTEN));
    }
}

struct symbol_case {
    const char* name;
    std::function<void(lzma_test_encoder&)> symbols;
    uint32_t dictionary_size;
    uint64_t declared_size;
    size_t capacity;
    bool ok;
    std::vector<std::string> messages;
    std::string output;  // the first output bytes afterwards
};

void run_symbol_cases(const std::vector<symbol_case>& cases,
                      guarded_buffer::guard output_guard = guarded_buffer::guard::tail, bool bounded = false) {
    for (const symbol_case& c : cases) {
        SCOPED_TRACE(c.name);
        lzma_test_encoder encoder(3, 0, 2);
        c.symbols(encoder);
        decoded d = decode(encoder.finish(c.dictionary_size, c.declared_size), c.capacity, output_guard, bounded);
        EXPECT_EQ(d.ok, c.ok);
        EXPECT_EQ(d.messages, c.messages);
        EXPECT_EQ(std::string(d.out.begin(), d.out.begin() + static_cast<ptrdiff_t>(c.output.size())), c.output);
    }
}

void literals(lzma_test_encoder& e, const std::string& s) {
    for (char ch : s) e.literal(static_cast<uint8_t>(ch));
}

const std::string U(1, static_cast<char>(UNWRITTEN));

TEST(LzmaDecode, MatchDistances) {
    std::string many(5000, 'q');
    run_symbol_cases({
        {"copy from the first byte", [](auto& e) { literals(e, "abc"); e.match(3, 4); e.end_marker(); },
         1 << 16, NO_SIZE, 7, true, {}, "abcabca"},
        {"one byte before the buffer", [](auto& e) { literals(e, "abc"); e.match(4, 4); e.end_marker(); },
         1 << 16, NO_SIZE, 8, false, {CORRUPT}, "abc" + U},
        {"longest match repeats the previous byte", [](auto& e) { literals(e, "z"); e.match(1, 273); e.end_marker(); },
         1 << 16, NO_SIZE, 274, true, {}, std::string(274, 'z')},
        {"overlapping copy", [](auto& e) { literals(e, "xyz"); e.match(2, 9); e.end_marker(); },
         1 << 16, NO_SIZE, 12, true, {}, "xyzyzyzyzyzy"},
        {"repeated distances rotate", [](auto& e) {
             literals(e, "abcd"); e.match(4, 2); e.match(1, 2); e.rep(1, 3); e.rep(2, 2); e.short_rep();
             e.end_marker(); },
         1 << 16, NO_SIZE, 14, true, {}, ""},
        {"at the dictionary size", [many](auto& e) { literals(e, many); e.match(4096, 2); e.end_marker(); },
         4096, NO_SIZE, 5002, true, {}, ""},
        {"beyond the dictionary size", [many](auto& e) { literals(e, many); e.match(4097, 2); e.end_marker(); },
         4096, NO_SIZE, 5002, false, {CORRUPT}, ""},
        {"dictionary 0 acts as 1", [](auto& e) { literals(e, "a"); e.match(1, 200); e.end_marker(); },
         0, NO_SIZE, 201, true, {}, std::string(201, 'a')},
        {"dictionary 0 refuses distance 2", [](auto& e) { literals(e, "ab"); e.match(2, 2); e.end_marker(); },
         0, NO_SIZE, 4, false, {CORRUPT}, "ab" + U},
        {"dictionary 1", [](auto& e) { literals(e, "a"); e.match(1, 3); e.rep(0, 2); e.end_marker(); },
         1, NO_SIZE, 6, true, {}, "aaaaaa"},
        {"dictionary 1 refuses distance 2", [](auto& e) { literals(e, "ab"); e.match(2, 2); e.end_marker(); },
         1, NO_SIZE, 4, false, {CORRUPT}, "ab" + U},
    });
}

TEST(LzmaDecode, MatchedLiteralsAndRepeatedMatchesReproduce) {
    // Checks the rotation case of MatchDistances against what the encoder meant.
    lzma_test_encoder e(3, 0, 2);
    literals(e, "abcd");
    e.match(4, 2);
    e.literal('x');  // matched literal
    e.match(1, 2);
    e.rep(1, 3);
    e.rep(2, 2);
    e.rep(3, 2);
    e.short_rep();
    e.literal('y');
    e.end_marker();
    std::vector<uint8_t> expected = e.data();
    decoded d = decode(e.finish(1 << 16, NO_SIZE), expected.size());
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.out, expected);
}

TEST(LzmaDecode, MatchCopiesOfEveryShape) {
    // Short periods, word-sized and longer distances, lengths around word multiples.
    lzma_test_encoder e(3, 0, 2);
    std::vector<uint8_t> seed = test::random_bytes(400, 5);
    for (uint8_t b : seed) e.literal(b);
    std::vector<uint32_t> lengths;
    for (uint32_t n = 2; n <= 40; ++n) lengths.push_back(n);
    for (uint32_t n : {63u, 64u, 65u, 100u, 271u, 272u, 273u}) lengths.push_back(n);
    for (uint32_t distance : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 64u, 300u}) {
        for (uint32_t length : lengths) {
            e.match(distance, length);
            e.literal(static_cast<uint8_t>(distance + length));  // ends the match's run
        }
    }
    e.end_marker();
    std::vector<uint8_t> expected = e.data();
    decoded d = decode(e.finish(1 << 16, NO_SIZE), expected.size());
    EXPECT_TRUE(d.ok);
    EXPECT_TRUE(d.out == expected);
}

TEST(LzmaDecode, RepeatedMatchBeforeTheFirstByte) {
    // The output buffer starts right after an inaccessible page.
    run_symbol_cases({
        {"long repeated match", [](auto& e) { e.rep(0, 2); e.end_marker(); }, 4096, NO_SIZE, 4, false, {CORRUPT}, U},
        {"repeated match with rep3", [](auto& e) { e.rep(3, 5); e.end_marker(); }, 4096, NO_SIZE, 4, false, {CORRUPT}, U},
        {"short repeated match", [](auto& e) { e.short_rep(); e.end_marker(); }, 4096, NO_SIZE, 4, false, {CORRUPT}, U},
    }, guarded_buffer::guard::head);
}

TEST(LzmaDecode, DeclaredSize) {
    run_symbol_cases({
        {"stops at the size without an end marker", [](auto& e) { literals(e, "abcde"); }, 4096, 5, 5, true, {}, "abcde"},
        {"size 0 decodes nothing", [](auto&) {}, 4096, 0, 0, true, {}, ""},
        {"match ending at the size", [](auto& e) { literals(e, "a"); e.match(1, 10); }, 4096, 11, 11, true, {},
         std::string(11, 'a')},
        {"match crossing the size", [](auto& e) { literals(e, "a"); e.match(1, 10); }, 4096, 6, 6, false, {CORRUPT},
         std::string(6, 'a')},
        // The output ends right at an inaccessible page: a copy must not write ahead.
        {"periodic match ending at the size", [](auto& e) { literals(e, "abc"); e.match(3, 100); }, 4096, 103, 103,
         true, {}, "abcabcabca"},
        {"periodic match crossing the size", [](auto& e) { literals(e, "abc"); e.match(3, 100); }, 4096, 50, 50,
         false, {CORRUPT}, "abcabcabca"},
        {"far match ending at the size", [](auto& e) { literals(e, "0123456789abcdefghij"); e.match(20, 37); }, 4096,
         57, 57, true, {}, "0123456789abcdefghij0123456789abcdefghij0123456789abcdefg"},
        {"short far match ending at the size", [](auto& e) { literals(e, "0123456789"); e.match(10, 7); }, 4096,
         17, 17, true, {}, "01234567890123456"},
        {"end marker before the size", [](auto& e) { literals(e, "abc"); e.end_marker(); }, 4096, 10, 10, true, {},
         "abc" + U},
        {"no size and no end marker", [](auto& e) { literals(e, "abc"); }, 4096, NO_SIZE, 300, false, {EOF_MESSAGE},
         "abc"},
    });
}

// The caller's bound is where the stream must end, if it gets that far: by a declared
// size equal to it or by an end marker as the very next symbol (of any length: each
// length picks its own row of distance slots). Whatever else follows describes bytes
// past the bound and is corrupt; a match that would cross it fails after writing up to
// it; and nothing is written past it (the output buffer ends at the bound, against an
// inaccessible page).
// Eight literals and three matches of length 2, which use row 0 of the distance slots.
void trained(lzma_test_encoder& e) {
    literals(e, "abcdefgh");
    e.match(5, 2);
    e.match(3, 2);
    e.match(7, 2);
}
constexpr size_t TRAINED_SIZE = 14;

TEST(LzmaDecode, OutputBound) {
    run_symbol_cases({
        {"literals past the bound", [](auto& e) { literals(e, "abcdefgh"); e.end_marker(); }, 4096, NO_SIZE, 5,
         false, {CORRUPT}, "abcde"},
        {"declared size below the bound", [](auto& e) { literals(e, "abcdefgh"); }, 4096, 3, 5, true, {},
         "abc" + U + U},
        {"end marker before the bound", [](auto& e) { literals(e, "ab"); e.end_marker(); }, 4096, NO_SIZE, 5, true,
         {}, "ab" + U + U + U},
        {"match crossing the bound", [](auto& e) { literals(e, "abc"); e.match(3, 30); e.end_marker(); }, 4096,
         NO_SIZE, 10, false, {CORRUPT}, "abcabcabca"},
        {"match crossing the bound below the declared size", [](auto& e) { literals(e, "a"); e.match(1, 40); }, 4096,
         41, 8, false, {CORRUPT}, std::string(8, 'a')},
        {"end marker at the bound", [](auto& e) { literals(e, "abcde"); e.end_marker(); }, 4096, NO_SIZE, 5, true,
         {}, "abcde"},
        // Matches of length 2 first train row 0 of the slots, so that a marker read from
        // the wrong row does not decode as one.
        {"end marker of length 4 at the bound", [](auto& e) { trained(e); e.match(0, 4); }, 4096, NO_SIZE,
         TRAINED_SIZE, true, {}, "abcdefgh"},
        {"end marker of length 10 at the bound", [](auto& e) { trained(e); e.match(0, 10); }, 4096, NO_SIZE,
         TRAINED_SIZE, true, {}, "abcdefgh"},
        {"end marker of length 200 at the bound", [](auto& e) { trained(e); e.match(0, 200); }, 4096, NO_SIZE,
         TRAINED_SIZE, true, {}, "abcdefgh"},
        {"declared size at the bound", [](auto& e) { literals(e, "abcde"); }, 4096, 5, 5, true, {}, "abcde"},
        {"declared size past the bound, end marker at it", [](auto& e) { literals(e, "abcde"); e.end_marker(); },
         4096, 8, 5, true, {}, "abcde"},
        {"declared size past the bound, literal at it", [](auto& e) { literals(e, "abcdefgh"); }, 4096, 8, 5, false,
         {CORRUPT}, "abcde"},
        {"match at the bound", [](auto& e) { literals(e, "abcde"); e.match(3, 2); e.end_marker(); }, 4096, NO_SIZE,
         5, false, {CORRUPT}, "abcde"},
        {"far distance at the bound", [](auto& e) { literals(e, "abcde"); e.match(0x40000000, 2); }, 4096, NO_SIZE,
         5, false, {CORRUPT}, "abcde"},
        // Distances one bit short of the marker's all ones: in its last slot, its last
        // direct bit, its first and its last aligned bit.
        {"slot 62 at the bound", [](auto& e) { literals(e, "abcde"); e.match(0xc0000000, 2); }, 4096, NO_SIZE, 5,
         false, {CORRUPT}, "abcde"},
        {"last direct bit 0 at the bound", [](auto& e) { literals(e, "abcde"); e.match(0xfffffff0, 2); }, 4096,
         NO_SIZE, 5, false, {CORRUPT}, "abcde"},
        {"first aligned bit 0 at the bound", [](auto& e) { literals(e, "abcde"); e.match(0xffffffff, 2); }, 4096,
         NO_SIZE, 5, false, {CORRUPT}, "abcde"},
        {"last aligned bit 0 at the bound", [](auto& e) { literals(e, "abcde"); e.match(0xfffffff8, 2); }, 4096,
         NO_SIZE, 5, false, {CORRUPT}, "abcde"},
        {"repeated match at the bound", [](auto& e) { literals(e, "abcde"); e.rep(0, 2); e.end_marker(); }, 4096,
         NO_SIZE, 5, false, {CORRUPT}, "abcde"},
        {"short repeated match at the bound", [](auto& e) { literals(e, "abcde"); e.short_rep(); e.end_marker(); },
         4096, NO_SIZE, 5, false, {CORRUPT}, "abcde"},
        {"a bound of 0 and an end marker", [](auto& e) { e.end_marker(); }, 4096, NO_SIZE, 0, true, {}, ""},
        {"a bound of 0 and a literal", [](auto& e) { literals(e, "a"); e.end_marker(); }, 4096, NO_SIZE, 0, false,
         {CORRUPT}, ""},
    }, guarded_buffer::guard::tail, true);
}

// Every prefix of a valid stream, with a callback that returns: the decoder reads nothing
// outside the prefix (the page after it is inaccessible), reports the missing input first,
// and fails; from some length on, every prefix decodes. With `bounded` the output bound
// is the data's length, so the decoder looks for the end marker there.
void check_prefixes(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& data, bool bounded = false) {
    size_t first_success = stream.size() + 1;
    for (size_t n = 0; n <= stream.size(); ++n) {
        SCOPED_TRACE(testing::Message() << "prefix of " << n << " bytes");
        std::vector<uint8_t> prefix(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(n));
        // Room for one symbol decoded from whatever the window's first byte gives.
        decoded d = bounded ? decode(prefix, data.size(), guarded_buffer::guard::tail, true)
                            : decode(prefix, data.size() + 273);
        if (d.ok) {
            first_success = std::min(first_success, n);
            EXPECT_TRUE(d.messages.empty());
            EXPECT_TRUE(std::equal(data.begin(), data.end(), d.out.begin()));
        } else {
            ASSERT_FALSE(d.messages.empty());
            EXPECT_EQ(d.messages.front(), EOF_MESSAGE);
            EXPECT_LT(n, first_success) << "a longer prefix failed after a shorter one decoded";
        }
    }
    // Only the range coder's final flush bytes may go unread.
    EXPECT_LE(first_success, stream.size());
    EXPECT_GE(first_success + 4, stream.size());
}

TEST(LzmaDecode, TruncatedInputReportsEofAndStaysInTheWindow) {
    std::vector<uint8_t> data = test::code_like_bytes(2500, 4);
    check_prefixes(test::liblzma_compress(data, {3, 0, 2, 4096}), data);

    lzma_test_encoder e(3, 0, 2);
    literals(e, "end");
    e.match(3, 200);
    e.end_marker();
    std::vector<uint8_t> stream = e.finish(4096, NO_SIZE);
    check_prefixes(stream, e.data());
    check_prefixes(stream, e.data(), true);
}

}  // namespace
}  // namespace quarn
