// Process identifier records, their numbers and their task lists.
//
// A record created in a namespace at level 2 carries three numbers, each hashed on its own:
//
//   numbers[0] {nr in the initial ns}  numbers[1] {nr in the child ns}  numbers[2] {nr here}
//
// A lookup by (number, namespace) finds the entry and steps back to the record from the
// entry's index, which is the namespace's level.
#include "core/process/process_id.h"

#include "base/lib/bitmap.h"
#include "base/lib/string.h"
#include "core/process/task_record.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/slab.h"
#include "sched/rcu/rcu.h"

namespace kern {

spinlock id_lock = SPINLOCK_INIT("id_lock");
s32 id_max = id_max_limit;
id_namespace initial_id_namespace;
process_id_record initial_id_record = {
    .ref_count = 1, .level = 0, .tasks = {}, .rcu = {}, .numbers = {{0, &initial_id_namespace, {}}}};

namespace {

hash_head* id_hash;
u32 id_hash_shift;

hash_head* id_bucket(s32 number, const id_namespace* ns) {
    u32 key = u32(number) + u32(reinterpret_cast<uptr>(ns));
    return &id_hash[(key * 0x9e370001u) >> (32 - id_hash_shift)];
}

// Moves ns->last from `base` (read when the allocation started) to nr, unless another
// allocator already moved it past nr: counted upward from base, a newer value never goes back.
void id_last_set(id_namespace* ns, s32 base, s32 nr) {
    s32 prev = base;
    for (;;) {
        s32 found = prev;
        if (__atomic_compare_exchange_n(&ns->last, &found, nr, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return;
        if (u32(found - base) >= u32(nr - base)) return;  // found lies at or after nr
        prev = found;
    }
}

// The namespace's bitmap page, installed on first use; null when none can be had.
u32* id_page(id_namespace* ns) {
    u32* page = __atomic_load_n(&ns->bitmap.page, __ATOMIC_ACQUIRE);
    if (page) return page;
    auto* fresh = static_cast<u32*>(page_get_zeroed(alloc_kernel));
    u32 flags = spinlock_acquire_irqsave(&id_lock);
    if (!ns->bitmap.page) {
        __atomic_store_n(&ns->bitmap.page, fresh, __ATOMIC_RELEASE);
        fresh = nullptr;
    }
    spinlock_release_irqrestore(&id_lock, flags);
    if (fresh) pages_free_by_address(fresh, 0);
    return ns->bitmap.page;
}

process_id_record* record_of(const process_id_number* entry, u32 level) {
    return reinterpret_cast<process_id_record*>(
        reinterpret_cast<uptr>(entry - level) - offsetof(process_id_record, numbers));
}

task_record* task_of_link(hash_link* l, int type) {
    if (!l) return nullptr;
    auto* link = reinterpret_cast<id_link_slot*>(reinterpret_cast<char*>(l) - offsetof(id_link_slot, link));
    return reinterpret_cast<task_record*>(reinterpret_cast<char*>(link - type) - offsetof(task_record, id_links));
}

void id_record_free_callback(rcu_callback_head* head) {
    id_record_put(container_of(head, process_id_record, rcu));
}

}  // namespace

void id_namespace_reset(id_namespace* ns) {
    ns->bitmap.free_count = id_bits_per_page;
    if (ns->bitmap.page) memset(ns->bitmap.page, 0, 4096);
    ns->last = 0;
}

int process_ids_init(u32 hash_shift) {
    id_hash_shift = hash_shift;
    id_hash = static_cast<hash_head*>(sized_alloc(sizeof(hash_head) << hash_shift, alloc_kernel | alloc_zero));
    id_namespace* ns = &initial_id_namespace;
    *ns = {};
    ns->ref_count = 2;
    ns->bitmap.page = nullptr;  // a fresh one from the allocator
    id_namespace_reset(ns);
    ns->record_cache = slab_cache_create("process_id", process_id_record_size(0), 0, slab_hwcache_align, nullptr);
    // Number 0 is the boot task's and is never handed out.
    if (!id_hash || !ns->record_cache || !id_page(ns)) return -enomem;
    bit_set(0, ns->bitmap.page);
    ns->bitmap.free_count--;
    return 0;
}

s32 id_number_alloc(id_namespace* ns) {
    s32 max = __atomic_load_n(&id_max, __ATOMIC_RELAXED);
    s32 last = __atomic_load_n(&ns->last, __ATOMIC_ACQUIRE);
    s32 nr = last + 1;
    if (nr >= max) nr = id_reserved;
    s32 offset = nr % id_bits_per_page;
    // One page holds every number; a page entered in the middle is scanned a second time from
    // its start (from the floor) after the wrap.
    int passes = (max + id_bits_per_page - 1) / id_bits_per_page + 1 - (offset == 0);
    for (int pass = 0; pass < passes; pass++) {
        u32* page = id_page(ns);
        if (!page) return -1;
        if (__atomic_load_n(&ns->bitmap.free_count, __ATOMIC_ACQUIRE)) {
            do {
                if (!bit_test_and_set(u32(offset), page)) {
                    __atomic_fetch_sub(&ns->bitmap.free_count, 1, __ATOMIC_SEQ_CST);
                    id_last_set(ns, last, offset);
                    return offset;
                }
                offset = s32(bitmap_next_zero(page, id_bits_per_page, u32(offset)));
            } while (offset < id_bits_per_page && offset < max);
        }
        // Only one page: wrap to the floor.
        offset = id_reserved;
        if (last == id_reserved) break;
    }
    return -1;
}

void id_bitmap_release(s32 number, id_namespace* ns) {
    bit_clear(u32(number), ns->bitmap.page);
    __atomic_fetch_add(&ns->bitmap.free_count, 1, __ATOMIC_SEQ_CST);
}

process_id_record* id_record_create(id_namespace* ns) {
    auto* rec = static_cast<process_id_record*>(slab_cache_alloc_plain(ns->record_cache, alloc_kernel));
    if (!rec) return nullptr;
    id_namespace* at = ns;
    for (s32 i = s32(ns->level); i >= 0; i--, at = at->parent) {
        s32 nr = id_number_alloc(at);
        if (nr < 0) {
            for (s32 j = s32(ns->level); j > i; j--) id_bitmap_release(rec->numbers[j].number, rec->numbers[j].ns);
            cache_object_free(ns->record_cache, rec);
            return nullptr;
        }
        rec->numbers[i].number = nr;
        rec->numbers[i].ns = at;
    }
    rec->ref_count = 1;
    rec->level = ns->level;
    for (auto& h : rec->tasks) h.first = nullptr;
    spinlock_acquire_irq(&id_lock);
    for (s32 i = s32(ns->level); i >= 0; i--)
        hash_add_head_published(&rec->numbers[i].hash, id_bucket(rec->numbers[i].number, rec->numbers[i].ns));
    spinlock_release_irq(&id_lock);
    return rec;
}

void id_record_put(process_id_record* rec) {
    if (!rec) return;
    // The last holder needs no atomic operation: nobody else can see the count move.
    if (__atomic_load_n(&rec->ref_count, __ATOMIC_ACQUIRE) == 1 ||
        __atomic_sub_fetch(&rec->ref_count, 1, __ATOMIC_ACQ_REL) == 0)
        cache_object_free(rec->numbers[rec->level].ns->record_cache, rec);
}

void id_record_put_after_grace(process_id_record* rec) { rcu_defer_call(&rec->rcu, id_record_free_callback); }

void id_record_destroy(process_id_record* rec) {
    u32 flags = spinlock_acquire_irqsave(&id_lock);
    for (u32 i = 0; i <= rec->level; i++) hash_del_published(&rec->numbers[i].hash);
    spinlock_release_irqrestore(&id_lock, flags);
    for (u32 i = 0; i <= rec->level; i++) id_bitmap_release(rec->numbers[i].number, rec->numbers[i].ns);
    id_record_put_after_grace(rec);
}

process_id_record* id_record_lookup_ns(s32 number, const id_namespace* ns) {
    if (!id_hash || !ns) return nullptr;
    for (hash_link* l = hash_first(id_bucket(number, ns)); l; l = hash_next(l)) {
        auto* e = container_of(l, process_id_number, hash);
        if (e->number == number && e->ns == ns) return record_of(e, ns->level);
    }
    return nullptr;
}

process_id_record* id_record_lookup(s32 number) {
    return id_record_lookup_ns(number, task_id_namespace(current_task()));
}

process_id_record* id_record_get_by_number(s32 number) {
    rcu_reader_enter();
    process_id_record* rec = id_record_get(id_record_lookup(number));
    rcu_reader_exit();
    return rec;
}

task_record* id_record_first_task(const process_id_record* rec, int type) {
    return rec ? task_of_link(hash_first(&rec->tasks[type]), type) : nullptr;
}

task_record* id_record_task_get(const process_id_record* rec, int type) {
    rcu_reader_enter();
    task_record* t = id_record_first_task(rec, type);
    if (t) __atomic_fetch_add(&t->use_count, 1, __ATOMIC_RELAXED);
    rcu_reader_exit();
    return t;
}

process_id_record* task_id_record(const task_record* task, int type) {
    if (type != id_link_task) task = task->leader_task;
    return __atomic_load_n(&task->id_links[type].id, __ATOMIC_ACQUIRE);
}

process_id_record* task_id_record_get(task_record* task, int type) {
    rcu_reader_enter();
    process_id_record* rec = id_record_get(task_id_record(task, type));
    rcu_reader_exit();
    return rec;
}

s32 id_record_number_ns(const process_id_record* rec, const id_namespace* ns) {
    if (!rec || !ns || ns->level > rec->level) return 0;
    const process_id_number& e = rec->numbers[ns->level];
    return e.ns == ns ? e.number : 0;
}

s32 id_record_number_own_ns(const process_id_record* rec) {
    return id_record_number_ns(rec, task_id_namespace(current_task()));
}

s32 task_number_ns(const task_record* task, int type, const id_namespace* ns) {
    rcu_reader_enter();
    if (!ns) ns = task_id_namespace(current_task());
    s32 nr = 0;
    // A reaped task has lost its own record; its group and session say nothing then.
    if (__atomic_load_n(&task->id_links[id_link_task].id, __ATOMIC_ACQUIRE))
        nr = id_record_number_ns(task_id_record(task, type), ns);
    rcu_reader_exit();
    return nr;
}

s32 task_process_number_ns(const task_record* task, const id_namespace* ns) {
    return task_number_ns(task->leader_task, id_link_task, ns);
}

id_namespace* task_id_namespace(const task_record* task) {
    process_id_record* rec = task ? __atomic_load_n(&task->id_links[id_link_task].id, __ATOMIC_ACQUIRE) : nullptr;
    return rec ? rec->numbers[rec->level].ns : nullptr;
}

bool task_is_ns_reaper(const task_record* task) {
    process_id_record* rec = __atomic_load_n(&task->id_links[id_link_task].id, __ATOMIC_ACQUIRE);
    return rec && rec->numbers[rec->level].number == 1;
}

void task_id_link(task_record* task, int type, process_id_record* rec) {
    id_link_slot* link = &task->id_links[type];
    __atomic_store_n(&link->id, rec, __ATOMIC_RELEASE);
    hash_add_head_published(&link->link, &rec->tasks[type]);
}

namespace {
// Detaches without destroying; returns the record when it has no task left on any list.
process_id_record* id_detach(task_record* task, int type) {
    id_link_slot* link = &task->id_links[type];
    process_id_record* rec = link->id;
    hash_del_published(&link->link);
    __atomic_store_n(&link->id, static_cast<process_id_record*>(nullptr), __ATOMIC_RELEASE);
    for (int t = id_link_session; t >= id_link_task; t--)
        if (!hash_empty(&rec->tasks[t])) return nullptr;
    return rec;
}
}  // namespace

void task_id_unlink(task_record* task, int type) {
    if (process_id_record* unused = id_detach(task, type)) id_record_destroy(unused);
}

void task_id_relink(task_record* task, int type, process_id_record* rec) {
    task_id_unlink(task, type);
    task_id_link(task, type, rec);
}

void task_id_take_over(task_record* old_task, task_record* new_task, int type) {
    new_task->id_links[type].id = old_task->id_links[type].id;
    hash_replace_published(&old_task->id_links[type].link, &new_task->id_links[type].link);
}

task_record* id_number_first_task(s32 number, const id_namespace* ns) {
    return id_record_first_task(id_record_lookup_ns(number, ns), id_link_task);
}

task_record* task_by_number(s32 number) {
    return id_number_first_task(number, task_id_namespace(current_task()));
}

s32 id_bitmap_next_used(const id_namespace* ns, s32 number) {
    s32 from = number + 1;
    s32 max = __atomic_load_n(&id_max, __ATOMIC_RELAXED);
    u32* page = __atomic_load_n(&ns->bitmap.page, __ATOMIC_ACQUIRE);
    if (from < 0 || from >= max || !page) return -1;
    u32 nr = bitmap_next_set(page, u32(max), u32(from));
    return nr < u32(max) ? s32(nr) : -1;
}

process_id_record* id_record_next_used(s32 number, const id_namespace* ns) {
    process_id_record* rec = nullptr;
    do {
        rec = id_record_lookup_ns(number, ns);
        if (rec) break;
        number = id_bitmap_next_used(ns, number);
    } while (number > 0);
    return rec;
}

}  // namespace kern
