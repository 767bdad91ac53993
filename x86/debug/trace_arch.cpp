// The machine side of tracing: a stopped task's registers through the user-area offsets and the
// register sets, its debug registers through the tracer's breakpoint events, and the hooks the
// system-call entry and exit run for traced tasks.
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/signals/trace.h"
#include "core/signals/tracer_stop.h"
#include "trace/breakpoint.h"
#include "trace/tracepoint.h"
#include "x86/fpu/fpu.h"
#include "x86/task/ioperm.h"
#include "x86/entry/register_frame.h"
#include "x86/entry/register_sets.h"
#include "x86/task/task_arch.h"
#include "x86/task/thread.h"
#include "x86/task/tls.h"
#include "x86/debug/trace_hooks.h"

namespace kern {

namespace {

// Tracer requests enter at trace_request_arch, which turns them into a user-area word, a whole
// register set or a TLS descriptor, and passes the rest to trace_request_generic. The word
// requests and the general set share user_area_register_get and user_area_register_set, so
// selector checks and the handling of a forced trap flag are the same on both paths. Those two
// work on the task's saved user frame. The entry and exit hooks run in the traced task itself and
// read that same frame, so what a tracer writes during the entry stop decides which call runs.
constexpr u32 frame_words = sizeof(register_frame) / 4;
constexpr u32 user_area_frame_end = frame_words * 4;   // 0x44
// Bit 9 (interrupts enabled) and bits 12-13 (I/O privilege) are outside this mask, so a tracer's
// write can neither switch interrupts off in the resumed task nor raise its port access.
constexpr u32 flags_changeable = 0x50dd5;

enum : u32 {
    off_ds = offsetof(register_frame, ds), off_es = offsetof(register_frame, es),
    off_fs = offsetof(register_frame, fs), off_gs = offsetof(register_frame, gs),
    off_cs = offsetof(register_frame, cs), off_ss = offsetof(register_frame, ss),
    off_flags = offsetof(register_frame, flags),
};

u32* frame_word(task_record* t, u32 offset) {
    return reinterpret_cast<u32*>(task_user_frame(t)) + offset / 4;
}

bool is_selector(u32 offset) {
    return offset == off_ds || offset == off_es || offset == off_fs || offset == off_gs || offset == off_cs ||
           offset == off_ss;
}

}  // namespace

// The frame holds every selector the return to user mode loads, gs included: reads and writes
// go to the frame, so what the tracer writes is what the task resumes with.
u32 user_area_register_get(task_record* t, u32 offset) {
    u32 v = *frame_word(t, offset);
    if (is_selector(offset)) return v & 0xffff;
    if (offset == off_flags && thread_flag_test(t->stack, tif_forced_tf)) v &= ~eflags_tf;
    return v;
}

int user_area_register_set(task_record* t, u32 offset, u32 value) {
    if (is_selector(offset)) {
        // Cutting to 16 bits comes first: 0x1002b is taken as 0x2b and accepted (0x2b & 3 is 3),
        // 0x28 is refused, and 0x10000 counts as null.
        value &= 0xffff;
        // Only selectors of user privilege (or the null selector) may be resumed with; one that
        // names a kernel descriptor faults at the return and the task gets SIGSEGV.
        if (value && (value & 3) != 3) return -eio;
        if ((offset == off_cs || offset == off_ss) && !value) return -eio;
        *frame_word(t, offset) = value;
        return 0;
    }
    if (offset == off_flags) {
        // A tracer that sets TF itself takes it over: with the forced mark gone, later reads show
        // the bit. If it writes TF clear while stepping is forced, the bit is put back, or the
        // step would be lost.
        if (value & eflags_tf) thread_flag_clear(t->stack, tif_forced_tf);
        else if (thread_flag_test(t->stack, tif_forced_tf)) value |= eflags_tf;
        // With flags 0x202 in the frame and 1 written, the result is 0x203: the interrupt bit
        // stays although the written value lacks it.
        u32* f = frame_word(t, offset);
        *f = (*f & ~flags_changeable) | (value & flags_changeable);
        return 0;
    }
    *frame_word(t, offset) = value;
    return 0;
}

// Words between the frame and the debug registers read as zero here, while user_area_write refuses
// them; DR4 and DR5 are treated the same way.
int user_area_read(task_record* t, u32 offset, u32* value) {
    if ((offset & 3) || offset >= user_area_end) return -eio;
    if (offset < user_area_frame_end) {
        *value = user_area_register_get(t, offset);
    } else if (offset < user_area_debug_offset) {
        *value = 0;
    } else {
        u32 n = (offset - user_area_debug_offset) / 4;
        if (n < 4) {
            if (trace_breakpoint_use_get(t)) {
                *value = u32(-esrch);
            } else {
                *value = breakpoint_address_of(static_cast<pmc_event*>(t->arch.tracer_breakpoints[n]));
                trace_breakpoint_use_put(t);
            }
        } else {
            *value = n == 6 ? t->arch.debug_status : n == 7 ? t->arch.tracer_dr7 : 0;
        }
    }
    return 0;
}

int user_area_write(task_record* t, u32 offset, u32 value) {
    if ((offset & 3) || offset >= user_area_end) return -eio;
    if (offset < user_area_frame_end) return user_area_register_set(t, offset, value);
    if (offset < user_area_debug_offset) return -eio;
    u32 n = (offset - user_area_debug_offset) / 4;
    if (n == 4 || n == 5) return -eio;
    if (n == 6) {
        // Changes only the task's saved status, where tracer_breakpoint_hit sets one bit per slot.
        // That handler only adds bits, so a tracer clears the hits it has seen by writing here.
        t->arch.debug_status = value;
        return 0;
    }
    if (n < 4) return tracer_breakpoint_address_set(t, n, value);
    // Enabling a slot that has no breakpoint event ends in -einval, so a tracer must write the
    // slot's address before the DR7 value that enables it.
    return tracer_dr7_write(t, value);
}

// The null name ends the table and stops both lookups, so a new register must go before it.
const register_name_offset register_name_table[] = {
    {"bx", offsetof(register_frame, bx)}, {"cx", offsetof(register_frame, cx)},
    {"dx", offsetof(register_frame, dx)}, {"si", offsetof(register_frame, si)},
    {"di", offsetof(register_frame, di)}, {"bp", offsetof(register_frame, bp)},
    {"ax", offsetof(register_frame, ax)}, {"ds", offsetof(register_frame, ds)},
    {"es", offsetof(register_frame, es)}, {"fs", offsetof(register_frame, fs)},
    {"gs", offsetof(register_frame, gs)}, {"orig_ax", offsetof(register_frame, orig_ax)},
    {"ip", offsetof(register_frame, ip)}, {"cs", offsetof(register_frame, cs)},
    {"flags", offsetof(register_frame, flags)}, {"sp", offsetof(register_frame, sp)},
    {"ss", offsetof(register_frame, ss)}, {nullptr, 0},
};

int register_offset_lookup(const char* name) {
    if (!name) return -einval;
    for (const register_name_offset* r = register_name_table; r->name; r++)
        if (!strcmp(r->name, name)) return int(r->offset);
    return -einval;
}

const char* register_name_lookup(u32 offset) {
    for (const register_name_offset* r = register_name_table; r->name; r++)
        if (r->offset == offset) return r->name;
    return nullptr;
}

// A kernel frame ends where the hardware would have pushed sp: that address is the stack
// pointer, as long as it is still on the frame's own stack. A frame at the very top of its
// stack has none there; the stack it interrupted (an interrupt stack's saved pointer) or the
// frame itself stands in.
u32 frame_kernel_stack_pointer(const register_frame* f) {
    uptr frame = reinterpret_cast<uptr>(f);
    uptr sp_field = reinterpret_cast<uptr>(&f->sp);
    // Kernel stacks are aligned to their size, so clearing the low bits gives the stack's lowest
    // address, where the thread record lies.
    uptr base = frame & ~uptr(kernel_stack_size - 1);
    if ((sp_field & ~uptr(kernel_stack_size - 1)) == base) return u32(sp_field);
    u32 prev = reinterpret_cast<const thread_record*>(base)->interrupted_stack_ptr;
    return prev ? prev : u32(frame);
}

int general_regset_get(task_record* t, u32 pos, u32 count, void* kbuf, void* ubuf) {
    // Testing pos before subtracting keeps the difference from wrapping. With the end at 0x44, pos
    // 0x40 allows count 4 but not 8, and pos 0x44 with count 0 succeeds and copies nothing.
    if ((pos | count) & 3 || pos > user_area_frame_end || count > user_area_frame_end - pos) return -eio;
    for (u32 o = pos; o < pos + count; o += 4) {
        u32 v = user_area_register_get(t, o);
        if (kbuf) memcpy(static_cast<u8*>(kbuf) + (o - pos), &v, 4);
        else if (user_write_4(static_cast<u8*>(ubuf) + (o - pos), v)) return -efault;
    }
    return 0;
}

int general_regset_set(task_record* t, u32 pos, u32 count, const void* kbuf, const void* ubuf) {
    if ((pos | count) & 3 || pos > user_area_frame_end || count > user_area_frame_end - pos) return -eio;
    for (u32 o = pos; o < pos + count; o += 4) {
        u32 v;
        if (kbuf) memcpy(&v, static_cast<const u8*>(kbuf) + (o - pos), 4);
        else if (user_read_4(static_cast<const u8*>(ubuf) + (o - pos), &v)) return -efault;
        // A refused value stops the copy, and registers already written from lower offsets keep
        // their new values.
        if (int r = user_area_register_set(t, o, v)) return r;
    }
    return 0;
}

namespace {

// The order matters: trace_request_arch picks entries 0, 1 and 2 by index and
// xstate_regset_size_set picks entry 3. The array is not const because entry 3 starts with count 0
// and gets its size at run time.
register_set register_sets[] = {
    {.get = general_regset_get, .set = general_regset_set, .count = frame_words, .size = 4, .align = 4,
     .core_note_type = note_general},
    {.get = fsave_regset_get, .set = fsave_regset_set, .active = fpu_regset_active, .count = 27, .size = 4,
     .align = 4, .core_note_type = note_fpu},
    {.get = fxsave_regset_get, .set = fxsave_regset_set, .active = fxsave_regset_active, .count = 128, .size = 4,
     .align = 16, .core_note_type = note_fpx},
    {.get = xsave_regset_get, .set = xsave_regset_set, .active = fxsave_regset_active, .count = 0, .size = 8,
     .align = 64, .core_note_type = note_xstate},
    {.get = tls_regset_get, .set = tls_regset_set, .active = tls_regset_active, .count = 3, .size = 16,
     .align = 4, .bias = tls_first_entry, .core_note_type = note_tls},
    {.get = io_bitmap_regset_get, .active = io_bitmap_regset_active, .count = io_bitmap_bytes_max / 4, .size = 4,
     .align = 4, .core_note_type = note_io_bitmap},
};
constinit const register_set_view register_view = {"i386", register_sets, KERN_ARRAY_SIZE(register_sets)};

}  // namespace

// The count is in units of 8 bytes, the entry's size field: an 832-byte image gives 104.
void xstate_regset_size_set(u32 bytes) { register_sets[3].count = bytes / 8; }

const register_set_view* task_register_view(task_record*) {
    // The view points at the array itself, so a view handed out earlier sees the count filled in
    // here as well.
    if (!register_sets[3].count && fpu_image_format == fpu_format_xsave) xstate_regset_size_set(fpu_state_image_size);
    return &register_view;
}

namespace {

// A whole set at the user address: the fxsave requests give -5 for every failure.
long whole_set(task_record* t, const register_set& set, bool get, u32 data, bool fx) {
    // This is 17 * 4 = 68 bytes for the general registers, 27 * 4 = 108 for fsave and 128 * 4 =
    // 512 for fxsave.
    u32 len = set.count * set.size;
    void* ubuf = reinterpret_cast<void*>(uptr(data));
    long r;
    if (get ? !set.get : !set.set) r = -eopnotsupp;
    else if (!user_range_ok(ubuf, len)) r = -efault;
    else r = get ? set.get(t, 0, len, nullptr, ubuf) : set.set(t, 0, len, nullptr, ubuf);
    return fx && r ? -eio : r;
}

}  // namespace

long trace_request_arch(task_record* t, u32 request, u32 address, u32 data) {
    switch (request) {
    case trace_req_peek_user: {
        u32 v;
        if (int r = user_area_read(t, address, &v)) return r;
        return user_write_4(reinterpret_cast<void*>(uptr(data)), v) ? -efault : 0;
    }
    case trace_req_poke_user:
        return user_area_write(t, address, data);
    case trace_req_get_regs:
    case trace_req_set_regs:
        return whole_set(t, register_sets[0], request == trace_req_get_regs, data, false);
    case trace_req_get_fp_regs:
    case trace_req_set_fp_regs:
        return whole_set(t, register_sets[1], request == trace_req_get_fp_regs, data, false);
    case trace_req_get_fpx_regs:
    case trace_req_set_fpx_regs:
        return whole_set(t, register_sets[2], request == trace_req_get_fpx_regs, data, true);
    case trace_req_get_thread_area:
        // For the thread-area requests, address is a descriptor index and not a memory address.
        if (s32(address) < 0) return -eio;
        return tls_descriptor_get(t, s32(address), data);
    case trace_req_set_thread_area:
        if (s32(address) < 0) return -eio;
        return tls_descriptor_set(t, s32(address), data, false);
    default:
        return trace_request_generic(t, request, address, data);
    }
}

void trace_detach_cleanup_arch(task_record* t) {
    single_step_disable(t);
    // Left set, the emulation flag would make syscall_entry_trace go on skipping the task's calls
    // after the tracer has gone.
    thread_flag_clear(t->stack, tif_syscall_emu);
}

void sigtrap_send(task_record* t, register_frame* f, u32 error_code, s32 code) {
    t->arch.trap_number = 1;
    t->arch.trap_error_code = error_code;
    signal_info_record info{};
    info.signal_number = sig_trap;
    info.code = code;
    // A null frame or one from kernel mode reports address 0, so no kernel address reaches the
    // task.
    info.address = f && frame_from_user(f) ? f->ip : 0;
    signal_force_info(sig_trap, &info, t);
}

namespace {

void syscall_report_to_tracer(register_frame* f, bool stepping) {
    task_record* t = current_task();
    if (stepping) {
        sigtrap_send(t, f, 0, fault_code(1));
        return;
    }
    if (!task_traced(t)) return;
    // The stop code is SIGTRAP, 5. With the option set, bit 7 is added, 0x05 | 0x80 = 0x85, so the
    // tracer can tell a system-call stop from an ordinary SIGTRAP.
    trace_event_notify((t->trace_flags & (trace_option_syscall_good << trace_options_shift)) ? 0x85 : 0x05);
    // A signal the tracer left in the exit code is sent now.
    if (u32 sig = t->exit_status_word) {
        t->exit_status_word = 0;
        signal_send_info_task(int(sig), signal_info_private, t);
    }
}

}  // namespace

// Their first user flags every task for this path, the last one clears the flag.
KERN_TRACEPOINT_DEFINE_CALLBACKS(syscall_entry, syscall_tracepoints_ref_get, syscall_tracepoints_ref_put);
KERN_TRACEPOINT_DEFINE_CALLBACKS(syscall_exit, syscall_tracepoints_ref_get, syscall_tracepoints_ref_put);

long syscall_entry_trace(register_frame* f) {
    thread_record* th = current_thread();
    task_record* t = current_task();
    // TF has to be in the saved flags for stepping to go on after the return to user mode.
    if (thread_flag_test(th, tif_single_step)) f->flags |= eflags_tf;
    // Emulation skips the call but still stops for the tracer below.
    long r = thread_flag_test(th, tif_syscall_emu) ? -1 : 0;
    if (r == -1 || thread_flag_test(th, tif_syscall_trace)) {
        syscall_report_to_tracer(f, false);
        if (fatal_signal_pending(t)) r = -1;
    }
    // After the tracer: the number recorded is the one that runs.
    if (thread_flag_test(th, tif_syscall_tracepoint)) tracepoint_fire(tracepoint_syscall_entry, f, long(f->orig_ax));
    return r == -1 ? -1 : long(f->orig_ax);
}

void syscall_exit_trace(register_frame* f) {
    thread_record* th = current_thread();
    // Fired before the tracer is told, so the trace point gets the call's own result and not one
    // the tracer puts into ax during the stop.
    if (thread_flag_test(th, tif_syscall_tracepoint)) tracepoint_fire(tracepoint_syscall_exit, f, long(f->ax));
    // With both flags set, a step gives its SIGTRAP in place of the system-call stop. Under
    // emulation the step is not reported here, and only tif_syscall_trace causes a stop.
    if (thread_flag_test(th, tif_single_step) && !thread_flag_test(th, tif_syscall_emu))
        syscall_report_to_tracer(f, true);
    else if (thread_flag_test(th, tif_syscall_trace))
        syscall_report_to_tracer(f, false);
}

}  // namespace kern
