// TLS and LDT descriptors as the processor takes them: a kernel task installs a TLS segment
// through the system-call handler, keeps it in gs across switches and reads through it; an
// LDT entry written through the handler's core loads and reads the same way.
#include "base/image_test.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "base/sched_api.h"
#include "sched/waits/completion.h"
#include "x86/task/ldt.h"
#include "x86/task/tls.h"

namespace kern {
namespace {

// Kernel callers hand kernel records to the handlers: the user limit is lifted meanwhile.
struct kernel_records {
    u32 saved = current_thread()->user_address_limit;
    kernel_records() { current_thread()->user_address_limit = 0xffffffff; }
    ~kernel_records() { current_thread()->user_address_limit = saved; }
};

u32 gs_word(u32 offset) {
    u32 v;
    asm volatile("movl %%gs:(%1), %0" : "=r"(v) : "r"(offset) : "memory");
    return v;
}
void gs_set(u32 sel) { asm volatile("movl %0, %%gs" : : "r"(sel) : "memory"); }

struct tls_run {
    completion_record done;
    u32 words[4];
    int bad;
    int entry;
    int result;
};
tls_run tr;

void tls_user(void*) {
    static user_desc_record r;
    r = {u32(-1), u32(uptr(tr.words)), 0xf, ud_seg_32bit};
    {
        kernel_records k;
        tr.result = thread_area_set_call(uptr(&r));
    }
    tr.entry = int(r.entry_number);
    gs_set(r.entry_number << 3 | 3);
    for (int i = 0; i < 20; i++) {
        yield_cpu();
        if (gs_word(4) != tr.words[1]) tr.bad++;
    }
    gs_set(0);
    completion_signal(&tr.done);
}

// A second task with TLS entries of its own runs in between.
void tls_other(void*) {
    static user_desc_record r;
    r = {7, 0x1000, 0xf, ud_seg_32bit};
    {
        kernel_records k;
        tls_descriptor_set(current_task(), -1, uptr(&r), false);
    }
    for (int i = 0; i < 20; i++) yield_cpu();
    completion_signal(&tr.done);
}

}  // namespace

KERN_IMAGE_TEST(tls_segment_stays_loaded_across_switches) {
    completion_init(&tr.done);
    tr.words[1] = 0x5e6a7e11;
    tr.bad = 0;
    image_expect(!is_err(system_thread_run(tls_user, nullptr, "tls_user", -1)));
    image_expect(!is_err(system_thread_run(tls_other, nullptr, "tls_other", -1)));
    completion_wait(&tr.done);
    completion_wait(&tr.done);
    image_expect_eq(tr.result, 0);
    image_expect_eq(tr.entry, 6);
    image_expect_eq(tr.bad, 0);
}

KERN_IMAGE_TEST(ldt_entry_loads_as_a_user_data_segment) {
    static ldt_context c;
    static u32 words[4] = {0, 0x1dea1, 0, 0};
    static user_desc_record r;
    ldt_context_init(&c, nullptr);
    r = {3, u32(uptr(words)), 0xf, ud_seg_32bit};
    {
        kernel_records k;
        image_expect_eq(ldt_syscall_on(&c, 0x11, uptr(&r), sizeof(r)), 0);
    }
    image_expect_eq(c.ldt_entry_count, 512u);
    {
        irq_guard g;
        ldt_load_on_cpu(&c);
        gs_set(3 << 3 | 4 | 3);
        u32 v = gs_word(4);
        gs_set(0);
        ldt_load_on_cpu(nullptr);
        image_expect_eq(v, 0x1dea1u);
    }
    ldt_context_release(&c);
}

}  // namespace kern
