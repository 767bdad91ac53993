// The page-fault entry for user addresses: what a user-mode fault becomes (resolved, SIGSEGV
// with code 1 for no region and 2 for a refused access, SIGBUS), and that a kernel-mode fault
// it cannot resolve is left to the fix-up.
#include <cstring>

#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "memory/cache/filemap_fault.h"
#include "memory/cache/page_cache.h"
#include "memory/tests/address_space_fixture.h"
#include "x86/task/thread.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "x86/entry/page_fault.h"
#include "x86/entry/register_frame.h"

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

// A fault whose page stays locked while SIGKILL is pending: the page wait gives up at once.
// A user access returns to user mode and dies; a kernel user copy must take its fix-up, or
// it would repeat the access, and the fault, for as long as the page stays locked.
TEST_F(page_fault_entry_test, a_dying_tasks_user_copy_on_a_locked_page_falls_to_the_fixup) {
    root_task.own_address_space = space;
    root_task.stack = current_thread();
    map_anon(base, user_page, rf_read | rf_write, map_shared | map_anonymous);
    region_record* r = region_find(space, base);
    ASSERT_EQ(fault(base, true) & fault_error_set, 0u);  // the page is in the file's cache
    region_range_zap(r, base, user_page, nullptr);
    // The generic file fault, which waits for the page lock and may give up on a signal.
    region_operation_table ops = *r->ops;
    ops.fault = mapping_fault_handler;
    const region_operation_table* saved_ops = r->ops;
    r->ops = &ops;
    page_record* p = page_cache_find(r->file->mapping, 0);
    ASSERT_NE(p, nullptr);
    page_lock(p);
    root_task.pending.signals.bits |= signal_bit(sig_kill);
    thread_flag_set(current_thread(), tif_signal_pending);
    register_frame user{};
    user.cs = 0x73;
    register_frame kernel{};
    kernel.cs = 0x60;
    EXPECT_TRUE(page_fault_user_address(&user, pf_error_user | pf_error_write, base));
    EXPECT_FALSE(page_fault_user_address(&kernel, pf_error_write, base));
    // The region semaphore was given back both times.
    EXPECT_TRUE(rw_sem_try_write(&space->region_sem));
    rw_sem_release_write(&space->region_sem);
    thread_flag_clear(current_thread(), tif_signal_pending);
    root_task.pending.signals.bits = 0;
    page_unlock_and_wake(p);
    page_ref_drop(p);
    r->ops = saved_ops;
    root_task.stack = nullptr;
    root_task.own_address_space = nullptr;
}

}  // namespace
}  // namespace kern
