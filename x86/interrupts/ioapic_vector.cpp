// Interrupt vectors per CPU: allocation within the driver's vector domain, release, the maps
// of a CPU coming online, and moving an interrupt to other CPUs with a clean-up IPI.
//
// The search steps by 8 so consecutive interrupts land in different 16-vector priority
// classes; when it passes the system vectors the offset within a class rotates:
//   0x21 0x29 ... 0xe9 | 0x22 0x2a ... 0xea | ... | 0x20 0x28 ...
#include "base/hw.h"
#include "base/log.h"
#include "irq_time/irq/irq_descriptor.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "x86/interrupts/i8259.h"
#include "x86/interrupts/ioapic.h"
#include "x86/entry/system_vector.h"

namespace kern {

namespace {

// Gives each interrupt a vector that is free on the online CPUs of one vector domain and enters it
// in their per-CPU maps, which interrupt entry uses to turn a vector into a number.
// vector_table_lock guards the search and the assignment. A move leaves the old map entries in
// place and sets move_in_progress. Once the interrupt is acknowledged on its new vector, a
// clean-up IPI goes to the old CPUs, whose handler drops the stale entries. Until that IPI is sent
// the record refuses another move.
constexpr u32 syscall_vector = 0x80;
constexpr u32 initial_lowest_system_vector = first_system_vector_used;

struct vector_bits {
    u32 w[8];
};
// Bit v % 32 of word v / 32 stands for vector v: 0x80 is bit 0 of word 4.
constexpr vector_bits initial_system_vectors() {
    vector_bits b = {};
    auto set = [&b](u32 v) { b.w[v / 32] |= 1u << (v % 32); };
    set(irq_move_cleanup_vector);
    set(syscall_vector);
    for (u32 v = initial_lowest_system_vector; v < 256; v++) set(v);
    return b;
}
constexpr vector_bits system_vectors_start = initial_system_vectors();

bool system_vector(u32 v) { return system_vector_bitmap[v / 32] & (1u << (v % 32)); }

s32* map_of(int cpu) { return per_cpu(vector_to_irq_map, cpu).irq; }

}  // namespace

u32 system_vector_bitmap[8] = {system_vectors_start.w[0], system_vectors_start.w[1], system_vectors_start.w[2],
                               system_vectors_start.w[3], system_vectors_start.w[4], system_vectors_start.w[5],
                               system_vectors_start.w[6], system_vectors_start.w[7]};
u32 lowest_system_vector = initial_lowest_system_vector;
u32 vector_cursor = 0x39;  // the first search starts at 0x41
// Matches the cursor modulo 8; the first wrap therefore goes on to offset 2, at 0x22.
u32 vector_cursor_offset = 1;
spinlock vector_table_lock = SPINLOCK_INIT("vector_table_lock");

s32 vector_irq_of(u32 vector) { return vector < 256 ? this_cpu(vector_to_irq_map).irq[vector] : -1; }

// The caller holds vector_table_lock. CPUs in the mask are tried in ascending order, and a domain
// without a free vector only moves the search on to the next CPU.
int vector_assign(u32 irq, irq_config_record* cfg, cpu_bits mask) {
    // old_domain has room for one earlier domain, so a second move must wait for the first.
    if (cfg->move_in_progress) return -ebusy;
    cpu_bits online = cpu_online_mask();
    // A vector that already reaches an allowed online CPU is kept.
    if (cfg->vector && (cfg->domain & online & mask)) return 0;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!(mask & online & (1u << cpu))) continue;
        cpu_bits domain = apic_ops_ptr->vector_domain(cpu);
        u32 vector = vector_cursor, offset = vector_cursor_offset;
        const u32 start = vector;
        for (;;) {
            vector += 8;
            // From 0xe9 the step gives 0xf1; if that is past the limit, offset 1 becomes 2 and the
            // search resumes at 0x22. After offset 7 comes 0.
            if (vector >= lowest_system_vector) {
                offset = (offset + 1) % 8;
                vector = 0x20 + offset;
            }
            // Tested before the skips below, so a full round without a free vector ends the loop.
            if (vector == start) break;
            if (system_vector(vector)) continue;
            bool taken = false;
            // One number is used across the domain, so it must be unused on each online CPU there.
            for (int c = 0; c < max_cpus && !taken; c++)
                if ((domain & online & (1u << c)) && map_of(c)[vector] != -1) taken = true;
            if (taken) continue;
            vector_cursor = vector;
            vector_cursor_offset = offset;
            // The interrupt can still arrive on its old vector, so those map entries stay. The old
            // vector number is not saved; clean-up finds the entries by interrupt number.
            if (cfg->vector) {
                cfg->move_in_progress = 1;
                cfg->old_domain = cfg->domain;
            }
            for (int c = 0; c < max_cpus; c++)
                if (domain & online & (1u << c)) map_of(c)[vector] = s32(irq);
            cfg->vector = u8(vector);
            cfg->domain = domain;
            return 0;
        }
    }
    return -enospc;
}

// Takes the lock itself, so it must not be called with vector_table_lock held.
int vector_assign_locked(u32 irq, irq_config_record* cfg, cpu_bits mask) {
    spinlock_irqsave_guard g(&vector_table_lock);
    return vector_assign(irq, cfg, mask);
}

// The caller holds vector_table_lock. Maps of offline CPUs are not touched; vector_map_cpu_online
// drops what is stale in them later.
void vector_release(u32 irq, irq_config_record* cfg) {
    if (!cfg->vector) panic_halt("releasing interrupt %u without a vector", irq);
    cpu_bits online = cpu_online_mask();
    for (int c = 0; c < max_cpus; c++)
        if (cfg->domain & online & (1u << c)) map_of(c)[cfg->vector] = -1;
    cfg->vector = 0;
    cfg->domain = 0;
    if (!cfg->move_in_progress) return;
    for (int c = 0; c < max_cpus; c++) {
        if (!(cfg->old_domain & online & (1u << c))) continue;
        // With the old vector number unknown, the whole range is searched for this interrupt.
        for (u32 v = 0x20; v < 256; v++)
            if (map_of(c)[v] == s32(irq)) map_of(c)[v] = -1;
    }
    cfg->move_in_progress = 0;
}

int vector_in_use_anywhere(u32 vector) {
    cpu_bits online = cpu_online_mask();
    for (int c = 0; c < max_cpus; c++)
        if ((online & (1u << c)) && map_of(c)[vector] != -1) return 1;
    return 0;
}

void vector_map_cpu_online(int cpu) {
    spinlock_raw_acquire(&vector_table_lock);
    s32* map = map_of(cpu);
    cpu_bits bit = 1u << cpu;
    for (u32 irq = 0; irq < 256; irq++) {
        irq_config_record* cfg = irq_config_of(irq);
        if (!cfg || !cfg->vector) continue;
        // Legacy lines the IO-APIC does not serve are not entered here; they rely on the mapping
        // every CPU's map starts with.
        if (irq < legacy_pic_ops->line_count && !(ioapic_legacy_irq_mask & (1u << irq))) continue;
        if (cfg->domain & bit) map[cfg->vector] = s32(irq);
    }
    // The map may hold a stale copy: drop entries whose interrupt is not served here.
    for (u32 v = 0x20; v < 256; v++) {
        s32 irq = map[v];
        if (irq < 0) continue;
        irq_config_record* cfg = irq_config_of(u32(irq));
        // The starting map has vector 0x30 for interrupt 0, for example; if that interrupt's
        // domain is now CPU 0 alone, CPU 1 drops the entry.
        if (!cfg || !(cfg->domain & bit) || cfg->vector != v) map[v] = -1;
    }
    spinlock_raw_release(&vector_table_lock);
}

// ---- moving an interrupt ----

void irq_move_cleanup_send(irq_config_record* cfg) {
    cpu_bits targets = cfg->old_domain & cpu_online_mask();
    if (targets) apic_ops_ptr->ipi_to_mask(targets, irq_move_cleanup_vector);
    // The handler tests this flag under the descriptor lock, so a sender holding that lock has
    // cleared it before another CPU looks.
    cfg->move_in_progress = 0;
}

namespace {
// The interrupt now arrives on its new vector here: the old vectors can go.
[[gnu::cold]] void move_complete_check(irq_config_record* cfg) {
    register_frame* f = this_cpu(irq_register_frame);
    if (!f) return;
    // The entry frame holds the vector inverted: ~0x41 in orig_ax gives back 0x41.
    u32 vector = ~f->orig_ax & 0xff;
    // An interrupt that still came in on the old vector leaves the move open.
    if (vector == cfg->vector && (cfg->domain & (1u << this_cpu_id()))) irq_move_cleanup_send(cfg);
}
}  // namespace

void irq_move_complete(irq_config_record* cfg) {
    if (kern_likely(!cfg->move_in_progress)) return;
    move_complete_check(cfg);
}

// Ends a move without waiting for an interrupt on the new vector.
void irq_move_force_complete(u32 irq) {
    irq_config_record* cfg = irq_config_of(irq);
    if (cfg && cfg->move_in_progress) irq_move_cleanup_send(cfg);
}

void irq_move_cleanup_handler(register_frame* frame) {
    apic_eoi();
    system_vector_context ctx(frame);
    int cpu = this_cpu_id();
    s32* map = map_of(cpu);
    rcu_reader_enter();   // the descriptors are found without the descriptor mutex
    for (u32 v = 0x20; v < 256; v++) {
        s32 irq = map[v];
        if (irq < 0) continue;
        irq_descriptor* d = irq_descriptor_of(u32(irq));
        irq_config_record* cfg = irq_config_of(u32(irq));
        if (!d || !cfg) continue;
        spinlock_raw_acquire(&d->lock);
        // An unfinished move keeps its entries because the old vector may still be in use, and the
        // current vector on a CPU of the domain is live.
        bool keep = cfg->move_in_progress || (v == cfg->vector && (cfg->domain & (1u << cpu)));
        if (!keep) {
            // Request bits lie in words 16 bytes apart: vector 0x61 is bit 1 of the word at 0x30.
            // Dropping the entry of a pending vector would leave that interrupt without a line on
            // arrival, so the handler calls itself again.
            if (apic_read(apic_reg_irr + (v / 32) * 16) & (1u << (v % 32)))
                apic_ops_ptr->ipi_to_self(irq_move_cleanup_vector);  // still pending: later
            else
                map[v] = -1;
        }
        spinlock_raw_release(&d->lock);
    }
    rcu_reader_exit();
}

}  // namespace kern
