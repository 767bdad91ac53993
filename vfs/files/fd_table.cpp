// Descriptor tables: reservation of the lowest free descriptor, installation and release,
// growth with deferred freeing of replaced arrays, the copy at fork and the last put.
#include "vfs/files/descriptor_table.h"

#include "base/assertion.h"
#include "base/lib/bitmap.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/process/resource_limits.h"
#include "core/process/task_record.h"
#include "memory/objects/kvirt_area.h"
#include "memory/objects/kvirt_range.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "sched/work/work_queue.h"
#include "vfs/files/open_file.h"

namespace kern {

u32 open_files_max = 1024 * 1024;

// The table points into itself, so it is usable without a run of fd_table_init. It is static
// storage, which is why table_free and files_table_put both refuse to free it.
descriptor_table initial_descriptor_table = {
    .count = 1,
    .current = &initial_descriptor_table.embedded,
    .embedded = {.size = fd_embedded_count,
                 .files = initial_descriptor_table.embedded_files,
                 .close_on_exec = &initial_descriptor_table.embedded_close_on_exec,
                 .open_bits = &initial_descriptor_table.embedded_open_bits,
                 .rcu = {},
                 .next = nullptr},
    .lock = SPINLOCK_INIT("initial_files.lock"),
    .next_free = 0,
    .embedded_close_on_exec = 0,
    .embedded_open_bits = 0,
    .embedded_files = {},
};

namespace {

// Arrays whose memory lies in kernel virtual space are freed from process context.
struct fd_free_record {
    // Guards list. The deferred callback pushes arrays and the work item takes them off.
    spinlock lock;
    work_item work;
    descriptor_array* list;
};
KERN_PERCPU(fd_free_record, fd_free_lists);
// Set once a CPU's record has its lock, work item and empty list; the records are prepared on
// first use.
bool fd_free_lists_ready[max_cpus];

// The caller must keep preemption off, so that the record stays that of the running CPU and its
// first-use setup is not entered twice.
fd_free_record* fd_free_list_this_cpu() {
    int cpu = this_cpu_id();
    fd_free_record* r = &per_cpu(fd_free_lists, cpu);
    if (!__atomic_load_n(&fd_free_lists_ready[cpu], __ATOMIC_ACQUIRE)) {
        spinlock_init(&r->lock, "fd_free.lock");
        work_item_init(&r->work, fd_array_free_work);
        r->list = nullptr;
        __atomic_store_n(&fd_free_lists_ready[cpu], true, __ATOMIC_RELEASE);
    }
    return r;
}

bool in_kernel_virtual(const void* p) { return kvirt_range_contains(uptr(p)); }

// These pointers lead into the table itself, so a descriptor_table must not be copied bytewise:
// the copy would still use the source's slots and bitmaps.
void embedded_init(descriptor_table* t) {
    t->embedded.size = fd_embedded_count;
    t->embedded.files = t->embedded_files;
    t->embedded.close_on_exec = &t->embedded_close_on_exec;
    t->embedded.open_bits = &t->embedded_open_bits;
    t->embedded.next = nullptr;
    t->current = &t->embedded;
}

// Descriptor 37 is bit 5 of word 1. The update is a plain read and write of a whole word, so on a
// table in use the lock must be held, and the caller checks the range.
void array_bit(u32* map, u32 fd, bool on) {
    if (on) map[fd / 32] |= 1u << (fd % 32);
    else map[fd / 32] &= ~(1u << (fd % 32));
}

bool array_bit_test(const u32* map, u32 fd) { return map[fd / 32] & (1u << (fd % 32)); }

// Descriptors to copy at fork: up to the highest 32-bit word of the open bitmap in use.
u32 open_count(const descriptor_array* a) {
    // The result is a multiple of 32, so fork can copy whole bitmap words. If 33 is the highest
    // open descriptor, word 1 is the last one in use and the result is 64.
    for (u32 w = a->size / 32; w > 0; --w)
        if (a->open_bits[w - 1]) return w * 32;
    return 0;
}

descriptor_table* table_alloc() {
    auto* t = static_cast<descriptor_table*>(sized_alloc(sizeof(descriptor_table), alloc_kernel | alloc_zero));
    if (t) fd_table_init(t);
    return t;
}

void table_free(descriptor_table* t) {
    if (t != &initial_descriptor_table) object_free(t);
}

}  // namespace

void fd_table_init(descriptor_table* table) {
    memset(table, 0, sizeof(*table));
    table->count = 1;
    spinlock_init(&table->lock, "files.lock");
    embedded_init(table);
}

void fd_array_free_work(work_item* w) {
    fd_free_record* r = container_of(w, fd_free_record, work);
    descriptor_array* list;
    {
        // The whole list is detached under the lock and freed after it is dropped, so the callback
        // that pushes arrays waits only briefly. The bh form also keeps bottom halves off this CPU
        // while the lock is held.
        spinlock_acquire_bh(&r->lock);
        list = r->list;
        r->list = nullptr;
        spinlock_release_bh(&r->lock);
    }
    while (list) {
        descriptor_array* next = list->next;
        fd_array_free(list);
        list = next;
    }
}

void* fd_mem_alloc(u32 size) {
    void* p = nullptr;
    // With 8-byte pointers, 4096 slots are exactly 32768 bytes and still try the sized allocator.
    // Larger requests, and smaller ones it cannot meet, come from kernel virtual memory.
    if (size <= 32768) p = sized_alloc(size, alloc_kernel | alloc_no_warn);
    return p ? p : kvirt_alloc(size);
}

void fd_mem_free(void* memory) {
    // The address alone tells which allocator the memory came from, so no flag has to be kept with
    // it.
    if (in_kernel_virtual(memory)) kvirt_free(memory);
    else object_free(memory);
}

descriptor_array* fd_array_alloc(u32 nr) {
    // The smallest 256 x 2^k above nr; 64 bits keep a huge nr from wrapping to a small size.
    u64 size = 256;
    while (size <= nr) size *= 2;
    // The ceiling is rounded up to whole bitmap words: a maximum of 1000 gives 1024 slots. This
    // cap can leave the size at or below nr, so callers must compare it before use. The slots and
    // bitmaps are returned unfilled.
    if (size > open_files_max) size = (u64(open_files_max) + 31) / 32 * 32;
    auto* a = static_cast<descriptor_array*>(sized_alloc(sizeof(descriptor_array), alloc_kernel));
    if (!a) return nullptr;
    a->size = u32(size);
    a->next = nullptr;
    a->files = static_cast<open_file**>(fd_mem_alloc(a->size * u32(sizeof(open_file*))));
    // One allocation holds both bitmaps. For 256 slots it is 64 bytes, 32 for the open bits and 32
    // for the close-on-exec bits, which is why fd_array_free frees open_bits alone.
    u32 bitmap_bytes = 2 * a->size / 8;
    if (bitmap_bytes < 64) bitmap_bytes = 64;
    a->open_bits = a->files ? static_cast<u32*>(fd_mem_alloc(bitmap_bytes)) : nullptr;
    if (!a->open_bits) {
        if (a->files) fd_mem_free(a->files);
        object_free(a);
        return nullptr;
    }
    a->close_on_exec = a->open_bits + a->size / 32;
    return a;
}

void fd_array_free(descriptor_array* array) {
    fd_mem_free(array->files);
    fd_mem_free(array->open_bits);
    object_free(array);
}

void fd_table_free_deferred(rcu_callback_head* head) {
    descriptor_array* a = container_of(head, descriptor_array, rcu);
    // The size tells the two kinds apart: a separate array that gets here replaced or outgrew the
    // 32 embedded slots and is larger.
    if (a->size <= fd_embedded_count) {
        // The embedded array of a table whose last user is gone.
        table_free(container_of(a, descriptor_table, embedded));
        return;
    }
    if (!in_kernel_virtual(a->files) && !in_kernel_virtual(a->open_bits)) {
        fd_array_free(a);
        return;
    }
    {
        // Holds the task on one CPU from choosing the record until its work is queued.
        preempt_guard pg;
        fd_free_record* r = fd_free_list_this_cpu();
        spinlock_acquire(&r->lock);
        a->next = r->list;
        r->list = a;
        spinlock_release(&r->lock);
        system_work_enqueue(&r->work);
    }
}

int fd_table_expand(descriptor_table* table, u32 nr) {
    // The limit comes before the size test, so a number that fits the array is still refused when
    // the task's limit is at or below it.
    if (nr >= task_limit_current(current_task(), resource_limit_open_files)) return -emfile;
    if (nr < table->current->size) return 0;
    if (nr >= open_files_max) return -emfile;
    // The allocation is made without the spinlock, so another task sharing the table may grow it
    // or take numbers meanwhile. The current array is therefore read again below, and the lock is
    // held again on each return.
    spinlock_release(&table->lock);
    descriptor_array* fresh = fd_array_alloc(nr);
    spinlock_acquire(&table->lock);
    if (!fresh) return -enomem;
    if (fresh->size <= nr) {
        fd_array_free(fresh);
        return -emfile;
    }
    descriptor_array* old = table->current;
    // Still too small after the lock was retaken, so the new array goes in. Otherwise another task
    // has grown the table and this one is discarded.
    if (nr >= old->size) {
        KERN_ASSERT(fresh->size >= old->size);
        u32 n = old->size;
        memcpy(fresh->files, old->files, n * sizeof(open_file*));
        memset(fresh->files + n, 0, (fresh->size - n) * sizeof(open_file*));
        memcpy(fresh->open_bits, old->open_bits, n / 8);
        // Growing from 32 to 256 slots copies 4 bytes of each bitmap and clears the other 28,
        // since the new memory is not zeroed.
        memset(reinterpret_cast<u8*>(fresh->open_bits) + n / 8, 0, (fresh->size - n) / 8);
        memcpy(fresh->close_on_exec, old->close_on_exec, n / 8);
        memset(reinterpret_cast<u8*>(fresh->close_on_exec) + n / 8, 0, (fresh->size - n) / 8);
        // Published only when completely filled: a lookup without the lock sees either the old
        // array or the finished new one.
        __atomic_store_n(&table->current, fresh, __ATOMIC_RELEASE);
        // The embedded array is part of the table and lives as long as it does.
        if (old != &table->embedded) rcu_defer_call(&old->rcu, fd_table_free_deferred);
    } else {
        fd_array_free(fresh);
    }
    // Returned even when the new array was discarded, because the lock was dropped and what the
    // caller read before is stale.
    return 1;
}

int fd_alloc(u32 start, u32 flags) {
    descriptor_table* t = current_task()->files;
    if (!t) return -emfile;  // a task without a table has no descriptors to give
    spinlock_guard g(&t->lock);
    u32 fd;
    for (;;) {
        descriptor_array* a = t->current;
        fd = start > t->next_free ? start : t->next_free;
        // With no zero bit left the search should end at the array's size, and the expansion below
        // then grows the table. After growth the loop searches afresh.
        if (fd < a->size) fd = bitmap_next_zero(a->open_bits, a->size, fd);
        int r = fd_table_expand(t, fd);
        if (r < 0) return r;
        if (r == 0) break;
    }
    descriptor_array* a = t->current;
    // The hint moves only if the search began at it. With next_free 3 and start 10, descriptor 10
    // may be taken while 3 is still free, so the hint must stay at 3.
    if (start <= t->next_free) t->next_free = fd + 1;
    array_bit(a->open_bits, fd, true);
    // Written for both values, so a bit left by the number's previous user does not carry over.
    array_bit(a->close_on_exec, fd, flags & open_flag_close_on_exec);
    if (a->files[fd]) {
        log_printf(KERN_WARNING "fd_alloc: slot %u not empty\n", fd);
        a->files[fd] = nullptr;
    }
    return int(fd);
}

// The number must have been reserved with fd_alloc. The array is read again under the lock because
// a sharing task may have grown the table since then.
void fd_slot_install(u32 fd, open_file* file) {
    descriptor_table* t = current_task()->files;
    spinlock_guard g(&t->lock);
    descriptor_array* a = t->current;
    KERN_ASSERT(fd < a->size && !a->files[fd]);
    // Pairs with the acquire load in fd_slot_lookup_rcu, so a lookup that finds the file also sees
    // its contents set up.
    __atomic_store_n(&a->files[fd], file, __ATOMIC_RELEASE);
}

void fd_number_release(u32 fd) {
    descriptor_table* t = current_task()->files;
    spinlock_guard g(&t->lock);
    descriptor_array* a = t->current;
    if (fd >= a->size) return;
    array_bit(a->open_bits, fd, false);
    // Lowering the hint keeps its promise that no descriptor below it is free.
    if (fd < t->next_free) t->next_free = fd;
}

void fd_cloexec_set(u32 fd, int flag) {
    descriptor_table* t = current_task()->files;
    spinlock_guard g(&t->lock);
    descriptor_array* a = t->current;
    if (fd < a->size) array_bit(a->close_on_exec, fd, flag != 0);
}

bool fd_cloexec_get(u32 fd) {
    descriptor_table* t = current_task()->files;
    if (!t) return false;
    rcu_reader_enter();
    descriptor_array* a = __atomic_load_n(&t->current, __ATOMIC_ACQUIRE);
    // The range test must come first, as it keeps the bitmap read inside the array.
    bool on = fd < a->size && array_bit_test(a->close_on_exec, fd);
    rcu_reader_exit();
    return on;
}

descriptor_table* fd_table_dup(descriptor_table* old, int* error) {
    *error = -enomem;
    descriptor_table* t = table_alloc();
    if (!t) return nullptr;
    descriptor_array* fresh = &t->embedded;
    spinlock_acquire(&old->lock);
    descriptor_array* src = old->current;
    u32 count = open_count(src);
    // The lock is dropped to allocate, so the source may change size meanwhile. The count is taken
    // again each time until the copy has room for it.
    while (count > fresh->size) {
        spinlock_release(&old->lock);
        if (fresh != &t->embedded) fd_array_free(fresh);
        // The allocator returns more slots than its argument, so count - 1 avoids doubling: a
        // count of 256 gives 256 slots, not 512.
        fresh = fd_array_alloc(count - 1);
        if (!fresh) {
            table_free(t);
            return nullptr;
        }
        if (fresh->size < count) {
            fd_array_free(fresh);
            *error = -emfile;
            table_free(t);
            return nullptr;
        }
        spinlock_acquire(&old->lock);
        src = old->current;
        count = open_count(src);
    }
    memcpy(fresh->open_bits, src->open_bits, count / 8);
    memcpy(fresh->close_on_exec, src->close_on_exec, count / 8);
    for (u32 fd = 0; fd < count; ++fd) {
        open_file* f = src->files[fd];
        // Both tables drop their files on their own, so the copy needs a reference for each.
        if (f) file_get(f);
        else array_bit(fresh->open_bits, fd, false);  // a reservation of an open in progress
        fresh->files[fd] = f;
    }
    spinlock_release(&old->lock);
    // The copy is still private, so the tail is cleared after the source's lock is dropped. Its
    // next_free stays 0, a valid hint that makes the first search start from the bottom.
    memset(fresh->files + count, 0, (fresh->size - count) * sizeof(open_file*));
    if (fresh->size > count) {
        memset(reinterpret_cast<u8*>(fresh->open_bits) + count / 8, 0, (fresh->size - count) / 8);
        memset(reinterpret_cast<u8*>(fresh->close_on_exec) + count / 8, 0, (fresh->size - count) / 8);
    }
    t->current = fresh;
    *error = 0;
    return t;
}

void files_table_put(descriptor_table* table) {
    if (__atomic_sub_fetch(&table->count, 1, __ATOMIC_ACQ_REL) != 0) return;
    // Nobody else uses the table: no lock is needed to empty it.
    descriptor_array* a = table->current;
    for (u32 w = 0; w < a->size / 32; ++w) {
        u32 bits = a->open_bits[w];
        for (u32 b = 0; bits; ++b, bits >>= 1) {
            if (!(bits & 1)) continue;
            // The slot is emptied before the close, so a lookup that is still running finds null
            // instead of a file about to lose this reference.
            open_file* f = __atomic_exchange_n(&a->files[w * 32 + b], nullptr, __ATOMIC_ACQ_REL);
            if (f) {
                file_close(f, table);
                // A table can hold very many files, so the CPU is offered to others after each
                // close.
                voluntary_resched();
            }
        }
        a->open_bits[w] = a->close_on_exec[w] = 0;
    }
    table->next_free = 0;
    if (table == &initial_descriptor_table) return;
    // The arrays may still be read by lookups that began before the last put.
    if (a != &table->embedded) rcu_defer_call(&a->rcu, fd_table_free_deferred);
    // This head is unused until now, because growth does not defer the embedded array. Its
    // callback frees the table itself, also when a separate array was queued above.
    rcu_defer_call(&table->embedded.rcu, fd_table_free_deferred);
}

descriptor_table* task_files_get(task_record* task) {
    // Holding the lock keeps the task from detaching the table between the read and the increment,
    // so the count is raised while the task's own use still stands.
    spinlock_irqsave_guard g(&task->task_pointer_lock);
    descriptor_table* t = task->files;
    if (t) __atomic_fetch_add(&t->count, 1, __ATOMIC_RELAXED);
    return t;
}

void files_table_replace(descriptor_table* table) {
    task_record* self = current_task();
    descriptor_table* old;
    {
        spinlock_irqsave_guard g(&self->task_pointer_lock);
        old = self->files;
        self->files = table;
    }
    // Done after the lock is released, since the last put closes files and may reschedule. The
    // caller's use of the new table passes to the task.
    if (old) files_table_put(old);
}

void task_files_exit(task_record* task) {
    descriptor_table* t;
    {
        spinlock_irqsave_guard g(&task->task_pointer_lock);
        t = task->files;
        // From here fd_alloc fails with -emfile for this task and its lookups find nothing.
        task->files = nullptr;
    }
    if (t) files_table_put(t);
}

}  // namespace kern
