// Commit accounting, the security hooks of the mapping calls, fixed-page regions and the
// taking of all reverse-mapping locks.
#include "memory/huge/huge_pages.h"
#include "memory/space/commit.h"

#include "core/identity/capability.h"
#include "core/process/resource_limit.h"
#include "core/process/task_record.h"
#include "memory/space/fault.h"
#include "memory/space/mm_assert.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/page_cache.h"
#include "memory/space/rmap.h"
#include "memory/pages/zone_setup.h"
#include "vfs/files/open_file.h"
#include "x86/task/thread.h"

namespace kern {

u32 overcommit_mode = overcommit_heuristic;
u32 overcommit_ratio_percent = 50;
batched_counter committed_pages_counter = {SPINLOCK_INIT("committed_pages"), KERN_ATOMIC_U64_INIT(0), {}};
u32 ram_pages_total = 0;

namespace {
sleeping_mutex all_locks_mutex = SLEEPING_MUTEX_INIT(all_locks_mutex);
// Marks a mapping whose region mutex is already taken, so a file mapped by several regions is
// locked and released once.
constexpr u32 mapping_all_locked_bit = 1u << 27;

// Negative readings become 0; cast to u64 they would look like an enormous number of free pages.
long stat_positive(int item) {
    long v = global_stat_read(item);
    return v < 0 ? 0 : v;
}
}  // namespace

// The limit is in bytes and is rounded down to whole pages: 10000 allows 2. The sum is taken in 64
// bits so that a huge request cannot wrap below the limit.
int address_space_may_grow(address_space_record* space, u32 pages) {
    u32 limit = resource_limit_current(limit_address_space);
    if (limit == limit_infinity) return 1;
    return u64(space->total_pages) + pages <= limit / user_page;
}

void commit_uncharge(u32 pages) { batched_counter_add(&committed_pages_counter, -s64(pages)); }

// The charge goes in before the test, so callers running side by side count each other's pages. On
// 0 it stays and must later be given back through commit_uncharge; on -enomem it has already been
// taken back.
int commit_charge_check(address_space_record* space, u32 pages, bool privileged) {
    batched_counter_add(&committed_pages_counter, s64(pages));
    if (overcommit_mode == overcommit_always) return 0;
    if (overcommit_mode == overcommit_heuristic) {
        // Cached file pages count as free: reclaim gives them back (in-memory file pages
        // have nowhere to go, so they do not).
        u64 free = u64(stat_positive(stat_free_pages)) + u64(stat_positive(stat_file_pages)) +
                   u64(stat_positive(stat_slab_reclaimable));
        u64 shared = u64(stat_positive(stat_shmem));
        free = free > shared ? free - shared : 0;
        if (free > commit_reserve_pages_total) {
            free -= commit_reserve_pages_total;
            // One page in 32 is withheld from ordinary callers: 3200 free leaves 3100, and a
            // request for 3100 then fails because the comparison is strict. This branch weighs the
            // single request, not the running total.
            if (!privileged) free -= free / 32;
            if (free > pages) return 0;
        }
    } else {
        // In 64 bits: the ratio times the page count does not fit 32 bits on large memories,
        // and the subtractions must stop at 0 rather than wrap to a huge allowance.
        u32 ram = ram_pages_total;
        if (!ram)
            for (const zone_record& z : memory_node.zones) ram += z.present_pages;
        // Pages held by the huge-page pools are not there for ordinary commitments.
        u32 huge = huge_pages_total();
        ram = ram > huge ? ram - huge : 0;
        u64 x = u64(ram) * overcommit_ratio_percent;
        s64 allowed = s64(x / 100);
        // x / 3200 is a 32nd of x / 100. With 100000 pages at 50 percent, x is 5000000: 50000
        // allowed, less 1562, gives 48438 for an unprivileged caller.
        if (!privileged) allowed -= s64(x / 3200);
        if (space) allowed -= space->total_pages / 32;
        if (allowed < 0) allowed = 0;
        s64 committed = batched_counter_read(&committed_pages_counter);
        if (committed < 0) committed = 0;
        // The counter already includes this request, charged at the top, so pages is not added
        // again.
        if (committed < allowed) return 0;
    }
    commit_uncharge(pages);
    return -enomem;
}

int commit_charge_hook(address_space_record* space, u32 pages) {
    return commit_charge_check(space, pages, capability_check(capability_sys_admin));
}

int sechook_mmap_check(open_file*, u32, u32, u32, uptr address, int) {
    // Low addresses are kept from ordinary tasks: a kernel null dereference must not find
    // user data there.
    if (address < mmap_min_address && !capability_check(capability_sys_rawio)) return -eperm;
    return 0;
}

int sechook_mprotect_check(region_record*, u32, u32) { return 0; }

// Fixed-page regions ----------------------------------------------------------------------

namespace {

void fixed_pages_region_close(region_record*) {}

// private_word points to an array of pages ended by a null. The index is relative to the region:
// with page_offset 0x100, a request for 0x102 takes element 2.
u32 fixed_pages_region_fault(region_record* r, fault_request* req) {
    auto** pages = reinterpret_cast<page_record**>(r->private_word);
    u32 n = req->page_offset - r->page_offset;
    // The earlier elements are looked at first, so an index beyond the terminating null stops
    // there instead of reading past the array.
    for (u32 i = 0; i < n; i++)
        if (!pages[i]) return fault_bus_error;
    page_record* p = pages[n];
    if (!p) return fault_bus_error;
    page_ref_get(compound_head(p));
    req->page = p;
    return 0;
}

}  // namespace

const region_operation_table fixed_pages_region_ops = {
    .open = nullptr,
    .close = fixed_pages_region_close,
    .fault = fixed_pages_region_fault,
    .page_becomes_writable = nullptr,
    .remote_access = nullptr,
};

// Only the pointer to pages is kept, so the null-ended array must live as long as the region.
// length is expected in whole pages.
int fixed_pages_mapping_install(address_space_record* space, uptr address, u32 length, u32 flags,
                                page_record** pages) {
    region_record* r = region_record_alloc();
    if (!r) return -enomem;
    r->owner = space;
    r->start = address;
    r->end = address + length;
    r->flags = flags | space->default_flags | rf_dont_expand;
    r->protection = region_page_protection(r->flags);
    r->ops = &fixed_pages_region_ops;
    r->private_word = uptr(pages);
    int err = sechook_mmap_check(nullptr, 0, 0, 0, address, 1);
    if (!err) err = region_insert(space, r);
    if (err) {
        region_record_free(r);
        return err;
    }
    space->total_pages += length / user_page;
    return 0;
}

// Take all locks -----------------------------------------------------------------------

namespace {
bool signal_pending_now() {
    thread_record* t = current_thread();
    return t && thread_flag_test(t, tif_signal_pending);
}
// The lock-all marker of an anonymous root: bit 0 of its chain-list head's first word.
bool root_marked(anon_region_record* a) { return uptr(a->chain_list.next) & 1; }
// The mark makes next an odd address, such as 0xc1000040 turned into 0xc1000041, so the chain must
// not be walked until the mark is cleared.
void root_mark(anon_region_record* a, bool on) {
    uptr w = uptr(a->chain_list.next);
    a->chain_list.next = reinterpret_cast<list_node*>(on ? w | 1 : w & ~uptr(1));
}
}  // namespace

// region_sem must stay held for write until address_space_unlock_all, which walks the same region
// list to find what to release. Mapping mutexes are all taken before the first root mutex. A
// pending signal gives -eintr with everything released, since unlocking touches only what carries
// a mark.
int address_space_lock_all(address_space_record* space) {
    mm_assert(!rw_sem_try_read(&space->region_sem));
    mutex_acquire(&all_locks_mutex);
    for (region_record* r = space->first_region; r; r = r->next) {
        if (signal_pending_now()) {
            address_space_unlock_all(space);
            return -eintr;
        }
        if (r->file && r->file->mapping) {
            file_mapping_record* m = r->file->mapping;
            if (!(__atomic_load_n(&m->flags, __ATOMIC_RELAXED) & mapping_all_locked_bit)) {
                u32 old = __atomic_fetch_or(&m->flags, mapping_all_locked_bit, __ATOMIC_SEQ_CST);
                mm_assert(!(old & mapping_all_locked_bit));
                mutex_acquire(&m->region_mutex);
            }
        }
    }
    for (region_record* r = space->first_region; r; r = r->next) {
        if (signal_pending_now()) {
            address_space_unlock_all(space);
            return -eintr;
        }
        list_for_each(n, &r->chain_list) {
            anon_region_record* root = list_entry(n, anon_chain_record, region_link)->anon->root;
            // Regions can share a root, and taking its mutex twice would deadlock. The mark is set
            // only under that mutex because it alters the chain's own list word.
            if (!root_marked(root)) {
                mutex_acquire(&root->mutex);
                root_mark(root, true);
            }
        }
    }
    return 0;
}

void address_space_unlock_all(address_space_record* space) {
    for (region_record* r = space->first_region; r; r = r->next) {
        list_for_each(n, &r->chain_list) {
            anon_region_record* root = list_entry(n, anon_chain_record, region_link)->anon->root;
            if (root_marked(root)) {
                // Unmarked before the release, so the next holder of the mutex finds a plain
                // pointer.
                root_mark(root, false);
                mutex_release(&root->mutex);
            }
        }
        if (r->file && r->file->mapping) {
            file_mapping_record* m = r->file->mapping;
            if (__atomic_load_n(&m->flags, __ATOMIC_RELAXED) & mapping_all_locked_bit) {
                // The bit briefly outlasts the mutex; all_locks_mutex is still held, so no other
                // address_space_lock_all can see it set.
                mutex_release(&m->region_mutex);
                u32 old = __atomic_fetch_and(&m->flags, ~mapping_all_locked_bit, __ATOMIC_SEQ_CST);
                mm_assert(old & mapping_all_locked_bit);
            }
        }
    }
    mutex_release(&all_locks_mutex);
}

}  // namespace kern
