// The instructions an episode traps on (pushf, popf, int, iret, cli, sti), the flags the
// program sees, and the reflection of software interrupts through its real-mode vectors.
// Every access to the program's memory is one user byte, so a fault ends the episode with a
// result code instead of a signal.
//
//   linear = segment * 16 + (offset & 0xffff)     (offsets wrap inside their 64 KB segment)
//   push:  bytes at ss*16 + ((sp - k) & 0xffff), k = 1.., the high byte first
#include "x86/task/vm86.h"

#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "x86/task/task_arch.h"
#include "x86/task/thread.h"

namespace kern {

#if KERN_HOST
u8* vm86_host_low_memory;
#endif

namespace {

thread_arch_state& arch() { return current_task()->arch; }

bool bit_test(const u32* bitmap, u32 n) { return bitmap[(n >> 5) & 7] & (1u << (n & 31)); }

bool byte_read(u32 linear, u8* v) { return user_read_1(vm86_user_address(linear), v) == 0; }
bool byte_write(u32 linear, u8 v) { return user_write_1(vm86_user_address(linear), v) == 0; }

// A stack of 16-bit offsets in one segment, as the emulated instructions use it.
struct real_stack {
    u32 base;
    u32 sp;  // 16 bits
    bool push(u32 value, u32 bytes) {
        for (u32 k = bytes; k-- > 0;) {
            sp = (sp - 1) & 0xffff;
            if (!byte_write(base + sp, u8(value >> (8 * k)))) return false;
        }
        return true;
    }
    bool pop(u32* value, u32 bytes) {
        u32 v = 0;
        for (u32 k = 0; k < bytes; k++) {
            u8 b;
            if (!byte_read(base + sp, &b)) return false;
            v |= u32(b) << (8 * k);
            sp = (sp + 1) & 0xffff;
        }
        *value = v;
        return true;
    }
};

void sp_store(register_frame& f, u32 sp) { f.sp = (f.sp & ~0xffffu) | (sp & 0xffff); }

}  // namespace

u32 vm86_cpu_flag_mask(u32 cpu_type) {
    switch (cpu_type) {
    case 2: return 0;
    case 3: return 0x7000;
    case 4: return 0x47000;
    default: return 0x247000;
    }
}

u32 vm86_visible_flags(const vm86_kernel_block* b) {
    const thread_arch_state& a = current_task()->arch;
    u32 f = b->copy.regs.flags & vm86_return_mask;
    if (a.vm86_virtual_flags & vm86_vif) f |= vm86_if;
    return f | vm86_iopl | (a.vm86_virtual_flags & a.vm86_flag_mask);
}

// Only the virtual flags take the bits the mask allows; the frame, which the processor runs
// with, takes only the safe arithmetic and trap bits, so no value the program writes reaches
// the real IOPL, NT or interrupt flag.
int vm86_flags_set(vm86_kernel_block* b, u32 value, bool wide) {
    thread_arch_state& a = arch();
    u32 mask = wide ? a.vm86_flag_mask : a.vm86_flag_mask & 0xffff;
    a.vm86_virtual_flags = (a.vm86_virtual_flags & ~mask) | (value & mask);
    b->copy.regs.flags = (b->copy.regs.flags & ~vm86_safe_mask) | (value & vm86_safe_mask);
    if (!(value & vm86_if)) {
        a.vm86_virtual_flags &= ~vm86_vif;
        return vm86_resume;
    }
    a.vm86_virtual_flags |= vm86_vif;
    return (a.vm86_virtual_flags & vm86_vip) ? vm86_result_sti : vm86_resume;
}

int vm86_interrupt_reflect(vm86_kernel_block* b, u32 n, u32 stack_base, u32 sp) {
    register_frame& f = b->copy.regs;
    n &= 0xff;
    const int refused = int(n << 8) + vm86_result_intx;
    if ((f.cs & 0xffff) == 0xf000 || bit_test(b->copy.int_revectored, n)) return refused;
    if (n == 0x21 && bit_test(b->copy.int21_revectored, (f.ax >> 8) & 0xff)) return refused;
    u32 vector = 0;
    for (u32 k = 0; k < 4; k++) {
        u8 v;
        if (!byte_read(n * 4 + k, &v)) return refused;
        vector |= u32(v) << (8 * k);
    }
    if ((vector >> 16) == 0xf000) return refused;
    real_stack s = {stack_base, sp & 0xffff};
    if (!s.push(vm86_visible_flags(b) & 0xffff, 2) || !s.push(f.cs & 0xffff, 2) || !s.push(f.ip & 0xffff, 2))
        return refused;
    sp_store(f, s.sp);
    f.cs = vector >> 16;
    f.ip = vector & 0xffff;
    f.flags &= ~(vm86_tf | vm86_ac);
    arch().vm86_virtual_flags &= ~vm86_vif;
    return vm86_resume;
}

void vm86_episode_end(vm86_kernel_block* b, int result) {
    b->vm86_caller_frame->ax = u32(result);
    thread_flag_set(current_thread(), tif_irq_return);
}

int vm86_trap(vm86_kernel_block* b, u32 error_code, u32 t) {
    if (b->copy.extended & vm86_ext_new_call) {
        if (t == 1 || t == 3) {
            vm86_episode_end(b, int(t << 8) + vm86_result_trap);
            return 0;
        }
        register_frame& f = b->copy.regs;
        int r = vm86_interrupt_reflect(b, t, (f.ss & 0xffff) * 16, f.sp);
        if (r != vm86_resume) vm86_episode_end(b, r);
        return 0;
    }
    if (t != 1) return 1;
    task_record* task = current_task();
    task->arch.trap_number = 1;
    task->arch.trap_error_code = error_code;
    signal_force(5, task);
    return 0;
}

namespace {

constexpr u8 op_pushf = 0x9c, op_popf = 0x9d, op_int = 0xcd, op_iret = 0xcf, op_cli = 0xfa, op_sti = 0xfb;

bool prefix_ignored(u8 op) {
    switch (op) {
    case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65: case 0x67: case 0xf2: case 0xf3:
        return true;
    default:
        return false;
    }
}

// The flags an emulated popf or iret writes: the debugger's pending step adds the trap flag.
u32 trap_pending(const vm86_kernel_block* b, u32 value) {
    const u32 both = vm86_ext_debugger | vm86_ext_trap_pending;
    return (b->copy.extended & both) == both ? value | vm86_tf : value;
}

int emulate(vm86_kernel_block* b) {
    register_frame& f = b->copy.regs;
    thread_arch_state& a = arch();
    const u32 orig = f.flags & 0xffff;
    const u32 code_base = (f.cs & 0xffff) * 16;
    u32 ip = f.ip & 0xffff;
    real_stack s = {(f.ss & 0xffff) * 16, f.sp & 0xffff};

    bool wide = false;
    u8 op;
    // The processor refuses an instruction longer than 15 bytes, so a prefix run that long is
    // not one the program can mean; without the bound a segment full of prefixes would spin.
    for (u32 length = 0;; length++) {
        if (length == vm86_instruction_max) return vm86_result_unknown;
        if (!byte_read(code_base + ip, &op)) return vm86_result_unknown;
        ip = (ip + 1) & 0xffff;
        if (op == 0x66)
            wide = true;
        else if (!prefix_ignored(op))
            break;
    }
    const u32 size = wide ? 4 : 2;
    int r = vm86_resume;
    switch (op) {
    case op_pushf:
        if (!s.push(wide ? vm86_visible_flags(b) : vm86_visible_flags(b) & 0xffff, size)) return vm86_result_unknown;
        sp_store(f, s.sp);
        f.ip = ip;
        break;
    case op_popf: {
        u32 v;
        if (!s.pop(&v, size)) return vm86_result_unknown;
        sp_store(f, s.sp);
        f.ip = ip;
        r = vm86_flags_set(b, trap_pending(b, v), wide);
        break;
    }
    case op_int: {
        u8 n;
        if (!byte_read(code_base + ip, &n)) return vm86_result_unknown;
        f.ip = (ip + 1) & 0xffff;
        if ((b->copy.extended & vm86_ext_debugger) && bit_test(b->copy.debugger_bitmap, n))
            return int(u32(n) << 8) + vm86_result_intx;
        r = vm86_interrupt_reflect(b, n, s.base, s.sp);
        break;
    }
    case op_iret: {
        u32 new_ip, new_cs, v;
        if (!s.pop(&new_ip, size) || !s.pop(&new_cs, size) || !s.pop(&v, size)) return vm86_result_unknown;
        sp_store(f, s.sp);
        f.ip = new_ip;
        f.cs = new_cs & 0xffff;
        r = vm86_flags_set(b, trap_pending(b, v), wide);
        break;
    }
    case op_cli:
        f.ip = ip;
        a.vm86_virtual_flags &= ~vm86_vif;
        break;
    case op_sti:
        f.ip = ip;
        a.vm86_virtual_flags |= vm86_vif;
        if (a.vm86_virtual_flags & vm86_vip) return vm86_result_sti;
        break;
    default:
        return vm86_result_unknown;
    }
    if (r != vm86_resume) return r;
    // Fault return.
    if ((b->copy.extended & vm86_ext_pic_return) && (a.vm86_virtual_flags & (vm86_if | vm86_vif)))
        return vm86_result_pic_return;
    if (orig & vm86_tf) vm86_trap(b, 0, 1);
    return vm86_resume;
}

}  // namespace

int vm86_gp_fault(vm86_kernel_block* b, u32) {
    int r = emulate(b);
    if (r != vm86_resume) vm86_episode_end(b, r);
    return r;
}

}  // namespace kern
