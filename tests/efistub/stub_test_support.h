// Common set-up of the stub's host tests: a fresh fake firmware, the stub's settings at
// their load-time values, and the stub's globals pointing at the fake.
#pragma once

#include <gtest/gtest.h>

#include "efistub/console.h"
#include "efistub/options.h"
#include "efistub/stub.h"
#include "tests/efistub/fake_firmware.h"

namespace quarn::test {

inline void reset_stub_settings() {
    stub_log_level = DEFAULT_LOG_LEVEL;
    noinitrd_flag = 0;
    mem_encrypt_setting = 0;
    nochunk_flag = 0;
    disable_early_pci_dma_flag = 0;
    efi_option_flag = 0;
}

// A fake firmware with stub_system_table already set, as after the entry's first step.
class stub_test : public ::testing::Test {
protected:
    void SetUp() override {
        fake_efi::reset();
        reset_stub_settings();
        stub_system_table = &fake_efi::fw().system_table;
    }
    fake_efi::firmware &f() { return fake_efi::fw(); }
};

}  // namespace quarn::test
