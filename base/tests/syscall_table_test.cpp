/*
 * Checks the table that maps a system-call number to its handler thunk, and the C code that goes
 * through it. One group reads the slots directly and compares them with the empty slot or with a
 * named handler's thunk. Another calls thunks on hand-made register frames, with recording
 * handlers that leave what reached them in shared variables. The last drives the SYSENTER entry on
 * a kernel stack, where the outcome depends on the frame, on the limit and return address of the
 * running thread, and on one of its flags.
 */
#include <gtest/gtest.h>

#include "base/host/testing/kernel_stack.h"
#include "base/syscall_table.h"
#include "base/user_return.h"
#include "core/process/process_control.h"
#include "core/signals/signal.h"
#include "vfs/events/event_counter.h"
#include "vfs/events/event_poll.h"
#include "vfs/events/signal_fd.h"
#include "vfs/events/timer_fd.h"
#include "vfs/events/watch_notify.h"
#include "vfs/pipes/splice.h"
#include "vfs/events/access_notify.h"
#include "vfs/block/io_priority.h"
#include "core/process/time_calls.h"
#include "core/identity/unshare.h"
#include "irq_time/timers/id_calls.h"
#include "irq_time/timers/nanosleep.h"
#include "memory/space/mmap.h"
#include "sched/balance/affinity.h"
#include "vfs/names/xattr_calls.h"
#include "x86/task/segments.h"
#include "x86/fpu/signal_frame.h"
#include "x86/task/thread.h"
#include "x86/task/thread_copy.h"

namespace kern {
namespace {

// The numbers the published table leaves without a handler.
constexpr u32 unlisted[] = {17,  31,  32,  35,  44,  53,  56,  58,  87,  98,  102, 112, 115, 117, 127,
                            130, 131, 137, 167, 169, 188, 189, 222, 223, 251, 273, 274, 275, 276, 277,
                            278, 279, 280, 281, 282, 285, 286, 287, 288, 294, 317, 337, 341, 342, 345};

// Runs one call number through the dispatcher on a private copy of the frame and returns what it
// left in ax. The marker planted in ax first is no error value, so -38 can only come back if the
// dispatcher stored it.
long dispatch(u32 number, register_frame f = {}) {
    f.orig_ax = number;
    f.ax = 0x12345678;
    syscall_dispatch(&f);
    return long(f.ax);
}

TEST(syscall_table, unlisted_and_out_of_range_numbers_answer_minus_38) {
    for (u32 n : unlisted) {
        SCOPED_TRACE(n);
        EXPECT_EQ(syscall_table.slots[n], syscall_empty_slot);
        EXPECT_EQ(dispatch(n), -enosys);
    }
    // The last three sit around the sign bit: read as signed, 0x80000000 and 0xffffffff are
    // negative and would pass a signed "below the count" test, then index in front of the table.
    for (u32 n : {349u, 350u, 400u, 0x7fffffffu, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(syscall_handler_of(n), syscall_empty_slot);
        EXPECT_EQ(dispatch(n), -enosys);
    }
}

// The thunk is a template instantiated per handler, so comparing addresses tells which handler a
// slot leads to without running it. Swapped neighbours such as 241 and 242 show up here.
TEST(syscall_table, slots_hold_the_handlers_of_their_numbers) {
    struct {
        u32 number;
        syscall_handler handler;
    } cases[] = {
        {2, syscall_entry<fork_call>},
        {13, syscall_entry<time_call>},
        {78, syscall_entry<gettimeofday_call>},
        {162, syscall_entry<nanosleep_call>},
        {258, syscall_entry<tid_address_set_call>},
        {310, syscall_entry<unshare_call>},
        {230, syscall_entry<xattr_get_nofollow_call>},
        {237, syscall_entry<xattr_remove_fd_call>},
        {20, syscall_entry<getpid_call>},
        {43, syscall_entry<times_call>},
        {64, syscall_entry<getppid_call>},
        {90, syscall_entry<map_syscall_block>},
        {190, syscall_entry<vfork_call>},
        {192, syscall_entry<map_syscall>},
        {199, syscall_entry<getuid_call>},
        {224, syscall_entry<thread_id_call>},
        {241, syscall_entry<sched_affinity_set_call>},
        {242, syscall_entry<sched_affinity_get_call>},
        {318, syscall_entry<current_cpu_call>},
        {254, syscall_entry<event_poll_create_call>},
        {255, syscall_entry<event_poll_control_call>},
        {256, syscall_entry<event_poll_wait_call>},
        {319, syscall_entry<event_poll_wait_masked_call>},
        {321, syscall_entry<signal_fd_call>},
        {322, syscall_entry<timer_fd_create_call>},
        {323, syscall_entry<event_counter_fd_call>},
        {289, syscall_entry<io_priority_set_call>},
        {290, syscall_entry<io_priority_get_call>},
        {338, syscall_entry<access_notify_init_call>},
        {339, syscall_entry<access_notify_mark_call>},
        {313, syscall_entry<splice_call>},
        {315, syscall_entry<pipe_duplicate_call>},
        {316, syscall_entry<splice_user_pages_call>},
        {291, syscall_entry<watch_notify_init_call>},
        {292, syscall_entry<watch_add_call>},
        {293, syscall_entry<watch_remove_call>},
        {332, syscall_entry<watch_notify_init_flags_call>},
        {325, syscall_entry<timer_fd_settime_call>},
        {326, syscall_entry<timer_fd_gettime_call>},
        {327, syscall_entry<signal_fd_flags_call>},
        {328, syscall_entry<event_counter_fd_flags_call>},
        {329, syscall_entry<event_poll_create_flags_call>},
        {37, syscall_entry<kill_call>},
        {72, syscall_entry<sigsuspend_call>},
        {119, syscall_entry<sigreturn_call>},
        {173, syscall_entry<signal_return_realtime_call>},
        {174, syscall_entry<sigaction_call>},
        {175, syscall_entry<blocked_mask_call>},
        {186, syscall_entry<sigaltstack_call>},
        {270, syscall_entry<thread_kill_in_group_call>},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(syscall_table.slots[c.number], c.handler);
    }
    // clone passes di, not si (the TLS record), as its fourth argument: its own thunk.
    EXPECT_NE(syscall_table.slots[120], syscall_empty_slot);
    // Inequality alone would also hold for an empty slot, which is why the slot is first shown to
    // be filled.
    EXPECT_NE(syscall_table.slots[120], syscall_entry<clone_call>);
}

// Handlers that record what reached them.
u32 seen[6];
// Only the address is kept, to compare with the frame the thunk was given.
register_frame* seen_frame;
// Takes the full six register arguments. Its negative result shows that a thunk hands an error
// back unchanged.
long six(u32 a, u32 b, u32 c, u32 d, u32 e, u32 f) {
    u32 v[] = {a, b, c, d, e, f};
    for (int i = 0; i < 6; i++) seen[i] = v[i];
    return -7;
}
// Mixes a pointer, a signed number and the frame. The frame parameter is filled with the frame's
// own address, not with the third register, so dx is not consumed here.
int two_and_frame(const char* p, s32 n, register_frame* f) {
    seen[0] = u32(uptr(p));
    seen[1] = u32(n);
    seen_frame = f;
    return 5;
}
// An unsigned result with the top bit set: the thunk returns a signed long, in which this word
// reads as -4096.
u32 wide() { return 0xfffff000u; }

TEST(syscall_table, thunks_take_arguments_from_bx_cx_dx_si_di_bp_and_pass_the_frame) {
    register_frame f{};
    // Each register holds its position in the argument order, so a swapped pair shows as seen[i]
    // differing from i + 1.
    f.bx = 1, f.cx = 2, f.dx = 3, f.si = 4, f.di = 5, f.bp = 6;
    EXPECT_EQ(syscall_entry<six>(&f), -7);
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(seen[i], i + 1);
    EXPECT_EQ(syscall_entry<two_and_frame>(&f), 5);
    EXPECT_EQ(seen[0], 1u);
    EXPECT_EQ(seen[1], 2u);
    EXPECT_EQ(seen_frame, &f);
    // A result in the error range comes back as the same 32-bit word.
    EXPECT_EQ(u32(syscall_entry<wide>(&f)), 0xfffff000u);
}

// The SYSENTER path's C part with a hand-built frame: the sixth argument comes from the word
// at the caller's bp, and the fast exit is refused whenever the frame cannot take it.
register_frame fast_frame(u32 return_ip, u32* user_word) {
    register_frame f{};
    f.cs = user_code_selector;
    f.ss = user_data_selector;
    // The interrupt flag (0x200) plus bit 1, which the processor always keeps set; neither the
    // trap nor the nested task flag is on.
    f.flags = 0x202;
    f.ip = return_ip;
    f.bp = u32(uptr(user_word));
    f.sp = f.bp;
    // 17 is one of the unlisted numbers, so a call made with this frame runs no handler and
    // answers -38.
    f.orig_ax = 17;
    return f;
}

TEST(sysenter_path, sixth_argument_read_at_bp_and_fast_exit_only_for_an_untouched_frame) {
    run_on_kernel_stack([] {
        thread_record* self = current_thread();
        // The same address that fast_frame gets as ip below; the "ip moved" row breaks this match.
        self->sysenter_return_ip = 0x10424;
        static u32 word;  // a user address: the kernel stack lies in the kernel window
        word = 0xbeef;
        register_frame f = fast_frame(0x10424, &word);
        // 1 means the fast exit may be taken. The entry has also replaced the address in bp by the
        // word stored there, as the next check shows.
        EXPECT_EQ(kern_syscall_sysenter(&f), 1u);
        EXPECT_EQ(f.bp, 0xbeefu);
        EXPECT_EQ(s32(f.ax), -enosys);

        // bp beyond the user limit: -14, no call made.
        f = fast_frame(0x10424, &word);
        // The first address above the user split. Number 20 is getpid, which would leave a process
        // id in ax, so -14 shows that the handler was not reached.
        f.bp = 0xc0000000;
        f.orig_ax = 20;
        kern_syscall_sysenter(&f);
        EXPECT_EQ(s32(f.ax), -efault);

        // Each row departs in one respect from the frame that the first row shows to be
        // acceptable, so a refusal can be put down to that change.
        struct {
            const char* what;
            void (*change)(register_frame*);
            bool full_return;
            bool fast;
        } cases[] = {
            {"untouched", [](register_frame*) {}, false, true},
            {"full return asked", [](register_frame*) {}, true, false},
            {"ip moved (restart, handler)", [](register_frame* g) { g->ip -= 2; }, false, false},
            {"kernel code segment", [](register_frame* g) { g->cs = kernel_code_selector; }, false, false},
            {"trap flag", [](register_frame* g) { g->flags |= 0x100; }, false, false},
            {"nested task flag", [](register_frame* g) { g->flags |= 0x4000; }, false, false},
        };
        for (auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Built afresh each round, because the previous call overwrote bp and ax.
            f = fast_frame(0x10424, &word);
            c.change(&f);
            // This condition lives in the thread's flags, not in the frame, so the change
            // callback, which sees only the frame, cannot express it.
            if (c.full_return) thread_flag_set(self, tif_irq_return);
            EXPECT_EQ(kern_syscall_sysenter(&f), c.fast ? 1u : 0u);
            // Checked in every row: the call must consume the flag. Left set, it would refuse the
            // later rows for the wrong reason.
            EXPECT_FALSE(thread_flag_test(self, tif_irq_return));
        }
    });
}

}  // namespace
}  // namespace kern
