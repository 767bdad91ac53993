// User-lock keys and the hash table of wait chains. A private key names the word by address
// and address space; a shared key names the page behind it (the file and page index, or the
// address space for anonymous memory), so that processes mapping it elsewhere meet.
#include "base/init_calls.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "memory/space/mmap.h"
#include "sched/user_locks/user_lock.h"
#include "vfs/objects/inode.h"

namespace kern {

user_lock_bucket user_lock_buckets[user_lock_bucket_count];

void user_lock_buckets_init() {
    for (auto& b : user_lock_buckets) {
        spinlock_init_named(&b.lock, "user_lock_bucket", nullptr);
        prio_list_head_init(&b.chain);
    }
}

namespace {

int buckets_init_call() {
    user_lock_buckets_init();
    return 0;
}
KERN_INIT_CALL(buckets_init_call);

u32 rol(u32 x, int k) { return (x << k) | (x >> (32 - k)); }

}  // namespace

u32 user_lock_key_hash(const user_lock_key* key) {
    // Two words through the final mix of a 96-bit mixing hash, seeded with the third word.
    u32 a, b, c;
    a = b = c = 0xdeadbeefu + 8 + key->third;
    a += u32(key->first);
    b += u32(key->second);
    c ^= b; c -= rol(b, 14);
    a ^= c; a -= rol(c, 11);
    b ^= a; b -= rol(a, 25);
    c ^= b; c -= rol(b, 16);
    a ^= c; a -= rol(c, 4);
    b ^= a; b -= rol(a, 14);
    c ^= b; c -= rol(b, 24);
    return c;
}

user_lock_bucket* user_lock_hash_bucket(const user_lock_key* key) {
    return &user_lock_buckets[user_lock_key_hash(key) & (user_lock_bucket_count - 1)];
}

void user_lock_key_hold(const user_lock_key* key) {
    switch (key->third & 3) {
    case user_lock_key_file: inode_hold(reinterpret_cast<inode_record*>(key->second)); break;
    case user_lock_key_anon:
        __atomic_fetch_add(&reinterpret_cast<address_space_record*>(key->second)->structural_count, 1,
                           __ATOMIC_RELAXED);
        break;
    default: break;
    }
}

void user_lock_key_release(user_lock_key* key) {
    switch (key->third & 3) {
    case user_lock_key_file: inode_put(reinterpret_cast<inode_record*>(key->second)); break;
    case user_lock_key_anon: address_space_drop(reinterpret_cast<address_space_record*>(key->second)); break;
    default: break;
    }
    key->second = 0;
}

int user_lock_key_of(u32* address, bool shared, user_lock_key* key, int access) {
    uptr a = uptr(address);
    u32 offset = a & 0xfff;
    if (a & 3) return -einval;
    if (!user_range_ok(address, 4)) return -efault;
    address_space_record* space = current_task()->own_address_space;
    if (!shared) {
        *key = {a - offset, uptr(space), offset};
        return 0;
    }
    page_record* page = nullptr;
    bool read_only = false;
    long n = user_pages_pin_fast(a - offset, 1, true, &page);
    if (n < 1 && access == 0) {
        n = user_pages_pin_fast(a - offset, 1, false, &page);
        read_only = true;
    }
    if (n < 1) return n < 0 ? int(n) : -efault;
    page_record* head = compound_head(page);
    page_lock(head);
    int r = 0;
    uptr owner = reinterpret_cast<uptr>(__atomic_load_n(&head->owner, __ATOMIC_ACQUIRE));
    if (!owner) {
        r = -efault;
    } else if (owner & 1) {
        if (read_only || !space) {
            r = -efault;
        } else {
            *key = {a - offset, uptr(space), offset | user_lock_key_anon};
            user_lock_key_hold(key);
        }
    } else {
        file_mapping_record* m = reinterpret_cast<file_mapping_record*>(owner);
        *key = {uptr(page->index), uptr(m->owner), offset | user_lock_key_file};
        user_lock_key_hold(key);
    }
    page_unlock_and_wake(head);
    page_ref_drop(page);
    return r;
}

int user_lock_fault_in(u32* address) {
    address_space_record* space = current_task()->own_address_space;
    if (!space || !user_range_ok(address, 4)) return -efault;
    rw_sem_read(&space->region_sem);
    // A word in a region that may not be written stays unwritable: -14, never a retry loop.
    region_record* region = region_find(space, uptr(address));
    int r = (!region || uptr(address) < region->start || !(region->flags & rf_write))
                ? -efault
                : user_address_fault_in(current_task(), space, uptr(address), fault_flag_write);
    rw_sem_release_read(&space->region_sem);
    return r;
}

}  // namespace kern
