// The virtual shared object and the fast system-call entry's machine registers.
#include "x86/vdso/vdso.h"

#include "base/hw.h"
#include "base/init_calls.h"
#include "base/lib/string.h"
#include "base/preempt.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/space/commit.h"
#include "memory/space/mmap.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/rwsem.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/paging/fixmap.h"
#include "x86/paging/page_table.h"
#include "x86/task/segments.h"
#include "x86/task/task_arch.h"
#include "x86/task/thread.h"

namespace kern {

u32 vdso_mode = vdso_mode_placed;
page_record* vdso_page_list[2];
u32 vdso_compat_state;
constinit const region_record gate_area_record = {
    .owner = nullptr,
    .start = vdso_compat_base,
    .end = vdso_compat_base + 0x1000,
    .flags = rf_read | rf_exec | rf_may_read | rf_may_exec,
};

#if KERN_IMAGE
extern "C" const u8 vdso_image_start[];
extern "C" const u32 vdso_image_bytes;
const u8* vdso_image = vdso_image_start;
u32 vdso_image_size;  // vdso_image_bytes, taken at the first preparation
extern "C" void syscall_sysenter_entry();
#else
const u8* vdso_image;
u32 vdso_image_size;
extern "C" void syscall_sysenter_entry() {}
#endif

namespace {

constexpr u32 msr_sysenter_esp = 0x175, msr_sysenter_eip = 0x176;
constexpr u64 prot_user_read = 0x25;   // present, user, accessed
constexpr u64 prot_none = 0x120;       // not present: no access
constexpr u32 vdso_region_flags = 0x75;  // read, execute, may read, may write, may execute
// Without SYSENTER the entry is the software interrupt: int $0x80; ret.
constexpr u8 int80_entry[] = {0xcd, 0x80, 0xc3};

}  // namespace

int vdso_page_prepare() {
    if (vdso_page_list[0]) return 0;
#if KERN_IMAGE
    if (!vdso_image_size && vdso_image == vdso_image_start) vdso_image_size = vdso_image_bytes;
#endif
    if (!vdso_image || vdso_image_size > 0x1000 || vdso_image_size < vdso_sysenter_return_offset) return -enoexec;
    page_record* p = pages_alloc(alloc_kernel | alloc_zero, 0);
    if (!p) return -enomem;
    u8* page = static_cast<u8*>(page_address(p));
    memcpy(page, vdso_image, vdso_image_size);
    if (!cpu_has(&boot_cpu_info, feat_sep)) memcpy(page + vdso_entry_offset, int80_entry, sizeof int80_entry);
    vdso_page_list[0] = p;
    return 0;
}

void sysenter_enable_cpu() {
    preempt_guard g;
    if (!cpu_has(&boot_cpu_info, feat_sep)) return;
    cpu_tss_record* tss = this_cpu_ptr(&cpu_tss);
    tss->sp1 = u32(uptr(tss)) + sizeof(cpu_tss_record);
    tss->ss1 = kernel_code_selector;
    msr_write(msr_sysenter_cs, kernel_code_selector);
    msr_write(msr_sysenter_esp, tss->sp1);
    msr_write(msr_sysenter_eip, u32(uptr(&syscall_sysenter_entry)));
}

namespace {

int vdso_boot_setup() {
    sysenter_enable_cpu();
    return vdso_page_prepare();
}
KERN_INIT_CALL(vdso_boot_setup);

}  // namespace

int vdso_map_for_exec(exec_request*, int) {
    if (vdso_mode == vdso_mode_off) return 0;
    if (!vdso_page_list[0]) return -enomem;
    task_record* t = current_task();
    address_space_record* space = t->own_address_space;
    if (!space) return -einval;
    rw_sem_write(&space->region_sem);
    u32 compat = vdso_mode == vdso_mode_compat;
    if (compat != vdso_compat_state) {
        vdso_compat_state = compat;
        u64 phys = u64(page_to_pfn(vdso_page_list[0])) << 12;
        fixmap_slot_set(vdso_fixmap_slot, phys, compat ? prot_user_read : prot_none);
        tlb_flush_all_cpus();
    }
    int err = 0;
    if (compat) {
        space->vdso_base = vdso_compat_base;
    } else {
        long a = mapping_address_choose(space, nullptr, 0, 0x1000, 0, 0);
        if (a < 0 && a >= -4095) {
            space->vdso_base = 0;
            err = int(a);
        } else {
            space->vdso_base = uptr(a);
            err = fixed_pages_mapping_install(space, uptr(a), 0x1000, vdso_region_flags, vdso_page_list);
            if (err) space->vdso_base = 0;
        }
    }
    if (!err) current_thread()->sysenter_return_ip = u32(space->vdso_base + vdso_sysenter_return_offset);
    rw_sem_release_write(&space->region_sem);
    return err;
}

const char* vdso_region_name(const region_record* r) {
    if (r && r->owner && r->owner->vdso_base && r->start == r->owner->vdso_base) return "[vdso]";
    return nullptr;
}

const region_record* gate_area_region(const address_space_record* space) {
    if (!space || space->vdso_base != vdso_compat_base) return nullptr;
    return &gate_area_record;
}

int gate_area_contains(const address_space_record* space, uptr address) {
    const region_record* g = gate_area_region(space);
    return g && address >= g->start && address < g->end;
}

int gate_area_contains_no_mm(uptr) { return 0; }

}  // namespace kern
