// The early log: with the detector asked for on the boot line, the allocators' hooks start
// before the detector's own records can be made (they come from an object cache). Until then
// every hook lands here, and a free crosses out the block's entry; at start the entries still
// standing become tracked objects, so that blocks of early start-up are reported and scanned
// like the rest (an early table pointing at later blocks would otherwise hide them and make
// them look leaked).
//
//   logging --start: replay under the lock (hooks on other CPUs wait)--> done
//
// A log that ran full leaves the detector off: a partial picture would report blocks that
// untracked ones point at.
#include "base/lib/string.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "memory/leaks/leak_objects.h"
#include "memory/objects/leak_detector.h"

namespace kern {

bool leakdet_early_logging;

namespace {

enum early_op : u8 { op_alloc, op_percpu, op_paint, op_area };

struct early_entry {
    uptr address;
    u32 size;
    s32 min_count;
    u32 flags;
    u8 op;
    u8 freed;
};

constexpr u32 early_max = 6144;
early_entry early_log[early_max];
u32 early_used;
bool early_full;
spinlock early_lock = SPINLOCK_INIT("leakdet_early");

}  // namespace

void leakdet_early_begin() {
    spinlock_irqsave_guard g(&early_lock);
    early_used = 0;
    early_full = false;
    __atomic_store_n(&leakdet_early_logging, true, __ATOMIC_RELEASE);
}

bool leakdet_early_take(u8 op, uptr address, u32 size, s32 min_count, u32 flags) {
    spinlock_irqsave_guard g(&early_lock);
    if (!leakdet_early_logging) return false;
    if (early_used == early_max) {
        early_full = true;
    } else {
        early_log[early_used++] = {address, size, min_count, flags, op, 0};
    }
    return true;
}

bool leakdet_early_forget(uptr address, bool percpu) {
    spinlock_irqsave_guard g(&early_lock);
    if (!leakdet_early_logging) return false;
    u8 op = percpu ? op_percpu : op_alloc;
    // The latest entry at the address: an address may have been freed and handed out again.
    for (u32 i = early_used; i-- > 0;) {
        early_entry& e = early_log[i];
        if (e.address == address && e.op == op && !e.freed) {
            e.freed = 1;
            break;
        }
    }
    return true;
}

int leakdet_early_replay() {
    spinlock_irqsave_guard g(&early_lock);
    if (!leakdet_early_logging) return 0;
    if (early_full) {
        __atomic_store_n(&leakdet_early_logging, false, __ATOMIC_RELEASE);
        return -28;
    }
    // Atomic allocations: the lock is held with interrupts off.
    for (u32 i = 0; i < early_used; i++) {
        const early_entry& e = early_log[i];
        if (e.freed) continue;
        switch (e.op) {
        case op_alloc: leakdet_object_create(e.address, e.size, e.min_count, alloc_atomic); break;
        case op_percpu: leakdet_track_percpu_as(reinterpret_cast<const void*>(e.address), e.size, alloc_atomic); break;
        case op_paint: leakdet_paint(e.address, e.min_count); break;
        case op_area: leakdet_scan_area_add(e.address, e.size, alloc_atomic); break;
        }
    }
    early_used = 0;
    __atomic_store_n(&leakdet_early_logging, false, __ATOMIC_RELEASE);
    return 0;
}

// The hooks' entries: the early log while it runs, else the records themselves.
void leakdet_track(const void* block, size_t size, int min_count, allocation_flags flags) {
    if (kern_unlikely(__atomic_load_n(&leakdet_early_logging, __ATOMIC_ACQUIRE)) &&
        leakdet_early_take(op_alloc, uptr(block), u32(size), min_count, flags))
        return;
    leakdet_object_create(uptr(block), u32(size), min_count, flags);
}

void leakdet_untrack(const void* block) {
    if (kern_unlikely(__atomic_load_n(&leakdet_early_logging, __ATOMIC_ACQUIRE)) &&
        leakdet_early_forget(uptr(block), false))
        return;
    leakdet_object_delete_at(uptr(block));
}

void leakdet_track_percpu(const void* area, size_t size) {
    if (kern_unlikely(__atomic_load_n(&leakdet_early_logging, __ATOMIC_ACQUIRE)) &&
        leakdet_early_take(op_percpu, uptr(area), u32(size), 0, 0))
        return;
    leakdet_track_percpu_as(area, size, alloc_kernel);
}

void leakdet_untrack_percpu(const void* area) {
    if (kern_unlikely(__atomic_load_n(&leakdet_early_logging, __ATOMIC_ACQUIRE)) &&
        leakdet_early_forget(uptr(area), true))
        return;
    leakdet_untrack_percpu_now(area);
}

void leakdet_paint_block(const void* block, s32 min_count) {
    if (kern_unlikely(__atomic_load_n(&leakdet_early_logging, __ATOMIC_ACQUIRE)) &&
        leakdet_early_take(op_paint, uptr(block), 0, min_count, 0))
        return;
    leakdet_paint(uptr(block), min_count);
}

void leakdet_scan_area_block(const void* address, size_t size, allocation_flags flags) {
    if (kern_unlikely(__atomic_load_n(&leakdet_early_logging, __ATOMIC_ACQUIRE)) &&
        leakdet_early_take(op_area, uptr(address), u32(size), 0, flags))
        return;
    leakdet_scan_area_add(uptr(address), u32(size), flags);
}

}  // namespace kern
