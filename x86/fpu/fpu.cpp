// The FPU state image of each task: start-up of the globals and of each CPU, saving the live
// registers, allocating and initialising the image, and the kernel's own FPU sections.
#include "x86/fpu/fpu.h"

#include "base/hw.h"
#include "base/lib/extable.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "memory/objects/sized_alloc.h"
#include "memory/objects/slab.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/entry/irq_stack.h"
#include "x86/entry/register_frame.h"
#include "x86/task/task_arch.h"
#include "x86/entry/traps.h"

namespace kern {

fpu_format fpu_image_format = fpu_format_fsave;
u32 fpu_state_image_size = fsave_image_size;
u64 xsave_feature_mask;
u32 xstate_component_offsets[xstate_max_components];
u32 xstate_component_sizes[xstate_max_components];
alignas(64) u8 xstate_init_image[xstate_image_limit];
u32 mxcsr_allowed_mask = 0xffbf;
u32 signal_fpu_area_size = fsave_image_size;
u8 xstate_sw_descriptor[fpu_sw_bytes_size];
u8 xstate_trace_sw_bytes[fpu_sw_bytes_size];
u32 cr4_features_shadow;
slab_cache_record* fpu_area_cache;

namespace {

constexpr u32 cr0_mp = 1u << 1;
constexpr u32 cr0_em = 1u << 2;
constexpr u32 cr0_ts = 1u << 3;
constexpr u32 cr0_ne = 1u << 5;
constexpr u32 cr4_osfxsr = 1u << 9;
constexpr u32 cr4_osxmmexcpt = 1u << 10;
constexpr u32 cr4_osxsave = 1u << 18;

u8* image_of(task_record* t) { return t->arch.fpu_area->bytes; }
u16 get16(const u8* p) { return u16(p[0] | p[1] << 8); }
void put16(u8* p, u16 v) { p[0] = u8(v); p[1] = u8(v >> 8); }
void put32(u8* p, u32 v) { memcpy(p, &v, 4); }

void ts_set() { cr0_write(cr0_read() | cr0_ts); }
void ts_clear() { cr0_write(cr0_read() & ~cr0_ts); }

bool sse_present;

}  // namespace

// ---- the instructions ----

#if KERN_IMAGE
fpu_save_kind fpu_registers_save(fpu_state_area* a) {
    switch (fpu_image_format) {
    case fpu_format_xsave:
        asm volatile("xsave %0" : "+m"(*a) : "a"(~0u), "d"(~0u) : "memory");
        return fpu_save_xsave;
    case fpu_format_fxsave:
        asm volatile("fxsave %0" : "=m"(*a) : : "memory");
        return fpu_save_fxsave;
    default:
        asm volatile("fnsave %0; fwait" : "=m"(*a) : : "memory");
        return fpu_save_fnsave;
    }
}

// A faulting restore (an image the processor refuses) resumes after it with -1.
int fpu_registers_restore(fpu_state_area* a) {
    int r = 0;
    switch (fpu_image_format) {
    case fpu_format_xsave:
        asm volatile("1: xrstor %1\n2:\n"
                     ".pushsection .text.fixup, \"ax\"\n3: movl $-1, %0\n jmp 2b\n.popsection\n"
                     KERN_EXTABLE_ENTRY("1b", "3b")
                     : "+r"(r) : "m"(*a), "a"(~0u), "d"(~0u) : "memory");
        break;
    case fpu_format_fxsave:
        asm volatile("1: fxrstor %1\n2:\n"
                     ".pushsection .text.fixup, \"ax\"\n3: movl $-1, %0\n jmp 2b\n.popsection\n"
                     KERN_EXTABLE_ENTRY("1b", "3b")
                     : "+r"(r) : "m"(*a) : "memory");
        break;
    default:
        asm volatile("frstor %0" : : "m"(*a) : "memory");
        break;
    }
    return r;
}

void fpu_exceptions_clear() { asm volatile("fnclex" : : : "memory"); }
#else
// The host build has no FPU of its own to hand over: tests install their machine operations.
fpu_save_kind fpu_registers_save(fpu_state_area*) { return fpu_save_kind(2 - fpu_image_format); }
int fpu_registers_restore(fpu_state_area*) { return 0; }
void fpu_exceptions_clear() {}
#endif

bool fpu_live_state_save(fpu_state_area* area) {
    fpu_save_kind kind = switch_machine->fpu_save(area);
    if (kind == fpu_save_fnsave) return false;
    if (kind == fpu_save_xsave && !(area->bytes[xsave_header_offset] & 1)) return true;
    if (get16(area->bytes + 2) & 0x80) {
        switch_machine->fpu_clear_exceptions();
        return false;
    }
    return true;
}

// ---- start-up ----

void fpu_globals_compute(fpu_format format, bool sse) {
    fpu_image_format = format;
    sse_present = sse;
    memset(xstate_component_offsets, 0, sizeof(xstate_component_offsets));
    memset(xstate_component_sizes, 0, sizeof(xstate_component_sizes));
    memset(xstate_init_image, 0, sizeof(xstate_init_image));
    memset(xstate_sw_descriptor, 0, sizeof(xstate_sw_descriptor));
    memset(xstate_trace_sw_bytes, 0, sizeof(xstate_trace_sw_bytes));
    xsave_feature_mask = 0;
    mxcsr_allowed_mask = 0xffbf;
    if (format == fpu_format_fsave) {
        fpu_state_image_size = fsave_image_size;
        signal_fpu_area_size = fsave_image_size;
        return;
    }
    // The fxsave part of the initial image: control 0x37f, MXCSR at its default.
    put16(xstate_init_image, 0x37f);
    if (sse) put32(xstate_init_image + fx_mxcsr_offset, default_mxcsr);
    if (format == fpu_format_fxsave) {
        fpu_state_image_size = fxsave_image_size;
        signal_fpu_area_size = fsave_image_size + fxsave_image_size;
        return;
    }
    cpuid_result d = cpuid(0xd, 0);
    // The user components this system knows, each group whole or not at all (a processor
    // refuses XCR0 values that split one): AVX, the two MPX parts, the three AVX-512 parts
    // (which need AVX), protection keys; all within the image limit.
    u64 supported = (d.eax | u64(d.edx) << 32) & 0x2ff;
    u64 mask = supported & 3;
    xstate_component_offsets[0] = 0;
    xstate_component_sizes[0] = 160;
    xstate_component_offsets[1] = fx_xmm_offset;
    xstate_component_sizes[1] = 256;
    for (u32 i = 2; i < xstate_max_components; i++) {
        if (!(supported & (1ull << i))) continue;
        cpuid_result c = cpuid(0xd, i);
        if (!c.eax || c.ebx + c.eax > xstate_image_limit) continue;
        xstate_component_sizes[i] = c.eax;
        xstate_component_offsets[i] = c.ebx;
        mask |= 1ull << i;
    }
    if ((mask & 0x18) != 0x18) mask &= ~u64(0x18);
    if ((mask & 0xe0) != 0xe0 || !(mask & 4)) mask &= ~u64(0xe0);
    u32 size = xsave_min_size;
    for (u32 i = 2; i < xstate_max_components; i++) {
        if (!(mask & (1ull << i))) {
            xstate_component_sizes[i] = xstate_component_offsets[i] = 0;
            continue;
        }
        u32 end = xstate_component_offsets[i] + xstate_component_sizes[i];
        if (end > size) size = end;
    }
    xsave_feature_mask = mask;
    fpu_state_image_size = size;
    signal_fpu_area_size = fsave_image_size + size + 4;
    auto* sw = reinterpret_cast<xstate_sw_record*>(xstate_sw_descriptor);
    sw->magic1 = fp_xstate_magic1;
    sw->extended_size = signal_fpu_area_size;
    sw->feature_mask = mask;
    sw->xstate_size = size;
    memcpy(xstate_trace_sw_bytes, &mask, sizeof(mask));
}

void xsave_enable_cpu() {
    cr4_features_shadow |= cr4_osxsave;
    cr4_write(cr4_read() | cr4_osxsave);
#if KERN_IMAGE
    asm volatile("xsetbv" : : "c"(0u), "a"(u32(xsave_feature_mask)), "d"(u32(xsave_feature_mask >> 32)));
#endif
}

void fpu_cpu_init() {
    cr0_write((cr0_read() & ~cr0_em) | cr0_mp | cr0_ne);
    u32 cr4 = 0;
    if (fpu_image_format != fpu_format_fsave) cr4 |= cr4_osfxsr;
    if (sse_present) cr4 |= cr4_osxmmexcpt;
    cr4_features_shadow |= cr4;
    if (cr4) cr4_write(cr4_read() | cr4);
    if (fpu_image_format == fpu_format_xsave) xsave_enable_cpu();
#if KERN_IMAGE
    ts_clear();
    asm volatile("fninit" : : : "memory");
#endif
    // Nobody's state is live: the first FPU instruction of a task traps into the lazy restore.
    this_cpu(fpu_state_owner) = nullptr;
    ts_set();
}

void fpu_boot_setup() {
    const cpu_descriptor* c = &boot_cpu_info;
    fpu_format f = cpu_has(c, feat_xsave)  ? fpu_format_xsave
                   : cpu_has(c, feat_fxsr) ? fpu_format_fxsave
                                           : fpu_format_fsave;
    fpu_globals_compute(f, cpu_has(c, feat_sse));
    fpu_cpu_init();
#if KERN_IMAGE
    if (f != fpu_format_fsave) {
        // The mask of MXCSR bits the processor accepts, from an fxsave of the cleared registers.
        alignas(64) static u8 probe[xstate_image_limit];
        memset(probe, 0, sizeof(probe));
        ts_clear();
        asm volatile("fxsave %0" : "=m"(*reinterpret_cast<u8(*)[512]>(probe)) : : "memory");
        ts_set();
        u32 m;
        memcpy(&m, probe + fx_mxcsr_mask_offset, 4);
        mxcsr_allowed_mask = m ? m : 0xffbf;
    }
#endif
    fpu_area_cache = slab_cache_create("fpu_area", fpu_state_image_size, 64, slab_panic, nullptr);
    const char* names[] = {"fsave", "fxsave", "xsave"};
    log_printf(KERN_INFO "FPU: %s images of %u bytes, signal area %u bytes, features %#llx\n", names[f],
               fpu_state_image_size, signal_fpu_area_size, xsave_feature_mask);
}

// ---- the task's image ----

void fpu_state_save_now(task_record* t) {
    if (t->arch.fpu_live) {
        fpu_live_state_save(t->arch.fpu_area);
        t->arch.fpu_live = 0;
        this_cpu(fpu_state_owner) = nullptr;
        ts_set();
    } else {
        t->fpu_switch_count = 0;
    }
}

void fpu_state_area_init(task_record* t) {
    u8* p = image_of(t);
    memset(p, 0, fpu_state_image_size);
    if (fpu_image_format == fpu_format_fsave) {
        put32(p, 0xffff037f);
        put32(p + 4, 0xffff0000);
        put32(p + 8, 0xffffffff);
        put32(p + 24, 0xffff0000);
        return;
    }
    put16(p, 0x37f);
    if (sse_present) put32(p + fx_mxcsr_offset, default_mxcsr);
}

int fpu_state_area_get(task_record* t) {
    if (t->task_flags & task_flag_used_math) {
        if (t == current_task()) {
            preempt_guard g;
            fpu_state_save_now(t);
        }
        t->arch.fpu_last_cpu = fpu_no_cpu;
        return 0;
    }
    if (!t->arch.fpu_area) {
        auto* a = static_cast<fpu_state_area*>(slab_cache_alloc_plain(fpu_area_cache, alloc_kernel));
        if (!a) return -enomem;
        KERN_WARN_ONCE_IF(uptr(a) & 15);
        t->arch.fpu_area = a;
    }
    fpu_state_area_init(t);
    t->task_flags |= task_flag_used_math;
    return 0;
}

void fpu_state_drop(task_record* t) {
    preempt_guard g;
    if (!t->arch.fpu_live) return;
    // The registers are thrown away: clearing pending exceptions stands for waiting on them,
    // so no fault can come of it.
    fpu_exceptions_clear();
    this_cpu(fpu_state_owner) = nullptr;
    t->arch.fpu_live = 0;
    ts_set();
}

void fpu_state_area_release(task_record* t) {
    fpu_state_area* a = t->arch.fpu_area;
    t->arch.fpu_area = nullptr;
    if (a) cache_object_free(fpu_area_cache, a);
}

bool fpu_usable_in_irq() {
    s32 n = preempt_count();
    if (!(n & (softirq_unit | hardirq_mask | nmi_unit))) return true;
    register_frame* f = this_cpu(irq_register_frame);
    if (f && frame_from_user(f)) return true;
    task_record* t = current_task();
    return t && !t->arch.fpu_live && (cr0_read() & cr0_ts);
}

void kernel_fpu_section_begin() {
    KERN_WARN_ONCE_IF(!fpu_usable_in_irq());
    preempt_disable();
    task_record* t = current_task();
    if (t && t->arch.fpu_live) {
        fpu_live_state_save(t->arch.fpu_area);
        t->arch.fpu_live = 0;
    } else {
        this_cpu(fpu_state_owner) = nullptr;
        ts_clear();
    }
}

void kernel_fpu_section_end() {
    ts_set();
    preempt_enable();
}

// Every XSAVE processor may leave components in their initial state unwritten (the optimised
// variant is only the more eager one), so the image is completed whenever XSAVE is used.
void xsave_header_sanitize(task_record* t) {
    if (fpu_image_format != fpu_format_xsave) return;
    KERN_WARN_ONCE_IF(t->arch.fpu_live);
    u8* p = image_of(t);
    u64 b;
    memcpy(&b, p + xsave_header_offset, 8);
    if ((b & xsave_feature_mask) == xsave_feature_mask) return;
    if (!(b & 1)) {
        put16(p, 0x37f);
        memset(p + 2, 0, 0x18 - 2);  // status, tag, opcode, ip and data pointer
        memset(p + fx_regs_offset, 0, 128);
    }
    if (!(b & 2)) memset(p + fx_xmm_offset, 0, 256);
    for (u32 i = 2; i < xstate_max_components; i++) {
        if (!(xsave_feature_mask & (1ull << i)) || (b & (1ull << i))) continue;
        memcpy(p + xstate_component_offsets[i], xstate_init_image + xstate_component_offsets[i],
               xstate_component_sizes[i]);
    }
}

}  // namespace kern
