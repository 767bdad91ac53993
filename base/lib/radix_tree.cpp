// Radix tree: node allocation, growth, shrinking and tag propagation.
#include "base/lib/radix_tree.h"

#include "base/lib/node_source.h"

#include "base/percpu.h"
#include "base/preempt.h"
#include "sched/rcu/rcu.h"

namespace kern {

namespace {

struct radix_reserve {
    u32 count;
    radix_node* nodes[radix_preload_count];
};

KERN_PERCPU(radix_reserve, radix_reserves);

template <typename T>
inline T* load(T* const* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void* load_slot(void* const* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void publish(void** p, void* v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Largest index a node with this shift covers.
constexpr unsigned long max_index(u32 shift) {
    return shift + radix_map_shift >= sizeof(unsigned long) * 8 ? ~0ul : (1ul << (shift + radix_map_shift)) - 1;
}
constexpr u32 shift_for(unsigned long index) {
    u32 s = 0;
    while (index > max_index(s))
        s += radix_map_shift;
    return s;
}
inline u32 slot_of(unsigned long index, u32 shift) {
    return shift >= sizeof(unsigned long) * 8 ? 0 : u32(index >> shift) & radix_map_mask;
}

inline bool tag_test(const radix_node* n, u32 tag, u32 off) { return n->tags[tag][off / 32] & (1u << (off % 32)); }
inline void tag_on(radix_node* n, u32 tag, u32 off) { n->tags[tag][off / 32] |= 1u << (off % 32); }
inline void tag_off(radix_node* n, u32 tag, u32 off) { n->tags[tag][off / 32] &= ~(1u << (off % 32)); }
inline bool tag_any(const radix_node* n, u32 tag) {
    for (u32 w = 0; w < radix_tag_words; ++w)
        if (n->tags[tag][w])
            return true;
    return false;
}

// 64-bit bit counts from 32-bit ones: the kernel has no helpers for the 64-bit forms.
inline u32 high_bit64(u64 v) { return v >> 32 ? 63 - u32(__builtin_clz(u32(v >> 32))) : 31 - u32(__builtin_clz(u32(v))); }
inline u32 bits64(u64 v) { return u32(__builtin_popcount(u32(v)) + __builtin_popcount(u32(v >> 32))); }

inline u64 tag_bits(const radix_node* n, u32 tag) {
    static_assert(radix_tag_words == 2);
    return n->tags[tag][0] | (u64(n->tags[tag][1]) << 32);
}
inline void tag_bits_store(radix_node* n, u32 tag, u64 v) {
    n->tags[tag][0] = u32(v);
    n->tags[tag][1] = u32(v >> 32);
}

void node_clear(radix_node* n) {
    n->shift = 0;
    n->offset = 0;
    n->count = 0;
    n->parent = nullptr;
    for (void*& s : n->slots)
        s = nullptr;
    for (auto& t : n->tags)
        for (u32& w : t)
            w = 0;
}

radix_node* node_alloc(allocation_flags flags) {
    return static_cast<radix_node*>(lib_node_alloc(sizeof(radix_node), flags));
}

void node_release(radix_node* n) { lib_node_free(n); }

// The node has left the tree. Lock-free readers may still hold it, so it is released only
// after the read sections open now have ended.
void node_free_deferred(rcu_callback_head* head) {
    node_release(reinterpret_cast<radix_node*>(reinterpret_cast<char*>(head) - offsetof(radix_node, free_link)));
}
void node_free(radix_node* n) { rcu_defer_call(&n->free_link, node_free_deferred); }

// Nodes for one insertion, taken before the tree changes so that a failure leaves it as it was.
struct node_batch {
    radix_node* nodes[radix_preload_count];
    u32 count = 0;
    u32 from_reserve = 0;

    radix_node* take() {
        radix_node* n = nodes[--count];
        node_clear(n);
        return n;
    }
};

bool batch_fill(node_batch* b, u32 need, allocation_flags flags) {
    // The preloaded reserve first (the caller may hold a spin lock), then the allocator.
    preempt_disable();
    radix_reserve* r = &this_cpu(radix_reserves);
    while (b->count < need && r->count)
        b->nodes[b->count++] = r->nodes[--r->count];
    preempt_enable();
    b->from_reserve = b->count;
    while (b->count < need) {
        radix_node* n = node_alloc(flags);
        if (!n)
            return false;
        b->nodes[b->count++] = n;
    }
    return true;
}

void batch_release(node_batch* b) {
    // Unused nodes go back to this CPU's reserve while it has room.
    preempt_disable();
    radix_reserve* r = &this_cpu(radix_reserves);
    while (b->count && r->count < radix_preload_count)
        r->nodes[r->count++] = b->nodes[--b->count];
    preempt_enable();
    while (b->count)
        node_release(b->nodes[--b->count]);
}

// Path from the top to the node holding index (null beyond what exists). Returns the depth.
struct radix_path {
    radix_node* nodes[radix_max_path];
    u32 offsets[radix_max_path];
    u32 depth = 0;
};

// Walks to the bottom node for index; false when the path is incomplete.
bool walk(const radix_root* root, unsigned long index, radix_path* p) {
    radix_node* n = load(&root->node);
    if (!n || index > max_index(n->shift))
        return false;
    for (;;) {
        u32 off = slot_of(index, n->shift);
        p->nodes[p->depth] = n;
        p->offsets[p->depth] = off;
        p->depth++;
        if (n->shift == 0)
            return true;
        n = static_cast<radix_node*>(load_slot(&n->slots[off]));
        if (!n)
            return false;
    }
}

// Drops top nodes whose only entry is in slot 0: the child becomes the top.
void shrink(radix_root* root) {
    for (;;) {
        radix_node* top = root->node;
        if (!top || top->shift == 0 || top->count != 1 || !top->slots[0])
            return;
        radix_node* child = static_cast<radix_node*>(top->slots[0]);
        child->parent = nullptr;
        child->offset = 0;
        // A reader still in `top` reaches the same child through slot 0, so it stays valid.
        __atomic_store_n(&root->node, child, __ATOMIC_RELEASE);
        node_free(top);
    }
}

// After a tag bit went off at p->nodes[level], clears it upward where no entry carries it.
void tag_clear_up(radix_path* p, u32 level, u32 tag) {
    for (u32 l = level + 1; l-- > 0;) {
        tag_off(p->nodes[l], tag, p->offsets[l]);
        if (tag_any(p->nodes[l], tag))
            return;
    }
}

}  // namespace

void** radix_lookup_slot(const radix_root* root, unsigned long index) {
    radix_path p;
    if (!walk(root, index, &p))
        return nullptr;
    radix_node* leaf = p.nodes[p.depth - 1];
    void** slot = &leaf->slots[p.offsets[p.depth - 1]];
    return load_slot(slot) ? slot : nullptr;
}

void* radix_lookup(const radix_root* root, unsigned long index) {
    radix_path p;
    if (!walk(root, index, &p))
        return nullptr;
    return load_slot(&p.nodes[p.depth - 1]->slots[p.offsets[p.depth - 1]]);
}

int radix_insert(radix_root* root, unsigned long index, void* item) {
    if (!item || radix_is_retry_entry(item))
        return -einval;

    // Count the nodes this insertion adds: levels above the top, then missing path nodes.
    radix_node* top = root->node;
    u32 want_shift = shift_for(index);
    u32 need;
    if (!top) {
        need = want_shift / radix_map_shift + 1;
    } else {
        u32 grow = top->shift < want_shift ? (want_shift - top->shift) / radix_map_shift : 0;
        need = grow;
        if (grow) {
            // Below the new top the index is outside the old tree: a fresh path to the bottom.
            need += want_shift / radix_map_shift;
        } else {
            radix_node* n = top;
            for (;;) {
                u32 off = slot_of(index, n->shift);
                if (n->shift == 0) {
                    if (n->slots[off])
                        return -eexist;
                    // The whole path exists (the common case of filling a file's pages in
                    // order): no node to take, no second walk.
                    publish(&n->slots[off], item);
                    n->count++;
                    return 0;
                }
                radix_node* child = static_cast<radix_node*>(n->slots[off]);
                if (!child) {
                    need += n->shift / radix_map_shift;
                    break;
                }
                n = child;
            }
        }
    }

    node_batch batch;
    if (!batch_fill(&batch, need, root->flags)) {
        batch_release(&batch);
        return -enomem;
    }

    if (!top) {
        top = batch.take();
        top->shift = u8(want_shift);
        // Published once the path below exists; nothing can see it until then.
    } else {
        while (top->shift < want_shift) {
            radix_node* up = batch.take();
            up->shift = u8(top->shift + radix_map_shift);
            up->slots[0] = top;
            up->count = 1;
            for (u32 t = 0; t < radix_tag_count; ++t)
                if (tag_any(top, t))
                    tag_on(up, t, 0);
            top->parent = up;
            top->offset = 0;
            __atomic_store_n(&root->node, up, __ATOMIC_RELEASE);
            top = up;
        }
    }

    radix_node* n = top;
    while (n->shift != 0) {
        u32 off = slot_of(index, n->shift);
        radix_node* child = static_cast<radix_node*>(n->slots[off]);
        if (!child) {
            child = batch.take();
            child->shift = u8(n->shift - radix_map_shift);
            child->parent = n;
            child->offset = u8(off);
            publish(&n->slots[off], child);
            n->count++;
        }
        n = child;
    }
    u32 off = slot_of(index, 0);
    publish(&n->slots[off], item);
    n->count++;
    if (!root->node)
        __atomic_store_n(&root->node, top, __ATOMIC_RELEASE);
    batch_release(&batch);
    return 0;
}

void* radix_delete(radix_root* root, unsigned long index) {
    radix_path p;
    if (!walk(root, index, &p))
        return nullptr;
    u32 level = p.depth - 1;
    radix_node* leaf = p.nodes[level];
    u32 off = p.offsets[level];
    void* item = leaf->slots[off];
    if (!item)
        return nullptr;
    for (u32 t = 0; t < radix_tag_count; ++t)
        if (tag_test(leaf, t, off))
            tag_clear_up(&p, level, t);
    publish(&leaf->slots[off], nullptr);

    // Free the nodes this emptied, bottom up.
    for (u32 l = level + 1; l-- > 0;) {
        radix_node* n = p.nodes[l];
        if (l != level) {
            // Its child at offsets[l] was freed below.
            publish(&n->slots[p.offsets[l]], nullptr);
            for (u32 t = 0; t < radix_tag_count; ++t)
                tag_off(n, t, p.offsets[l]);
        }
        if (--n->count)
            break;
        if (l == 0)
            __atomic_store_n(&root->node, static_cast<radix_node*>(nullptr), __ATOMIC_RELEASE);
        node_free(n);
    }
    shrink(root);
    return item;
}

void* radix_tag_set(radix_root* root, unsigned long index, u32 tag) {
    radix_path p;
    if (tag >= radix_tag_count || !walk(root, index, &p))
        return nullptr;
    void* item = p.nodes[p.depth - 1]->slots[p.offsets[p.depth - 1]];
    if (!item)
        return nullptr;
    for (u32 l = 0; l < p.depth; ++l)
        tag_on(p.nodes[l], tag, p.offsets[l]);
    return item;
}

void* radix_tag_clear(radix_root* root, unsigned long index, u32 tag) {
    radix_path p;
    if (tag >= radix_tag_count || !walk(root, index, &p))
        return nullptr;
    u32 level = p.depth - 1;
    void* item = p.nodes[level]->slots[p.offsets[level]];
    if (!item)
        return nullptr;
    if (tag_test(p.nodes[level], tag, p.offsets[level]))
        tag_clear_up(&p, level, tag);
    return item;
}

bool radix_tag_get(const radix_root* root, unsigned long index, u32 tag) {
    radix_path p;
    if (tag >= radix_tag_count || !walk(root, index, &p))
        return false;
    return tag_test(p.nodes[p.depth - 1], tag, p.offsets[p.depth - 1]);
}

bool radix_tagged(const radix_root* root, u32 tag) {
    radix_node* top = load(&root->node);
    return tag < radix_tag_count && top && tag_any(top, tag);
}

namespace {

// The first entry at or after *index and at or before `limit`; *index becomes its index. Null
// when there is none. With a tag (below radix_tag_count) only the slots whose tag bit is set
// are followed.
void* next_entry(const radix_root* root, unsigned long* index, u32 tag = radix_tag_count,
                 unsigned long limit = ~0ul, radix_node** leaf = nullptr, u32* leaf_slot = nullptr) {
    unsigned long i = *index;
restart:
    radix_node* n = load(&root->node);
    if (!n || i > max_index(n->shift) || i > limit)
        return nullptr;
    for (;;) {
        u32 off = slot_of(i, n->shift);
        u32 found = off;
        void* e = nullptr;
        // The node's range ends past the limit: its slots after the limit's are not looked at.
        u32 end = limit < (i | max_index(n->shift)) ? slot_of(limit, n->shift) + 1 : radix_map_size;
        for (; found < end; ++found)
            if ((tag >= radix_tag_count || tag_test(n, tag, found)) && (e = load_slot(&n->slots[found])))
                break;
        if (!e) {
            // Nothing at or after i below this node: continue past its range from the top.
            unsigned long next = (i | max_index(n->shift)) + 1;
            if (next == 0 || next > limit)
                return nullptr;
            i = next;
            goto restart;
        }
        if (found != off) {
            // A later slot: its lowest index.
            unsigned long below = n->shift ? (1ul << n->shift) - 1 : 0;
            unsigned long span = max_index(n->shift);
            i = (i & ~span) | (static_cast<unsigned long>(found) << n->shift);
            i &= ~below;
        }
        if (n->shift == 0) {
            *index = i;
            if (leaf) {
                *leaf = n;
                *leaf_slot = found;
            }
            return e;
        }
        n = static_cast<radix_node*>(e);
    }
}

}  // namespace

namespace {

// Entries from `first` on, in index order: the rest of each bottom node found is read in place
// rather than from the top again. Nodes stay readable while a lock-free reader is in them, so
// reading on in one gives what a fresh walk would have given at that moment.
u32 gang_scan(const radix_root* root, void** results, void** slots[], unsigned long* indexes, unsigned long first,
              u32 max, u32 tag) {
    u32 found = 0;
    unsigned long i = first;
    while (found < max) {
        radix_node* leaf;
        u32 off;
        void* e = next_entry(root, &i, tag, ~0ul, &leaf, &off);
        if (!e)
            break;
        unsigned long base = i - off;
        for (;;) {
            if (results)
                results[found] = e;
            if (slots)
                slots[found] = &leaf->slots[off];
            if (indexes)
                indexes[found] = base + off;
            ++found;
            e = nullptr;
            while (found < max && ++off < radix_map_size)
                if ((tag >= radix_tag_count || tag_test(leaf, tag, off)) && (e = load_slot(&leaf->slots[off])))
                    break;
            if (!e)
                break;
        }
        if (found == max)
            break;
        i = base + radix_map_size;
        if (i == 0)
            break;
    }
    return found;
}

}  // namespace

u32 radix_gang_lookup(const radix_root* root, void** results, unsigned long* indexes,
                      unsigned long first, u32 max) {
    return gang_scan(root, results, nullptr, indexes, first, max, radix_tag_count);
}

u32 radix_gang_lookup_tag(const radix_root* root, void** results, unsigned long* indexes,
                          unsigned long first, u32 max, u32 tag) {
    if (tag >= radix_tag_count)
        return 0;
    return gang_scan(root, results, nullptr, indexes, first, max, tag);
}

u32 radix_gang_lookup_slots(const radix_root* root, void** slots[], unsigned long* indexes, unsigned long first,
                            u32 max, u32 tag) {
    return gang_scan(root, nullptr, slots, indexes, first, max, tag > radix_tag_count ? radix_tag_count : tag);
}

bool radix_leaf_tags_change(radix_root* root, unsigned long base, const u64 on[radix_tag_count],
                            const u64 off[radix_tag_count]) {
    radix_path p;
    if (base & radix_map_mask || !walk(root, base, &p))
        return false;
    u32 level = p.depth - 1;
    radix_node* leaf = p.nodes[level];
    u64 touched = 0;
    for (u32 t = 0; t < radix_tag_count; ++t)
        touched |= on[t] | off[t];
    // A half of the node at a time: bit operations on 64-bit words take several instructions
    // each here, and a run of pages touches most slots.
    u32 half[2] = {0, 0};
    for (u32 h = 0; h < 2; ++h)
        for (u32 m = u32(touched >> (32 * h)); m; m &= m - 1) {
            u32 s = u32(__builtin_ctz(m));
            half[h] |= u32(leaf->slots[32 * h + s] != nullptr) << s;
        }
    u64 present = half[0] | (u64(half[1]) << 32);
    for (u32 t = 0; t < radix_tag_count; ++t) {
        u64 was = tag_bits(leaf, t);
        u64 now = (was & ~(off[t] & present)) | (on[t] & present);
        if (now == was)
            continue;
        tag_bits_store(leaf, t, now);
        if (now && !was) {
            for (u32 l = 0; l < level; ++l)
                tag_on(p.nodes[l], t, p.offsets[l]);
        } else if (!now) {
            for (u32 l = level; l-- > 0;) {
                tag_off(p.nodes[l], t, p.offsets[l]);
                if (tag_any(p.nodes[l], t))
                    break;
            }
        }
    }
    return true;
}

u32 radix_range_tag_copy(radix_root* root, unsigned long* first, unsigned long last, u32 max,
                         u32 from, u32 to) {
    u32 done = 0;
    unsigned long i = *first;
    while (done < max && i <= last) {
        radix_node* leaf;
        u32 off;
        if (!next_entry(root, &i, from, last, &leaf, &off) || i > last) {
            i = last + 1;
            break;
        }
        // The tagged entries of this bottom node from i to last, at most max - done of them,
        // copied at once.
        unsigned long base = i - off;
        u64 want = tag_bits(leaf, from) & (~0ull << off);
        if (last - base < radix_map_mask)
            want &= ~0ull >> (radix_map_mask - (last - base));
        // Usually the node's whole share fits: only a partial one is taken bit by bit.
        u64 take = want;
        u32 room = max - done;
        if (bits64(want) > room) {
            take = 0;
            for (u64 m = want; m && room; m &= m - 1, --room)
                take |= m & -m;
        }
        done += bits64(take);
        u32 last_slot = high_bit64(take);
        u64 was = tag_bits(leaf, to);
        if ((was | take) != was) {
            tag_bits_store(leaf, to, was | take);
            if (!was) {
                radix_path p;
                walk(root, base, &p);
                for (u32 l = 0; l + 1 < p.depth; ++l)
                    tag_on(p.nodes[l], to, p.offsets[l]);
            }
        }
        i = base + last_slot + 1;
        if (i == 0)
            break;
    }
    *first = i;
    return done;
}

bool radix_next_present(const radix_root* root, unsigned long first, unsigned long last, unsigned long* at) {
    unsigned long i = first;
    if (first > last || !next_entry(root, &i, radix_tag_count, last))
        return false;
    *at = i;
    return true;
}

unsigned long radix_next_hole(const radix_root* root, unsigned long index, unsigned long max_scan) {
    for (unsigned long i = 0; i < max_scan; ++i) {
        if (!radix_lookup(root, index))
            return index;
        if (++index == 0)
            break;
    }
    return index;
}

unsigned long radix_prev_hole(const radix_root* root, unsigned long index, unsigned long max_scan) {
    for (unsigned long i = 0; i < max_scan; ++i) {
        if (!radix_lookup(root, index))
            return index;
        if (index-- == 0)
            break;
    }
    return index;
}

int radix_preload(allocation_flags flags) {
    preempt_disable();
    radix_reserve* r = &this_cpu(radix_reserves);
    while (r->count < radix_preload_count) {
        preempt_enable();
        radix_node* n = node_alloc(flags);
        if (!n)
            return -enomem;
        preempt_disable();
        r = &this_cpu(radix_reserves);  // may have moved to another CPU meanwhile
        if (r->count < radix_preload_count)
            r->nodes[r->count++] = n;
        else
            node_release(n);
    }
    return 0;
}

void radix_preload_end() { preempt_enable(); }

void radix_preload_drain() {
    preempt_disable();
    radix_reserve* r = &this_cpu(radix_reserves);
    while (r->count)
        node_release(r->nodes[--r->count]);
    preempt_enable();
}

void radix_preload_forget() {
    for (int cpu = 0; cpu < max_cpus; ++cpu)
        per_cpu(radix_reserves, cpu).count = 0;
}

}  // namespace kern
