#pragma once
// Identifier allocation: an id table hands out the lowest free id (or the lowest at or above a
// given one) up to its maximum id and maps each id to a pointer. The ids live in a tree of
// 32-slot layers; a layer's full_map bit says the slot's id (bottom layer) or the whole
// subtree under it (upper layers) is taken, so the search skips full subtrees.
//
// Getting an id never allocates: layers come from the table's reserve, filled beforehand by
// id_allocator_preload outside any lock. When the reserve runs dry the get returns -11 and the
// caller preloads again and retries.
#include "base/spinlock.h"
#include "base/types.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

constexpr u32 id_layer_shift = 5;
constexpr u32 id_layer_size = 1u << id_layer_shift;
constexpr int id_max_default = 0x7fffffff;
constexpr u32 id_layers_max = (31 + id_layer_shift - 1) / id_layer_shift;  // ids are below 2^31
constexpr u32 id_reserve_max = 2 * id_layers_max;  // growing to full height plus a new path

struct id_layer {
    u32 full_map;
    u32 count;  // non-empty slots
    void* slots[id_layer_size];
};

struct id_table {
    spinlock lock;
    id_layer* top;
    u32 layers;   // height of the tree; ids below 32^layers fit
    int max_id;   // largest id handed out
    id_layer* reserve;  // chained through slots[0]
    u32 reserve_count;
};

void id_table_init(id_table* t, int max_id = id_max_default);
// Releases every layer; the pointers stored are the caller's.
void id_table_destroy(id_table* t);

// Fills the table's reserve (0, or -12).
int id_allocator_preload(id_table* t, allocation_flags flags);
// The lowest free id (at or above `start`) mapped to ptr, in *id: 0, -11 retry after a
// preload, -28 none left, -22 for a negative start.
int id_allocator_get(id_table* t, void* ptr, int* id);
int id_allocator_get_above(id_table* t, void* ptr, int start, int* id);
// Frees the id; releasing one not in use changes nothing.
void id_allocator_release(id_table* t, int id);
// The pointer mapped to id, or null.
void* id_table_find(id_table* t, int id);
// Maps a taken id to another pointer: the old one, or err_ptr(-2) when the id is free.
void* id_table_replace(id_table* t, int id, void* ptr);

}  // namespace kern
