// Persistent high-memory mappings. Slot counts: 0 free, 1 mapped but unused (the entry stays
// valid until the next flush), n > 1 mapped and used n - 1 times. Unused slots are cleared
// only when the cursor wraps, with one flush of every CPU for all of them.
#include "memory/space/high_map.h"

#include "base/lib/list.h"
#include "base/linear_map.h"
#include "base/spinlock.h"
#include "core/process/task_record.h"
#include "memory/space/mm_assert.h"
#include "memory/pages/page_alloc.h"
#include "sched/waits/wait.h"
#include "x86/paging/fixmap.h"
#include "x86/paging/page_table.h"
#if KERN_IMAGE
#include "x86/cpu/boot_params.h"
#endif

namespace kern {

// Gives high-memory pages kernel addresses in a 512-slot window and remembers them in a hash from
// page to address. high_page_map looks the page up, reuses its slot or takes a free one, and
// sleeps when none is left; high_page_unmap drops one use and may wake a sleeper. high_map_lock
// guards the counts, the cursor and the table, while the hash has its own bucket and pool locks,
// taken inside it on these paths. A slot goes to a different page only after a flush has removed
// the old one from table and hash.
u32 high_map_counts[high_map_slots];

namespace {

spinlock high_map_lock = SPINLOCK_INIT("high_map_lock");
wait_head_record high_map_wait = WAIT_HEAD_INIT(high_map_wait);
// Last slot tried. It is advanced before use, so the first mapping takes slot 1, at high_map_base
// + 0x1000 = 0xffa01000.
u32 high_map_cursor = 0;
u64 high_map_table[512] __attribute__((aligned(4096)));

constexpr u32 bucket_count = 128;
constexpr u32 pool_size = 512;
struct high_address_entry {
    page_record* page;
    void* address;
    list_node link;
};
struct alignas(64) high_bucket {
    list_node head;
    spinlock lock;
};
high_bucket buckets[bucket_count];
// As many entries as the window has slots: a mapped slot holds one entry, and the flush returns
// it.
high_address_entry pool_entries[pool_size];
list_node pool_free;
spinlock pool_lock = SPINLOCK_INIT("high_address_pool");
bool hash_ready = false;

void hash_init() {
    if (hash_ready) return;
    for (auto& b : buckets) {
        list_init(&b.head);
        spinlock_init(&b.lock, "high_address_bucket");
    }
    list_init(&pool_free);
    for (auto& e : pool_entries) list_add_tail(&e.link, &pool_free);
    hash_ready = true;
}

// The shift keeps the top 7 bits of the 32-bit product, an index from 0 to 127 that matches
// bucket_count.
high_bucket* bucket_of(page_record* page) { return &buckets[(u32(uptr(page)) * 0x9e370001u) >> 25]; }

void slot_write(u32 slot, u64 entry) {
#if KERN_IMAGE
    // The window's table goes in on first use: until high pages have records it is never needed.
    if (!initial_pmd[509]) {
        initial_pmd[509] = virt_to_phys(high_map_table) | 0x63;
        tlb_flush_all();
    }
#endif
    if (entry)
        pte_store(&high_map_table[slot], entry);
    else
        pte_take(&high_map_table[slot]);
}

// Needs high_map_lock. Slots with a count above 1 are skipped, so addresses still in use stay
// valid.
void high_map_flush_locked() {
    bool cleared = false;
    for (u32 i = 0; i < high_map_slots; i++) {
        if (high_map_counts[i] != 1) continue;
        high_map_counts[i] = 0;
        // The entry is read before it is cleared, because its frame number is the only way back
        // from slot to page for the hash removal.
        u64 e = pte_read(&high_map_table[i]);
        mm_assert(e & pte_present);
        slot_write(i, 0);
        high_address_set(pfn_to_page(u32(pte_frame(e))), nullptr);
        cleared = true;
    }
    if (cleared) tlb_flush_all_cpus();
}

}  // namespace

u64* high_map_table_entries() { return high_map_table; }

void high_map_init() {
    hash_init();
}

// Returns null for a high page without a mapping. Without high_map_lock or a use held on the page,
// the answer may be out of date at once.
void* high_page_address(page_record* page) {
    if (!page_is_high(page)) return page_address(page);
    hash_init();
    high_bucket* b = bucket_of(page);
    void* found = nullptr;
    u32 f = spinlock_acquire_irqsave(&b->lock);
    list_for_each(n, &b->head) {
        auto* e = list_entry(n, high_address_entry, link);
        if (e->page == page) {
            found = e->address;
            break;
        }
    }
    spinlock_release_irqrestore(&b->lock, f);
    return found;
}

// A null address removes the page's entry, and does nothing if there is none. The pool and bucket
// locks are taken one after the other, never nested, so their opposite order in the two branches
// cannot deadlock.
void high_address_set(page_record* page, void* address) {
    mm_assert(page_is_high(page));
    hash_init();
    high_bucket* b = bucket_of(page);
    if (address) {
        u32 f = spinlock_acquire_irqsave(&pool_lock);
        mm_assert(!list_empty(&pool_free));
        auto* e = list_first_entry(&pool_free, high_address_entry, link);
        list_del(&e->link);
        spinlock_release_irqrestore(&pool_lock, f);
        e->page = page;
        e->address = address;
        f = spinlock_acquire_irqsave(&b->lock);
        list_add_tail(&e->link, &b->head);
        spinlock_release_irqrestore(&b->lock, f);
        return;
    }
    u32 f = spinlock_acquire_irqsave(&b->lock);
    high_address_entry* found = nullptr;
    list_for_each(n, &b->head) {
        auto* e = list_entry(n, high_address_entry, link);
        if (e->page == page) {
            found = e;
            break;
        }
    }
    if (found) list_del(&found->link);
    spinlock_release_irqrestore(&b->lock, f);
    if (found) {
        f = spinlock_acquire_irqsave(&pool_lock);
        list_add_tail(&found->link, &pool_free);
        spinlock_release_irqrestore(&pool_lock, f);
    }
}

// May sleep, so it must not be called from interrupt context or under a spinlock. Pair each call
// with high_page_unmap.
void* high_page_map(page_record* page) {
    // A low-memory page is always mapped: no slot, no count.
    if (!page_is_high(page)) return page_address(page);
    spinlock_acquire(&high_map_lock);
    void* address = high_page_address(page);
    if (!address) {
        u32 probes = high_map_slots;
        for (;;) {
            high_map_cursor = (high_map_cursor + 1) & (high_map_slots - 1);
            if (high_map_cursor == 0) {
                high_map_flush_locked();
                // A wrap restarts the budget: slots 0 to 511 then use up exactly 512 probes, so
                // the caller sleeps only after a flush and one full pass.
                probes = high_map_slots;
            }
            if (high_map_counts[high_map_cursor] == 0) break;
            if (--probes) continue;
            // Every slot is in use: wait for an unmap to leave one unused.
            wait_entry_record w;
            wait_entry_init(&w, current_task(), wait_entry_default_wake);
            // Queued before the lock is released: an unmap needs that lock to free a slot, so its
            // wake-up cannot slip in before this task is listed.
            wait_entry_prepare(&high_map_wait, &w, task_state_uninterruptible);
            spinlock_release(&high_map_lock);
            run_scheduler();
            wait_entry_finish(&high_map_wait, &w);
            spinlock_acquire(&high_map_lock);
            // Another task may have mapped the same page during the sleep; a second slot for it
            // would leave two addresses for one page.
            if ((address = high_page_address(page))) break;
            probes = high_map_slots;
        }
        if (!address) {
            u32 slot = high_map_cursor;
            slot_write(slot, (u64(page_to_pfn(page)) << 12) | pte_mask_prot(temp_map_default_prot));
            high_map_counts[slot] = 1;
            address = reinterpret_cast<void*>(high_map_base + uptr(slot) * 4096);
            high_address_set(page, address);
        }
    }
    u32 slot = u32((uptr(address) - high_map_base) / 4096);
    // mm_assert evaluates its condition in every build, so the increment may live inside it. A new
    // slot goes from 1 to 2 here.
    mm_assert(++high_map_counts[slot] >= 2);
    spinlock_release(&high_map_lock);
    return address;
}

void high_page_unmap(page_record* page) {
    if (!page_is_high(page)) return;
    spinlock_acquire(&high_map_lock);
    void* address = high_page_address(page);
    mm_assert(address);
    u32 slot = u32((uptr(address) - high_map_base) / 4096);
    // Dropping from 2 to 1 leaves the slot unused but still mapped; reaching 0 would mean more
    // unmaps than maps.
    u32 n = --high_map_counts[slot];
    mm_assert(n != 0);
    spinlock_release(&high_map_lock);
    if (n == 1 && wait_head_has_waiters(&high_map_wait)) wait_queue_wake(&high_map_wait, wake_mode_normal, 1, nullptr);
}

void high_map_flush_unused() {
    spinlock_acquire(&high_map_lock);
    high_map_flush_locked();
    spinlock_release(&high_map_lock);
}

// The counter can read below zero, which is reported as no free pages.
long high_free_pages() {
    long v = zone_stat_read(&memory_node.zones[zone_highmem], stat_free_pages);
    return v < 0 ? 0 : v;
}

}  // namespace kern
