// The mode menu's keyboard helpers and its time-out on the clock's seconds.
#include <gtest/gtest.h>

#include "tests/setup/video_bios.h"

namespace {

using fake::pc;

TEST(SetupKeyboard, WaitGivesTheKeyOrTimesOutAfterThirtyChanges) {
    struct {
        const char* name;
        std::vector<uint8_t> clock;
        std::deque<int> keys;
        int result;
    } cases[] = {
        {"key waiting", {0x10}, {'x'}, 'x'},
        {"key without a character code", {0x10}, {0}, 0},
        {"no key: thirty changes, 59 to 0 among them", {}, {}, 0},
        {"no key, each second read twice", {}, {}, 0},
    };
    // 30 changes: one read to start, then the seconds count up in BCD across 59.
    std::vector<uint8_t> ticking;
    for (int s = 40; s <= 40 + 30; ++s) ticking.push_back(static_cast<uint8_t>((s % 60 / 10) << 4 | s % 10));
    cases[2].clock = ticking;
    // Every second read by two polls: changes are counted, not reads.
    for (uint8_t s : ticking) cases[3].clock.insert(cases[3].clock.end(), {s, s});
    cases[3].clock.pop_back();
    for (auto& c : cases) {
        fake::video_reset();
        pc.clock = c.clock;
        pc.keys = c.keys;
        EXPECT_EQ(quarn::keyboard_wait_key(), c.result) << c.name;
        if (c.keys.empty()) {
            EXPECT_EQ(pc.clock_reads, c.clock.size()) << c.name;  // returned at the 30th change
        }
    }
}

TEST(SetupKeyboard, DiscardDropsTypedAheadKeys) {
    fake::video_reset();
    pc.keys = {'a', 'b', '\r'};
    quarn::keyboard_discard();
    EXPECT_TRUE(pc.keys.empty());
    EXPECT_EQ(quarn::keyboard_has_key(), 0);
    pc.keys = {'q'};
    EXPECT_EQ(quarn::keyboard_has_key(), 1);
    EXPECT_EQ(pc.keys.size(), 1u);  // the status call leaves it in the buffer
    EXPECT_EQ(quarn::getchar(), 'q');  // the scan code is dropped
}

}  // namespace
