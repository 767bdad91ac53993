// FPU state of kernel tasks across task switches, on whatever FPU the machine has (the boot
// variants give an XSAVE model and one with neither fxsave nor SSE): each task loads x87 and,
// with SSE, XMM registers with values of its own and checks them after every yield.
#include "base/hw.h"
#include "base/image_test.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "base/lib/string.h"
#include "x86/cpu/boot_params.h"
#include "sched/waits/completion.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/fpu/fpu.h"

namespace kern {
namespace {

constexpr int fpu_tasks = 3;
constexpr int rounds = 40;

struct fpu_run {
    completion_record done;
    int bad_x87[fpu_tasks];
    int bad_sse[fpu_tasks];
    int used_math[fpu_tasks];
    int next_id;
    int cpu_of[fpu_tasks];
};
fpu_run run;

bool sse_usable() { return fpu_image_format != fpu_format_fsave && cpu_has(&boot_cpu_info, feat_sse); }

void x87_load(const s32* v) {
    asm volatile("fninit; fildl %0; fildl %1; fildl %2" : : "m"(v[0]), "m"(v[1]), "m"(v[2]) : "memory");
}
// st0..st2 read without changing the stack.
void x87_peek(s32* out) {
    asm volatile("fistl %0; fxch %%st(1); fistl %1; fxch %%st(1); fxch %%st(2); fistl %2; fxch %%st(2)"
                 : "=m"(out[0]), "=m"(out[1]), "=m"(out[2])
                 :
                 : "memory");
}
void xmm_load(const u32* v) { asm volatile("movups %0, %%xmm0; movups %1, %%xmm7" : : "m"(v[0]), "m"(v[4]) : "memory"); }
void xmm_peek(u32* out) { asm volatile("movups %%xmm0, %0; movups %%xmm7, %1" : "=m"(out[0]), "=m"(out[4]) : : "memory"); }

void fpu_user(void*) {
    int id = __atomic_fetch_add(&run.next_id, 1, __ATOMIC_RELAXED);
    s32 want[3] = {1000 * id + 1, 1000 * id + 2, 1000 * id + 3};
    u32 want_x[8];
    for (int i = 0; i < 8; i++) want_x[i] = 0x01010101u * u32(id + 1) + u32(i);
    x87_load(want);
    bool sse = sse_usable();
    if (sse) xmm_load(want_x);
    for (int r = 0; r < rounds; r++) {
        yield_cpu();
        s32 got[3];
        x87_peek(got);
        // st0 is the last value loaded.
        if (got[0] != want[2] || got[1] != want[1] || got[2] != want[0]) run.bad_x87[id]++;
        if (sse) {
            u32 got_x[8];
            xmm_peek(got_x);
            for (int i = 0; i < 8; i++)
                if (got_x[i] != want_x[i]) run.bad_sse[id]++;
        }
    }
    run.cpu_of[id] = this_cpu_id();
    run.used_math[id] = (current_task()->task_flags & task_flag_used_math) && current_task()->arch.fpu_area;
    completion_signal(&run.done);
}

}  // namespace

KERN_IMAGE_TEST(fpu_values_survive_switches_between_kernel_tasks) {
    completion_init(&run.done);
    run.next_id = 0;
    for (int i = 0; i < fpu_tasks; i++) {
        run.bad_x87[i] = run.bad_sse[i] = run.used_math[i] = 0;
        // All on the boot CPU, so that they take turns on one FPU.
        image_expect(!is_err(system_thread_run(fpu_user, nullptr, "fpu_user", 0)));
    }
    for (int i = 0; i < fpu_tasks; i++) completion_wait(&run.done);
    for (int i = 0; i < fpu_tasks; i++) {
        image_expect_eq(run.bad_x87[i], 0);
        image_expect_eq(run.bad_sse[i], 0);
        image_expect_eq(run.used_math[i], 1);
        image_expect_eq(run.cpu_of[i], run.cpu_of[0]);  // they took turns on one FPU
    }
}

// The boot variants name the format their model must give.
KERN_IMAGE_TEST(fpu_format_is_the_models_best) {
    const char* line = command_line_copy;
    size_t len = strnlen(line, command_line_copy_size);
    auto has = [&](const char* w) {
        size_t n = strlen(w);
        for (size_t i = 0; i + n <= len; i++)
            if (!memcmp(line + i, w, n)) return true;
        return false;
    };
    if (has("test.variant=xsave")) {
        image_expect_eq(u32(fpu_image_format), u32(fpu_format_xsave));
        image_expect(fpu_state_image_size > xsave_min_size);
        image_expect(signal_fpu_area_size == fsave_image_size + fpu_state_image_size + 4);
    } else if (has("test.variant=fsave")) {
        image_expect_eq(u32(fpu_image_format), u32(fpu_format_fsave));
    } else if (cpu_has(&boot_cpu_info, feat_fxsr) && !cpu_has(&boot_cpu_info, feat_xsave)) {
        image_expect_eq(u32(fpu_image_format), u32(fpu_format_fxsave));
    }
}

KERN_IMAGE_TEST(kernel_fpu_section_leaves_the_fpu_trapping) {
    kernel_fpu_section_begin();
    image_expect(!(cr0_read() & 8));
    s32 v[3] = {7, 8, 9}, got[3];
    x87_load(v);
    x87_peek(got);
    image_expect_eq(got[0], 9);
    asm volatile("fninit");
    kernel_fpu_section_end();
    image_expect(cr0_read() & 8);
}

}  // namespace kern
