// User-space wake locks over the base layer's wake-up sources.
#include "services/wake_lock.h"

#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "irq_time/time/timekeeping.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/mutex.h"

namespace kern {

namespace {

// Keeps named locks that user text takes and releases, each wrapping one wake-up source. Every
// lock is in a tree ordered by name, for lookup and listing, and in a list ordered by use, most
// recent in front, for reclaim. Taking or releasing a lock parses the text, finds the lock, acts
// on its source and moves it to the front; a release also counts towards the next reclaim pass.
// This mutex guards the tree, the list and both counters, and user_wake_lock_lookup(), lock_free()
// and reclaim_idle() rely on their caller holding it.
sleeping_mutex wake_lock_mutex = SLEEPING_MUTEX_INIT(wake_lock_mutex);
rbtree_root wake_lock_tree = KERN_RBTREE_ROOT;
list_node wake_lock_lru = KERN_LIST_HEAD_INIT(wake_lock_lru);
u32 wake_lock_count;
// Successful unlocks since the last reclaim pass.
u32 wake_lock_gc_count;

constexpr u64 ns_per_ms = 1000000;

struct mutex_guard {
    mutex_guard() { mutex_acquire(&wake_lock_mutex); }
    ~mutex_guard() { mutex_release(&wake_lock_mutex); }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The first `length` characters of name against a lock's name: <0, 0 (equal and the lock's
// ends there), >0; equal but the lock's name longer counts as smaller.
int compare(const char* name, u32 length, const char* lock_name) {
    // A shorter lock name ends the loop at its NUL, which differs from any name character, so
    // nothing past it is read. "abc" against "abcd" gives -1, "abcd" against "abc" gives 1.
    for (u32 i = 0; i < length; i++) {
        u8 a = u8(name[i]), b = u8(lock_name[i]);
        if (a != b) return a < b ? -1 : 1;
    }
    return lock_name[length] ? -1 : 0;
}

void lock_free(user_wake_lock* l) {
    // Comes first, because the source is embedded in the lock and uses its name, both freed below.
    wake_source_unregister(&l->source);
    rbtree_erase(&l->tree_node, &wake_lock_tree);
    list_del_init(&l->lru_link);
    l->lru_link.next = reinterpret_cast<list_node*>(0x100100);
    l->lru_link.prev = reinterpret_cast<list_node*>(0x200200);
    object_free(l->name);
    object_free(l);
    wake_lock_count--;
}

// Every 101st unlock: drop inactive locks idle for five minutes, from the least recently used
// end, stopping at the first lock used more recently than that.
void reclaim_idle() {
    if (++wake_lock_gc_count <= wake_lock_limit) return;
    s64 now = mono_time_ns();
    list_node* n = wake_lock_lru.prev;
    while (n != &wake_lock_lru) {
        // Taken before lock_free() can unlink and free this entry.
        list_node* prev = n->prev;
        auto* l = container_of(n, user_wake_lock, lru_link);
        s64 idle;
        bool active;
        {
            // Reads both values as one consistent pair. The guard's scope ends before lock_free(),
            // which frees the memory holding this spinlock.
            spinlock_irqsave_guard g(&l->source.lock);
            idle = now - l->source.last_activity_ns;
            active = wake_source_active(&l->source);
        }
        if (idle < wake_lock_idle_ns) break;
        if (!active) lock_free(l);
        n = prev;
    }
    wake_lock_gc_count = 0;
}

}  // namespace

user_wake_lock* user_wake_lock_lookup(const char* name, u32 length, bool create) {
    rbtree_node** link = &wake_lock_tree.node;
    rbtree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        auto* l = rbtree_entry(parent, user_wake_lock, tree_node);
        int c = compare(name, length, l->name);
        if (c == 0) return l;
        link = c < 0 ? &parent->left : &parent->right;
    }
    if (!create) return err_ptr<user_wake_lock>(-einval);
    // Checked before adding, so the highest count reached is the limit plus one, 101.
    if (wake_lock_count > wake_lock_limit) return err_ptr<user_wake_lock>(-enospc);
    auto* l = static_cast<user_wake_lock*>(sized_alloc(sizeof(user_wake_lock), alloc_kernel | alloc_zero));
    if (!l) return err_ptr<user_wake_lock>(-enomem);
    l->name = static_cast<char*>(sized_alloc(length + 1, alloc_kernel));
    if (!l->name) {
        object_free(l);
        return err_ptr<user_wake_lock>(-enomem);
    }
    memcpy(l->name, name, length);
    l->name[length] = 0;
    wake_source_init(&l->source, l->name);
    wake_source_register(&l->source);
    // parent and link still mark the empty slot where the search ended, since the tree has not
    // changed since.
    rbtree_link_node(&l->tree_node, parent, link);
    rbtree_insert_fixup(&l->tree_node, &wake_lock_tree);
    list_add(&l->lru_link, &wake_lock_lru);
    wake_lock_count++;
    return l;
}

int wake_lock_write(const char* text) {
    u32 length = 0;
    while (text[length] && !is_space(text[length])) length++;
    if (length == 0) return -einval;
    u64 timeout_ns = 0;
    // A newline right after the name means no time was given; after any other blank a number must
    // follow. Parsing precedes the lookup, so refused text creates no lock.
    if (text[length] && text[length] != '\n') {
        const char* rest = text + length;
        while (*rest == ' ' || *rest == '\t') rest++;
        if (parse_uint64(rest, 10, &timeout_ns)) return -einval;
    }
    mutex_guard g;
    user_wake_lock* l = user_wake_lock_lookup(text, length, true);
    if (is_err(l)) return int(ptr_err(l));
    // An explicit time of 0 also lands here and holds the lock without an end.
    if (timeout_ns == 0) {
        wakeup_hold(&l->source);
    } else {
        // Rounded up, without wrapping near 2^64; the source takes at most 2^32-1 ms.
        u64 ms = timeout_ns / ns_per_ms + (timeout_ns % ns_per_ms != 0);
        // 1 ns becomes 1 ms and 2000000 ns becomes 2 ms.
        wakeup_event_timed(&l->source, ms > 0xffffffffull ? 0xffffffffu : u32(ms));
    }
    list_move(&l->lru_link, &wake_lock_lru);
    return 0;
}

int wake_unlock_write(const char* text) {
    u32 length = u32(strlen(text));
    if (length == 0) return -einval;
    // Only one newline is stripped. Blanks stay part of the name, so "abc 5" matches no lock.
    if (text[length - 1] == '\n') length--;
    if (length == 0) return -einval;
    mutex_guard g;
    user_wake_lock* l = user_wake_lock_lookup(text, length, false);
    if (is_err(l)) return int(ptr_err(l));
    wakeup_release(&l->source);
    list_move(&l->lru_link, &wake_lock_lru);
    reclaim_idle();
    return 0;
}

int wake_locks_show(char* buffer, bool active) {
    mutex_guard g;
    // One byte stays for the final newline.
    const u32 room = wake_locks_show_size - 1;
    u32 at = 0;
    for (rbtree_node* n = rbtree_first(&wake_lock_tree); n; n = rbtree_next(n)) {
        auto* l = rbtree_entry(n, user_wake_lock, tree_node);
        if (wake_source_active(&l->source) != active) continue;
        for (const char* c = l->name; *c && at < room; c++) buffer[at++] = *c;
        if (at < room) buffer[at++] = ' ';
    }
    if (at && buffer[at - 1] == ' ') at--;
    // at is at most room here, so the newline fits even in a full buffer. With no match the result
    // is "\n" and 1; no NUL is written.
    buffer[at++] = '\n';
    return int(at);
}

void wake_locks_drop_all() {
    mutex_guard g;
    while (!list_empty(&wake_lock_lru)) lock_free(container_of(wake_lock_lru.next, user_wake_lock, lru_link));
    wake_lock_gc_count = 0;
}

u32 wake_locks_count() {
    mutex_guard g;
    return wake_lock_count;
}

}  // namespace kern
