// Runtime code patching. Replacements are written while nothing else can run the code (start-up,
// or a module before its init); lock sites are switched on live code one byte at a time under
// text_patch_mutex, the registry under patch_module_mutex (always taken first).
//
//   lock site element e (s32) --(e + *e)--> 0xf0 lock prefix   <->   0x3e segment prefix
#include "x86/cpu/code_patch.h"

#include "base/assertion.h"
#include "base/hw.h"
#include "base/init_calls.h"
#include "base/lib/string.h"
#include "base/linear_map.h"
#include "base/log.h"
#include "core/kernel/cpu_hotplug.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "sched/waits/mutex.h"
#include "sched/waits/notifier.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/cpu/cpu_teardown.h"
#include "x86/paging/fixmap.h"
#include "x86/paging/image_protect.h"

#if KERN_IMAGE
extern "C" char kernel_text_start[], kernel_text_end[];
extern "C" const kern::s32 lock_sites_start[], lock_sites_end[];
#endif

namespace kern {

u8 lock_patching_disabled, lock_patching_once, patch_debug_enabled;
u8 smp_code_mode = 1;
sleeping_mutex text_patch_mutex = SLEEPING_MUTEX_INIT(text_patch_mutex);

namespace {

// The processors' recommended sequences of one to eight bytes (the long no-operation forms).
constexpr u8 nops[] = {
    0x90,
    0x66, 0x90,
    0x0f, 0x1f, 0x00,
    0x0f, 0x1f, 0x40, 0x00,
    0x0f, 0x1f, 0x44, 0x00, 0x00,
    0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00,
    0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00,
    0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00,
};
// Index 9: the five-byte no-op that replaces a function-entry call while other CPUs may run
// it; one instruction, so a CPU never executes half of it. Chosen at start-up by the CPU.
u8 atomic_nop5[5] = {0x0f, 0x1f, 0x44, 0x00, 0x00};
const u8* long_nops[10] = {nullptr, nops, nops + 1, nops + 3, nops + 6, nops + 10, nops + 15, nops + 21, nops + 28,
                           atomic_nop5};

sleeping_mutex patch_module_mutex = SLEEPING_MUTEX_INIT(patch_module_mutex);
list_node patch_module_list = KERN_LIST_HEAD_INIT(patch_module_list);

void nops_fill(u8* at, u32 length) {
    while (length) {
        u32 n = length > 8 ? 8 : length;
        memcpy(at, best_nops_table_ptr[n], n);
        at += n;
        length -= n;
    }
}

bool in_kernel_text(const u8* address) {
#if KERN_IMAGE
    return address >= reinterpret_cast<u8*>(kernel_text_start) && address < reinterpret_cast<u8*>(kernel_text_end);
#else
    (void)address;
    return false;
#endif
}

// One byte of code other CPUs may be running. Module code lies in writable module memory, so
// the store goes there; the kernel's text is read-only once start-up is over, so its byte is
// written through a writable alias of its frame (the text's own mapping never changes, and
// the function tracer may switch that mapping at any time). The serialising instruction makes
// this CPU see the new byte.
void text_write_live(u8* address, u8 byte) {
    if (in_kernel_text(address) && kernel_text_is_readonly) {
        u8* alias = static_cast<u8*>(temp_map_frame(u64(virt_to_phys(address)) >> 12)) + (uptr(address) & 0xfff);
        __atomic_store_n(alias, byte, __ATOMIC_RELAXED);
        temp_map_atomic_release(alias);
    } else {
        __atomic_store_n(address, byte, __ATOMIC_RELAXED);
    }
    cpuid(1);
}

void lock_sites_walk(const s32* first, const s32* end, u8* text, u8* text_end, u8 from, u8 to) {
    if (lock_patching_disabled) return;
    mutex_acquire(&text_patch_mutex);
    for (const s32* e = first; e < end; e++) {
        if (!*e) continue;
        u8* p = reinterpret_cast<u8*>(uptr(e)) + *e;
        if (p >= text && p < text_end && *p == from) text_write_live(p, to);
    }
    mutex_release(&text_patch_mutex);
}

void uniprocessor_feature_set(bool on) {
    u32 word = feature_uniprocessor >> 5, bit = 1u << (feature_uniprocessor & 31);
    u32* words[2] = {&boot_cpu_info.features[word], &this_cpu(percpu_cpu_info).features[word]};
    for (u32* w : words) {
        if (on) __atomic_fetch_or(w, bit, __ATOMIC_SEQ_CST);
        else __atomic_fetch_and(w, ~bit, __ATOMIC_SEQ_CST);
    }
}

}  // namespace

const u8* const* best_nops_table_ptr = long_nops;

void atomic_nop5_select(u8 family) {
    // The long no-op forms exist from family 6 on; before it, a segment-prefixed lea that
    // moves a register onto itself is one 5-byte instruction too.
    static constexpr u8 lea_nop5[5] = {0x3e, 0x8d, 0x74, 0x26, 0x00};
    if (family < 6) memcpy(atomic_nop5, lea_nop5, 5);
}

void* text_write_early(void* address, const void* bytes, size_t length) {
    u32 flags = irq_save();
    memcpy(address, bytes, length);
    cpuid(1);
    irq_restore(flags);
    return address;
}

void feature_patch_apply(uptr records_start, uptr records_end) {
    if (patch_debug_enabled) log_printf(KERN_DEBUG "feature replacements %#x-%#x\n", u32(records_start), u32(records_end));
    for (uptr at = records_start; at + sizeof(feature_patch_record) <= records_end; at += sizeof(feature_patch_record)) {
        auto* r = reinterpret_cast<feature_patch_record*>(at);
        KERN_ASSERT(r->replacement_length <= r->site_length && r->site_length != 255 && r->feature < 0x140);
        if (!cpu_has(&boot_cpu_info, r->feature)) continue;
        u8* site = reinterpret_cast<u8*>(uptr(&r->site)) + r->site;
        const u8* replacement = reinterpret_cast<const u8*>(uptr(&r->replacement)) + r->replacement;
        u8 buffer[255];
        memcpy(buffer, replacement, r->replacement_length);
        // A relative call keeps its target from the site.
        if (r->replacement_length == 5 && buffer[0] == 0xe8) {
            s32 displacement;
            memcpy(&displacement, buffer + 1, 4);
            displacement += s32(uptr(replacement) - uptr(site));
            memcpy(buffer + 1, &displacement, 4);
        }
        nops_fill(buffer + r->replacement_length, u32(r->site_length - r->replacement_length));
        text_write_early(site, buffer, r->site_length);
    }
}

void lock_sites_to_up(const s32* first, const s32* end, u8* text, u8* text_end) {
    lock_sites_walk(first, end, text, text_end, 0xf0, 0x3e);
}

void lock_sites_to_smp(const s32* first, const s32* end, u8* text, u8* text_end) {
    lock_sites_walk(first, end, text, text_end, 0x3e, 0xf0);
}

void patch_module_register(module_record* module, const char* name, uptr locks_start, uptr locks_end,
                           uptr text_start, uptr text_end) {
    if (lock_patching_disabled) return;
    auto* locks = reinterpret_cast<const s32*>(locks_start);
    auto* locks_end_p = reinterpret_cast<const s32*>(locks_end);
    auto* text = reinterpret_cast<u8*>(text_start);
    auto* text_end_p = reinterpret_cast<u8*>(text_end);
    if (lock_patching_once) {
        if (cpu_has(&boot_cpu_info, feature_uniprocessor)) lock_sites_to_up(locks, locks_end_p, text, text_end_p);
        return;
    }
    // Without memory the range keeps its lock prefixes, which is always correct.
    auto* r = static_cast<patch_module_record*>(sized_alloc(sizeof(patch_module_record), alloc_kernel | alloc_zero));
    if (!r) return;
    *r = {module, name, locks, locks_end_p, text, text_end_p, {nullptr, nullptr}};
    if (patch_debug_enabled) log_printf(KERN_DEBUG "lock sites of %s: %p-%p\n", name, static_cast<void*>(text), static_cast<void*>(text_end_p));
    mutex_acquire(&patch_module_mutex);
    list_add_tail(&r->link, &patch_module_list);
    if (cpu_has(&boot_cpu_info, feature_uniprocessor)) lock_sites_to_up(locks, locks_end_p, text, text_end_p);
    mutex_release(&patch_module_mutex);
}

void patch_module_unregister(module_record* module) {
    if (lock_patching_once || lock_patching_disabled) return;
    mutex_acquire(&patch_module_mutex);
    patch_module_record* found = nullptr;
    list_for_each_entry(r, &patch_module_list, patch_module_record, link)
        if (r->module == module) {
            found = r;
            break;
        }
    if (found) list_del(&found->link);
    mutex_release(&patch_module_mutex);
    if (!found) return;
    if (patch_debug_enabled) log_printf(KERN_DEBUG "lock sites of %s dropped\n", found->name);
    object_free(found);
}

void smp_code_switch(int mp) {
    if (lock_patching_disabled || lock_patching_once || __atomic_load_n(&up_patching_blocked, __ATOMIC_RELAXED)) return;
    KERN_ASSERT(mp || __builtin_popcount(cpu_online_word) <= 1);
    mutex_acquire(&patch_module_mutex);
    if (u8(mp != 0) != smp_code_mode) {
        log_printf(KERN_INFO "switching to %s code\n", mp ? "multi-processor" : "uniprocessor");
        uniprocessor_feature_set(!mp);
        list_for_each_entry(r, &patch_module_list, patch_module_record, link) {
            if (mp) lock_sites_to_smp(r->locks, r->locks_end, r->text, r->text_end);
            else lock_sites_to_up(r->locks, r->locks_end, r->text, r->text_end);
        }
        smp_code_mode = u8(mp != 0);
    }
    mutex_release(&patch_module_mutex);
}

int text_range_has_lock_site(uptr start, uptr end) {
    int found = 0;
    mutex_acquire(&patch_module_mutex);
    list_for_each_entry(r, &patch_module_list, patch_module_record, link) {
        if (uptr(r->text) > end || uptr(r->text_end) < start) continue;
        for (const s32* e = r->locks; e < r->locks_end && !found; e++) {
            if (!*e) continue;
            uptr p = uptr(e) + uptr(*e);
            found = p >= start && p < end;
        }
        if (found) break;
    }
    mutex_release(&patch_module_mutex);
    return found;
}

void kernel_lock_sites_register() {
#if KERN_IMAGE
    patch_module_register(nullptr, "kernel", uptr(lock_sites_start), uptr(lock_sites_end), uptr(kernel_text_start),
                          uptr(kernel_text_end));
    // Every CPU that start-up found is up: alone, the kernel takes the uniprocessor form.
    if (__builtin_popcount(cpu_online_word) == 1) smp_code_switch(0);
#endif
}

namespace {

// A second CPU gets the multi-processor form before it runs; the last but one leaving gives
// the uniprocessor form back.
int code_patch_cpu_event(notify_block*, unsigned long event, void*) {
    switch (event & ~cpu_event_frozen) {
    case cpu_event_prepare_up: smp_code_switch(1); break;
    case cpu_event_dead:
        if (__builtin_popcount(cpu_online_word) == 1) smp_code_switch(0);
        break;
    }
    return 0;
}
notify_block code_patch_cpu_block = {code_patch_cpu_event, nullptr, 0};

int code_patch_start() {
    cpu_notifier_add(&code_patch_cpu_block);
    return 0;
}
KERN_INIT_CALL(code_patch_start);

}  // namespace

}  // namespace kern
