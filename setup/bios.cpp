// The register image that every BIOS service of the setup program starts from.
#include "setup/machine.h"
#include "setup/setup.h"

namespace quarn {

void bios_regs_reset(bios_reg_block* block) {
    *block = bios_reg_block{};
    block->eflags = EFLAGS_CF;  // a BIOS that does not answer leaves the carry set
    block->ds = block->es = read_ds();
    block->fs = read_fs();
    block->gs = read_gs();
}

}  // namespace quarn
