// Handler frames on the user stack, the two return calls that restore from them, and the
// restart of system calls a signal interrupted.
//
//   S = sp, or the top of the alternate stack        higher addresses
//   [FPU area, signal_fpu_area_size]  <- S - fpu
//   [frame: classic 0x2dc / real-time 0x10c]  <- F, with F + 4 on a 16-byte boundary
//   the handler starts with sp = F: its "return address" is the frame's first word
#include "x86/fpu/signal_frame.h"
#include "x86/entry/user_return.h"
#include "x86/mce/mce.h"

#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/signals/signal_records.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/fpu/fpu.h"
#include "x86/entry/register_frame.h"
#include "x86/task/task_arch.h"
#include "x86/task/thread.h"

namespace kern {

// Starts at zero, so bad frames go unlogged until something sets it. The forced signal does not
// depend on it.
u32 unhandled_signal_reports;

namespace {

// Results a call leaves in ax to ask for a restart. signal_frame_deliver and
// pending_signals_deliver turn them into -eintr or a repeated call before the program resumes.
constexpr s32 erestart_sys = -512, erestart_no_intr = -513, erestart_no_handler = -514,
              erestart_restart_block = -516;
constexpr u32 flag_trap = 0x100, flag_direction = 0x400;
constexpr u32 tif_forced_trap_flag = 24;
constexpr u32 kill_stop_word0 = ~u32(signal_bit(sig_kill) | signal_bit(sig_stop));   // 0xfffbfeff

// Stores that remember any fault; the frame is refused at the end if one happened.
struct user_stores {
    // Sticky: later accesses still run and can only add to it, so one test after a batch is
    // enough.
    bool fault = false;
    void w4(u32 addr, u32 v) { fault |= user_write_4(reinterpret_cast<void*>(uptr(addr)), v) != 0; }
    // Yields a value even when the read failed, so callers test fault before they use the result.
    u32 r4(u32 addr) {
        u32 v = 0;
        fault |= user_read_4(reinterpret_cast<const void*>(uptr(addr)), &v) != 0;
        return v;
    }
};

// The range is open at the base and closed at the top, because a descending stack starts with sp
// at its upper end. With base 0x1000 and size 0x2000, sp 0x3000 is on the stack and 0x1000 is not.
// A size of zero matches no sp.
bool on_alt(const task_record* t, u32 sp) { return sp > t->alt_stack_base && sp - t->alt_stack_base <= t->alt_stack_size; }

// The address space's virtual shared object (0 when the program has none): its two signal
// returns are the frames' return addresses; without it frames return through their own code.
u32 shared_object_base() {
    const address_space_record* space = current_task()->own_address_space;
    return space ? u32(space->vdso_base) : 0;
}

// The signed lower bound keeps high user addresses out: a call that returned 0xbffff000 is also
// negative, but lies far below -4095 and counts as a result.
bool is_call_error(u32 ax) { return s32(ax) >= -4095 && s32(ax) <= -1; }

}  // namespace

// ctx is a user address, so it is only used for address arithmetic and each word goes out through
// user_stores. A fault does not stop the sequence; it shows in the return value, and the caller
// then refuses the whole frame.
int signal_context_store(signal_context* ctx, u32 fpu_area, register_frame* f, u32 mask_word) {
    task_record* t = current_task();
    u32 c = u32(uptr(ctx));
    user_stores s;
    // Only the 16 selector bits are copied out; the upper half of the register slot is not part of
    // the selector and stays in the kernel.
    s.w4(c + offsetof(signal_context, gs), f->gs & 0xffff);
    s.w4(c + offsetof(signal_context, fs), f->fs & 0xffff);
    s.w4(c + offsetof(signal_context, es), f->es & 0xffff);
    s.w4(c + offsetof(signal_context, ds), f->ds & 0xffff);
    s.w4(c + offsetof(signal_context, di), f->di);
    s.w4(c + offsetof(signal_context, si), f->si);
    s.w4(c + offsetof(signal_context, bp), f->bp);
    s.w4(c + offsetof(signal_context, sp), f->sp);
    s.w4(c + offsetof(signal_context, bx), f->bx);
    s.w4(c + offsetof(signal_context, dx), f->dx);
    s.w4(c + offsetof(signal_context, cx), f->cx);
    s.w4(c + offsetof(signal_context, ax), f->ax);
    s.w4(c + offsetof(signal_context, trap_number), t->arch.trap_number);
    s.w4(c + offsetof(signal_context, error_code), t->arch.trap_error_code);
    s.w4(c + offsetof(signal_context, ip), f->ip);
    s.w4(c + offsetof(signal_context, cs), f->cs & 0xffff);
    s.w4(c + offsetof(signal_context, flags), f->flags);
    // A second copy of sp for the handler to look at. signal_context_load takes sp from the other
    // field, so changing this one has no effect on the return.
    s.w4(c + offsetof(signal_context, sp_at_signal), f->sp);
    s.w4(c + offsetof(signal_context, ss), f->ss & 0xffff);
    s.w4(c + offsetof(signal_context, fpu_area), fpu_area);
    s.w4(c + offsetof(signal_context, old_mask), mask_word);
    s.w4(c + offsetof(signal_context, fault_address), t->arch.fault_address);
    return s.fault ? -efault : 0;
}

// Returns 0 on success and 1 on failure. The saved ax goes out through ax_out instead of into the
// frame, because the two return calls hand it back as their own result. The trap number, error
// code, fault address, sp_at_signal and old_mask are read but not applied here.
int signal_context_load(register_frame* f, const signal_context* ctx, u32* ax_out) {
    // Forgets a restart still pending from before the handler, so that a later restart call cannot
    // continue a call this context has left behind.
    current_thread()->restart.callback = no_restart_callback;
    u32 c = u32(uptr(ctx));
    user_stores s;
    // Read everything first: a fault part-way leaves the frame as it was.
    signal_context k;
    // Copies the 88 bytes as 22 words into a kernel local. What is applied below comes from this
    // one copy, even if the program changes its stack meanwhile.
    for (u32 i = 0; i < sizeof(k) / 4; i++) reinterpret_cast<u32*>(&k)[i] = s.r4(c + 4 * i);
    if (s.fault) return 1;
    f->gs = k.gs & 0xffff;
    f->fs = k.fs & 0xffff;
    f->es = k.es & 0xffff;
    f->ds = k.ds & 0xffff;
    f->di = k.di;
    f->si = k.si;
    f->bp = k.bp;
    f->sp = k.sp;
    f->bx = k.bx;
    f->dx = k.dx;
    f->cx = k.cx;
    f->ip = k.ip;
    // The program can edit the saved selectors, so privilege level 3 is forced into cs and ss:
    // 0x60 becomes 0x63. Without this a context could ask for a return at kernel privilege.
    f->cs = (k.cs & 0xffff) | 3;
    f->ss = (k.ss & 0xffff) | 3;
    // Bits outside context_user_flags, such as interrupt enable and the I/O privilege level, keep
    // the live value. With live flags 0x202 and a saved word of 0x3001, only bit 0 is taken and
    // the result is 0x203.
    f->flags = (f->flags & ~context_user_flags) | (k.flags & context_user_flags);
    // Reads as negative in the restart tests, which marks the frame as not being in a system call.
    // Otherwise a restored ax that happens to equal -512 would be taken for an interrupted call
    // and ip moved back by 2.
    f->orig_ax = ~0u;
    // This comes after the registers are written, so when it fails the frame already holds the
    // restored values and the caller has to raise the signal instead of resuming.
    int r = fpu_state_from_signal_frame(k.fpu_area);
    *ax_out = k.ax;
    return r ? 1 : 0;
}

// Settles the interrupted call first, then picks a stack, writes the frame and only at the end
// points the registers at the handler. The order matters because signal_context_store saves f as
// it stands: the restart decision must already be in ax and ip, and the handler's own values must
// not be there yet.
int signal_frame_deliver(int sig, signal_info_record* info, signal_action* ka, register_frame* f) {
    task_record* t = current_task();
    thread_record* th = current_thread();
    // 1. Restart or fail the interrupted call.
    if (s32(f->orig_ax) >= 0 && is_call_error(f->ax)) {
        // Both outcomes are saved in the frame, so they take effect when the handler returns.
        // Other errors, such as a plain -eintr, match no case and pass through unchanged.
        switch (s32(f->ax)) {
        case erestart_restart_block:
        case erestart_no_handler: f->ax = u32(-eintr); break;
        case erestart_sys:
            if (!(ka->flags & signal_action_restart)) {
                f->ax = u32(-eintr);
                break;
            }
            [[fallthrough]];
        case erestart_no_intr:   // always restarts, with or without the flag
            // The result has overwritten the call number in ax, so it is put back from orig_ax.
            // The entry instruction is two bytes long (int $0x80 is cd 80), so ip - 2 executes it
            // again.
            f->ax = f->orig_ax;
            f->ip -= 2;
            break;
        }
    }
    // 2. A trap flag that stepping forced is not the program's.
    if ((f->flags & flag_trap) && (__atomic_fetch_and(&th->flag_word, ~(1u << tif_forced_trap_flag), __ATOMIC_SEQ_CST) &
                                   (1u << tif_forced_trap_flag)))
        f->flags &= ~flag_trap;
    u32 usig = u32(sig);
    // While ts_restore_sigmask is set, blocked holds only the temporary mask of a call such as
    // sigsuspend_call. The frame has to carry the mask from before that call, since the return
    // call installs what it finds there.
    const signal_set& mask = (th->status_word & ts_restore_sigmask) ? t->saved_blocked : t->blocked;
    bool rt = ka->flags & signal_action_info;
    u32 size = rt ? sizeof(realtime_signal_frame) : sizeof(classic_signal_frame);
    // 5. The stack.
    u32 sp = f->sp;
    bool was_on_alt = on_alt(t, sp);
    // A task already on the alternate stack keeps going down from its current sp, so a nested
    // handler does not overwrite the outer one's frame. In the second branch restorer is used as a
    // stack pointer, not as a return address: this applies when ss is not the normal user selector
    // and signal_action_own_return is absent.
    if (!was_on_alt) {
        if ((ka->flags & signal_action_on_stack) && t->alt_stack_size) sp = t->alt_stack_base + t->alt_stack_size;
        else if ((f->ss & 0xffff) != user_data_selector && !(ka->flags & signal_action_own_return) && ka->restorer)
            sp = ka->restorer;
    }
    bool fpu = t->task_flags & task_flag_used_math;
    u32 fpu_area = 0;
    if (fpu) {
        sp -= signal_fpu_area_size;
        fpu_area = sp;
    }
    // Rounds down so that F + 4 is a multiple of 16. With sp 0xbffff000 and the classic size
    // 0x2dc, sp - size is 0xbfffed24, adding 4 and masking gives 0xbfffed20, and F is 0xbfffed1c.
    u32 frame = ((sp - size + 4) & ~15u) - 4;
    // ~0u marks a refused frame; it cannot collide with a computed one, whose last hex digit is
    // always c. The first test catches a frame that has run off the alternate stack, and it comes
    // first so that the FPU state is not saved for a frame already refused.
    if (was_on_alt && !on_alt(t, frame)) frame = ~0u;
    else if (fpu && fpu_state_to_signal_frame(fpu_area) < 0) frame = ~0u;
    bool ok = frame != ~0u && user_range_ok(frame, size, th->user_address_limit);
    if (ok) {
        user_stores s;
        u32 shared = shared_object_base();
        if (rt) {
            s.w4(frame + offsetof(realtime_signal_frame, signal), usig);
            s.w4(frame + offsetof(realtime_signal_frame, info_pointer), frame + offsetof(realtime_signal_frame, info));
            s.w4(frame + offsetof(realtime_signal_frame, context_pointer),
                 frame + offsetof(realtime_signal_frame, context_flags));
            s.fault |= signal_info_to_user(reinterpret_cast<signal_info_record*>(uptr(frame + offsetof(realtime_signal_frame, info))),
                                           info) != 0;
            s.w4(frame + offsetof(realtime_signal_frame, context_flags), cpu_has(&boot_cpu_info, feat_xsave) ? 1 : 0);
            s.w4(frame + offsetof(realtime_signal_frame, link), 0);
            s.w4(frame + offsetof(realtime_signal_frame, alt_base), t->alt_stack_base);
            // Records the alternate stack as it was before this delivery, hence was_on_alt and not
            // the new sp. signal_return_realtime_call passes these three words back to
            // signal_alt_stack_change.
            s.w4(frame + offsetof(realtime_signal_frame, alt_flags),
                 !t->alt_stack_size ? alt_stack_disabled : was_on_alt ? alt_stack_on : 0);
            s.w4(frame + offsetof(realtime_signal_frame, alt_size), t->alt_stack_size);
            // The context's one-word mask is passed as 0 because this layout keeps both mask words
            // in its own old_mask.
            s.fault |= signal_context_store(reinterpret_cast<signal_context*>(uptr(frame + offsetof(realtime_signal_frame, context))),
                                            fpu_area, f, 0) != 0;
            s.w4(frame + offsetof(realtime_signal_frame, old_mask), u32(mask.bits));
            s.w4(frame + offsetof(realtime_signal_frame, old_mask) + 4, u32(mask.bits >> 32));
            // Without an own return address and without a shared object the frame's own code
            // returns: the shared object's entry would be an unmapped address.
            u32 ret = (ka->flags & signal_action_own_return) ? ka->restorer
                      : shared                               ? shared + 0x40c
                                                             : frame + offsetof(realtime_signal_frame, return_code);
            s.w4(frame, ret);
            // movl $173, %eax; int $0x80
            s.w4(frame + offsetof(realtime_signal_frame, return_code), 0x0000adb8);
            s.w4(frame + offsetof(realtime_signal_frame, return_code) + 4, 0x0080cd00);
        } else {
            s.w4(frame + offsetof(classic_signal_frame, signal), usig);
            // The low mask word travels inside the context and the high one in old_mask_high;
            // sigreturn_call joins them again.
            s.fault |= signal_context_store(reinterpret_cast<signal_context*>(uptr(frame + offsetof(classic_signal_frame, context))),
                                            fpu_area, f, u32(mask.bits)) != 0;
            s.w4(frame + offsetof(classic_signal_frame, old_mask_high), u32(mask.bits >> 32));
            u32 ret = (ka->flags & signal_action_own_return) ? ka->restorer
                      : shared                               ? shared + 0x400
                                                             : frame + offsetof(classic_signal_frame, return_code);
            s.w4(frame, ret);
            // popl %eax; movl $119, %eax; int $0x80
            s.w4(frame + offsetof(classic_signal_frame, return_code), 0x0077b858);
            s.w4(frame + offsetof(classic_signal_frame, return_code) + 4, 0x80cd0000);
        }
        ok = !s.fault;
    }
    // The registers have not been pointed at the handler yet, and ts_restore_sigmask is still set,
    // so the saved mask is not lost with the frame.
    if (!ok) {
        signal_force_segv(sig, t);
        return -efault;
    }
    f->sp = frame;
    f->ip = ka->handler;
    // The signal number, info and context are passed in ax, dx and cx as well as on the stack, so
    // handlers built for either argument convention find them. Classic frames have no info or
    // context pointer and get zeros.
    f->ax = usig;
    f->dx = rt ? frame + offsetof(realtime_signal_frame, info) : 0;
    f->cx = rt ? frame + offsetof(realtime_signal_frame, context_flags) : 0;
    f->ds = f->es = f->ss = user_data_selector;
    f->cs = user_code_selector;
    // The saved mask now lives in the frame and comes back through the return call. If the bit
    // stayed set, a later pending_signals_deliver would restore it a second time.
    th->status_word &= ~ts_restore_sigmask;
    // Compiled code expects the direction flag clear on function entry. The context written above
    // still has the program's own flags, which return with it.
    f->flags &= ~(flag_direction | flag_trap);
    signal_handler_entered(ka, sig);
    return 0;
}

void pending_signals_deliver(register_frame* f) {
    // A frame whose cs is not at privilege level 3 returns to the kernel, where there is no user
    // stack to build on.
    if ((f->cs & 3) != 3) return;
    signal_info_record info;
    signal_action ka;
    int sig = signal_next_for_delivery(&info, &ka, f);
    if (sig > 0) {
        signal_frame_deliver(sig, &info, &ka, f);
        return;
    }
    // No handler will run, so erestart_sys and erestart_no_handler also restart here, although
    // with a handler they can end as -eintr. A call that returned -514 is repeated with its
    // original number as if nothing had happened.
    if (s32(f->orig_ax) >= 0 && is_call_error(f->ax)) {
        switch (s32(f->ax)) {
        case erestart_sys:
        case erestart_no_intr:
        case erestart_no_handler:
            f->ax = f->orig_ax;
            f->ip -= 2;
            break;
        case erestart_restart_block:
            f->ax = 0;   // the restart call
            f->ip -= 2;
            break;
        }
    }
    thread_record* th = current_thread();
    // Reached only when no handler was entered. Otherwise signal_frame_deliver has put the saved
    // mask in the frame and this must not run too.
    if (th->status_word & ts_restore_sigmask) {
        th->status_word &= ~ts_restore_sigmask;
        signal_set saved = current_task()->saved_blocked;
        blocked_mask_set(&saved);
    }
}

void return_to_user_work(register_frame* f, void*, u32 flags) {
    if (flags & (1u << tif_signal_pending)) pending_signals_deliver(f);
    // No session key ring is ever waiting for install in this system: the notice only clears.
    if (flags & (1u << tif_notify_resume)) thread_flag_clear(current_thread(), tif_notify_resume);
    if (flags & (1u << tif_mce_notify)) mce_action_required_notify();
    thread_flag_clear(current_thread(), tif_irq_return);
}

void bad_signal_frame_report(register_frame* f, u32 frame_address, const char* call) {
    static ratelimit_state rs = KERN_RATELIMIT_INIT(500, 10);
    task_record* t = current_task();
    // The switch is tested first, so that silent reports do not use up the rate limit.
    if (unhandled_signal_reports && ratelimit_allow(&rs, __func__))
        log_printf(t->id_number > 1 ? KERN_INFO "%s[%d] bad frame in %s frame:%08x ip:%08x sp:%08x orig_ax:%08x\n"
                                    : KERN_EMERG "%s[%d] bad frame in %s frame:%08x ip:%08x sp:%08x orig_ax:%08x\n",
                   t->command_name, t->id_number, call, frame_address, f->ip, f->sp, f->orig_ax);
    // Runs whether or not anything was logged: after a bad frame the program has no valid context
    // to go back to.
    signal_force(sig_segv, t);
}

u32 sigreturn_call(register_frame* f) {
    // The handler's ret popped the return address and popl %eax the signal number, which leaves sp
    // at F + 8.
    u32 frame = f->sp - 8;
    user_stores s;
    u32 ax = 0;
    if (user_range_ok(frame, sizeof(classic_signal_frame), current_thread()->user_address_limit)) {
        u32 lo = s.r4(frame + offsetof(classic_signal_frame, context) + offsetof(signal_context, old_mask));
        u32 hi = s.r4(frame + offsetof(classic_signal_frame, old_mask_high));
        if (!s.fault) {
            // The kill and stop bits (signals 9 and 19) are cleared because the program could have
            // edited the mask on its stack. Both lie in the low word, so the high word needs no
            // filter.
            signal_set set = {(u64(hi) << 32) | (lo & kill_stop_word0)};
            blocked_mask_set(&set);
            if (!signal_context_load(f, reinterpret_cast<signal_context*>(uptr(frame + offsetof(classic_signal_frame, context))), &ax))
                return ax;
        }
    }
    bad_signal_frame_report(f, frame, "sigreturn");
    return 0;
}

u32 signal_return_realtime_call(register_frame* f) {
    // The real-time return code has no popl, so only the return address is gone and sp is F + 4.
    u32 frame = f->sp - 4;
    user_stores s;
    u32 ax = 0;
    if (user_range_ok(frame, sizeof(realtime_signal_frame), current_thread()->user_address_limit)) {
        u32 lo = s.r4(frame + offsetof(realtime_signal_frame, old_mask));
        u32 hi = s.r4(frame + offsetof(realtime_signal_frame, old_mask) + 4);
        if (!s.fault) {
            signal_set set = {((u64(hi) << 32) | lo) & ~signal_classes_unblockable};
            blocked_mask_set(&set);
            // The alternate stack is restored second because it needs f->sp as the context load
            // has just set it. Only -efault counts as a bad frame; another refusal leaves the
            // return successful.
            if (!signal_context_load(f, reinterpret_cast<signal_context*>(uptr(frame + offsetof(realtime_signal_frame, context))), &ax) &&
                signal_alt_stack_change(reinterpret_cast<alt_stack_record*>(uptr(frame + offsetof(realtime_signal_frame, alt_base))),
                                        nullptr, f->sp) != -efault)
                return ax;
        }
    }
    bad_signal_frame_report(f, frame, "rt_sigreturn");
    return 0;
}

// The old mask is saved before the new one replaces it. Only one word is passed, so signals 33 to
// 64 are unblocked during the wait. With a handler the result becomes -eintr; without one the old
// mask is restored and the call starts over.
int sigsuspend_call(u32, u32, u32 mask) {
    task_record* t = current_task();
    t->saved_blocked = t->blocked;
    signal_set set = {mask & kill_stop_word0};
    blocked_mask_set(&set);
    __atomic_store_n(&t->run_state, task_state_interruptible, __ATOMIC_SEQ_CST);
    run_scheduler();
    current_thread()->status_word |= ts_restore_sigmask;
    // Forces the exit path into pending_signals_deliver even if no signal is left by then, since
    // that is where the old mask is put back.
    thread_flag_set(current_thread(), tif_signal_pending);
    return erestart_no_handler;
}

int sigaction_old_call(int sig, const old_signal_action* user_new, old_signal_action* user_old) {
    signal_action act, old;
    if (user_new) {
        old_signal_action o;
        if (copy_from_user_space(&o, user_new, sizeof(o))) return -efault;
        // The two records order their fields differently, so they are converted one by one. The
        // upper mask word becomes zero: this call cannot block signals 33 to 64.
        act = {o.handler, o.flags, o.restorer, {o.mask}};
    }
    int r = signal_action_change(sig, user_new ? &act : nullptr, user_old ? &old : nullptr);
    if (!r && user_old) {
        old_signal_action o = {old.handler, u32(old.mask.bits), old.flags, old.restorer};
        // The new action is already installed at this point, so -efault here does not mean that
        // nothing changed.
        if (copy_to_user_space(user_old, &o, sizeof(o))) return -efault;
    }
    return r;
}

int sigaltstack_call(const alt_stack_record* user_new, alt_stack_record* user_old, register_frame* f) {
    return signal_alt_stack_change(user_new, user_old, f->sp);
}

}  // namespace kern
