// The FPU area of user signal frames:
//
//   A + 0x000  108-byte fsave environment (the x87 part, always in this form)
//   A + 0x06c  status word (16 bits), magic (16 bits: 0 when an fxsave image follows)
//   A + 0x070  the image (fxsave layout, then the XSAVE header and components)
//   A + 0x240  48 software bytes (XSAVE: magic1, extended size, feature mask, image size)
//   A + signal_fpu_area_size - 4   end magic (XSAVE)
//
// The restore reads the whole image into a kernel buffer first: a fault part-way leaves the
// task's state as it was.
#include "base/hw.h"
#include "base/lib/string.h"
#include "base/preempt.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "x86/fpu/fpu.h"

namespace kern {

namespace {

constexpr u32 cr0_ts = 1u << 3;
constexpr u32 image_at = 0x70;

u8* image_of(task_record* t) { return t->arch.fpu_area->bytes; }

int write_fx_part(uptr a, task_record* t) {
    u8 env[fsave_env_size];
    fxsave_image_to_fsave(env, t);
    u16 words[2] = {u16(image_of(t)[2] | image_of(t)[3] << 8), 0};
    if (copy_to_user_space(reinterpret_cast<void*>(a), env, sizeof(env))) return -1;
    if (copy_to_user_space(reinterpret_cast<void*>(a + fsave_env_size), words, sizeof(words))) return -1;
    if (copy_to_user_space(reinterpret_cast<void*>(a + image_at), image_of(t), fpu_state_image_size)) return -1;
    return 1;
}

void live_state_drop(task_record* t) {
    preempt_guard g;
    if (t->arch.fpu_live) {
#if KERN_IMAGE
        asm volatile("fwait");
#endif
        this_cpu(fpu_state_owner) = nullptr;
        t->arch.fpu_live = 0;
        cr0_write(cr0_read() | cr0_ts);
    }
}

}  // namespace

int fpu_state_to_signal_frame(uptr a) {
    task_record* t = current_task();
    if (!(t->task_flags & task_flag_used_math)) return 0;
    if (!user_range_ok(a, signal_fpu_area_size, current_thread()->user_address_limit)) return -eacces;
    t->task_flags &= ~task_flag_used_math;
    {
        preempt_guard g;
        fpu_state_save_now(t);
    }
    u8* p = image_of(t);
    if (fpu_image_format == fpu_format_xsave) {
        xsave_header_sanitize(t);
        p[xsave_header_offset] |= 3;
        if (write_fx_part(a, t) < 0) return -1;
        if (copy_to_user_space(reinterpret_cast<void*>(a + image_at + fx_sw_bytes_offset), xstate_sw_descriptor,
                               fpu_sw_bytes_size))
            return -1;
        if (user_write_4(reinterpret_cast<void*>(a + signal_fpu_area_size - 4), fp_xstate_magic2)) return -1;
        return 1;
    }
    if (fpu_image_format == fpu_format_fxsave) return write_fx_part(a, t);
    memcpy(p + fsave_env_size, p + 4, 4);
    return copy_to_user_space(reinterpret_cast<void*>(a), p, fsave_image_size) ? -1 : 1;
}

int xstate_descriptor_check(uptr image, uptr area, xstate_sw_record* sw) {
    if (copy_from_user_space(sw, reinterpret_cast<const void*>(image + fx_sw_bytes_offset), sizeof(*sw)))
        return -efault;
    if (sw->magic1 != fp_xstate_magic1 || sw->xstate_size < xsave_min_size ||
        sw->xstate_size > fpu_state_image_size || sw->xstate_size > sw->extended_size)
        return -einval;
    u32 magic2;
    if (sw->extended_size < 4 || user_read_4(reinterpret_cast<const void*>(area + sw->extended_size - 4), &magic2) ||
        magic2 != fp_xstate_magic2)
        return -efault;
    return 0;
}

int fpu_state_from_signal_frame(uptr a) {
    task_record* t = current_task();
    live_state_drop(t);
    if (!a) {
        if (t->task_flags & task_flag_used_math) {
            live_state_drop(t);
            t->task_flags &= ~task_flag_used_math;
        }
        return 0;
    }
    if (!user_range_ok(a, signal_fpu_area_size, current_thread()->user_address_limit)) return 1;
    if (!(t->task_flags & task_flag_used_math)) {
        if (int r = fpu_state_area_get(t)) return r;
    }
    if (fpu_image_format == fpu_format_fsave) {
        u8 buf[fsave_image_size];
        int r = copy_from_user_space(buf, reinterpret_cast<const void*>(a), sizeof(buf)) ? 1 : 0;
        if (!r) memcpy(image_of(t), buf, sizeof(buf));
        t->task_flags |= task_flag_used_math;
        return r;
    }

    u32 n = fxsave_image_size;
    u64 keep = 0;
    bool xsave_ok = false;
    if (fpu_image_format == fpu_format_xsave) {
        xstate_sw_record sw;
        if (!xstate_descriptor_check(a + image_at, a, &sw)) {
            n = sw.xstate_size;
            keep = sw.feature_mask;
            xsave_ok = true;
        }
    }
    auto* buf = static_cast<u8*>(sized_alloc(fpu_state_image_size, alloc_kernel));
    if (!buf) {
        t->task_flags |= task_flag_used_math;
        return -enomem;
    }
    u8 env[fsave_env_size];
    int r = 0;
    memcpy(buf, image_of(t), fpu_state_image_size);
    if (copy_from_user_space(buf, reinterpret_cast<const void*>(a + image_at), n) ||
        copy_from_user_space(env, reinterpret_cast<const void*>(a), sizeof(env)))
        r = 1;
    if (!r) {
        u32 mxcsr;
        memcpy(&mxcsr, buf + fx_mxcsr_offset, 4);
        mxcsr &= mxcsr_allowed_mask;
        memcpy(buf + fx_mxcsr_offset, &mxcsr, 4);
        // The x87 part always comes from the fsave-form environment.
        fsave_env_to_fxsave(buf, env);
        if (fpu_image_format == fpu_format_xsave) {
            u64 bits;
            memcpy(&bits, buf + xsave_header_offset, 8);
            if (xsave_ok) {
                bits &= xsave_feature_mask;
                bits &= ~(xsave_feature_mask & ~keep);
            } else {
                bits = 3;
            }
            memcpy(buf + xsave_header_offset, &bits, 8);
            memset(buf + xsave_header_offset + 8, 0, 16);
        }
        memcpy(image_of(t), buf, fpu_state_image_size);
    }
    object_free(buf);
    t->task_flags |= task_flag_used_math;
    return r;
}

}  // namespace kern
