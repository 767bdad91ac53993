// Handler frames built into a fake user window: the byte layout against the documented
// tables, alignment, the alternate stack and its overflow, the restart of interrupted calls,
// what a restored context may change, and bad frames ending in SIGSEGV.
#include <gtest/gtest.h>

#include <cstring>

#include "core/tests/signal_fixture.h"
#include "x86/fpu/signal_frame.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

class signal_frame_test : public signal_test {
protected:
    register_frame f{};
    u32 user(u32 offset) { return u32(uptr(user_good)) + offset; }
    static u32 word(u32 addr) {
        u32 v;
        memcpy(&v, reinterpret_cast<void*>(uptr(addr)), 4);
        return v;
    }
    void SetUp() override {
        signal_test::SetUp();
        memset(user_good, 0, 0x20000);
        f = {.bx = 1, .cx = 2, .dx = 3, .si = 4, .di = 5, .bp = 6, .ax = 7, .ds = 0x7b, .es = 0x7b, .fs = 0x33,
             .gs = 0x3b, .orig_ax = ~0u, .ip = 0x08048000, .cs = 0x73, .flags = 0x246, .sp = user(0x10000), .ss = 0x7b};
        self->arch.trap_number = 14;
        self->arch.trap_error_code = 6;
        self->arch.fault_address = 0xdead;
    }
    signal_action action(u32 flags, u32 restorer = 0) { return {0x0804a000, flags, restorer, {signal_bit(sig_usr2)}}; }
};

TEST_F(signal_frame_test, classic_frame_bytes_follow_the_layout_and_sigreturn_restores) {
    self->blocked.bits = signal_bit(sig_hup) | signal_bit(40);
    signal_action ka = action(0);
    signal_info_record info{};
    register_frame before = f;
    ASSERT_EQ(signal_frame_deliver(sig_usr1, &info, &ka, &f), 0);
    u32 F = f.sp;
    EXPECT_EQ(F % 16, 12u);
    EXPECT_LE(F + 0x2dc, before.sp);
    struct {
        u32 offset, value;
    } golden[] = {
        {0x000, F + 0x2d4}, {0x004, u32(sig_usr1)},
        {0x008 + 0x00, 0x3b}, {0x008 + 0x04, 0x33}, {0x008 + 0x08, 0x7b}, {0x008 + 0x0c, 0x7b},
        {0x008 + 0x10, 5}, {0x008 + 0x14, 4}, {0x008 + 0x18, 6}, {0x008 + 0x1c, before.sp},
        {0x008 + 0x20, 1}, {0x008 + 0x24, 3}, {0x008 + 0x28, 2}, {0x008 + 0x2c, 7},
        {0x008 + 0x30, 14}, {0x008 + 0x34, 6}, {0x008 + 0x38, 0x08048000}, {0x008 + 0x3c, 0x73},
        {0x008 + 0x40, 0x246}, {0x008 + 0x44, before.sp}, {0x008 + 0x48, 0x7b}, {0x008 + 0x4c, 0},
        {0x008 + 0x50, u32(signal_bit(sig_hup))}, {0x008 + 0x54, 0xdead},
        {0x2d0, u32(signal_bit(40) >> 32)}, {0x2d4, 0x0077b858}, {0x2d8, 0x80cd0000},
    };
    for (auto& g : golden) EXPECT_EQ(word(F + g.offset), g.value) << std::hex << g.offset;
    EXPECT_EQ(f.ip, ka.handler);
    EXPECT_EQ(f.ax, u32(sig_usr1));
    EXPECT_EQ(f.dx, 0u);
    EXPECT_EQ(f.cs, 0x73u);
    // The handler's mask: its own signal and the action's mask join the blocked set.
    EXPECT_EQ(self->blocked.bits, signal_bit(sig_hup) | signal_bit(40) | signal_bit(sig_usr1) | signal_bit(sig_usr2));
    // The handler returned (sp past the return address), the legacy code popped one word.
    f.sp = F + 8;
    f.ax = 99;
    EXPECT_EQ(sigreturn_call(&f), 7u);
    EXPECT_EQ(f.sp, before.sp);
    EXPECT_EQ(f.ip, before.ip);
    EXPECT_EQ(f.bx, 1u);
    EXPECT_EQ(f.orig_ax, ~0u);
    EXPECT_EQ(self->blocked.bits, signal_bit(sig_hup) | signal_bit(40));
}

TEST_F(signal_frame_test, realtime_frame_layout_and_return_through_its_own_code) {
    self->blocked.bits = signal_bit(33) | signal_bit(sig_int);
    self->alt_stack_base = 0;
    self->alt_stack_size = 0;
    signal_action ka = action(signal_action_info);
    signal_info_record info{};
    info.signal_number = 40;
    info.code = signal_code(code_class_queued, -1);
    info.sender_pid = 77;
    info.value = 0x1234;
    ASSERT_EQ(signal_frame_deliver(40, &info, &ka, &f), 0);
    u32 F = f.sp;
    EXPECT_EQ(F % 16, 12u);
    // Without a shared object the return goes through the frame's own code.
    EXPECT_EQ(word(F), F + 0x104);
    EXPECT_EQ(word(F + 0x004), 40u);
    EXPECT_EQ(word(F + 0x008), F + 0x10);
    EXPECT_EQ(word(F + 0x00c), F + 0x90);
    EXPECT_EQ(word(F + 0x010), 40u);
    EXPECT_EQ(word(F + 0x018), u32(-1));   // the code as user space sees it
    EXPECT_EQ(word(F + 0x01c), 77u);
    EXPECT_EQ(word(F + 0x024), 0x1234u);
    EXPECT_EQ(word(F + 0x094), 0u);
    EXPECT_EQ(word(F + 0x09c), alt_stack_disabled);
    EXPECT_EQ(word(F + 0x0a4 + 0x38), 0x08048000u);
    EXPECT_EQ(word(F + 0x0a4 + 0x50), 0u);
    EXPECT_EQ(word(F + 0x0fc), u32(signal_bit(sig_int)));
    EXPECT_EQ(word(F + 0x100), u32(signal_bit(33) >> 32));
    EXPECT_EQ(word(F + 0x104), 0x0000adb8u);
    EXPECT_EQ(word(F + 0x108), 0x0080cd00u);
    EXPECT_EQ(f.dx, F + 0x10);
    EXPECT_EQ(f.cx, F + 0x90);
    // An own return address wins.
    signal_action own = action(signal_action_info | signal_action_own_return, 0x0804b000);
    register_frame g = f;
    g.sp = user(0x8000);
    ASSERT_EQ(signal_frame_deliver(40, &info, &own, &g), 0);
    EXPECT_EQ(word(g.sp), 0x0804b000u);
    // Restoring: the context may not raise privilege, set IF, IOPL or virtual-8086 mode.
    u32 ctx = F + 0xa4;
    memcpy(reinterpret_cast<void*>(uptr(ctx + 0x3c)), "\x60\0\0\0", 4);          // cs 0x60
    u32 evil = 0xffffffff;
    memcpy(reinterpret_cast<void*>(uptr(ctx + 0x40)), &evil, 4);                  // every flag
    memcpy(reinterpret_cast<void*>(uptr(ctx + 0x48)), "\x68\0\0\0", 4);           // ss 0x68
    f.sp = F + 4;
    f.flags = 0x202;
    EXPECT_EQ(signal_return_realtime_call(&f), 7u);
    EXPECT_EQ(f.cs, 0x63u);
    EXPECT_EQ(f.ss, 0x6bu);
    EXPECT_EQ(f.flags, 0x202u | context_user_flags);
    EXPECT_EQ(self->blocked.bits, signal_bit(33) | signal_bit(sig_int));
    EXPECT_EQ(current_thread()->restart.callback, &no_restart_callback);
}

TEST_F(signal_frame_test, alternate_stack_is_used_and_its_overflow_forces_sigsegv) {
    self->alt_stack_base = user(0x4000);
    self->alt_stack_size = 0x1000;
    signal_action ka = action(signal_action_on_stack);
    signal_info_record info{};
    ASSERT_EQ(signal_frame_deliver(sig_usr1, &info, &ka, &f), 0);
    EXPECT_GT(f.sp, self->alt_stack_base);
    EXPECT_LE(f.sp + 0x2dc, self->alt_stack_base + self->alt_stack_size);
    // A second signal on the alternate stack whose frame would leave it.
    f.sp = self->alt_stack_base + 0x100;
    u32 sp = f.sp;
    set_handler(self, sig_segv, 0x8000);
    EXPECT_EQ(signal_frame_deliver(sig_segv, &info, &ka, &f), -efault);
    EXPECT_EQ(f.sp, sp);   // registers unchanged
    EXPECT_TRUE(own(self) & signal_bit(sig_segv));
    EXPECT_EQ(handlers.actions[sig_segv - 1].handler, signal_handler_default);   // reset first
    flush(self);
    // A stack beyond the user window fails the same way.
    f.sp = u32(uptr(user_bad)) + 0x1000;
    ka = action(0);
    EXPECT_EQ(signal_frame_deliver(sig_usr1, &info, &ka, &f), -efault);
    EXPECT_TRUE(own(self) & signal_bit(sig_segv));
    flush(self);
    self->alt_stack_base = self->alt_stack_size = 0;
}

TEST_F(signal_frame_test, interrupted_calls_restart_by_code_flag_and_handler) {
    struct row {
        s32 ax;
        bool handler, restart_flag;
        s32 ax_after;
        bool ip_back;
    } rows[] = {
        {-512, true, false, -4, false},  {-512, true, true, 3, true},   {-513, true, false, 3, true},
        {-513, true, true, 3, true},     {-514, true, true, -4, false}, {-516, true, true, -4, false},
        {-4, true, true, -4, false},     {-512, false, false, 3, true}, {-513, false, false, 3, true},
        {-514, false, false, 3, true},   {-516, false, false, 0, true}, {-11, false, false, -11, false},
    };
    for (const row& r : rows) {
        register_frame g = f;
        g.orig_ax = 3;
        g.ax = u32(r.ax);
        if (r.handler) {
            signal_action ka = action(r.restart_flag ? signal_action_restart : 0);
            signal_info_record info{};
            ASSERT_EQ(signal_frame_deliver(sig_usr1, &info, &ka, &g), 0);
            // The interrupted context in the frame carries the restart decision.
            EXPECT_EQ(word(g.sp + 8 + 0x2c), u32(r.ax_after)) << r.ax << r.restart_flag;
            EXPECT_EQ(word(g.sp + 8 + 0x38), f.ip - (r.ip_back ? 2 : 0)) << r.ax;
            self->blocked.bits = 0;
        } else {
            pending_signals_deliver(&g);   // nothing pending: no handler runs
            EXPECT_EQ(g.ax, u32(r.ax_after)) << r.ax;
            EXPECT_EQ(g.ip, f.ip - (r.ip_back ? 2 : 0)) << r.ax;
        }
    }
    // Not from a system call (an interrupt): nothing restarts.
    register_frame g = f;
    g.orig_ax = ~0x20u;
    g.ax = u32(-512);
    pending_signals_deliver(&g);
    EXPECT_EQ(g.ax, u32(-512));
}

TEST_F(signal_frame_test, bad_return_frames_force_sigsegv_and_give_zero) {
    f.sp = u32(uptr(user_bad)) + 8;
    EXPECT_EQ(sigreturn_call(&f), 0u);
    EXPECT_TRUE(own(self) & signal_bit(sig_segv));
    flush(self);
    f.sp = u32(uptr(user_bad)) - 0x10;   // the frame runs past the window
    EXPECT_EQ(signal_return_realtime_call(&f), 0u);
    EXPECT_TRUE(own(self) & signal_bit(sig_segv));
    flush(self);
}

TEST_F(signal_frame_test, suspend_restores_the_old_mask_after_a_handler_less_return) {
    // What the return path does after the suspend call woke: the saved mask comes back.
    self->blocked.bits = signal_bit(sig_usr1);
    self->saved_blocked = self->blocked;
    self->blocked.bits = 0;
    current_thread()->status_word |= ts_restore_sigmask;
    pending_signals_deliver(&f);
    EXPECT_EQ(self->blocked.bits, signal_bit(sig_usr1));
    EXPECT_FALSE(current_thread()->status_word & ts_restore_sigmask);
    // With a handler the saved mask goes into the frame instead.
    self->saved_blocked.bits = signal_bit(sig_hup);
    current_thread()->status_word |= ts_restore_sigmask;
    signal_action ka = action(0);
    signal_info_record info{};
    ASSERT_EQ(signal_frame_deliver(sig_usr2, &info, &ka, &f), 0);
    EXPECT_EQ(word(f.sp + 8 + 0x50), u32(signal_bit(sig_hup)));
    EXPECT_FALSE(current_thread()->status_word & ts_restore_sigmask);
    self->blocked.bits = 0;
}

}  // namespace
}  // namespace kern
