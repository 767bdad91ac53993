// Probe registration and the breakpoint bytes. Records sit in a 64-bucket table by address;
// readers (the breakpoint handler) walk a bucket without locks, writers hold probe_mutex.
// Every byte written to live code is written under text_patch_mutex.
#include "base/assertion.h"
#include "base/init_calls.h"
#include "base/hw.h"
#include "base/lib/insn_decode.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/probes/probe.h"
#include "base/probes/probe_internal.h"
#include "memory/cache/fault_safe_access.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/notifier.h"
#include "services/module.h"
#include "services/module_record.h"
#include "services/symbol_table.h"
#include "trace/function/fnhook.h"
#include "x86/cpu/code_patch.h"
#include "x86/paging/image_protect.h"

#if KERN_IMAGE
extern "C" char kernel_text_end[], lock_text_start[], probe_text_start[], probe_text_end[];
#endif

namespace kern {

probe_record* probe_table[probe_buckets];
u8 probes_disarmed;
sleeping_mutex probe_mutex = SLEEPING_MUTEX_INIT(probe_mutex);

namespace {

constexpr u8 breakpoint_opcode = 0xcc;

// Code a probe must never sit on: what runs between the breakpoint and the end of the step,
// what rewrites code (the patchers, stop-the-machine), the function tracer's stub whose bytes
// it rewrites, and the NMI path. Names as the symbol table gives them.
constexpr const char* const refused_prefixes[] = {
    "probe_", "return_probe_", "trap_", "nmi_", "fatal_event_", "exception_fixup", "fault_safe_",
    "fnhook_", "graph_", "entry_trace_hook", "mcount", "text_write", "text_byte_write", "text_range_",
    "kernel_text_", "lock_sites_", "nops_fill", "feature_patch_", "patch_module_", "smp_code_switch",
    "uniprocessor_feature_set", "stop_machine", "stop_cpus", "stopper_", "halt_all_cpus_and_run", "cpu_stop",
    "spinlock_",   // the return probes' instance lock: a return probe there would wait for itself
};

bool refused_name(const char* name) {
    for (const char* p : refused_prefixes)
        if (!strncmp(name, p, strlen(p))) return true;
    return false;
}

// One byte of live code, with the text open for writing (probe_text_begin).
int text_byte_write(uptr at, u8 byte) {
    long r = fault_safe_kernel_write(reinterpret_cast<void*>(at), &byte, 1);
    cpuid(1);
    return r ? -14 : 0;
}

}  // namespace

// The function tracer opens and closes the text for writing too: holding its mutex keeps the
// two from closing it under each other. Its mutex comes first, then text_patch_mutex.
void probe_text_begin() {
    mutex_acquire(&fnhook_mutex);
    mutex_acquire(&text_patch_mutex);
    kernel_text_writable();
}

void probe_text_end() {
    kernel_text_readonly();
    mutex_release(&text_patch_mutex);
    mutex_release(&fnhook_mutex);
}

u32 probe_bucket_of(uptr address) { return u32((address ^ (address >> 6) ^ (address >> 12)) & (probe_buckets - 1)); }

probe_record* probe_lookup(uptr address) {
    for (probe_record* p = __atomic_load_n(&probe_table[probe_bucket_of(address)], __ATOMIC_ACQUIRE); p;
         p = __atomic_load_n(&p->hash_next, __ATOMIC_ACQUIRE))
        if (p->address == address && !(p->flags & probe_flag_gone)) return p;
    return nullptr;
}

// The address a probe asks for, checked: 0 or -2, -22.
int probe_address_check(probe_record* p) {
    uptr a = p->address;
    if (p->symbol) {
        if (p->address) return -22;   // a symbol or an address, never both
        uptr base = symbol_address_by_name(p->symbol);
        if (!base) return -2;
        a = base + p->offset;
    } else {
        a += p->offset;
    }
    if (!a) return -22;
#if KERN_IMAGE
    // The image's text but its entry stubs and the probe code; or a module's code.
    if (symbol_is_kernel_address(a) && (a < uptr(lock_text_start) || a >= uptr(kernel_text_end))) return -22;
    if (a >= uptr(probe_text_start) && a < uptr(probe_text_end)) return -22;
#endif
    // On an instruction boundary: decoded from the start of the function that holds it.
    u32 size = 0, offset = 0;
    if (symbol_size_offset(a, &size, &offset)) {
        char name[symbol_name_size];
        if (!symbol_name_of_address(a, name) && refused_name(name)) return -22;
        uptr at = a - offset;
        while (at < a) {
            u8 bytes[insn_max_length];
            if (fault_safe_kernel_read(bytes, reinterpret_cast<const void*>(at), insn_max_length)) return -22;
            insn_info i;
            int n = insn_decode(bytes, insn_max_length, &i);
            // A breakpoint of another probe stands for the byte it displaced.
            if (n < 0 && bytes[0] == breakpoint_opcode) {
                probe_record* other = probe_lookup(at);
                if (!other) return -22;
                n = other->length;
            }
            if (n <= 0) return -22;
            at += uptr(n);
        }
        if (at != a) return -22;
    } else {
#if KERN_IMAGE
        return -22;
#endif
    }
    p->address = a;
    return 0;
}

namespace {

// Probes may share an address: the breakpoint stays while any of them is armed.
probe_record* other_armed(const probe_record* p) {
    for (probe_record* o = probe_table[probe_bucket_of(p->address)]; o; o = o->hash_next)
        if (o != p && o->address == p->address && o->armed) return o;
    return nullptr;
}

}  // namespace

void probe_arm(probe_record* p) {
    if (p->armed) return;
    if (other_armed(p) || !text_byte_write(p->address, breakpoint_opcode)) p->armed = 1;
}

void probe_disarm(probe_record* p) {
    if (!p->armed) return;
    if (other_armed(p) || !text_byte_write(p->address, p->saved_opcode)) p->armed = 0;
}

int probe_is_exempt(const probe_record* p) { return (p->flags & probe_flag_exempt) != 0; }

int probe_register(probe_record* p) {
    p->armed = 0;
    p->missed = 0;
    p->slot = nullptr;
    p->flags &= ~probe_flag_gone;
    uptr asked = p->address;
    mutex_guard hold(probe_mutex);
    int err = probe_address_check(p);
    u8 bytes[insn_max_length] = {};
    if (!err && fault_safe_kernel_read(bytes, reinterpret_cast<const void*>(p->address), insn_max_length)) err = -22;
    // Another probe's breakpoint stands where its saved byte belongs.
    if (!err)
        if (probe_record* other = probe_lookup(p->address)) bytes[0] = other->saved_opcode;
    if (!err) err = probe_insn_prepare(bytes, insn_max_length, &p->length, &p->fixup);
    // Code another patcher rewrites would go stale under the breakpoint.
    if (!err && (fnhook_text_overlaps_site(p->address, p->address + p->length - 1) ||
                 text_range_has_lock_site(p->address, p->address + p->length)))
        err = -22;
    if (!err) {
        p->slot = probe_slot_alloc();
        if (!p->slot) err = -12;
    }
    if (err) {
        p->address = asked;
        return err;
    }
    memcpy(p->slot, bytes, p->length);
    p->saved_opcode = bytes[0];
    u32 b = probe_bucket_of(p->address);
    p->hash_pprev = &probe_table[b];
    p->hash_next = probe_table[b];
    if (p->hash_next) p->hash_next->hash_pprev = &p->hash_next;
    __atomic_store_n(&probe_table[b], p, __ATOMIC_RELEASE);
    if (!probes_disarmed && !(p->flags & probe_flag_disabled)) {
        probe_text_begin();
        probe_arm(p);
        probe_text_end();
    }
    return 0;
}

void probe_unregister(probe_record* p) {
    {
        mutex_guard hold(probe_mutex);
        if (!p->hash_pprev) {
            // Dropped with its module's code (or never registered): only a slot may be left.
            probe_slot_free(p->slot);
            p->slot = nullptr;
            return;
        }
        probe_text_begin();
        probe_disarm(p);
        probe_text_end();
        __atomic_or_fetch(&p->flags, probe_flag_gone, __ATOMIC_SEQ_CST);
        __atomic_store_n(p->hash_pprev, p->hash_next, __ATOMIC_RELEASE);
        if (p->hash_next) p->hash_next->hash_pprev = p->hash_pprev;
    }
    // Every breakpoint handler runs with interrupts off: after this no CPU is inside one that
    // found the record or steps its slot.
    rcu_wait_grace_sched_flavour();
    mutex_guard hold(probe_mutex);
    probe_slot_free(p->slot);
    p->slot = nullptr;
    p->hash_pprev = nullptr;
    p->hash_next = nullptr;
}

void probe_code_gone(uptr start, uptr end) {
    if (start >= end) return;
    bool dropped = false;
    {
        mutex_guard hold(probe_mutex);
        for (probe_record*& head : probe_table)
            for (probe_record* p = head; p;) {
                probe_record* next = p->hash_next;
                if (p->address >= start && p->address < end) {
                    __atomic_or_fetch(&p->flags, probe_flag_gone, __ATOMIC_SEQ_CST);
                    p->armed = 0;
                    __atomic_store_n(p->hash_pprev, p->hash_next, __ATOMIC_RELEASE);
                    if (p->hash_next) p->hash_next->hash_pprev = p->hash_pprev;
                    p->hash_pprev = nullptr;
                    p->hash_next = nullptr;
                    dropped = true;
                }
                p = next;
            }
    }
    if (!dropped) return;
    rcu_wait_grace_sched_flavour();
}

namespace {

int probe_module_event(notify_block*, unsigned long state, void* data) {
    auto* m = static_cast<module_record*>(data);
    if (!m) return 0;
    if (state == 2) probe_code_gone(uptr(m->core_part), uptr(m->core_part) + m->core_text_size);
    if (state == 0 || state == 2) probe_code_gone(uptr(m->init_part), uptr(m->init_part) + m->init_text_size);
    return 0;
}

notify_block probe_module_block = {probe_module_event, nullptr, 0};

int probe_core_start() {
    module_notifier_register(&probe_module_block);
    return 0;
}
KERN_INIT_CALL(probe_core_start);

}  // namespace

int probe_enable(probe_record* p) {
    mutex_guard hold(probe_mutex);
    if (!p->hash_pprev || (p->flags & probe_flag_gone)) return -22;
    __atomic_and_fetch(&p->flags, ~probe_flag_disabled, __ATOMIC_SEQ_CST);
    if (!probes_disarmed) {
        probe_text_begin();
        probe_arm(p);
        probe_text_end();
        if (!p->armed) return -14;
    }
    return 0;
}

int probe_disable(probe_record* p) {
    mutex_guard hold(probe_mutex);
    if (!p->hash_pprev || (p->flags & probe_flag_gone)) return -22;
    __atomic_or_fetch(&p->flags, probe_flag_disabled, __ATOMIC_SEQ_CST);
    probe_text_begin();
    probe_disarm(p);
    probe_text_end();
    return 0;
}

}  // namespace kern
