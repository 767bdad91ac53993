// Ring creation and teardown, settings, the enable words and the counters.
#include "base/lib/string.h"
#include "core/kernel/cpu_hotplug.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/rcu.h"
#include "trace/ring_internal.h"
#include "trace/trace_clock.h"

namespace kern {

// Builds and frees trace rings, holds their on/off words and sums their counters. ring_alloc makes
// the ring record, then one buffer per online CPU through ring_cpu_alloc, and registers a hotplug
// notifier that adds buffers for CPUs that come up later. Memory goes through ring_env, so the
// same code runs on the kernel's allocators or on a replacement set. Per-CPU calls find their
// buffer through ring_cpu_of, which trusts cpu_mask, so a mask bit may be visible only once its
// buffer pointer is.
u32 ring_buffers_state = 1;

namespace {

ring_data_page* kernel_page_alloc() {
    return static_cast<ring_data_page*>(page_get_zeroed(alloc_kernel | alloc_no_retry));
}
void kernel_page_free(ring_data_page* page) { pages_free_by_address(page, 0); }
// The size classes of the object allocator are aligned to their size, and the records are
// at least a cache line long.
void* kernel_record_alloc(size_t size) { return sized_alloc(size < 64 ? 64 : size, alloc_kernel | alloc_zero); }
void kernel_record_free(void* record) { object_free(record); }

}  // namespace

// swap_pause is not named here and so is null.
const ring_environment ring_kernel_environment = {
    .page_alloc = kernel_page_alloc,
    .page_free = kernel_page_free,
    .record_alloc = kernel_record_alloc,
    .record_free = kernel_record_free,
    .grace_wait = rcu_wait_grace_sched_flavour,
};
// No ring remembers which environment it came from, and frees go through this pointer, so it must
// not change while a ring exists.
const ring_environment* ring_env = &ring_kernel_environment;

// Nothing here takes the count back, so balanced ring_record_disable and ring_record_enable pairs
// leave the ring off after a fault, and so does ring_recording_on, which clears only its own bit.
void ring_fault(trace_ring* ring, const char* file, int line) {
    __atomic_add_fetch(&ring->record_disabled, 1, __ATOMIC_SEQ_CST);
    warn_file_line_fmt(file, line, "trace ring: inconsistent state, ring disabled\n");
}

// A reader in NMI context (a dump of a dying system) would spin forever on a reader lock the
// interrupted code holds on this CPU: it reads without the lock, and the rings stop taking
// events for good so that no writer moves pages under it.
bool ring_nmi_lock_allowed() {
    if (!in_nmi()) return true;
    ring_buffers_off_permanent();
    return false;
}

// The record comes zeroed, so the write index, read offset and entry count start at 0. Returns
// null with nothing left allocated if either allocation fails.
ring_page_desc* ring_page_desc_alloc() {
    auto* desc = static_cast<ring_page_desc*>(ring_env->record_alloc(sizeof(ring_page_desc)));
    if (!desc) return nullptr;
    desc->page = ring_env->page_alloc();
    if (!desc->page) {
        ring_env->record_free(desc);
        return nullptr;
    }
    desc->page->commit = 0;
    return desc;
}

void ring_page_desc_free(ring_page_desc* page) {
    ring_env->page_free(page->page);
    ring_env->record_free(page);
}

// Also takes a half-built buffer from ring_cpu_alloc: the reader page may be missing and the
// circle may be empty or shorter than ring->pages.
void ring_cpu_free(trace_ring_cpu* cpu_buffer) {
    if (cpu_buffer->reader_page) ring_page_desc_free(cpu_buffer->reader_page);
    ring_page_desc* first = cpu_buffer->pages;
    if (first) {
        ring_page_desc* p = ring_link_page(first->next);
        while (p != first) {
            // The link is read before its page is freed, and ring_link_page strips the flag bits
            // that a head link carries.
            ring_page_desc* n = ring_link_page(p->next);
            ring_page_desc_free(p);
            p = n;
        }
        ring_page_desc_free(first);
    }
    ring_env->record_free(cpu_buffer);
}

trace_ring_cpu* ring_cpu_alloc(trace_ring* ring, int cpu) {
    auto* b = static_cast<trace_ring_cpu*>(ring_env->record_alloc(sizeof(trace_ring_cpu)));
    if (!b) return nullptr;
    b->cpu = cpu;
    b->ring = ring;
    spinlock_init_named(&b->reader_lock, "ring_reader", ring->lock_key);
    spinlock_init(&b->buffer_lock, "ring_cpu_buffer");
    ring_page_desc* r = ring_page_desc_alloc();
    if (!r) {
        ring_env->record_free(b);
        return nullptr;
    }
    // The reader page stays outside the circle, linked only to itself, so a ring of N pages owns N
    // + 1.
    r->next = ring_link_of(r, 0);
    r->prev = r;
    b->reader_page = r;
    KERN_WARN_IF(ring->pages == 0);
    for (u32 i = 0; i < ring->pages; i++) {
        ring_page_desc* p = ring_page_desc_alloc();
        if (!p) {
            ring_cpu_free(b);
            return nullptr;
        }
        if (!b->pages) {
            p->next = ring_link_of(p, 0);
            p->prev = p;
            b->pages = p;
        } else {
            // In front of the first page: at the end of the circle.
            ring_page_desc* last = b->pages->prev;
            // The new page's own links are set first, then the old last page and the anchor are
            // turned to it. With A and B present, adding C gives A, B, C and back to A.
            p->next = ring_link_of(b->pages, 0);
            p->prev = last;
            last->next = ring_link_of(p, 0);
            b->pages->prev = p;
        }
    }
    // Head, tail and commit pages are still null and no link carries the head flag yet, so the
    // reset has to follow the finished circle.
    ring_cpu_pages_reset(b);
    return b;
}

trace_ring* ring_alloc(u32 size, u32 flags, const lock_class_key* key) {
    auto* ring = static_cast<trace_ring*>(ring_env->record_alloc(sizeof(trace_ring)));
    if (!ring) return nullptr;
    // Rounds up to whole data areas, with at least two pages: 10000 bytes give 14083 / 4084 = 3
    // pages, while 0 or 1 byte gives 2.
    u32 pages = (size + ring_data_size - 1) / ring_data_size;
    ring->pages = pages < 2 ? 2 : pages;
    ring->flags = flags;
    ring->clock = tclock_local;
    ring->lock_key = key;
    mutex_init_named(&ring->mutex, "ring_mutex", key);
    ring->cpu_count = max_cpus;
    ring->buffers = static_cast<trace_ring_cpu**>(ring_env->record_alloc(sizeof(trace_ring_cpu*) * max_cpus));
    if (!ring->buffers) {
        ring_env->record_free(ring);
        return nullptr;
    }
    // CPUs are held from reading the online mask until the notifier is registered; one coming up
    // in between would be in neither and get no buffer.
    cpus_hold_online();
    ring->cpu_mask = __atomic_load_n(&cpu_online_word, __ATOMIC_ACQUIRE) & ((1u << max_cpus) - 1);
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!(ring->cpu_mask & (1u << cpu))) continue;
        ring->buffers[cpu] = ring_cpu_alloc(ring, cpu);
        if (!ring->buffers[cpu]) {
            // The pointer array was zeroed, so CPUs outside the mask are null here and are
            // skipped.
            for (int c = 0; c < cpu; c++)
                if (ring->buffers[c]) ring_cpu_free(ring->buffers[c]);
            cpus_release_online();
            ring_env->record_free(ring->buffers);
            ring_env->record_free(ring);
            return nullptr;
        }
    }
    ring->cpu_notify = {ring_cpu_hotplug_notify, nullptr, 0};
    cpu_map_lock();
    cpu_notifier_add(&ring->cpu_notify);
    cpu_map_unlock();
    cpus_release_online();
    return ring;
}

// Returns 1 on every path, even when allocation fails: the CPU then comes up with its mask bit
// clear and ring_cpu_of gives null for it. Buffers are not freed when a CPU goes down, so one that
// returns finds its bit set and keeps its old buffer.
int ring_cpu_hotplug_notify(notify_block* block, unsigned long action, void* data) {
    trace_ring* ring = reinterpret_cast<trace_ring*>(reinterpret_cast<char*>(block) - __builtin_offsetof(trace_ring, cpu_notify));
    int cpu = int(reinterpret_cast<uptr>(data));
    if (action != cpu_event_prepare_up && action != (cpu_event_prepare_up | cpu_event_frozen)) return 1;
    if (cpu < 0 || cpu >= ring->cpu_count || (__atomic_load_n(&ring->cpu_mask, __ATOMIC_ACQUIRE) & (1u << cpu))) return 1;
    trace_ring_cpu* b = ring_cpu_alloc(ring, cpu);
    if (KERN_WARN_IF_FMT(!b, "trace ring: no buffer for CPU %d\n", cpu)) return 1;
    // The pointer is stored before the mask bit, because ring_cpu_of tests the bit and then uses
    // the pointer unchecked.
    __atomic_store_n(&ring->buffers[cpu], b, __ATOMIC_RELEASE);
    __atomic_fetch_or(&ring->cpu_mask, 1u << cpu, __ATOMIC_SEQ_CST);
    return 1;
}

// The notifier goes first so that no hotplug event adds a buffer during the freeing. Nothing here
// waits for writers or readers, so the caller must have stopped them.
void ring_destroy(trace_ring* ring) {
    cpu_map_lock();
    cpu_notifier_remove(&ring->cpu_notify);
    cpu_map_unlock();
    for (int cpu = 0; cpu < ring->cpu_count; cpu++)
        if ((ring->cpu_mask & (1u << cpu)) && ring->buffers[cpu]) ring_cpu_free(ring->buffers[cpu]);
    ring_env->record_free(ring->buffers);
    ring_env->record_free(ring);
}

void ring_clock_set(trace_ring* ring, ring_clock_fn clock) {
    mutex_acquire(&ring->mutex);
    __atomic_store_n(&ring->clock, clock, __ATOMIC_RELEASE);
    mutex_release(&ring->mutex);
}

void ring_overwrite_set(trace_ring* ring, int on) {
    // The mutex keeps two concurrent changes of the flags word from losing one another.
    mutex_acquire(&ring->mutex);
    if (on) ring->flags |= ring_flag_overwrite;
    else ring->flags &= ~ring_flag_overwrite;
    mutex_release(&ring->mutex);
}

// Gives the rounded size, not the one asked for, and leaves out the reader page: a request for
// 10000 reports 12252.
u32 ring_size_bytes(const trace_ring* ring) { return ring->pages * ring_data_size; }

void ring_record_disable(trace_ring* ring) { __atomic_add_fetch(&ring->record_disabled, 1, __ATOMIC_SEQ_CST); }
void ring_record_enable(trace_ring* ring) { __atomic_sub_fetch(&ring->record_disabled, 1, __ATOMIC_SEQ_CST); }

// Sets a bit beside the nesting count in the same word, so repeated calls have no further effect.
// A failed exchange reloads seen, which keeps concurrent count changes. With two disables held the
// word becomes 0x100002, and ring_recording_on brings it back to 2, still off.
void ring_recording_off(trace_ring* ring) {
    s32 seen = __atomic_load_n(&ring->record_disabled, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&ring->record_disabled, &seen, seen | ring_recording_off_bit, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {}
}

void ring_recording_on(trace_ring* ring) {
    s32 seen = __atomic_load_n(&ring->record_disabled, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&ring->record_disabled, &seen, seen & ~ring_recording_off_bit, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {}
}

// Looks at this ring's word only; a single CPU's disable count and the global ring_buffers_state
// can still stop writing when this returns 1.
int ring_record_is_on(const trace_ring* ring) { return __atomic_load_n(&ring->record_disabled, __ATOMIC_ACQUIRE) == 0; }

void ring_cpu_record_disable(trace_ring* ring, int cpu) {
    if (trace_ring_cpu* b = ring_cpu_of(ring, cpu)) __atomic_add_fetch(&b->record_disabled, 1, __ATOMIC_SEQ_CST);
}
void ring_cpu_record_enable(trace_ring* ring, int cpu) {
    if (trace_ring_cpu* b = ring_cpu_of(ring, cpu)) __atomic_sub_fetch(&b->record_disabled, 1, __ATOMIC_SEQ_CST);
}

// Turns 1 into 3, and writers need exactly 1; no function here clears the bit.
void ring_buffers_off_permanent() { __atomic_fetch_or(&ring_buffers_state, 2u, __ATOMIC_SEQ_CST); }

u64 ring_clock_read(trace_ring* ring, int) {
    // Keeps the clock call on one CPU from start to end.
    preempt_disable();
    u64 now = ring->clock();
    preempt_enable();
    return now;
}

u32 ring_cpu_bytes(trace_ring* ring, int cpu) {
    trace_ring_cpu* b = ring_cpu_of(ring, cpu);
    return b ? local_read(&b->bytes_written) - b->bytes_read : 0;
}
// Events written, less those overwritten, less those consumed: 10, 3 and 2 leave 5. A CPU without
// a buffer counts as 0.
u32 ring_cpu_entries(trace_ring* ring, int cpu) {
    trace_ring_cpu* b = ring_cpu_of(ring, cpu);
    return b ? local_read(&b->entries) - local_read(&b->overrun) - b->entries_read : 0;
}
u32 ring_cpu_overruns(trace_ring* ring, int cpu) {
    trace_ring_cpu* b = ring_cpu_of(ring, cpu);
    return b ? local_read(&b->overrun) : 0;
}
u32 ring_cpu_commit_overruns(trace_ring* ring, int cpu) {
    trace_ring_cpu* b = ring_cpu_of(ring, cpu);
    return b ? local_read(&b->commit_overrun) : 0;
}
// Adds up CPUs one after another without a lock, so with writers running the sum is not a snapshot
// of one moment.
u32 ring_entries(trace_ring* ring) {
    u32 n = 0;
    for (int cpu = 0; cpu < ring->cpu_count; cpu++) n += ring_cpu_entries(ring, cpu);
    return n;
}
u32 ring_overruns(trace_ring* ring) {
    u32 n = 0;
    for (int cpu = 0; cpu < ring->cpu_count; cpu++) n += ring_cpu_overruns(ring, cpu);
    return n;
}

u64 ring_oldest_ts(trace_ring* ring, int cpu) {
    trace_ring_cpu* b = ring_cpu_of(ring, cpu);
    if (!b) return 0;
    ring_reader_guard g(b);
    // While the writer is still on the reader page, the oldest data is there; otherwise the head
    // page's stamp is taken. The guard keeps other readers from swapping these pages meanwhile.
    ring_page_desc* p = b->tail_page == b->reader_page ? b->reader_page : b->head_page;
    return p->page->time_stamp;
}

}  // namespace kern
