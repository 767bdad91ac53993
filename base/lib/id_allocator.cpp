// Identifier tables.
#include "base/lib/id_allocator.h"

#include "base/lib/node_source.h"

namespace kern {

namespace {

constexpr u32 full_all = ~0u;

// Ids covered below one slot of a layer at `level` (level 0 is the bottom).
constexpr u64 slot_span(u32 level) { return u64(1) << (id_layer_shift * level); }
constexpr u64 capacity(u32 layers) { return u64(1) << (id_layer_shift * layers); }

id_layer* reserve_take(id_table* t) {
    id_layer* l = t->reserve;
    if (!l)
        return nullptr;
    t->reserve = static_cast<id_layer*>(l->slots[0]);
    t->reserve_count--;
    l->full_map = 0;
    l->count = 0;
    for (void*& s : l->slots)
        s = nullptr;
    return l;
}

void reserve_put(id_table* t, id_layer* l) {
    l->slots[0] = t->reserve;
    t->reserve = l;
    t->reserve_count++;
}

// Searches the subtree `layer` (covering ids from base) for the lowest free id >= start,
// adding missing layers from the reserve. Returns the id, -28 when none, -11 when a layer was
// needed and the reserve is empty.
int search(id_table* t, id_layer* layer, u32 level, u64 base, u64 start) {
    const u64 span = slot_span(level);
    u32 off = start > base ? u32((start - base) / span) : 0;
    for (; off < id_layer_size; ++off) {
        if (layer->full_map & (1u << off))
            continue;
        const u64 child_base = base + off * span;
        if (child_base > u64(t->max_id))
            return -enospc;
        if (level == 0)
            return int(child_base);
        auto* child = static_cast<id_layer*>(layer->slots[off]);
        if (!child) {
            child = reserve_take(t);
            if (!child)
                return -eagain;
            layer->slots[off] = child;
            layer->count++;
        }
        int r = search(t, child, level - 1, child_base, start > child_base ? start : child_base);
        if (r != -enospc)
            return r;
    }
    return -enospc;
}

// The path from the top to the bottom layer of id (existing layers only).
struct id_path {
    id_layer* layers[id_layers_max];
    u32 offsets[id_layers_max];
};

bool walk(const id_table* t, int id, id_path* p) {
    if (id < 0 || !t->top || u64(id) >= capacity(t->layers))
        return false;
    id_layer* l = t->top;
    for (u32 level = t->layers; level-- > 0;) {
        u32 off = u32(u64(id) / slot_span(level)) & (id_layer_size - 1);
        p->layers[level] = l;
        p->offsets[level] = off;
        if (level == 0)
            return true;
        l = static_cast<id_layer*>(l->slots[off]);
        if (!l)
            return false;
    }
    return false;
}

// Adds a layer above the top: the old tree becomes its slot 0.
int grow(id_table* t) {
    id_layer* up = reserve_take(t);
    if (!up)
        return -eagain;
    up->slots[0] = t->top;
    up->count = 1;
    if (t->top->full_map == full_all)
        up->full_map = 1;
    t->top = up;
    t->layers++;
    return 0;
}

int get_locked(id_table* t, void* ptr, u64 start, int* id) {
    if (start > u64(t->max_id))
        return -enospc;
    if (!t->top) {
        t->top = reserve_take(t);
        if (!t->top)
            return -eagain;
        t->layers = 1;
    }
    int r;
    for (;;) {
        // Grow until the tree covers start; then search, and grow again while the ids the
        // tree covers are all taken but the maximum lies beyond them.
        if (start >= capacity(t->layers) || t->top->full_map == full_all) {
            if (capacity(t->layers) > u64(t->max_id))
                return -enospc;
            if (int e = grow(t); e < 0)
                return e;
            continue;
        }
        r = search(t, t->top, t->layers - 1, 0, start);
        if (r != -enospc || capacity(t->layers) > u64(t->max_id))
            break;
        if (int e = grow(t); e < 0)
            return e;
    }
    if (r < 0)
        return r;
    id_path p;
    walk(t, r, &p);  // search created the whole path
    id_layer* bottom = p.layers[0];
    bottom->slots[p.offsets[0]] = ptr;
    bottom->count++;
    // Mark fullness upward.
    for (u32 level = 0; level < t->layers; ++level) {
        p.layers[level]->full_map |= 1u << p.offsets[level];
        if (p.layers[level]->full_map != full_all)
            break;
    }
    *id = r;
    return 0;
}

}  // namespace

void id_table_init(id_table* t, int max_id) {
    spinlock_init(&t->lock, "id_table");
    t->top = nullptr;
    t->layers = 0;
    t->max_id = max_id < 0 ? 0 : max_id;
    t->reserve = nullptr;
    t->reserve_count = 0;
}

namespace {
void free_subtree(id_layer* l, u32 level) {
    if (level > 0)
        for (void* s : l->slots)
            if (s)
                free_subtree(static_cast<id_layer*>(s), level - 1);
    lib_node_free(l);
}
}  // namespace

void id_table_destroy(id_table* t) {
    if (t->top)
        free_subtree(t->top, t->layers - 1);
    t->top = nullptr;
    t->layers = 0;
    while (t->reserve) {
        id_layer* l = t->reserve;
        t->reserve = static_cast<id_layer*>(l->slots[0]);
        lib_node_free(l);
    }
    t->reserve_count = 0;
}

int id_allocator_preload(id_table* t, allocation_flags flags) {
    for (;;) {
        {
            spinlock_irqsave_guard g(t->lock);
            if (t->reserve_count >= id_reserve_max)
                return 0;
        }
        auto* l = static_cast<id_layer*>(lib_node_alloc(sizeof(id_layer), flags));
        if (!l)
            return -enomem;
        spinlock_irqsave_guard g(t->lock);
        if (t->reserve_count >= id_reserve_max) {
            lib_node_free(l);
            return 0;
        }
        reserve_put(t, l);
    }
}

int id_allocator_get(id_table* t, void* ptr, int* id) { return id_allocator_get_above(t, ptr, 0, id); }

int id_allocator_get_above(id_table* t, void* ptr, int start, int* id) {
    if (start < 0)
        return -einval;
    spinlock_irqsave_guard g(t->lock);
    return get_locked(t, ptr, u64(start), id);
}

void id_allocator_release(id_table* t, int id) {
    spinlock_irqsave_guard g(t->lock);
    id_path p;
    if (!walk(t, id, &p))
        return;
    id_layer* bottom = p.layers[0];
    u32 bit = 1u << p.offsets[0];
    if (!(bottom->full_map & bit))
        return;
    bottom->slots[p.offsets[0]] = nullptr;
    bottom->count--;
    for (u32 level = 0; level < t->layers; ++level)
        p.layers[level]->full_map &= ~(1u << p.offsets[level]);
    // Empty layers below the top go back to the reserve (or are freed when it is full).
    for (u32 level = 0; level + 1 < t->layers; ++level) {
        id_layer* l = p.layers[level];
        if (l->count)
            break;
        id_layer* parent = p.layers[level + 1];
        parent->slots[p.offsets[level + 1]] = nullptr;
        parent->count--;
        if (t->reserve_count < id_reserve_max)
            reserve_put(t, l);
        else
            lib_node_free(l);
    }
}

void* id_table_find(id_table* t, int id) {
    spinlock_irqsave_guard g(t->lock);
    id_path p;
    if (!walk(t, id, &p))
        return nullptr;
    return p.layers[0]->slots[p.offsets[0]];
}

void* id_table_replace(id_table* t, int id, void* ptr) {
    spinlock_irqsave_guard g(t->lock);
    id_path p;
    if (!walk(t, id, &p) || !(p.layers[0]->full_map & (1u << p.offsets[0])))
        return err_ptr(-enoent);
    void* old = p.layers[0]->slots[p.offsets[0]];
    p.layers[0]->slots[p.offsets[0]] = ptr;
    return old;
}

}  // namespace kern
