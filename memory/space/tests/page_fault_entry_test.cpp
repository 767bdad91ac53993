// The page-fault entry for user addresses: what a user-mode fault becomes (resolved, SIGSEGV
// with code 1 for no region and 2 for a refused access, SIGBUS), and that a kernel-mode fault
// it cannot resolve is left to the fix-up.
#include <cstring>

#include "core/signals/signal.h"
#include "memory/tests/address_space_fixture.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "x86/page_fault.h"
#include "x86/register_frame.h"

namespace kern {
namespace {

using page_fault_entry_test = address_space_test;

struct {
    int signal;
    signal_info_record info;
} last_forced;
void observe_force(int sig, const signal_info_record* info, task_record*) {
    last_forced.signal = sig;
    if (!signal_info_is_marker(info)) last_forced.info = *info;
}
constexpr uptr base = 0x10000000;

TEST_F(page_fault_entry_test, user_faults_resolve_or_signal_and_kernel_ones_fall_to_the_fixup) {
    root_task.own_address_space = space;
    map_anon(base, user_page, rf_read | rf_write);
    map_anon(base + 0x100000, user_page, rf_read);
    map_anon(base + 0x200000, user_page, rf_read | rf_write, map_shared | map_anonymous);
    // Its file shrinks to nothing: the page is past the end, a bus error.
    inode_size_write(region_find(space, base + 0x200000)->file->mapping->owner, 0);
    register_frame user{};
    user.cs = 0x73;
    register_frame kernel{};
    kernel.cs = 0x60;
    struct {
        register_frame* frame;
        u32 error;
        uptr address;
        bool handled;
        int signal;  // 0: none
        s32 code;
    } cases[] = {
        {&user, pf_error_user | pf_error_write, base + 8, true, 0, 0},
        {&user, pf_error_user, 0x30000000, true, sig_segv, fault_code(1)},
        {&user, pf_error_user | pf_error_write, base + 0x100000, true, sig_segv, fault_code(2)},
        {&user, pf_error_user | pf_error_fetch, base, true, sig_segv, fault_code(2)},
        {&user, pf_error_user, base + 0x200000, true, sig_bus, fault_code(2)},
        {&kernel, pf_error_write, 0x30000000, false, 0, 0},
        {&kernel, pf_error_write, base + 0x100000, false, 0, 0},
        {&kernel, 0, 0xc0001000u, false, 0, 0},
    };
    signal_force_observer = observe_force;
    for (auto& c : cases) {
        memset(&last_forced, 0, sizeof last_forced);
        EXPECT_EQ(page_fault_user_address(c.frame, c.error, c.address), c.handled) << std::hex << c.address;
        EXPECT_EQ(last_forced.signal, c.signal) << std::hex << c.address;
        if (c.signal) {
            EXPECT_EQ(last_forced.info.code, c.code);
            EXPECT_EQ(last_forced.info.address, u32(c.address));
        }
    }
    EXPECT_TRUE(walk_entry(space, base) & pte_write);  // the resolved write
    signal_force_observer = nullptr;
    root_task.own_address_space = nullptr;
}

}  // namespace
}  // namespace kern
