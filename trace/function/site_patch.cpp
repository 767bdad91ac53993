// Rewriting one function-entry site (or the entry stub's call and graph jump) while the system
// runs. Writers are serialised by the tracer core and run in stop-the-machine, so only an NMI
// can execute the code being changed; an NMI that arrives while a write is pending does the same
// write itself before it runs anything, and the writer waits until no NMI is inside.
//
//   fnhook_nmi_count:  bit 31 write pending | bits 0-30 NMIs inside the protocol
//
// Built without the compiled-in entry call: it runs while sites change.
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "memory/cache/fault_safe_access.h"
#include "trace/function/fnhook.h"
#include "x86/cpu/code_patch.h"
#include "x86/paging/image_protect.h"

namespace kern {

uptr fnhook_write_ip;
const u8* fnhook_write_code;
int fnhook_write_status;
u32 fnhook_nmi_count;
u32 fnhook_nmi_waits;
u32 fnhook_nmi_writes;
u8 fnhook_code_buffer[5];
int fnhook_modifying;
KERN_PERCPU(int, fnhook_nmi_saved);

namespace {

void pending_clear() {
    u32 v = __atomic_load_n(&fnhook_nmi_count, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&fnhook_nmi_count, &v, v & ~fnhook_write_pending, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED)) {
    }
}

}  // namespace

void fnhook_code_write_now() {
    int r = int(fault_safe_kernel_write(reinterpret_cast<void*>(fnhook_write_ip), fnhook_write_code, 5));
    fnhook_write_status = r;
    // A failing write is not repeated by every NMI that comes after.
    if (r) pending_clear();
}

int fnhook_code_write_nmi_safe(uptr site, const u8* code) {
    fnhook_write_ip = site;
    fnhook_write_code = code;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    u32 idle = 0;
    if (!__atomic_compare_exchange_n(&fnhook_nmi_count, &idle, fnhook_write_pending, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED)) {
        do {
            cpu_relax();
            idle = 0;
        } while (!__atomic_compare_exchange_n(&fnhook_nmi_count, &idle, fnhook_write_pending, false,
                                              __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
        fnhook_nmi_waits++;
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    fnhook_code_write_now();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    pending_clear();
    if (__atomic_load_n(&fnhook_nmi_count, __ATOMIC_SEQ_CST)) {
        while (__atomic_load_n(&fnhook_nmi_count, __ATOMIC_SEQ_CST)) cpu_relax();
        fnhook_nmi_waits++;
    }
    return fnhook_write_status;
}

void fnhook_nmi_enter() {
    int m = __atomic_load_n(&fnhook_modifying, __ATOMIC_RELAXED);
    this_cpu(fnhook_nmi_saved) = m;
    if (!m) return;
    if (__atomic_add_fetch(&fnhook_nmi_count, 1, __ATOMIC_SEQ_CST) & fnhook_write_pending) {
        fnhook_code_write_now();
        __atomic_fetch_add(&fnhook_nmi_writes, 1, __ATOMIC_SEQ_CST);
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void fnhook_nmi_exit() {
    if (!this_cpu(fnhook_nmi_saved)) return;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_fetch_sub(&fnhook_nmi_count, 1, __ATOMIC_SEQ_CST);
}

int fnhook_patch_site(uptr site, const u8* expected, const u8* replacement) {
    u8 now[5];
    if (fault_safe_kernel_read(now, reinterpret_cast<const void*>(site), 5)) return -efault;
    if (memcmp(now, expected, 5)) return -einval;
    // The writer may build the new bytes in the buffer the NMIs read: keep a copy of our own.
    u8 code[5];
    memcpy(code, replacement, 5);
    if (fnhook_code_write_nmi_safe(site, code)) return -eperm;
    cpuid(1);
    return 0;
}

int fnhook_patch_jump(uptr site, s32 expected, s32 replacement) {
    u8 now[5];
    if (fault_safe_kernel_read(now, reinterpret_cast<const void*>(site), 5)) return -efault;
    s32 disp;
    memcpy(&disp, now + 1, 4);
    if (now[0] != 0xe9 || disp != expected) return -einval;
    u8 code[5] = {0xe9};
    memcpy(code + 1, &replacement, 4);
    return fnhook_code_write_nmi_safe(site, code) ? -eperm : 0;
}

const u8* fnhook_nop_form() { return best_nops_table_ptr[atomic_nop5_index]; }

const u8* fnhook_call_build(uptr site, uptr target) {
    u32 disp = u32(target) - u32(site + 5);
    fnhook_code_buffer[0] = 0xe8;
    memcpy(fnhook_code_buffer + 1, &disp, 4);
    return fnhook_code_buffer;
}

int fnhook_site_to_nop(module_record*, fnhook_record* rec, uptr call_target) {
    u8 expected[5];
    memcpy(expected, fnhook_call_build(rec->site, call_target), 5);
    return fnhook_patch_site(rec->site, expected, fnhook_nop_form());
}

int fnhook_site_to_call(fnhook_record* rec, uptr target) {
    return fnhook_patch_site(rec->site, fnhook_nop_form(), fnhook_call_build(rec->site, target));
}

int fnhook_tracer_call_set(fnhook_func function) {
    uptr site = uptr(fnhook_tracer_call_site);
    u8 now[5];
    if (fault_safe_kernel_read(now, fnhook_tracer_call_site, 5)) return -efault;
    return fnhook_patch_site(site, now, fnhook_call_build(site, uptr(function)));
}

int graph_caller_enable() { return fnhook_patch_jump(uptr(graph_jump_site), 0, 1); }
int graph_caller_disable() { return fnhook_patch_jump(uptr(graph_jump_site), 1, 0); }

int fnhook_text_writable() {
    kernel_text_writable();
    __atomic_store_n(&fnhook_modifying, 1, __ATOMIC_SEQ_CST);
    return 0;
}

int fnhook_text_readonly() {
    __atomic_store_n(&fnhook_modifying, 0, __ATOMIC_SEQ_CST);
    kernel_text_readonly();
    return 0;
}

int fnhook_arch_info(char* buffer, u32 size) {
    return snprintf(buffer, size, "%u %u", fnhook_nmi_waits, __atomic_load_n(&fnhook_nmi_writes, __ATOMIC_RELAXED));
}

}  // namespace kern
