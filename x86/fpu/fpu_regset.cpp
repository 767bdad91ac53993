// The FPU register sets of tracers and core dumps: the 108-byte x87 set, the 512-byte fxsave
// set and the whole XSAVE image. Each call works on the byte range [pos, pos + count) of the
// set, through a kernel buffer or a user buffer.
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "x86/fpu/fpu.h"

namespace kern {

namespace {

u8* image_of(task_record* t) { return t->arch.fpu_area->bytes; }

bool range_ok(u32 pos, u32 count, u32 size) { return pos <= size && count <= size - pos; }

int export_bytes(const u8* src, u32 pos, u32 count, void* kbuf, void* ubuf) {
    if (kbuf) {
        memcpy(kbuf, src + pos, count);
        return 0;
    }
    return copy_to_user_space(ubuf, src + pos, count) ? -efault : 0;
}

int import_bytes(u8* dst, u32 pos, u32 count, const void* kbuf, const void* ubuf) {
    if (kbuf) {
        memcpy(dst + pos, kbuf, count);
        return 0;
    }
    return copy_from_user_space(dst + pos, ubuf, count) ? -efault : 0;
}

void mxcsr_mask_apply(u8* p) {
    u32 m;
    memcpy(&m, p + fx_mxcsr_offset, 4);
    m &= mxcsr_allowed_mask;
    memcpy(p + fx_mxcsr_offset, &m, 4);
}

void header_bits_or(u8* p, u8 bits) { p[xsave_header_offset] |= bits; }

}  // namespace

int fpu_regset_active(task_record* t) { return (t->task_flags & task_flag_used_math) ? int(fsave_env_size / 4) : 0; }

int fxsave_regset_active(task_record* t) {
    if (fpu_image_format == fpu_format_fsave) return 0;
    return (t->task_flags & task_flag_used_math) ? int(fxsave_image_size / 4) : 0;
}

int fsave_regset_get(task_record* t, u32 pos, u32 count, void* kbuf, void* ubuf) {
    if (int r = fpu_state_area_get(t)) return r;
    if (!range_ok(pos, count, fsave_env_size)) return -einval;
    if (fpu_image_format == fpu_format_fsave) return export_bytes(image_of(t), pos, count, kbuf, ubuf);
    xsave_header_sanitize(t);
    u8 env[fsave_env_size];
    fxsave_image_to_fsave(env, t);
    return export_bytes(env, pos, count, kbuf, ubuf);
}

int fsave_regset_set(task_record* t, u32 pos, u32 count, const void* kbuf, const void* ubuf) {
    if (int r = fpu_state_area_get(t)) return r;
    if (!range_ok(pos, count, fsave_env_size)) return -einval;
    if (fpu_image_format == fpu_format_fsave) return import_bytes(image_of(t), pos, count, kbuf, ubuf);
    xsave_header_sanitize(t);
    // A partial write keeps the rest of the state: start from the current one.
    u8 env[fsave_env_size];
    fxsave_image_to_fsave(env, t);
    if (int r = import_bytes(env, pos, count, kbuf, ubuf)) return r;
    fsave_image_to_fxsave(t, env);
    if (fpu_image_format == fpu_format_xsave) header_bits_or(image_of(t), 1);
    return 0;
}

int fxsave_regset_get(task_record* t, u32 pos, u32 count, void* kbuf, void* ubuf) {
    if (fpu_image_format == fpu_format_fsave) return -enodev;
    if (int r = fpu_state_area_get(t)) return r;
    if (!range_ok(pos, count, fxsave_image_size)) return -einval;
    xsave_header_sanitize(t);
    return export_bytes(image_of(t), pos, count, kbuf, ubuf);
}

int fxsave_regset_set(task_record* t, u32 pos, u32 count, const void* kbuf, const void* ubuf) {
    if (fpu_image_format == fpu_format_fsave) return -enodev;
    if (int r = fpu_state_area_get(t)) return r;
    if (!range_ok(pos, count, fxsave_image_size)) return -einval;
    xsave_header_sanitize(t);
    u8 buf[fxsave_image_size];
    memcpy(buf, image_of(t), sizeof(buf));
    if (int r = import_bytes(buf, pos, count, kbuf, ubuf)) return r;
    mxcsr_mask_apply(buf);
    memcpy(image_of(t), buf, sizeof(buf));
    if (fpu_image_format == fpu_format_xsave) header_bits_or(image_of(t), 3);
    return 0;
}

int xsave_regset_get(task_record* t, u32 pos, u32 count, void* kbuf, void* ubuf) {
    if (fpu_image_format != fpu_format_xsave) return -enodev;
    if (int r = fpu_state_area_get(t)) return r;
    if (!range_ok(pos, count, fpu_state_image_size)) return -einval;
    memcpy(image_of(t) + fx_sw_bytes_offset, xstate_trace_sw_bytes, fpu_sw_bytes_size);
    return export_bytes(image_of(t), pos, count, kbuf, ubuf);
}

// Imported in full before anything is kept: a fault leaves the task's state as it was.
int xsave_regset_set(task_record* t, u32 pos, u32 count, const void* kbuf, const void* ubuf) {
    if (fpu_image_format != fpu_format_xsave) return -enodev;
    if (int r = fpu_state_area_get(t)) return r;
    if (!range_ok(pos, count, fpu_state_image_size)) return -einval;
    u8* p = image_of(t);
    if (kbuf) {
        memcpy(p + pos, kbuf, count);
    } else {
        auto* buf = static_cast<u8*>(sized_alloc(count ? count : 1, alloc_kernel));
        if (!buf) return -enomem;
        int r = copy_from_user_space(buf, ubuf, count) ? -efault : 0;
        if (!r) memcpy(p + pos, buf, count);
        object_free(buf);
        if (r) return r;
    }
    mxcsr_mask_apply(p);
    u64 bits;
    memcpy(&bits, p + xsave_header_offset, 8);
    bits &= xsave_feature_mask;
    memcpy(p + xsave_header_offset, &bits, 8);
    memset(p + xsave_header_offset + 8, 0, 16);
    return 0;
}

int fpu_dump_for_core(register_frame*, u8* env) {
    task_record* t = current_task();
    if (!(t->task_flags & task_flag_used_math)) return 0;
    return fsave_regset_get(t, 0, fsave_env_size, env, nullptr) == 0;
}

}  // namespace kern
