#pragma once
// What the ring's writer, reader and resize code share: link flags, page walks, the
// inconsistency report and the pieces of a commit.
#include "base/preempt.h"
#include "core/log/warn.h"
#include "trace/ring_buffer.h"

namespace kern {

inline ring_page_desc* ring_link_page(uptr link) { return reinterpret_cast<ring_page_desc*>(link & ~ring_page_flag_mask); }
inline uptr ring_link_flags(uptr link) { return link & ring_page_flag_mask; }
inline uptr ring_link_of(ring_page_desc* page, uptr flags) { return reinterpret_cast<uptr>(page) | flags; }
inline uptr ring_link_read(const ring_page_desc* page) { return __atomic_load_n(&page->next, __ATOMIC_ACQUIRE); }
inline ring_page_desc* ring_next(const ring_page_desc* page) { return ring_link_page(ring_link_read(page)); }
// Locked: the reader of another CPU compare-exchanges the same link.
inline uptr ring_link_cmpxchg(ring_page_desc* page, uptr expected, uptr v) {
    return __sync_val_compare_and_swap(&page->next, expected, v);
}

inline u32 ring_page_write(ring_page_desc* page) { return local_read(&page->write) & ring_commit_mask; }
inline u32 ring_page_entries(ring_page_desc* page) { return local_read(&page->entries) & ring_commit_mask; }
inline u32 ring_page_commit(const ring_page_desc* page) {
    return __atomic_load_n(&page->page->commit, __ATOMIC_ACQUIRE) & ring_commit_mask;
}

// An inconsistency: stop writing to the whole ring (the contents stay readable) and warn.
void ring_fault(trace_ring* ring, const char* file, int line);
#define RING_FAULT_IF(ring, cond)                                                          \
    ({                                                                                     \
        bool ring_c_ = !!(cond);                                                           \
        if (kern_unlikely(ring_c_)) ::kern::ring_fault((ring), __FILE__, __LINE__);          \
        kern_unlikely(ring_c_);                                                            \
    })

// Total length of the event at e (a time extend counts alone).
u32 ring_event_total_length(const ring_event* e);
void ring_cpu_pages_reset(trace_ring_cpu* cpu_buffer);
int ring_pages_check(trace_ring_cpu* cpu_buffer);
ring_page_desc* ring_page_desc_alloc();
void ring_page_desc_free(ring_page_desc* page);
void ring_cpu_free(trace_ring_cpu* cpu_buffer);
ring_page_desc* ring_head_page_find(trace_ring_cpu* cpu_buffer);
bool ring_nmi_lock_allowed();

inline trace_ring_cpu* ring_cpu_of(trace_ring* ring, int cpu) {
    if (cpu < 0 || cpu >= ring->cpu_count || !(ring->cpu_mask & (1u << cpu))) return nullptr;
    return ring->buffers[cpu];
}

// The reader lock, taken with interrupts saved; in NMI context only when allowed.
class ring_reader_guard {
public:
    explicit ring_reader_guard(trace_ring_cpu* cpu_buffer) : lock_(&cpu_buffer->reader_lock) {
        locked_ = !in_nmi() || ring_nmi_lock_allowed();
        if (locked_) flags_ = spinlock_acquire_irqsave(lock_);
        else flags_ = irq_save();
    }
    ~ring_reader_guard() {
        if (locked_) spinlock_release_irqrestore(lock_, flags_);
        else irq_restore(flags_);
    }
    ring_reader_guard(const ring_reader_guard&) = delete;
    ring_reader_guard& operator=(const ring_reader_guard&) = delete;
private:
    spinlock* lock_;
    u32 flags_;
    bool locked_;
};

// The CPU-buffer lock with interrupts off (inside the reader lock).
class ring_buffer_lock_guard {
public:
    explicit ring_buffer_lock_guard(trace_ring_cpu* cpu_buffer) : lock_(&cpu_buffer->buffer_lock) {
        flags_ = irq_save();
        spinlock_raw_acquire(lock_);
    }
    ~ring_buffer_lock_guard() {
        spinlock_raw_release(lock_);
        irq_restore(flags_);
    }
    ring_buffer_lock_guard(const ring_buffer_lock_guard&) = delete;
    ring_buffer_lock_guard& operator=(const ring_buffer_lock_guard&) = delete;
private:
    spinlock* lock_;
    u32 flags_;
};

}  // namespace kern
