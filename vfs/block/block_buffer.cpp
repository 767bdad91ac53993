// Block buffers: the page ring, device-block lookups with the per-CPU lookup cache, single
// buffer reads and writes, dirtying, inode-associated buffers and the I/O completions.
#include "vfs/block/block_buffer.h"

#include "base/assertion.h"
#include "base/block/block_layer.h"
#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/log/warn.h"
#include "memory/pages/page_alloc.h"
#include "sched/work/cross_call.h"
#include "sched/waits/wait.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_request.h"
#include "vfs/objects/inode.h"

namespace kern {

// Compared in count_change with the buffers summed over the CPUs. The result is 0 or 1 in
// buffer_count_excessive, which keeps its value between two sums and so lags behind the true
// count.
s32 buffer_count_limit = 1 << 20;
u32 buffer_count_excessive;

namespace {

constexpr u32 lookup_slots = 8;
// One per CPU, touched with interrupts off. Null slots may lie anywhere; buffer_find_cached closes
// the gaps when it rebuilds the array.
struct lookup_cache {
    block_buffer* slots[lookup_slots];
};
KERN_PERCPU(lookup_cache, buffer_lookup_cache);
// A buffer may be counted on one CPU and freed on another, so a single CPU's value can be
// negative. Only the sum over the CPUs means anything.
KERN_PERCPU(s32, buffer_head_count);
KERN_PERCPU(s32, buffer_head_ratelimit);

ratelimit_state buffer_error_limit = KERN_RATELIMIT_INIT(500, 10);

[[noreturn]] void buffer_fatal(const char* what, const block_buffer* b) {
    panic_halt("block buffer: %s (buffer %p)\n", what, static_cast<const void*>(b));
}

// Preemption stays off so that both counters belong to the same CPU. The second one counts calls,
// not buffers: it starts at 0, the 4097th call finds 4096 in it, resets it and pays for the walk
// over the CPUs. The other CPUs' counts are read without a lock, so the sum is approximate.
void count_change(s32 delta) {
    preempt_disable();
    this_cpu(buffer_head_count) += delta;
    s32 prev = this_cpu(buffer_head_ratelimit)++;
    if (prev > 4095) {
        this_cpu(buffer_head_ratelimit) = 0;
        s32 sum = 0;
        for (int c = 0; c < max_cpus; ++c)
            sum += *per_cpu_ptr(&buffer_head_count, c);
        buffer_count_excessive = sum > buffer_count_limit;
    }
    preempt_enable();
}

void buffer_set_page(block_buffer* b, page_record* page, u32 offset) {
    if (offset >= page_size)
        buffer_fatal("offset beyond the page", b);
    b->page = page;
    b->data = uptr(page_address(page)) + offset;
}

// Every field is stored once here rather than the record zeroed and then filled: a page
// write takes a ring of these per page.
block_buffer* buffer_record_alloc(allocation_flags flags, page_record* page, u32 offset, u32 size,
                                  block_buffer* next) {
    auto* b = static_cast<block_buffer*>(sized_alloc(sizeof(block_buffer), flags));
    if (!b)
        return nullptr;
    *b = block_buffer{.state = 0, .next_in_page = next, .page = nullptr, .block_number = block_unassigned,
                      .size = size, .data = 0, .device = nullptr, .completion = nullptr, .private_data = nullptr,
                      .inode_link = {&b->inode_link, &b->inode_link}, .inode_mapping = nullptr, .count = 0};
    buffer_set_page(b, page, offset);
    return b;
}

// The link points to itself from allocation on and again after list_del_init, which is what the
// test relies on. Freeing a linked buffer would leave the list with a pointer into freed memory.
// Each call takes one off the count that page_buffers_alloc added for the whole ring.
void buffer_record_free(block_buffer* b) {
    if (!list_empty(&b->inode_link))
        buffer_fatal("freed while on an inode list", b);
    object_free(b);
    count_change(-1);
}

void buffer_io_error_log(block_buffer* b, const char* what) {
    if (bb_test(b, bb_quiet) || !ratelimit_allow(&buffer_error_limit, "buffer"))
        return;
    char name[32];
    block_device_name(b->device, name);
    log_printf(KERN_ERR "buffer I/O error on device %s, logical block %llu\n", name,
               static_cast<unsigned long long>(b->block_number));
    if (what)
        log_printf(KERN_ERR "lost %s on %s\n", what, name);
}

// The bit lock of a page's first buffer, serialising the last-completion decision.
u32 ring_lock(block_buffer* first) {
    // Interrupts go off before the bit is taken. An interrupt on this CPU that wanted the same bit
    // would otherwise spin on a holder that can no longer run.
    u32 f = irq_save();
    preempt_disable();
    while (bb_test_set(first, bb_ring_lock))
        cpu_relax();
    return f;
}
void ring_unlock(block_buffer* first, u32 f) {
    bb_clear(first, bb_ring_lock);
    preempt_enable();
    irq_restore(f);
}

// Called with the lock held that guards the list. A failed write is handed to the mapping as an
// error flag here, because the buffer forgets its mapping on the last line and nothing could trace
// the failure back to it afterwards.
void buffer_inode_list_unlink(block_buffer* b) {
    list_del_init(&b->inode_link);
    KERN_WARN_IF(!b->inode_mapping);
    if (b->inode_mapping && bb_test(b, bb_write_failed))
        __atomic_fetch_or(&b->inode_mapping->flags, mapping_flag_eio, __ATOMIC_RELAXED);
    b->inode_mapping = nullptr;
}

// Steps back from the embedded link to its buffer. The list head itself is no buffer's link, so
// callers check for an empty list or the end of the walk first.
block_buffer* buffer_of_link(list_node* l) {
    return reinterpret_cast<block_buffer*>(reinterpret_cast<char*>(l) - offsetof(block_buffer, inode_link));
}

// The shift from a block number to its page index: with 4096-byte pages and 1024-byte blocks a
// page holds 4, which gives 2. The size must be a power of two no larger than a page, as a
// quotient of zero has no defined result; both callers test this before they use it.
u32 shift_for_size(u32 size) { return u32(__builtin_ctz(page_size / size)); }

// Rounds of relief a lookup waits through for memory before it gives up.
constexpr u32 buffer_alloc_tries = 16;

void buffer_alloc_relief() {
    // No flusher or reclaim to wake yet: give others a moment.
    cpu_relax();
}

// Blocks of this size the device holds; all-ones when its size is not known.
u64 device_blocks_of_size(const block_device_record* dev, u32 size) {
    s64 bytes = inode_size_read(dev->inode);
    // Only whole blocks count: 10000 bytes hold 9 blocks of 1024, and the tail of 784 bytes
    // belongs to none.
    return bytes == 0 ? ~0ull : u64(bytes) >> __builtin_ctz(size);
}

// Takes a locked device page's busy ring to rest and unlocks the page: its dirty buffers are
// written, and the I/O in flight on its buffers and its page ends, before this returns.
void ring_settle(page_record* page) {
    // Room for eight buffers, which is a full ring of 512-byte blocks on a 4096-byte page. The
    // loop below also stops at eight, so the array cannot overflow.
    block_buffer* held[8];
    u32 n = 0;
    block_buffer* first = page_first_buffer(page);
    block_buffer* b = first;
    do {
        buffer_hold(b);  // keeps the ring attached while the page is unlocked
        held[n++] = b;
        b = b->next_in_page;
    } while (b != first && n < 8);
    page_unlock_and_wake(page);
    // All writes are started before the first wait, so they can run side by side. Only dirty
    // buffers with valid contents are written. buffer_write_dirty takes its own reference for the
    // completion, apart from the one held here.
    for (u32 i = 0; i < n; ++i)
        if (bb_test(held[i], bb_dirty) && bb_test(held[i], bb_up_to_date))
            buffer_write_dirty(held[i], blk_mode_write | blk_mode_sync);
    for (u32 i = 0; i < n; ++i) {
        buffer_wait_unlocked(held[i]);
        buffer_release(held[i]);
    }
    // The buffer holds are gone by now and the ring may be too; the caller's own page reference
    // keeps the page valid until it drops it after this call.
    page_bit_clear_wait(page, pg_writeback);
}

// An attached ring owns one reference to its page, which page_buffers_drop gives back. A held
// buffer therefore keeps its ring attached, and the ring keeps the page.
void attach_ring(page_record* page, block_buffer* first) {
    page_ref_get(page);
    page->private_word = reinterpret_cast<uptr>(first);
    page_flag_set(page, pg_private);
}

}  // namespace

// Returns a null-terminated chain in ascending order, not yet a ring. It is built from the end of
// the page: for 4096 and 1024 the offsets run 3072, 2048, 1024, 0, each new buffer pointing to the
// one before. The offset is signed so that the step below zero ends the loop. With retry set it
// never returns null and keeps trying for as long as memory is short.
block_buffer* page_buffers_alloc(page_record* page, u32 size, bool retry) {
    for (;;) {
        block_buffer* head = nullptr;
        bool failed = false;
        s32 made = 0;
        for (s32 offset = s32(page_size) - s32(size); offset >= 0; offset -= s32(size)) {
            block_buffer* b = buffer_record_alloc(0x50, page, u32(offset), size, head);
            if (!b) {
                failed = true;
                break;
            }
            head = b;
            ++made;
        }
        // Counted before the failure test: the buffers of an unfinished chain are freed below, and
        // each free takes one off, which brings the sum back to where it was.
        count_change(made);  // the page's ring counted at once
        if (!failed)
            return head;
        while (head) {
            block_buffer* n = head->next_in_page;
            buffer_record_free(head);
            head = n;
        }
        if (!retry)
            return nullptr;
        buffer_alloc_relief();
    }
}

namespace {
// Closes a null-terminated chain into a ring and attaches it, the buffers taking the page's
// dirty state (and, when asked, its up-to-date state).
void attach_chain_as_ring(page_record* page, block_buffer* chain, bool take_uptodate) {
    // The chain must not be empty, as its first buffer is used unchecked. For a page with a
    // mapping the private lock covers the ring from its first visibility, since buffer_find_slow
    // walks rings under that lock.
    file_mapping_record* m = page_mapping(page);
    block_buffer* last = chain;
    while (last->next_in_page)
        last = last->next_in_page;
    last->next_in_page = chain;
    if (m)
        spinlock_acquire(&m->private_lock);
    block_buffer* b = chain;
    do {
        // page_buffers_mark_dirty sets the buffers' bits and the page's flag under this same lock.
        // Either it ran earlier and the flag is seen here, or it runs later and finds the ring; in
        // neither case does a dirty page keep clean buffers.
        if (page_flag_test(page, pg_dirty))
            bb_set(b, bb_dirty);
        if (take_uptodate && page_flag_test(page, pg_uptodate))
            bb_set(b, bb_up_to_date);
        b = b->next_in_page;
    } while (b != chain);
    attach_ring(page, chain);
    if (m)
        spinlock_release(&m->private_lock);
}
}  // namespace

void page_buffers_attach_chain(page_record* page, block_buffer* chain) { attach_chain_as_ring(page, chain, true); }

// Differs from page_buffers_attach_chain in leaving the buffers' up-to-date bits as they are even
// on an up-to-date page, and in insisting on the page lock.
void page_buffers_attach_temporary(page_record* page, block_buffer* chain) {
    if (!page_flag_test(page, pg_locked))
        buffer_fatal("attaching buffers to an unlocked page", nullptr);
    attach_chain_as_ring(page, chain, false);
}

// Retrying allocation cannot return null, so the chain is always there to attach. The bits are
// stored without atomics, which is enough while no one else can reach the buffers; that ends with
// the attach.
void page_buffers_create(page_record* page, u32 size, u32 bits) {
    block_buffer* chain = page_buffers_alloc(page, size, true);
    for (block_buffer* b = chain; b; b = b->next_in_page)
        b->state |= bits;
    page_buffers_attach_chain(page, chain);
}

// Gives the ring consecutive block numbers from the given one, leaving buffers already mapped
// untouched. Blocks at or past the device's end get a number but stay unmapped: with four buffers
// from block 8 and a limit of 10, blocks 8 and 9 are mapped, 10 and 11 are not. The limit is
// returned so that buffer_get can tell such a block will never be found.
u64 page_buffers_init_for_device(page_record* page, block_device_record* dev, u64 block) {
    block_buffer* first = page_first_buffer(page);
    // In units of the ring's buffers, which may differ from the device's soft block size.
    u64 limit = device_blocks_of_size(dev, first->size);
    block_buffer* b = first;
    do {
        if (!bb_test(b, bb_mapped)) {
            b->completion = nullptr;
            b->private_data = nullptr;
            b->device = dev;
            b->block_number = block;
            if (page_flag_test(page, pg_uptodate))
                bb_set(b, bb_up_to_date);
            if (block < limit)
                bb_set(b, bb_mapped);
        }
        ++block;
        b = b->next_in_page;
    } while (b != first);
    return limit;
}

// Takes a closed ring or a null-terminated chain, but not null. The next pointer is read before
// the free; the first buffer's address is only compared later, never followed.
void buffer_chain_free(block_buffer* first) {
    block_buffer* b = first;
    do {
        block_buffer* n = b->next_in_page;
        buffer_record_free(b);
        b = n;
    } while (b && b != first);
}

// Needs the private lock when the page has a mapping. The first pass only decides: one buffer that
// is held, dirty or locked refuses the whole ring, which then stays attached. The second pass
// takes the buffers off their inode lists. The detached ring goes to the caller to free, and its
// page reference is dropped here, so the caller needs one of its own.
int page_buffers_drop(page_record* page, block_buffer** out) {
    file_mapping_record* m = page_mapping(page);
    block_buffer* first = page_first_buffer(page);
    block_buffer* b = first;
    do {
        if (m && bb_test(b, bb_write_failed))
            __atomic_fetch_or(&m->flags, mapping_flag_eio, __ATOMIC_RELAXED);
        if (__atomic_load_n(&b->count, __ATOMIC_ACQUIRE) || bb_test(b, bb_dirty) || bb_test(b, bb_locked))
            return 0;
        b = b->next_in_page;
    } while (b != first);
    b = first;
    do {
        if (b->inode_mapping)
            buffer_inode_list_unlink(b);
        b = b->next_in_page;
    } while (b != first);
    *out = first;
    page_flag_clear(page, pg_private);
    page->private_word = 0;
    page_ref_drop(page);
    return 1;
}

// Returns 1 when the page ends up without buffers, also when it had none, and 0 when they must
// stay. The ring is freed after the spinlock is released; once detached, no one else can find it.
int page_buffers_try_free(page_record* page) {
    if (!page_flag_test(page, pg_locked))
        buffer_fatal("freeing the buffers of an unlocked page", nullptr);
    if (page_flag_test(page, pg_writeback))
        return 0;
    if (!page_has_buffers(page))
        return 1;
    block_buffer* ring = nullptr;
    file_mapping_record* m = page_mapping(page);
    int r;
    if (!m) {
        r = page_buffers_drop(page, &ring);
    } else {
        spinlock_acquire(&m->private_lock);
        r = page_buffers_drop(page, &ring);
        // All buffers were found clean, so a dirty flag left on the page has nothing behind it.
        // Clearing it under the lock keeps page_buffers_mark_dirty from dirtying the page between
        // the check and the clear.
        if (r)
            page_dirty_clear_before_io(page);
        spinlock_release(&m->private_lock);
    }
    if (ring)
        buffer_chain_free(ring);
    return r;
}

// Discards the buffers that start at or after the offset. One that straddles it is kept, as its
// front part still counts: with 1024-byte buffers and offset 1500, those at 0 and 1024 stay and
// those at 2048 and 3072 go.
void page_buffers_invalidate(page_record* page, u32 offset) {
    if (!page_flag_test(page, pg_locked))
        buffer_fatal("invalidating an unlocked page", nullptr);
    if (!page_has_buffers(page))
        return;
    block_buffer* first = page_first_buffer(page);
    block_buffer* b = first;
    u32 start = 0;
    do {
        if (start >= offset) {
            // The lock waits out I/O in flight, so no transfer is running when the mapping is
            // taken away. With the device cleared, the lookup cache no longer matches the buffer,
            // and with the mapped bit cleared buffer_find_slow passes over it.
            buffer_lock(b);
            bb_clear(b, bb_dirty);
            b->device = nullptr;
            bb_clear(b, bb_mapped);
            bb_clear(b, bb_submitted);
            bb_clear(b, bb_fresh);
            bb_clear(b, bb_delayed);
            bb_clear(b, bb_unwritten);
            buffer_unlock(b);
        }
        start += b->size;
        b = b->next_in_page;
    } while (b != first);
    // Only when the whole page is invalidated can the ring go too. The result is ignored: a ring
    // someone still holds simply stays, with its buffers unmapped.
    if (offset == 0)
        page_release_private(page, 0);
}

// The lookup cache: most recently used first; each entry holds one reference.
block_buffer* buffer_find_cached(block_device_record* dev, u64 block, u32 size) {
    if (!irqs_enabled())
        buffer_fatal("lookup with interrupts off", nullptr);
    block_buffer* hit = nullptr;
    {
        // With interrupts off this code stays on its CPU, and lookup_entries_take_local cannot
        // empty the cache halfway through.
        irq_guard g;
        lookup_cache* c = &this_cpu(buffer_lookup_cache);
        for (u32 i = 0; i < lookup_slots; ++i) {
            block_buffer* b = c->slots[i];
            if (b && b->device == dev && b->block_number == block && b->size == size) {
                // Moves the hit to the front and the entries before it down by one: a hit on C in
                // A B C D leaves C A B D. The cache's reference moves with the entry; the caller's
                // is taken before interrupts come back, while the cache's still protects the
                // buffer.
                for (u32 j = i; j > 0; --j)
                    c->slots[j] = c->slots[j - 1];
                c->slots[0] = b;
                buffer_hold(b);
                hit = b;
                break;
            }
        }
    }
    if (hit)
        return hit;
    block_buffer* b = buffer_find_slow(dev, block, size);
    if (!b)
        return nullptr;
    block_buffer* evicted = nullptr;
    {
        irq_guard g;
        lookup_cache* c = &this_cpu(buffer_lookup_cache);
        // The cache is looked at afresh, since the task may have changed CPU or been interrupted
        // during the slow lookup. If the buffer is already in front, its cache reference exists
        // and nothing changes.
        if (c->slots[0] != b) {
            // The cache's own reference, on top of the caller's from buffer_find_slow.
            buffer_hold(b);
            block_buffer* fresh[lookup_slots] = {};
            fresh[0] = b;
            u32 n = 1;
            // Rebuilds the array behind the new first entry, skipping null slots. If the buffer
            // was further down, its older cache reference is dropped, as it must be counted once.
            // Eight other entries leave room for seven, so at most one, the least recently used,
            // is evicted.
            for (u32 i = 0; i < lookup_slots; ++i) {
                block_buffer* e = c->slots[i];
                if (!e)
                    continue;
                if (e == b) {
                    __atomic_fetch_sub(&e->count, 1, __ATOMIC_ACQ_REL);  // its old cache reference
                    continue;
                }
                if (n < lookup_slots)
                    fresh[n++] = e;
                else
                    evicted = e;
            }
            for (u32 i = 0; i < lookup_slots; ++i)
                c->slots[i] = fresh[i];
        }
    }
    // Released only after the guard has ended, so the work with interrupts off stays short.
    if (evicted)
        buffer_release(evicted);
    return b;
}

// Finds a buffer only if its page and ring already exist; it never creates any. The result carries
// a reference for the caller, and null means not present or an impossible size or block.
block_buffer* buffer_find_slow(block_device_record* dev, u64 block, u32 size) {
    file_mapping_record* m = dev->inode->mapping;
    if (size < 512 || size > page_size || (size & (size - 1)))
        return nullptr;
    // Block 13 of 1024 bytes, with 4096-byte pages, lies on page 13 >> 2 = 3, which holds blocks
    // 12 to 15. The index is passed on as 32 bits, so a larger one is refused rather than cut down
    // to another page.
    u64 index = block >> shift_for_size(size);
    if (index > 0xffffffffull)
        return nullptr;
    page_record* page = page_cache_find(m, u32(index));
    if (!page)
        return nullptr;
    block_buffer* found = nullptr;
    bool all_mapped = true;
    spinlock_acquire(&m->private_lock);
    if (page_has_buffers(page)) {
        block_buffer* first = page_first_buffer(page);
        block_buffer* b = first;
        do {
            if (!bb_test(b, bb_mapped)) {
                all_mapped = false;
            } else if (b->block_number == block && b->size == size) {
                // Held while the lock is still taken: page_buffers_try_free checks the counts
                // under the same lock, so it either sees this hold and leaves the ring or has
                // detached it before the walk began.
                buffer_hold(b);
                found = b;
                break;
            }
            b = b->next_in_page;
        } while (b != first);
        // An unmapped buffer or a ring of another block size explains a miss. Only a fully mapped
        // ring of the right size without the block contradicts the page's index and is reported.
        if (!found && all_mapped && first->size == size) {
            char name[32];
            log_printf(KERN_ERR "buffer lookup: block %llu not on its page\n", static_cast<unsigned long long>(block));
            log_printf(KERN_ERR "first buffer block %llu, state 0x%x, size %u\n",
                       static_cast<unsigned long long>(first->block_number), first->state, first->size);
            log_printf(KERN_ERR "device %s, block size %u\n", block_device_name(dev, name), dev->block_size);
        }
    }
    spinlock_release(&m->private_lock);
    // The page reference can go even when a buffer was found, since the held buffer keeps the ring
    // attached and the ring holds the page.
    page_ref_drop(page);
    return found;
}

// Returns a held buffer, creating its page and ring if needed, but reads nothing: the contents may
// not be up to date. Each pass of the loop prepares the page and lets the next pass's lookup pick
// up the buffer, because the ring may be dropped again once the page is unlocked. Null means a bad
// size, a block past the device, memory that stays short or a page whose old ring will not go.
block_buffer* buffer_get(block_device_record* dev, u64 block, u32 size) {
    if (block_buffer* b = buffer_find_cached(dev, block, size))
        return b;
    u32 logical = dev->queue && dev->queue->logical_block_size ? dev->queue->logical_block_size : 512;
    if (size < 512 || size > page_size || (size & (size - 1)) || size % logical) {
        log_printf(KERN_ERR "buffer_get: invalid block size %u\n", size);
        log_printf(KERN_ERR "logical block size %u\n", logical);
        return nullptr;
    }
    u32 s = shift_for_size(size);
    u64 index = block >> s;
    if (index > 0xffffffffull) {
        char name[32];
        log_printf(KERN_ERR "buffer_get: block %llu of %s beyond the page index\n",
                   static_cast<unsigned long long>(block), block_device_name(dev, name));
        return nullptr;
    }
    // Checked before any page is added, so that a request past the end does not fill the cache
    // with pages of unmapped buffers.
    if (block >= device_blocks_of_size(dev, size))
        return nullptr;
    file_mapping_record* m = dev->inode->mapping;
    u32 size_change_tries = 0, alloc_tries = 0;
    for (;;) {
        if (block_buffer* b = buffer_find_cached(dev, block, size))
            return b;
        // The page comes back locked and referenced, and both are given up on every path below.
        // The filesystem flag is masked out so that the allocation does not enter filesystem code,
        // which may be what called this lookup.
        page_record* page = page_cache_lookup_or_add(m, u32(index), (mapping_alloc_flags(m) & ~alloc_may_fs) | alloc_movable);
        if (!page) {
            // Memory that stays short fails the lookup (the callers' I/O error) rather than
            // holding the caller here for as long as it lasts.
            if (++alloc_tries > buffer_alloc_tries)
                return nullptr;
            buffer_alloc_relief();
            continue;
        }
        if (!page_flag_test(page, pg_locked))
            buffer_fatal("device page not locked", nullptr);
        u64 limit = 0;
        bool ok = true;
        // The ring already has the right size, but some buffers may be unmapped, for instance
        // after page_buffers_invalidate; they are mapped again.
        if (page_has_buffers(page) && page_first_buffer(page)->size == size) {
            limit = page_buffers_init_for_device(page, dev, index << s);
        } else {
            if (page_has_buffers(page) && !page_release_private(page, 0)) {
                // Buffers of another size are still busy. I/O in flight, dirty data and the
                // lookup caches' references pass: wait for them, write the data, empty the
                // caches and look again. Only a ring that its users keep holding is refused.
                ring_settle(page);
                page_ref_drop(page);
                // The first three refusals retry and the fourth gives up, since the counter is
                // compared before it is raised.
                if (size_change_tries++ == 3)
                    return nullptr;
                buffer_lookup_caches_invalidate();
                continue;
            }
            // No retrying inside the allocation, as that would keep the page locked for the whole
            // shortage. The page is let go first and the attempt counted here, together with
            // failed page allocations: the 17th failure in all ends the lookup.
            block_buffer* chain = ok ? page_buffers_alloc(page, size, false) : nullptr;
            if (!chain) {
                page_unlock_and_wake(page);
                page_ref_drop(page);
                if (++alloc_tries > buffer_alloc_tries)
                    return nullptr;
                buffer_alloc_relief();
                continue;
            }
            block_buffer* last = chain;
            while (last->next_in_page)
                last = last->next_in_page;
            last->next_in_page = chain;
            spinlock_acquire(&m->private_lock);
            attach_ring(page, chain);
            limit = page_buffers_init_for_device(page, dev, index << s);
            spinlock_release(&m->private_lock);
        }
        page_unlock_and_wake(page);
        page_ref_drop(page);
        // The limit was read again while the page was prepared, so the device may have turned out
        // smaller than at the first check. Such a block stays unmapped, and without this exit the
        // loop would look for it forever.
        if (block >= limit)
            return nullptr;
    }
}

// Returns a held buffer with valid contents, or null after dropping the hold. The up-to-date bit
// is tested again under the lock because another reader may have filled the buffer while this one
// waited.
block_buffer* buffer_read_block(block_device_record* dev, u64 block, u32 size) {
    block_buffer* b = buffer_get(dev, block, size);
    if (!b || bb_test(b, bb_up_to_date))
        return b;
    buffer_lock(b);
    if (bb_test(b, bb_up_to_date)) {
        buffer_unlock(b);
        return b;
    }
    // A second reference for buffer_read_done_sync, which drops one; the caller's survives the
    // read. The result of buffer_submit needs no check, as a failed submission also ends through
    // the completion and leaves the up-to-date bit off.
    buffer_hold(b);
    b->completion = buffer_read_done_sync;
    buffer_submit(0, b);
    buffer_wait_unlocked(b);
    if (bb_test(b, bb_up_to_date))
        return b;
    buffer_release(b);
    return nullptr;
}

// Expects the buffer locked, as buffer_uptodate_or_lock leaves it when it returns 0. The lock is
// given up on both paths, by hand or by the completion, and the caller keeps its own reference.
int buffer_read_submit_wait(block_buffer* b) {
    if (bb_test(b, bb_up_to_date)) {
        buffer_unlock(b);
        return 0;
    }
    buffer_hold(b);
    b->completion = buffer_read_done_sync;
    buffer_submit(0, b);
    buffer_wait_unlocked(b);
    return bb_test(b, bb_up_to_date) ? 0 : -eio;
}

// Does not wait for the read. Its own hold can go at once, since the batch took another for the
// completion. A buffer that is locked or already up to date is left alone.
void buffer_read_ahead(block_device_record* dev, u64 block, u32 size) {
    block_buffer* b = buffer_get(dev, block, size);
    if (!b)
        return;
    buffers_submit_batch(blk_mode_readahead, 1, &b);
    buffer_release(b);
}

// 1 means valid contents and no lock held; 0 means the caller now owns the lock and has to read
// the buffer or unlock it.
int buffer_uptodate_or_lock(block_buffer* b) {
    if (bb_test(b, bb_up_to_date))
        return 1;
    buffer_lock(b);
    if (bb_test(b, bb_up_to_date)) {
        buffer_unlock(b);
        return 1;
    }
    return 0;
}

bool buffer_trylock(block_buffer* b) { return !bb_test_set(b, bb_locked); }
void buffer_lock(block_buffer* b) { io_lock_bit(&b->state, bb_locked); }
// The bit is cleared before the wake; a waiter woken earlier would find it still set and go back
// to sleep.
void buffer_unlock(block_buffer* b) {
    __atomic_fetch_and(&b->state, ~(1u << bb_locked), __ATOMIC_SEQ_CST);
    bit_waiters_wake(&b->state, bb_locked);
}
void buffer_wait_unlocked(block_buffer* b) { io_wait_bit_clear(&b->state, bb_locked); }

void page_mark_dirty_from_buffer(page_record* page, file_mapping_record* m, bool warn) {
    if (warn)
        KERN_WARN_ONCE_IF(!page_flag_test(page, pg_uptodate));
    page_dirty_tag(page, m);
}

namespace {
// The page of a buffer that has just become dirty.
void buffer_page_dirty(block_buffer* b) {
    page_record* page = b->page;
    // Only the caller that turns the flag on goes on to tag the page in its mapping, so several
    // buffers dirtied at once tag it a single time.
    if (__atomic_fetch_or(&page->flags, page_flag(pg_dirty), __ATOMIC_ACQ_REL) & page_flag(pg_dirty))
        return;
    if (file_mapping_record* m = page_mapping(page))
        page_mark_dirty_from_buffer(page, m, false);
}
}  // namespace

// A buffer that is already dirty costs only reads. The fence puts the caller's data stores before
// the second look: if a write-out cleared the bit meanwhile, it is seen clear here and set again,
// so the new data is written too. The atomic test-and-set lets one of several callers dirty the
// page.
void buffer_mark_dirty(block_buffer* b) {
    KERN_WARN_ONCE_IF(!bb_test(b, bb_up_to_date));
    if (bb_test(b, bb_dirty)) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (bb_test(b, bb_dirty))
            return;
    }
    if (bb_test_set(b, bb_dirty))
        return;
    buffer_page_dirty(b);
}

// Marks the buffer up to date and dirty and no longer fresh in one change of its state word, so no
// one sees a state halfway between. The page is dirtied only if the old state lacked the dirty
// bit.
void buffer_commit_dirty(block_buffer* b) {
    constexpr u32 on = (1u << bb_up_to_date) | (1u << bb_dirty), off = 1u << bb_fresh;
    u32 s = __atomic_load_n(&b->state, __ATOMIC_ACQUIRE);
    if ((s & on) == on && !(s & off)) {
        // Already so: the data stored before the second look is seen by a write-out that
        // cleared the dirty bit meanwhile, or the bit is set again below.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }
    if (!(bb_change(b, on, off) & (1u << bb_dirty)))
        buffer_page_dirty(b);
}

// Returns 1 only if the page was clean before. Buffers are dirtied before the page, under the lock
// that also guards attaching and dropping a ring, so a page marked dirty does not have a ring that
// is still clean. Tagging waits until the lock is released.
int page_buffers_mark_dirty(page_record* page) {
    file_mapping_record* m = page_mapping(page);
    if (!m)
        return !(__atomic_fetch_or(&page->flags, page_flag(pg_dirty), __ATOMIC_ACQ_REL) & page_flag(pg_dirty));
    spinlock_acquire(&m->private_lock);
    if (page_has_buffers(page)) {
        block_buffer* first = page_first_buffer(page);
        block_buffer* b = first;
        do {
            bb_set(b, bb_dirty);
            b = b->next_in_page;
        } while (b != first);
    }
    bool newly = !(__atomic_fetch_or(&page->flags, page_flag(pg_dirty), __ATOMIC_ACQ_REL) & page_flag(pg_dirty));
    spinlock_release(&m->private_lock);
    if (newly) {
        page_mark_dirty_from_buffer(page, m, true);
        return 1;
    }
    return 0;
}

// Puts the buffer on the inode's list so that mapping_buffers_sync writes it along with the inode.
// The list is guarded by the private lock of the mapping the buffers live in, not the inode's own.
// The first buffer fixes that mapping, and one from elsewhere stops the system, since a single
// lock could no longer cover the list.
void buffer_mark_dirty_for_inode(block_buffer* b, inode_record* inode) {
    file_mapping_record* m = inode->mapping;
    file_mapping_record* bm = page_mapping(b->page);
    buffer_mark_dirty(b);
    if (!m->associated_mapping)
        m->associated_mapping = bm;
    else if (m->associated_mapping != bm)
        buffer_fatal("buffer of another device on an inode list", b);
    if (!b->inode_mapping) {
        spinlock_acquire(&bm->private_lock);
        list_move_tail(&b->inode_link, &m->private_list);
        b->inode_mapping = m;
        spinlock_release(&bm->private_lock);
    }
}

// Works in three passes: move the buffers to a local list and start writing the dirty ones, wait
// for each of them, then wait for locked buffers on the inode's list. Returns 0 or -eio, also when
// only one of several writes failed.
int mapping_buffers_sync(file_mapping_record* m) {
    file_mapping_record* am = m->associated_mapping;
    if (!am || list_empty(&m->private_list))
        return 0;
    spinlock* lock = &am->private_lock;
    list_node tmp;
    list_init(&tmp);
    io_plug plug;
    io_plug_start(&plug);
    spinlock_acquire(lock);
    while (!list_empty(&m->private_list)) {
        block_buffer* b = buffer_of_link(m->private_list.next);
        file_mapping_record* owner = b->inode_mapping;
        buffer_inode_list_unlink(b);
        // The inode link is cleared before the dirty bit is read, while
        // buffer_mark_dirty_for_inode dirties first and looks at the link second. In this order a
        // buffer dirtied at the same moment is not missed by both sides.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (bb_test(b, bb_dirty) || bb_test(b, bb_locked)) {
            list_add(&b->inode_link, &tmp);
            // The mapping is restored while the buffer is on the local list, so that
            // buffer_mark_dirty_for_inode takes it as already listed and does not move it away.
            b->inode_mapping = owner;
            if (bb_test(b, bb_dirty)) {
                // The hold keeps the buffer from being freed while the spinlock is dropped, which
                // is needed because buffer_write_dirty may sleep on the buffer's lock.
                buffer_hold(b);
                spinlock_release(lock);
                buffer_write_dirty(b, blk_mode_write | blk_mode_sync | blk_mode_noidle);
                buffer_release(b);
                spinlock_acquire(lock);
            }
        }
    }
    spinlock_release(lock);
    // Sends off the requests gathered under the plug. Waiting for them before this would mean
    // waiting for I/O not yet started.
    io_plug_finish(&plug);
    int err = 0;
    spinlock_acquire(lock);
    while (!list_empty(&tmp)) {
        block_buffer* b = buffer_of_link(tmp.prev);
        buffer_hold(b);
        file_mapping_record* owner = b->inode_mapping;
        buffer_inode_list_unlink(b);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        // Dirtied again since its write began: the buffer goes back on the inode's list, so that a
        // later sync writes the newer data.
        if (bb_test(b, bb_dirty)) {
            list_add(&b->inode_link, &m->private_list);
            b->inode_mapping = owner;
        }
        spinlock_release(lock);
        buffer_wait_unlocked(b);
        // A failed write clears the up-to-date bit before it unlocks the buffer, so the bit tells
        // the outcome once the wait is over.
        if (!bb_test(b, bb_up_to_date))
            err = -eio;
        buffer_release(b);
        spinlock_acquire(lock);
    }
    spinlock_release(lock);
    int err2 = 0;
    spinlock_acquire(lock);
restart:
    for (list_node* l = m->private_list.prev; l != &m->private_list; l = l->prev) {
        block_buffer* b = buffer_of_link(l);
        if (bb_test(b, bb_locked)) {
            buffer_hold(b);
            spinlock_release(lock);
            buffer_wait_unlocked(b);
            if (!bb_test(b, bb_up_to_date))
                err2 = -eio;
            buffer_release(b);
            spinlock_acquire(lock);
            // The list may have changed while the lock was dropped, so the saved position is
            // worthless and the walk starts again from the tail.
            goto restart;
        }
    }
    spinlock_release(lock);
    return err ? err : err2;
}

// Cuts the buffers loose from the inode without writing them; their dirty bits stay, and they can
// still be written through their own page.
void inode_buffers_detach(inode_record* inode) {
    file_mapping_record* m = &inode->data;
    if (list_empty(&m->private_list) || !m->associated_mapping)
        return;
    spinlock_guard g(&m->associated_mapping->private_lock);
    while (!list_empty(&m->private_list))
        buffer_inode_list_unlink(buffer_of_link(m->private_list.next));
}

// Gives up with 0 at the first dirty buffer. Clean ones before it are off the list by then, which
// loses nothing, as they had nothing left to write for the inode.
int inode_buffers_remove(inode_record* inode) {
    file_mapping_record* m = &inode->data;
    if (list_empty(&m->private_list))
        return 1;
    spinlock_guard g(&m->associated_mapping->private_lock);
    while (!list_empty(&m->private_list)) {
        block_buffer* b = buffer_of_link(m->private_list.next);
        if (bb_test(b, bb_dirty))
            return 0;
        buffer_inode_list_unlink(b);
    }
    return 1;
}

int inode_has_private_buffers(inode_record* inode) { return !list_empty(&inode->data.private_list); }

// Never frees anything: a count of zero merely allows page_buffers_drop to take the ring. A count
// already at zero or below is reported and left as it is, so it does not sink further.
void buffer_release(block_buffer* b) {
    if (KERN_WARN_IF_FMT(__atomic_load_n(&b->count, __ATOMIC_ACQUIRE) <= 0, "releasing a free buffer\n"))
        return;
    __atomic_fetch_sub(&b->count, 1, __ATOMIC_ACQ_REL);
}

// Gives up the contents along with the caller's reference: the dirty bit goes first, so that later
// write-outs skip the buffer.
void buffer_forget(block_buffer* b) {
    bb_clear(b, bb_dirty);
    if (b->inode_mapping) {
        file_mapping_record* pm = page_mapping(b->page);
        if (pm)
            spinlock_acquire(&pm->private_lock);
        list_del_init(&b->inode_link);
        b->inode_mapping = nullptr;
        if (pm)
            spinlock_release(&pm->private_lock);
    }
    buffer_release(b);
}

// For a block about to be used through another buffer. The dirty bit is cleared first so that no
// new write starts from it, then a write already running is waited for, as it could otherwise land
// on top of the newer data. Only a buffer already in the device's cache is affected.
void buffer_alias_unmap(block_device_record* dev, u64 block) {
    block_buffer* old = buffer_find_slow(dev, block, dev->block_size);
    if (!old)
        return;
    bb_clear(old, bb_dirty);
    buffer_wait_unlocked(old);
    bb_clear(old, bb_submitted);
    buffer_release(old);
}

namespace {

bool async_write_end(block_buffer* b, int ok);

// Buffers a request for a run of them can carry: the joined requests of a plug hold as many.
constexpr u32 buffer_run_vectors = 64;

// The buffer a vector of a buffer request moves: the first is the request's own, the others
// joined it in a plug (their pages' buffers cannot go while they are locked for the I/O).
block_buffer* vector_buffer(const block_request* r, u32 i) {
    if (i == 0)
        return static_cast<block_buffer*>(r->private_data);
    const block_vector& v = r->vectors[i];
    block_buffer* head = page_first_buffer(v.page);
    block_buffer* b = head;
    // The ring is searched by offset, which is unique within a page. Coming round to the head
    // without a match means the vector and the page disagree, and the system stops.
    while (buffer_page_offset(b) != v.offset) {
        b = b->next_in_page;
        if (b == head)
            buffer_fatal("a request's vector names no buffer of its page", head);
    }
    return b;
}

// Whether the completion finds the buffer from its page (a buffer on a page that does not
// carry it, like a log copy, keeps a request of its own).
bool buffer_of_its_page(const block_buffer* b) {
    if (!page_has_buffers(b->page))
        return false;
    const block_buffer* head = page_first_buffer(b->page);
    const block_buffer* t = head;
    do {
        if (t == b)
            return true;
        t = t->next_in_page;
    } while (t != head);
    return false;
}

// Each buffer's I/O ends on its own, as if it had had its request: a waiter on one of them
// (an ordered commit on its data, say) sees exactly that buffer end.
void buffer_submit_done(block_request* r, int error) {
    // Recorded on the request for buffer_submit, which holds its own reference and reads the flag
    // after submission.
    if (error == -eopnotsupp)
        blockreq_flag_set(r, br_not_supported);
    bool quiet = blockreq_flag(r, br_quiet);
    int ok = blockreq_flag(r, br_up_to_date);
    u32 n = r->vector_count;
    block_buffer* run[buffer_run_vectors];
    KERN_ASSERT(n >= 1 && n <= buffer_run_vectors);
    // All found before any ends: an end may let its page go.
    for (u32 i = 0; i < n; ++i)
        run[i] = vector_buffer(r, i);
    // Pages whose write-back these ends finish end it together (one hold of their mapping's
    // tree lock); a page stays while it is under write-back.
    page_record* pages[buffer_run_vectors];
    u32 np = 0;
    for (u32 i = 0; i < n; ++i) {
        if (quiet)
            bb_set(run[i], bb_quiet);
        if (run[i]->completion == buffer_async_write_done) {
            // True comes back for just one buffer of a page, the last under write, so no page
            // enters the array twice and there are never more pages than vectors.
            if (async_write_end(run[i], ok))
                pages[np++] = run[i]->page;
        } else {
            run[i]->completion(run[i], ok);
        }
    }
    page_writeback_finish_run(pages, np);
    // Drops the request's first reference; the one buffer_submit took keeps it readable there.
    blockreq_put(r);
}

}  // namespace

// The buffer must be locked and mapped with its completion set, and the completion unlocks it
// however the I/O ends. A completion that drops a reference needs the caller to take one first.
// Failures show in the buffer's state; the return value only adds -enomem, or -eopnotsupp if the
// request had already ended that way.
int buffer_submit(u32 mode, block_buffer* b) {
    if (!bb_test(b, bb_locked) || !bb_test(b, bb_mapped) || !b->completion || bb_test(b, bb_delayed) ||
        bb_test(b, bb_unwritten))
        buffer_fatal("submitting a buffer that is not ready", b);
    // Every write starts clean of an earlier failure: if this one fails, the completion sets
    // the bit again; if it succeeds, a later sync must not report the old failure.
    bb_set(b, bb_submitted);
    if (mode & blk_mode_write)
        bb_clear(b, bb_write_failed);
    // Sectors are 512 bytes: block 10 of 4096 bytes starts at sector 10 * 8 = 80.
    u64 sector = b->block_number * (b->size / 512);
    block_vector piece = {b->page, b->size, buffer_page_offset(b)};
    // Written under a plug: the block after the last one held joins its request.
    bool plugged = (mode & blk_mode_write) && io_plugged() && buffer_of_its_page(b);
    // Once joined, the buffer ends with the held request, and any error reaches it through its
    // completion, so there is nothing more to report here.
    if (plugged && io_plug_piece_append(b->device, mode, sector, piece, buffer_submit_done))
        return 0;
    // A few quiet tries with relief between them; only the last one reports the shortage.
    block_request* r = nullptr;
    for (u32 tries = 0;; ++tries) {
        // Up to four attempts, the first three without a warning. Under a plug the request gets
        // room for a whole run, so that the blocks written next can join it.
        r = blockreq_alloc(alloc_may_sleep | (tries < 3 ? alloc_no_warn : 0), plugged ? buffer_run_vectors : 1);
        if (r || tries == 3)
            break;
        buffer_alloc_relief();
    }
    if (!r) {
        // Out of memory: the I/O ends as failed through the buffer's own completion, as a
        // device error would, so that its waiters wake and see it; the system goes on.
        b->completion(b, 0);
        return -enomem;
    }
    // A reserve's array may hold more: the end finds at most this many buffers.
    if (r->max_vectors > buffer_run_vectors)
        r->max_vectors = buffer_run_vectors;
    blockreq_one_piece(r, b->device, sector, piece, buffer_submit_done, b);
    // The request may end, and its completion drop the first reference, before submit_block_io
    // returns. This second one keeps it valid for the flag test.
    blockreq_get(r);
    submit_block_io(mode, r);
    bool unsupported = blockreq_flag(r, br_not_supported);
    blockreq_put(r);
    return unsupported ? -eopnotsupp : 0;
}

// Never waits: a buffer someone else has locked is skipped, even if dirty, so this suits hints and
// not writes that must happen. Each submitted buffer gets a reference that its completion drops.
void buffers_submit_batch(u32 mode, u32 n, block_buffer** array) {
    for (u32 i = 0; i < n; ++i) {
        block_buffer* b = array[i];
        if (!buffer_trylock(b))
            continue;
        if (mode & blk_mode_write) {
            if (bb_test_clear(b, bb_dirty)) {
                b->completion = buffer_write_done_sync;
                buffer_hold(b);
                buffer_submit(mode, b);
            } else {
                buffer_unlock(b);
            }
        } else {
            if (bb_test(b, bb_up_to_date)) {
                buffer_unlock(b);
            } else {
                b->completion = buffer_read_done_sync;
                buffer_hold(b);
                buffer_submit(mode, b);
            }
        }
    }
}

// Waits for the buffer's lock, unlike the batch, but not for the write. The dirty bit is cleared
// before submission, so data changed during the I/O sets it again and is written later.
void buffer_write_dirty(block_buffer* b, u32 mode) {
    buffer_lock(b);
    if (bb_test_clear(b, bb_dirty)) {
        b->completion = buffer_write_done_sync;
        buffer_hold(b);
        buffer_submit(mode, b);
    } else {
        buffer_unlock(b);
    }
}

// Writes the buffer if dirty and waits for the result. The caller needs its own reference, as the
// one taken here is dropped by the completion before the state is read. Returns 0 for a clean
// buffer without any I/O.
int buffer_sync_dirty_with_mode(block_buffer* b, u32 mode) {
    KERN_WARN_IF(__atomic_load_n(&b->count, __ATOMIC_ACQUIRE) <= 0);
    buffer_lock(b);
    if (!bb_test_clear(b, bb_dirty)) {
        buffer_unlock(b);
        return 0;
    }
    buffer_hold(b);
    b->completion = buffer_write_done_sync;
    int err = buffer_submit(mode, b);
    buffer_wait_unlocked(b);
    if (err)
        return err;
    return bb_test(b, bb_up_to_date) ? 0 : -eio;
}

int buffer_sync_dirty(block_buffer* b) {
    return buffer_sync_dirty_with_mode(b, blk_mode_write | blk_mode_sync | blk_mode_noidle);
}

// Starts the write of the next block if that block is cached and dirty, and does not wait for it.
void buffer_write_following_block(block_device_record* dev, u64 block, u32 size) {
    block_buffer* b = buffer_find_cached(dev, block + 1, size);
    if (!b)
        return;
    if (bb_test(b, bb_dirty))
        buffers_submit_batch(1, 1, &b);
    buffer_release(b);
}

void buffer_init_callback(block_buffer* b, buffer_done_fn done, void* private_data) {
    b->completion = done;
    b->private_data = private_data;
}

// To be called for every locked buffer of a page that will be written before the first is
// submitted. A buffer marked later would be missed by async_write_end, and the page's write-back
// would end too early.
void buffer_mark_async_write(block_buffer* b) {
    b->completion = buffer_async_write_done;
    bb_set(b, bb_writing);
}

// Leaves the reference to the caller, unlike buffer_read_done_sync. The result is stored before
// the unlock, since a waiter reads it as soon as it wakes.
void buffer_read_done_keep(block_buffer* b, int ok) {
    if (ok)
        bb_set(b, bb_up_to_date);
    else
        bb_clear(b, bb_up_to_date);
    buffer_unlock(b);
}

void buffer_read_done_sync(block_buffer* b, int ok) {
    buffer_read_done_keep(b, ok);
    buffer_release(b);
}

// Failure clears the up-to-date bit as well, which is how the synchronous writers see it; the
// write-failed bit stays until the next write, so that the error can still reach the inode's
// mapping.
void buffer_write_done_sync(block_buffer* b, int ok) {
    if (ok) {
        bb_set(b, bb_up_to_date);
    } else {
        buffer_io_error_log(b, "page write");
        bb_set(b, bb_write_failed);
        bb_clear(b, bb_up_to_date);
    }
    buffer_unlock(b);
    buffer_release(b);
}

void buffer_async_read_done(block_buffer* b, int ok) {
    if (!bb_test(b, bb_reading))
        buffer_fatal("read completion without a read", b);
    page_record* page = b->page;
    if (ok) {
        bb_set(b, bb_up_to_date);
    } else {
        bb_clear(b, bb_up_to_date);
        buffer_io_error_log(b, nullptr);
        page_flag_set(page, pg_error);
    }
    block_buffer* first = page_first_buffer(page);
    u32 f = ring_lock(first);
    // The bit is cleared and the ring walked under one lock. If two buffers end together, the
    // first in still sees the other reading and leaves, and the second finds none and unlocks the
    // page. Without the lock both could take themselves for the last.
    bb_clear(b, bb_reading);
    buffer_unlock(b);
    bool page_ok = true;
    block_buffer* t = b;
    do {
        if (!bb_test(t, bb_up_to_date))
            page_ok = false;
        if (bb_test(t, bb_reading)) {
            if (!bb_test(t, bb_locked))
                buffer_fatal("reading buffer not locked", t);
            ring_unlock(first, f);
            return;
        }
        t = t->next_in_page;
    } while (t != b);
    ring_unlock(first, f);
    // A single failed buffer keeps the page from becoming up to date, but the page is unlocked
    // either way, so that its waiters go on.
    if (page_ok && !page_flag_test(page, pg_error))
        page_flag_set(page, pg_uptodate);
    page_unlock_and_wake(page);
}

namespace {
// A page write's buffer ends: true when it was the page's last one under write, whose
// write-back the caller then ends.
bool async_write_end(block_buffer* b, int ok) {
    if (!bb_test(b, bb_writing))
        buffer_fatal("write completion without a write", b);
    page_record* page = b->page;
    if (ok) {
        bb_set(b, bb_up_to_date);
    } else {
        buffer_io_error_log(b, "asynchronous page write");
        if (file_mapping_record* m = page_mapping(page))
            __atomic_fetch_or(&m->flags, mapping_flag_eio, __ATOMIC_RELAXED);
        bb_set(b, bb_write_failed);
        bb_clear(b, bb_up_to_date);
        page_flag_set(page, pg_error);
    }
    block_buffer* first = page_first_buffer(page);
    u32 f = ring_lock(first);
    bb_clear(b, bb_writing);
    buffer_unlock(b);
    // Starts at the next buffer, as this one's bit has just been cleared; in a ring of one the
    // loop does not run and the buffer is the last.
    for (block_buffer* t = b->next_in_page; t != b; t = t->next_in_page) {
        if (bb_test(t, bb_writing)) {
            if (!bb_test(t, bb_locked))
                buffer_fatal("writing buffer not locked", t);
            ring_unlock(first, f);
            return false;
        }
    }
    ring_unlock(first, f);
    return true;
}
}  // namespace

void buffer_async_write_done(block_buffer* b, int ok) {
    if (async_write_end(b, ok))
        page_writeback_finish(b->page);
}

namespace {
// One row for each CPU, so that all can store their entries at the same time without a lock.
struct taken_lookup_entries {
    block_buffer* slots[max_cpus][lookup_slots];
};
// Moves the pointers out together with their references: the count does not change, and whoever
// holds the array has to release them.
void lookup_entries_take(lookup_cache* lc, block_buffer** out) {
    irq_guard g;
    for (u32 i = 0; i < lookup_slots; ++i) {
        out[i] = lc->slots[i];
        lc->slots[i] = nullptr;
    }
}
// Runs on each CPU with interrupts off, which is what keeps its lookups out meanwhile.
void lookup_entries_take_local(void* arg) {
    auto* t = static_cast<taken_lookup_entries*>(arg);
    lookup_entries_take(&this_cpu(buffer_lookup_cache), t->slots[this_cpu_id()]);
}
}  // namespace

// Lets go of buffers that only the caches keep busy, which buffer_get needs before it can replace
// a ring of another size. Lookups may fill the caches again at once, so the caller has to look
// again rather than rely on them being empty.
void buffer_lookup_caches_invalidate() {
    // Each CPU empties its own cache; the references are dropped here afterwards, outside
    // interrupt context. A CPU no call reaches runs no lookups: its cache is emptied directly.
    taken_lookup_entries taken = {};
    cross_call_all(lookup_entries_take_local, &taken, true);
    call_cpu_mask reached = cross_call_reachable_mask();
    for (int c = 0; c < max_cpus; ++c)
        if (!(reached & (1u << c)))
            lookup_entries_take(per_cpu_ptr(&buffer_lookup_cache, c), taken.slots[c]);
    for (int c = 0; c < max_cpus; ++c)
        for (u32 i = 0; i < lookup_slots; ++i)
            if (block_buffer* b = taken.slots[c][i])
                buffer_release(b);
}

}  // namespace kern
