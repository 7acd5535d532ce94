// The key-stroke wait: a key or a timer, whichever comes first, and the timer event
// closed on every path after its creation.
#include "efistub/graphics.h"
#include "tests/efistub-graphics/fake_gop.h"
#include "tests/efistub/stub_test_support.h"

namespace quarn::test {
namespace {

// Each test gets fresh fake firmware from stub_test. Only the input fakes it installs change what
// wait_for_keystroke sees.
class keywait_test : public stub_test {};

TEST_F(keywait_test, KeyPressedWithinTheTimeIsRead) {
    fake_efi::fake_input &in = fake_efi::install_input();
    in.key_pressed = true;
    EFI_INPUT_KEY key = {0, 0};
    // The timeout is in microseconds: 10,000,000 becomes a trigger time of 100,000,000 in 100 ns
    // units. The fake's key press is read exactly once, giving scan code 0x17 and 'q'.
    EXPECT_EQ(wait_for_keystroke(10000000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.ScanCode, 0x17);
    EXPECT_EQ(key.UnicodeChar, u'q');
    EXPECT_EQ(in.reads, 1u);
    // A plain timer event: no notification, level 0, relative, in 100 ns units.
    EXPECT_EQ(in.event_type, EVT_TIMER);
    EXPECT_EQ(in.notify_tpl, 0u);
    EXPECT_FALSE(in.notify_function);
    EXPECT_FALSE(in.notify_context);
    EXPECT_EQ(in.timer_type, TimerRelative);
    EXPECT_EQ(in.trigger_time, 100000000ull);
    // Key first, then the timer; the timer is the event closed.
    ASSERT_EQ(in.waited_on.size(), 2u);
    EXPECT_EQ(in.waited_on[0], in.protocol.WaitForKey);
    EXPECT_EQ(in.waited_on[1], &in.timer_tag);
    ASSERT_EQ(in.closes, 1u);
    EXPECT_EQ(in.closed[0], &in.timer_tag);
}

TEST_F(keywait_test, TimerFiringFirstLeavesTheKeyUnread) {
    fake_efi::fake_input &in = fake_efi::install_input();
    in.key_pressed = false;
    EFI_INPUT_KEY key = {0x1234, u'z'};
    // 4,000,000,000 microseconds times 10 needs 64 bits. When the timer fires first, no read
    // happens and the key keeps its old contents.
    EXPECT_EQ(wait_for_keystroke(4000000000u, &key), EFI_TIMEOUT);
    EXPECT_EQ(in.trigger_time, 40000000000ull);  // beyond 32 bits, still exact
    EXPECT_EQ(in.reads, 0u);
    EXPECT_EQ(key.ScanCode, 0x1234);
    EXPECT_EQ(key.UnicodeChar, u'z');
    EXPECT_EQ(in.closes, 1u);
}

// With no console input, EFI_UNSUPPORTED comes back before any firmware call, so no event is
// created.
TEST_F(keywait_test, WithoutConsoleInputNothingIsWaitedFor) {
    fake_efi::fake_input &in = fake_efi::install_events();
    EFI_INPUT_KEY key;
    EXPECT_EQ(wait_for_keystroke(1000, &key), EFI_UNSUPPORTED);
    EXPECT_EQ(in.creates, 0u);
    EXPECT_EQ(f().calls.size(), 0u);
}

// Each scripted failure is returned unchanged. A failed CreateEvent leaves nothing to close, while
// every later failure closes the timer once, as the last call. The key is never written in any
// row.
TEST_F(keywait_test, FailuresComeBackUnchangedAndTheTimerIsClosed) {
    struct row {
        const char *what;
        EFI_STATUS create, set_timer, wait, read;
        EFI_STATUS expected;
        uint32_t closes;
    };
    const row rows[] = {
        {"CreateEvent", EFI_OUT_OF_RESOURCES, 0, 0, 0, EFI_OUT_OF_RESOURCES, 0},
        {"SetTimer", 0, EFI_INVALID_PARAMETER, 0, 0, EFI_INVALID_PARAMETER, 1},
        {"WaitForEvent", 0, 0, EFI_UNSUPPORTED, 0, EFI_UNSUPPORTED, 1},
        {"ReadKeyStroke", 0, 0, 0, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_efi::fake_input &in = fake_efi::install_input();
        in.key_pressed = true;
        in.create_status = r.create;
        in.set_timer_status = r.set_timer;
        in.wait_status = r.wait;
        in.read_status = r.read;
        EFI_INPUT_KEY key = {7, u'k'};
        EXPECT_EQ(wait_for_keystroke(500, &key), r.expected);
        EXPECT_EQ(in.closes, r.closes);
        if (r.closes) {
            EXPECT_EQ(f().calls.back(), "CloseEvent");
        }
        EXPECT_EQ(key.ScanCode, 7);
    }
}

}  // namespace
}  // namespace quarn::test
