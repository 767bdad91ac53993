// The inode cache: set-up, the hash by (superblock, number), creation of new inodes locked,
// reference counting, the unused lists with pruning, and eviction.
//
//   allocated -> new (hashed, lookups wait) -> published -> in use <-> unused (count 0)
//             -> freeing (will-free first when it must be written) -> freeing|clear -> destroyed
#include "vfs/writeback/writeback.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/fs_event.h"

#include "base/assertion.h"
#include "base//percpu.h"
#include "base/sched_api.h"
#include "base/vfs_security_hooks.h"
#include "core/log/warn.h"
#include "memory/cache/truncate.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/wait.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_device_file.h"
#include "vfs/files/char_device.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/pipe.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Finds or creates the single live inode for a superblock and key, and takes idle ones apart
// again. Lookups scan a hash chain under inode_table_lock and take their reference under the
// inode's own lock, which is also where inode_put lets the count reach zero, so a dying inode
// cannot be picked up. Creation publishes an inode marked new, and others sleep until
// inode_new_unlock. Eviction starts by setting the freeing bit and ends in inode_evict. Locks nest
// as table lock, superblock list lock, inode lock, unused-list lock; inode_prune goes against the
// last step and therefore only tries the inode lock.
const inode_ops inode_ops_empty = {};
const file_ops file_ops_empty = {};
const file_ops* char_device_file_ops = &chardev_default_file_ops;
const file_ops* block_device_file_ops = &block_device_file_operations;
const file_ops* fifo_file_ops = &named_pipe_ops;
const file_ops* socket_file_ops = &file_ops_empty;
void (*inode_wait_hook)() = nullptr;

namespace {

// Every lookup and insertion walks its chain under the one table lock, so the table is sized for
// the inodes a 256 MB machine keeps cached (chains of about one at 100,000 inodes).
constexpr u32 inode_hash_shift = 17;
constexpr u32 inode_hash_mask = (1u << inode_hash_shift) - 1;
inode_record* inode_hash_table[1u << inode_hash_shift];
spinlock_line inode_table_lock = {SPINLOCK_INIT("inode_table_lock"), {}};
const file_mapping_operation_table mapping_ops_empty = {};

// One CPU's share can go negative, since an inode may be made on one CPU and destroyed on another;
// only the sum over the CPUs has a meaning.
KERN_PERCPU(s32, inode_count);
KERN_PERCPU(s32, unused_inode_count);
KERN_PERCPU(u32, pseudo_inode_number);
u32 pseudo_inode_batch;
u32 unique_inode_counter;
spinlock unique_inode_lock = SPINLOCK_INIT("unique_inode_lock");

void count_add(s32* var, s32 d) {
    // Without this the task could move to another CPU between finding the slot and updating it,
    // and two CPUs would then change one slot at once.
    preempt_disable();
    *this_cpu_ptr(var) += d;
    preempt_enable();
}
s32 count_sum(s32* var) {
    s32 sum = 0;
    for (int c = 0; c < max_cpus; ++c)
        sum += *per_cpu_ptr(var, c);
    return sum;
}

// The superblock's address is mixed in, so equal numbers on different file systems tend to fall in
// different buckets. The value given when an inode is hashed must be given again at lookup, or the
// wrong chain is searched.
inode_record** bucket_of(const superblock_record* sb, u32 number) {
    u32 t = (number * u32(uptr(sb))) ^ ((number + 0x9e370001u) >> 6);
    t = t ^ ((t ^ 0x9e370001u) >> inode_hash_shift);
    return &inode_hash_table[t & inode_hash_mask];
}

// hash_back holds the address of the pointer that leads to this inode, either the bucket head or
// the previous inode's hash_next. Unlinking therefore needs neither the bucket nor a walk. Callers
// hold the table lock.
void inode_hash_link(inode_record* inode, inode_record** head) {
    inode->hash_next = *head;
    if (*head)
        (*head)->hash_back = &inode->hash_next;
    inode->hash_back = head;
    *head = inode;
}
void hash_unlink(inode_record* inode) {
    // An inode that was never hashed, or was removed earlier, passes through unchanged, so
    // eviction can unhash without asking first.
    if (!inode->hash_back)
        return;
    *inode->hash_back = inode->hash_next;
    if (inode->hash_next)
        inode->hash_next->hash_back = inode->hash_back;
    inode->hash_next = nullptr;
    inode->hash_back = nullptr;
}

int inode_sleep(bit_wait_entry*) {
    run_scheduler();
    return 0;
}

// Sleeps until eviction of `inode` (freeing, its lock and the table lock held) wakes the state
// queue; returns with only the table lock taken again.
void wait_freeing(inode_record* inode) {
    if (inode_wait_hook) {
        spinlock_release(&inode->lock);
        spinlock_release(&inode_table_lock);
        inode_wait_hook();
        spinlock_acquire(&inode_table_lock);
        return;
    }
    bit_wait_entry e;
    // The wait uses the queue of the new bit although the awaited event is the end of eviction,
    // because inode_evict wakes that same queue. Both sides must name the same bit.
    bit_wait_entry_init(&e, &inode->state, inode_state_new_bit);
    wait_head_record* q = bit_wait_queue_of(&inode->state, inode_state_new_bit);
    // Queued before the locks are dropped: inode_evict needs the inode's lock to wake the queue,
    // so the wake cannot slip in between the check and the sleep. After the wake the inode may be
    // gone, and only the queue and the local entry are touched.
    wait_entry_prepare(q, &e.entry, task_uninterruptible);
    spinlock_release(&inode->lock);
    spinlock_release(&inode_table_lock);
    run_scheduler();
    wait_entry_finish(q, &e.entry);
    spinlock_acquire(&inode_table_lock);
}

// The caller must hold a reference, since the state word is read again after each sleep.
void wait_not_new(inode_record* inode) {
    while (__atomic_load_n(&inode->state, __ATOMIC_ACQUIRE) & inode_state_new) {
        if (inode_wait_hook)
            inode_wait_hook();
        else
            bit_wait_word(&inode->state, int(inode_state_new_bit), inode_sleep, task_uninterruptible);
    }
}

// The find step, with the table lock held: a live match with a new reference, or null.
template <typename Match>
inode_record* find_locked(inode_record** head, Match match) {
// Waiting dropped the table lock, so the chain may have changed and the inode may be freed; the
// scan starts over from the head. A null result thus means one full pass made without letting go
// of the lock.
again:
    for (inode_record* i = *head; i; i = i->hash_next) {
        spinlock_acquire(&i->lock);
        if (!match(i)) {
            spinlock_release(&i->lock);
            continue;
        }
        // A dying inode still matches but cannot be revived. Waiting for it, rather than skipping
        // it, keeps the caller from making a second inode for the same file while the first is
        // still being written or torn down.
        if (i->state & (inode_state_freeing | inode_state_will_free)) {
            wait_freeing(i);
            goto again;
        }
        __atomic_fetch_add(&i->use_count, 1, __ATOMIC_ACQ_REL);
        spinlock_release(&i->lock);
        return i;
    }
    return nullptr;
}

auto by_number(superblock_record* sb, u32 number) {
    return [=](inode_record* i) { return i->number == number && i->sb == sb; };
}
auto by_test(superblock_record* sb, inode_test_fn test, void* data) {
    return [=](inode_record* i) { return i->sb == sb && test(i, data); };
}

void sb_list_add(inode_record* inode) {
    spinlock_guard g(&inode_sb_list_lock);
    list_add(&inode->sb_link, &inode->sb->inodes);
}
void sb_list_remove(inode_record* inode) {
    spinlock_guard g(&inode_sb_list_lock);
    if (!list_empty(&inode->sb_link))
        list_del_init(&inode->sb_link);
}

// Does nothing when the inode is already listed, so the counters rise once per listing. New
// entries go to the head and inode_prune takes from the tail, which makes the oldest the first
// candidates.
void unused_add(inode_record* inode) {
    superblock_record* sb = inode->sb;
    spinlock_guard g(&sb->unused_inode_lock);
    if (list_empty(&inode->unused_link)) {
        list_add(&inode->unused_link, &sb->unused_inodes);
        sb->unused_inode_count++;
        count_add(&unused_inode_count, 1);
    }
}
void unused_remove_locked(inode_record* inode) {
    list_del_init(&inode->unused_link);
    inode->sb->unused_inode_count--;
    count_add(&unused_inode_count, -1);
}
void unused_remove(inode_record* inode) {
    spinlock_guard g(&inode->sb->unused_inode_lock);
    if (!list_empty(&inode->unused_link))
        unused_remove_locked(inode);
}

void inode_free_rcu(rcu_callback_head* head) { object_free(container_of(head, inode_record, rcu)); }

// The last step for an inode that inode_init_fields completed: it must be off the unused list and
// hold no private buffers. It also serves inodes that were never hashed, such as the loser of a
// creation race.
void inode_destroy(inode_record* inode) {
    KERN_ASSERT(list_empty(&inode->unused_link));
    KERN_ASSERT(list_empty(&inode->data.private_list));
    sechook_inode_free(inode);
    superblock_record* sb = inode->sb;
    // Balances the increment made when the link count fell to zero; the warning guards the counter
    // against going below zero.
    if (sb && inode->link_count == 0) {
        if (!KERN_WARN_IF(__atomic_load_n(&sb->pending_removal, __ATOMIC_RELAXED) == 0))
            __atomic_fetch_sub(&sb->pending_removal, 1, __ATOMIC_RELAXED);
    }
    count_add(&inode_count, -1);
    if (sb && sb->ops->destroy_inode)
        sb->ops->destroy_inode(inode);
    else
        rcu_defer_call(&inode->rcu, inode_free_rcu);
}

// Takes apart an inode whose freeing bit the caller has set and which is off the unused list. No
// new references appear from then on, so the steps before the final wake run without the inode's
// lock.
void inode_evict(inode_record* inode) {
    KERN_ASSERT(inode->state & inode_state_freeing);
    KERN_ASSERT(list_empty(&inode->unused_link));
    inode_writeback_list_remove(inode);
    sb_list_remove(inode);
    fs_event_inode_teardown(inode);
    // A file system's own routine must do the work of the other branch, including the call to
    // inode_clear_for_evict; otherwise the exact state test below fails.
    if (inode->sb->ops->evict_inode) {
        inode->sb->ops->evict_inode(inode);
    } else {
        mapping_truncate_from(&inode->data, 0);
        inode_clear_for_evict(inode);
    }
    u16 type = inode->mode & inode_mode_type_mask;
    if (type == inode_mode_block_device && inode->block_device)
        block_device_forget(inode);
    if (type == inode_mode_char_device)
        chardev_inode_forget(inode);
    // Unhashed before the wake, so that sleepers from wait_freeing scan the chain again and no
    // longer find this inode. Waking first would let them meet it once more and sleep with nobody
    // left to wake them.
    inode_hash_remove(inode);
    spinlock_acquire(&inode->lock);
    bit_waiters_wake(&inode->state, inode_state_new_bit);
    KERN_ASSERT(inode->state == (inode_state_freeing | inode_state_clear));
    spinlock_release(&inode->lock);
    inode_destroy(inode);
}

// Collected inodes are chained through unused_link, which is free for this because they have left
// the unused list. The link is emptied first, as inode_evict asserts.
void evict_list(list_node* dispose) {
    while (!list_empty(dispose)) {
        inode_record* i = list_first_entry(dispose, inode_record, unused_link);
        list_del_init(&i->unused_link);
        inode_evict(i);
    }
}

// The count goes to 0 only under the inode's lock: true with the lock held when it did.
bool count_drop_and_lock(inode_record* inode) {
    // A count of 3 becomes 2 here without any lock. At 1 the loop stops and the inode's lock is
    // taken first; if another task raised the count to 2 meanwhile, the decrement leaves 1 and the
    // result is false.
    for (;;) {
        s32 c = __atomic_load_n(&inode->use_count, __ATOMIC_RELAXED);
        if (c <= 1)
            break;
        if (__atomic_compare_exchange_n(&inode->use_count, &c, c - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return false;
    }
    spinlock_acquire(&inode->lock);
    if (__atomic_sub_fetch(&inode->use_count, 1, __ATOMIC_ACQ_REL) == 0)
        return true;
    spinlock_release(&inode->lock);
    return false;
}

}  // namespace

spinlock_line inode_sb_list_lock = {SPINLOCK_INIT("inode_sb_list_lock"), {}};

// Sets up the fields that inode_init_fields leaves alone. An allocator that reuses inodes without
// this call must hand them back with these lists empty.
void inode_init_once_fields(inode_record* inode) {
    __builtin_memset(inode, 0, sizeof(*inode));
    list_init(&inode->device_link);
    list_init(&inode->writeback_link);
    list_init(&inode->unused_link);
    list_init(&inode->sb_link);
    list_init(&inode->notify_marks);
    file_mapping_init(&inode->data, inode, 0, &mapping_ops_empty);
}

int inode_init_fields(superblock_record* sb, inode_record* inode) {
    inode->sb = sb;
    inode->block_bits = sb ? sb->block_bits : 12;
    inode->flags = 0;
    inode->use_count = 1;
    inode->ops = &inode_ops_empty;
    inode->default_file_ops = &file_ops_empty;
    inode->link_count = 1;
    inode->op_flags = 0;
    inode->owner = inode->group = 0;
    inode->writers = 0;
    inode->size = 0;
    inode->blocks = 0;
    inode->bytes_in_last_block = 0;
    inode->generation = 0;
    inode->special = nullptr;
    inode->block_device = nullptr;
    inode->device_number = 0;
    inode->dirtied_time = 0;
    inode->state = 0;
    inode->file_locks = nullptr;
    // On failure the global count has not been raised yet, which is why inode_alloc releases the
    // memory itself instead of calling inode_destroy.
    if (sechook_inode_alloc(inode))
        return -enomem;
    spinlock_init(&inode->lock, "inode.lock");
    mutex_init(&inode->mutex);
    inode->direct_io_count = 0;
    file_mapping_record* m = &inode->data;
    m->ops = &mapping_ops_empty;
    m->owner = inode;
    // Replaces only the allocation part of the mapping's flags; the other bits stay as they were.
    m->flags = (m->flags & ~mapping_alloc_mask) | 0x200da;
    m->associated_mapping = nullptr;
    m->writeback_cursor = 0;
    m->backing_device = &default_backing_device;
    // The device's backing device, as the superblock took it when it got the device (set once
    // with the device record): the device mapping's own field sits beside the lock every
    // buffer lookup on the device takes, and would miss at each inode made.
    if (sb && sb->block_device)
        m->backing_device = sb->backing_device;
    inode->private_data = nullptr;
    inode->mapping = m;
    // Set up at each allocation, unlike the other lists, because it shares its memory with the RCU
    // head that is used when an inode is freed.
    list_init(&inode->aliases);
    inode->access_list = inode->default_access_list = access_list_not_cached();
    inode->notify_mask = 0;
    count_add(&inode_count, 1);
    return 0;
}

inode_record* inode_alloc(superblock_record* sb) {
    inode_record* inode;
    if (sb->ops->alloc_inode) {
        // An inode from this routine does not pass through inode_init_once_fields here, so the
        // routine must supply one with those fields already set up.
        inode = sb->ops->alloc_inode(sb);
    } else {
        inode = static_cast<inode_record*>(sized_alloc(sizeof(inode_record), alloc_kernel));
        if (inode)
            inode_init_once_fields(inode);
    }
    if (!inode)
        return nullptr;
    if (inode_init_fields(sb, inode)) {
        if (sb->ops->destroy_inode)
            sb->ops->destroy_inode(inode);
        else
            object_free(inode);
        return nullptr;
    }
    return inode;
}

// Left off the superblock's inode list, so inode_evict_all and inode_invalidate_all do not see it.
// It goes away through its last inode_put.
inode_record* inode_new_pseudo(superblock_record* sb) { return inode_alloc(sb); }

inode_record* inode_new(superblock_record* sb) {
    inode_record* inode = inode_alloc(sb);
    if (inode)
        sb_list_add(inode);
    return inode;
}

namespace {

// Returns a referenced inode. If the new bit is set, the caller must fill it in and call
// inode_new_unlock, or later lookups sleep on it forever; otherwise it is an existing, finished
// inode. Null means the allocation or set failed.
template <typename Match, typename Set>
inode_record* get_locked(superblock_record* sb, inode_record** head, Match match, Set set) {
    spinlock_acquire(&inode_table_lock);
    inode_record* found = find_locked(head, match);
    spinlock_release(&inode_table_lock);
    if (found) {
        wait_not_new(found);
        return found;
    }
    // Allocated with no lock held, since allocation may sleep. Another task can add the same inode
    // in that gap, hence the second search below; the loser destroys its fresh copy and waits for
    // the winner's.
    inode_record* fresh = inode_alloc(sb);
    if (!fresh)
        return nullptr;
    spinlock_acquire(&inode_table_lock);
    found = find_locked(head, match);
    if (!found) {
        // Runs before the inode is linked, so the match sees its key from the first moment it can
        // be found. It is called under the table spinlock and must not sleep.
        if (set(fresh)) {
            spinlock_release(&inode_table_lock);
            inode_destroy(fresh);
            return nullptr;
        }
        spinlock_acquire(&fresh->lock);
        // The new bit is set before the lock is released, so no lookup can take a half-built inode
        // for a finished one.
        fresh->state = inode_state_new;
        inode_hash_link(fresh, head);
        spinlock_release(&fresh->lock);
        sb_list_add(fresh);
        spinlock_release(&inode_table_lock);
        return fresh;
    }
    spinlock_release(&inode_table_lock);
    inode_destroy(fresh);
    wait_not_new(found);
    return found;
}

}  // namespace

inode_record* inode_get_locked(superblock_record* sb, u32 number) {
    return get_locked(sb, bucket_of(sb, number), by_number(sb, number), [=](inode_record* i) {
        i->number = number;
        return 0;
    });
}

inode_record* inode_get_locked_by_test(superblock_record* sb, u32 hash, inode_test_fn test, inode_set_fn set,
                                       void* data) {
    return get_locked(sb, bucket_of(sb, hash), by_test(sb, test, data),
                      [=](inode_record* i) { return set(i, data); });
}

inode_record* inode_lookup_number(superblock_record* sb, u32 number) {
    spinlock_acquire(&inode_table_lock);
    inode_record* i = find_locked(bucket_of(sb, number), by_number(sb, number));
    spinlock_release(&inode_table_lock);
    if (i)
        wait_not_new(i);
    return i;
}

// Does not wait for the new bit, so the result may still be under construction. It can sleep all
// the same, when the match is being freed.
inode_record* inode_lookup_cached_nowait(superblock_record* sb, u32 hash, inode_test_fn test, void* data) {
    spinlock_guard g(&inode_table_lock);
    return find_locked(bucket_of(sb, hash), by_test(sb, test, data));
}

inode_record* inode_lookup_cached(superblock_record* sb, u32 hash, inode_test_fn test, void* data) {
    inode_record* i = inode_lookup_cached_nowait(sb, hash, test, data);
    if (i)
        wait_not_new(i);
    return i;
}

namespace {

// Publishes an inode the caller already has. Returns 0 with it hashed and marked new, or -ebusy
// when a live match exists. Unlike find_locked it skips dying matches instead of waiting for them,
// and it calls match without the candidate's lock.
template <typename Match>
int insert_locked(inode_record* inode, inode_record** head, Match match) {
    for (;;) {
        spinlock_acquire(&inode_table_lock);
        inode_record* old = nullptr;
        for (inode_record* i = *head; i; i = i->hash_next) {
            if (!match(i))
                continue;
            spinlock_acquire(&i->lock);
            if (i->state & (inode_state_freeing | inode_state_will_free)) {
                spinlock_release(&i->lock);
                continue;
            }
            old = i;
            break;
        }
        if (!old) {
            spinlock_acquire(&inode->lock);
            inode->state |= inode_state_new;
            inode_hash_link(inode, head);
            spinlock_release(&inode->lock);
            spinlock_release(&inode_table_lock);
            return 0;
        }
        __atomic_fetch_add(&old->use_count, 1, __ATOMIC_ACQ_REL);
        spinlock_release(&old->lock);
        spinlock_release(&inode_table_lock);
        wait_not_new(old);
        // The existing inode may have been unhashed while this task slept, for example after a
        // failed set-up by its creator. Then the key is free again and the insertion is retried;
        // if it is still hashed, the key is taken.
        bool hashed = __atomic_load_n(&old->hash_back, __ATOMIC_ACQUIRE) != nullptr;
        inode_put(old);
        if (hashed)
            return -ebusy;
    }
}

}  // namespace

int inode_insert_locked(inode_record* inode) {
    superblock_record* sb = inode->sb;
    u32 number = inode->number;
    return insert_locked(inode, bucket_of(sb, number), by_number(sb, number));
}

int inode_insert_locked_by_test(inode_record* inode, u32 hash, inode_test_fn test, void* data) {
    return insert_locked(inode, bucket_of(inode->sb, hash), by_test(inode->sb, test, data));
}

void inode_hash_insert(inode_record* inode, u32 hash) {
    spinlock_guard t(&inode_table_lock);
    spinlock_guard g(&inode->lock);
    inode_hash_link(inode, bucket_of(inode->sb, hash));
}

void inode_hash_remove(inode_record* inode) {
    spinlock_guard t(&inode_table_lock);
    spinlock_guard g(&inode->lock);
    hash_unlink(inode);
}

void inode_new_unlock(inode_record* inode) {
    {
        spinlock_guard g(&inode->lock);
        KERN_WARN_IF(!(inode->state & inode_state_new));
        inode->state &= ~inode_state_new;
    }
    // Orders the cleared bit before the look at the wait queue. Otherwise a waiter could still see
    // the bit while the waker sees an empty queue, and the wake would be lost.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    bit_waiters_wake(&inode->state, inode_state_new_bit);
}

u32 inode_number_unique(superblock_record* sb, u32 highest_reserved) {
    spinlock_guard g(&unique_inode_lock);
    for (;;) {
        // Skips the reserved range at the start and again after the counter wraps: with 10
        // reserved, a counter of 0 moves to 11.
        if (unique_inode_counter <= highest_reserved)
            unique_inode_counter = highest_reserved + 1;
        u32 n = unique_inode_counter++;
        spinlock_guard t(&inode_table_lock);
        bool taken = false;
        for (inode_record* i = *bucket_of(sb, n); i; i = i->hash_next)
            if (i->number == n && i->sb == sb)
                taken = true;
        if (!taken)
            return n;
    }
}

u32 inode_number_next() {
    preempt_disable();
    u32* mine = this_cpu_ptr(&pseudo_inode_number);
    u32 v = *mine;
    // Each CPU takes 1024 numbers at a time, so the shared counter is touched rarely. The first
    // CPU gets base 0 and hands out 1 to 1024; a second gets base 1024 and hands out 1025 to 2048.
    // A multiple of 1024 means the batch is used up.
    if ((v & 1023) == 0)
        v = __atomic_fetch_add(&pseudo_inode_batch, 1024, __ATOMIC_RELAXED);
    *mine = ++v;
    preempt_enable();
    return v;
}

// For callers that already own a reference; a previous count below 1 raises the warning.
// inode_count_raise makes no such check, and inode_grab is for callers without a reference.
void inode_hold(inode_record* inode) { KERN_WARN_IF(__atomic_fetch_add(&inode->use_count, 1, __ATOMIC_ACQ_REL) < 1); }

void inode_count_raise(inode_record* inode) { __atomic_fetch_add(&inode->use_count, 1, __ATOMIC_ACQ_REL); }

inode_record* inode_grab(inode_record* inode) {
    // The freeing bits are set under this same lock, so the inode is either refused here or gets
    // its reference before eviction can be decided.
    spinlock_guard g(&inode->lock);
    if (inode->state & (inode_state_freeing | inode_state_will_free))
        return nullptr;
    __atomic_fetch_add(&inode->use_count, 1, __ATOMIC_ACQ_REL);
    return inode;
}

// Gives up one reference; null is accepted. When the last one goes, the inode is either kept as
// idle or evicted, so the caller must not touch it afterwards.
void inode_put(inode_record* inode) {
    if (!inode)
        return;
    KERN_ASSERT(!(__atomic_load_n(&inode->state, __ATOMIC_RELAXED) & inode_state_clear));
    if (!count_drop_and_lock(inode))
        return;
    superblock_record* sb = inode->sb;
    KERN_WARN_IF(inode->state & inode_state_new);
    // Without a file-system rule, an inode goes at once when it has no links or when no lookup
    // could find it again. Otherwise it stays cached while the superblock is active.
    bool drop = sb->ops->drop_inode ? sb->ops->drop_inode(inode) != 0
                                    : (inode->link_count == 0 || !inode->hash_back);
    if (!drop && (__atomic_load_n(&sb->flags, __ATOMIC_ACQUIRE) & sb_active)) {
        inode->state |= inode_state_referenced;
        // Dirty inodes and those under write-back stay off the unused list, because inode_prune
        // could not free them anyway.
        if (!(inode->state & (inode_dirty_all | inode_state_writeback)))
            unused_add(inode);
        spinlock_release(&inode->lock);
        return;
    }
    if (!drop) {
        // The write must run without the spinlock while the count is already zero. This bit makes
        // lookups wait and inode_grab refuse in the meantime, so nobody revives the inode during
        // the write.
        inode->state |= inode_state_will_free;
        spinlock_release(&inode->lock);
        inode_write_now(inode, 1);
        spinlock_acquire(&inode->lock);
        KERN_WARN_IF(inode->state & inode_state_new);
        inode->state &= ~inode_state_will_free;
    }
    inode->state |= inode_state_freeing;
    unused_remove(inode);
    spinlock_release(&inode->lock);
    inode_evict(inode);
}

void inode_clear_for_evict(inode_record* inode) {
    {
        // Taking the tree lock waits out anyone still inside it removing the last page, so the
        // mapping is not freed under them.
        u32 irq = spinlock_acquire_irqsave(&inode->data.tree_lock);
        KERN_ASSERT(inode->data.page_count == 0);
        spinlock_release_irqrestore(&inode->data.tree_lock, irq);
    }
    KERN_ASSERT(list_empty(&inode->data.private_list));
    KERN_ASSERT(inode->state & inode_state_freeing);
    KERN_ASSERT(!(inode->state & inode_state_clear));
    while (__atomic_load_n(&inode->state, __ATOMIC_ACQUIRE) & inode_state_writeback) {
        // Bit 7 is the write-back bit, 0x80. The store after the loop replaces the whole state
        // word, so it must not run while write-back is still using it.
        if (inode_wait_hook)
            inode_wait_hook();
        else
            bit_wait_word(&inode->state, 7, inode_sleep, task_uninterruptible);
    }
    __atomic_store_n(&inode->state, inode_state_freeing | inode_state_clear, __ATOMIC_RELEASE);
}

// Fits a superblock's drop_inode slot: a nonzero answer makes inode_put evict on the last
// reference instead of caching.
int inode_delete_always(inode_record*) { return 1; }

namespace {

// Moves the superblock's idle inodes to `dispose`; true when a busy one was met (dirty ones
// count as busy unless they are to go too).
bool collect_idle(superblock_record* sb, list_node* dispose, bool kill_dirty, bool report_busy) {
    bool busy = false;
    spinlock_guard g(&inode_sb_list_lock);
    list_for_each_entry(i, &sb->inodes, inode_record, sb_link) {
        spinlock_guard il(&i->lock);
        if (i->state & (inode_state_new | inode_state_freeing | inode_state_will_free))
            continue;
        if (report_busy && (i->state & inode_dirty_all) && !kill_dirty) {
            busy = true;
            continue;
        }
        if (__atomic_load_n(&i->use_count, __ATOMIC_ACQUIRE)) {
            busy = true;
            continue;
        }
        // Marked under the inode's lock with a count of zero, so this caller alone evicts it.
        // Eviction itself waits until the walk ends, because inode_evict takes the superblock list
        // lock held here.
        i->state |= inode_state_freeing;
        unused_remove(i);
        list_add(&i->unused_link, dispose);
    }
    return busy;
}

}  // namespace

void inode_evict_all(superblock_record* sb) {
    list_node dispose = KERN_LIST_HEAD_INIT(dispose);
    collect_idle(sb, &dispose, true, false);
    evict_list(&dispose);
}

int inode_invalidate_all(superblock_record* sb, bool also_dirty) {
    list_node dispose = KERN_LIST_HEAD_INIT(dispose);
    bool busy = collect_idle(sb, &dispose, also_dirty, true);
    evict_list(&dispose);
    return busy ? 1 : 0;
}

// The count bounds the steps, not the inodes freed: up to count + 1 entries are looked at, and
// rotated or delisted ones use up steps too. A negative count does nothing.
void inode_prune(superblock_record* sb, int count) {
    if (count < 0)
        return;
    list_node dispose = KERN_LIST_HEAD_INIT(dispose);
    u32 reaped = 0;
    spinlock_acquire(&sb->unused_inode_lock);
    for (int n = 0; n <= count && !list_empty(&sb->unused_inodes); ++n) {
        inode_record* i = list_last_entry(&sb->unused_inodes, inode_record, unused_link);
        // inode_put takes the inode's lock first and this list's lock second, so waiting here
        // could deadlock. A contended inode moves to the head and the scan goes on.
        if (!spinlock_try_acquire(&i->lock)) {
            list_move(&i->unused_link, &sb->unused_inodes);
            continue;
        }
        // Inodes in use or with other state bits are only delisted; inode_put lists them again
        // once the last reference goes and they are clean.
        if (__atomic_load_n(&i->use_count, __ATOMIC_ACQUIRE) || (i->state & ~inode_state_referenced)) {
            unused_remove_locked(i);
            spinlock_release(&i->lock);
            continue;
        }
        // A second chance: an inode used since the last pass loses its mark and goes to the head,
        // and is freed only if it reaches the tail again unused.
        if (i->state & inode_state_referenced) {
            i->state &= ~inode_state_referenced;
            list_move(&i->unused_link, &sb->unused_inodes);
            spinlock_release(&i->lock);
            continue;
        }
        if (inode_has_private_buffers(i) || i->data.page_count) {
            // The reference keeps the inode alive while both locks are dropped to release its
            // buffers and pages.
            __atomic_fetch_add(&i->use_count, 1, __ATOMIC_ACQ_REL);
            spinlock_release(&i->lock);
            spinlock_release(&sb->unused_inode_lock);
            if (inode_buffers_remove(i))
                reaped += mapping_drop_clean_pages(&i->data);
            inode_put(i);
            spinlock_acquire(&sb->unused_inode_lock);
            // After inode_put the inode may already be freed, so its address is only compared with
            // the tail until the list proves it is still there. Its state is then checked anew,
            // allowing the referenced bit that inode_put has just set.
            if (list_empty(&sb->unused_inodes) ||
                i != list_last_entry(&sb->unused_inodes, inode_record, unused_link) ||
                !spinlock_try_acquire(&i->lock))
                continue;
            if (i->use_count || (i->state & ~inode_state_referenced) || inode_has_private_buffers(i) || i->data.page_count) {
                spinlock_release(&i->lock);
                continue;
            }
        }
        KERN_WARN_IF(i->state & inode_state_new);
        i->state |= inode_state_freeing;
        list_del_init(&i->unused_link);
        sb->unused_inode_count--;
        count_add(&unused_inode_count, -1);
        list_add(&i->unused_link, &dispose);
        spinlock_release(&i->lock);
    }
    spinlock_release(&sb->unused_inode_lock);
    (void)reaped;  // reclaim statistics come with the reclaim passes
    evict_list(&dispose);
}

u32 inode_count_total() {
    s32 n = count_sum(&inode_count);
    // The per-CPU shares are read one after another without a lock, so a sum taken during changes
    // can come out below zero and is shown as 0.
    return n < 0 ? 0 : u32(n);
}
u32 inode_count_unused() {
    s32 n = count_sum(&unused_inode_count);
    return n < 0 ? 0 : u32(n);
}
// An upper estimate: whatever is not on an unused list counts, including clean inodes in use. With
// 100 in total and 70 unused it gives 30.
u32 inode_count_dirty() {
    u32 t = inode_count_total(), u = inode_count_unused();
    return t > u ? t - u : 0;
}

}  // namespace kern
