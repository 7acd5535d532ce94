// Opening A20 on machines where different methods work, or none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/setup/fake_machine.h"

namespace {

// Keyboard-controller behaviours. works opens A20 on command 0xd1 followed by a data byte with bit
// 1 set. ineffective accepts the same sequence but changes nothing. absent reads 0xff on its
// ports. stuck always reports a full input buffer.
enum class kbc { works, ineffective, absent, stuck };

struct a20_machine {
    bool bios_works = false;
    kbc controller = kbc::ineffective;
    bool fast_works = false;
    // SetUp installs no hooks. Each test sets these flags and then calls install, which reads them
    // by reference when the fake is later called.
    uint8_t port92 = 0x01;  // the reset bit reads back set: it must never be written as 1
    uint8_t pending_command = 0;
};

// Hooks the fake machine's BIOS and port handlers. The lambdas capture a by reference, so a must
// live as long as the hooks are used; the fixture member does.
void install(a20_machine& a) {
    m.bios = [&a](uint8_t n, const quarn::bios_reg_block& in, quarn::bios_reg_block& out) {
        out = in;
        fake::bios_teletype_only(n, in, out);
        // Only BIOS_SYSTEM with AX=0x2401 can open the gate, and only when bios_works is set.
        if (n == quarn::BIOS_SYSTEM && in.ax == 0x2401 && a.bios_works) m.a20 = true;
    };
    m.port_in = [&a](uint16_t port) -> uint8_t {
        if (port == 0x92) return a.port92;
        if (port == 0x64) {
            switch (a.controller) {
            case kbc::absent: return 0xff;
            case kbc::stuck: return 0x02;  // input buffer never empties
            default: return 0x00;
            }
        }
        return a.controller == kbc::absent ? 0xff : 0x00;
    };
    m.port_out = [&a](uint16_t port, uint32_t v) {
        if (port == 0x64) a.pending_command = static_cast<uint8_t>(v);
        // A data byte opens the gate only if the last command was 0xd1, the byte has bit 1 set and
        // the controller works.
        if (port == 0x60 && a.pending_command == 0xd1 && (v & 0x02) && a.controller == kbc::works) m.a20 = true;
        if (port == 0x92) {
            // The written value is kept so that later reads of port 0x92 return it.
            a.port92 = static_cast<uint8_t>(v);
            if ((v & 0x02) && a.fast_works) m.a20 = true;
        }
    };
}

int bios_a20_calls() {
    return static_cast<int>(std::count_if(m.bios_log.begin(), m.bios_log.end(), [](const auto& e) {
        return e.first == quarn::BIOS_SYSTEM && e.second.ax == 0x2401;
    }));
}

std::vector<fake::port_access> writes_to(uint16_t port) {
    std::vector<fake::port_access> w;
    for (const auto& p : m.port_log)
        if (p.write && p.port == port) w.push_back(p);
    return w;
}

// Returns the word at 0x200, which SetUp sets to 0xcafe0000. The tests check that A20 probing
// leaves it unchanged.
uint32_t test_word() {
    uint32_t v;
    std::memcpy(&v, &m.memory[0x200], 4);
    return v;
}

class SetupA20 : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        uint32_t word = 0xcafe0000;
        std::memcpy(&m.memory[0x200], &word, 4);
        quarn::a20_long_test = 64;  // the real count (0x200000) is the same loop, longer
    }
    a20_machine a;
};

TEST_F(SetupA20, AlreadyOnTouchesNothing) {
    m.a20 = true;
    install(a);
    EXPECT_EQ(quarn::a20_gate_open(), 0);
    EXPECT_EQ(bios_a20_calls(), 0);
    EXPECT_TRUE(m.port_log.empty());  // only the delay port, which is not logged
    EXPECT_EQ(test_word(), 0xcafe0000u);
}

TEST_F(SetupA20, BiosServiceWorks) {
    a.bios_works = true;
    install(a);
    EXPECT_EQ(quarn::a20_gate_open(), 0);
    EXPECT_EQ(bios_a20_calls(), 1);
    EXPECT_TRUE(writes_to(0x64).empty());
    EXPECT_TRUE(m.port_log.empty());
    EXPECT_EQ(test_word(), 0xcafe0000u);
}

TEST_F(SetupA20, KeyboardControllerWorks) {
    a.controller = kbc::works;
    install(a);
    EXPECT_EQ(quarn::a20_gate_open(), 0);
    EXPECT_EQ(bios_a20_calls(), 1);
    std::vector<fake::port_access> expected64 = {{true, 0x64, 0xd1}, {true, 0x64, 0xff}};
    std::vector<fake::port_access> expected60 = {{true, 0x60, 0xdf}};
    // Writes are grouped by port, so the order between ports 0x64 and 0x60 is not checked here.
    EXPECT_EQ(writes_to(0x64), expected64);
    EXPECT_EQ(writes_to(0x60), expected60);
    EXPECT_TRUE(writes_to(0x92).empty());
}

TEST_F(SetupA20, OnlyTheFastGateWorks) {
    a.fast_works = true;
    install(a);
    EXPECT_EQ(quarn::a20_gate_open(), 0);
    EXPECT_EQ(writes_to(0x64).size(), 2u);  // the controller was tried first
    std::vector<fake::port_access> expected92 = {{true, 0x92, 0x02}};
    EXPECT_EQ(writes_to(0x92), expected92);  // A20 on, reset bit written as 0
    EXPECT_EQ(test_word(), 0xcafe0000u);
}

TEST_F(SetupA20, MissingOrStuckControllerFallsBackToTheFastGate) {
    for (kbc c : {kbc::absent, kbc::stuck}) {
        // SetUp is rerun and a is rebuilt so that each controller kind starts from a fresh fake
        // machine, a fresh test word and fresh hooks.
        SetUp();
        a = a20_machine{};
        a.controller = c;
        a.fast_works = true;
        install(a);
        EXPECT_EQ(quarn::a20_gate_open(), 0);
        EXPECT_TRUE(writes_to(0x64).empty());
        EXPECT_TRUE(writes_to(0x60).empty());
        EXPECT_EQ(writes_to(0x92).size(), 1u);
        size_t status_reads = std::count_if(m.port_log.begin(), m.port_log.end(),
                                            [](const auto& p) { return !p.write && p.port == 0x64; });
        // An absent controller is given up after 32 status reads. A stuck one is read 100000 times
        // before the fast gate is tried.
        EXPECT_EQ(status_reads, c == kbc::absent ? 32u : 100000u);
    }
}

TEST_F(SetupA20, NothingWorksGivesUpAfter255PassesAndHalts) {
    a.controller = kbc::absent;
    install(a);
    // With no method working, enter_protected_mode must halt without jumping. It makes 255 passes,
    // each with one BIOS call and one write to port 0x92, and then prints the message.
    bool halted = fake::runs_to_halt([] { quarn::enter_protected_mode(); });
    EXPECT_TRUE(halted);
    EXPECT_FALSE(m.jumped);
    EXPECT_EQ(bios_a20_calls(), 255);
    EXPECT_EQ(writes_to(0x92).size(), 255u);
    EXPECT_EQ(m.screen, "A20 gate not responding, unable to boot...\r\n");
    EXPECT_EQ(test_word(), 0xcafe0000u);
}

TEST_F(SetupA20, WrapTestCountsIterationsAndRestoresTheWord) {
    // A20 off: every iteration reads its own counter back through the alias.
    m.log_delay_port = true;
    // Each of the 32 iterations writes once to the delay port. With A20 off every iteration sees
    // its counter through the alias, so the result is 0. With A20 on the result is nonzero.
    EXPECT_EQ(quarn::a20_wrap_test(32), 0u);
    EXPECT_EQ(writes_to(0x80).size(), 32u);
    EXPECT_EQ(test_word(), 0xcafe0000u);
    m.a20 = true;
    EXPECT_NE(quarn::a20_wrap_test(32), 0u);
    EXPECT_EQ(test_word(), 0xcafe0000u);
}

}  // namespace
