// The I/O permission bitmap (a clear bit allows the port) and the I/O privilege level. The
// bitmap and its length change only in the running task with preemption off, so this CPU's
// task-state copy and the length stay in step.
#include "x86/task/ioperm.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/preempt.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "x86/entry/register_frame.h"
#include "x86/task/task_arch.h"

namespace kern {

int port_permission_call(u32 from, u32 num, u32 on) {
    if (from > io_port_count || num > io_port_count - from) return -einval;
    if (on && !capability_check(capability_sys_rawio)) return -eperm;
    task_record* t = current_task();
    thread_record* th = current_thread();
    if (!t->arch.io_bitmap) {
        void* b = sized_alloc(io_bitmap_bytes_max, alloc_kernel);
        if (!b) return -enomem;
        memset(b, 0xff, io_bitmap_bytes_max);
        t->arch.io_bitmap = b;
        thread_flag_set(th, tif_io_bitmap);
    }
    preempt_guard g;
    auto* bits = static_cast<u8*>(t->arch.io_bitmap);
    for (u32 p = from; p < from + num; p++) {
        if (on)
            bits[p >> 3] &= u8(~(1u << (p & 7)));
        else
            bits[p >> 3] |= u8(1u << (p & 7));
    }
    const u32* words = static_cast<const u32*>(t->arch.io_bitmap);
    u32 last = 0;
    for (u32 i = 0; i < io_bitmap_bytes_max / 4; i++)
        if (words[i] != ~0u) last = i;
    u32 bytes = (last + 1) * 4;
    u32 copy = bytes > t->arch.io_bitmap_bytes ? bytes : t->arch.io_bitmap_bytes;
    memcpy(this_cpu_ptr(&cpu_tss)->io_bitmap, bits, copy);
    t->arch.io_bitmap_bytes = bytes;
    return 0;
}

int io_bitmap_regset_active(task_record* t) { return t->arch.io_bitmap ? int(t->arch.io_bitmap_bytes / 4) : 0; }

int io_bitmap_regset_get(task_record* t, u32 pos, u32 count, void* kbuf, void* ubuf) {
    if (!t->arch.io_bitmap) return -enxio;
    if (pos >= io_bitmap_bytes_max) return 0;
    if (count > io_bitmap_bytes_max - pos) count = io_bitmap_bytes_max - pos;
    const u8* from = static_cast<const u8*>(t->arch.io_bitmap) + pos;
    if (kbuf) {
        memcpy(kbuf, from, count);
        return 0;
    }
    return copy_to_user_space(ubuf, from, count) ? -efault : 0;
}

int io_privilege_level_call(u32 level, register_frame* frame) {
    if (level > 3) return -einval;
    u32 old = (frame->flags & eflags_iopl_mask) >> eflags_iopl_shift;
    if (level > old && !capability_check(capability_sys_rawio)) return -eperm;
    frame->flags = (frame->flags & ~eflags_iopl_mask) | level << eflags_iopl_shift;
#if KERN_IMAGE
    u32 f = flags_read();
    f = (f & ~eflags_iopl_mask) | level << eflags_iopl_shift;
    asm volatile("pushl %0; popfl" : : "r"(f) : "memory", "cc");
#endif
    return 0;
}

}  // namespace kern
