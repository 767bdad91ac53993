#pragma once
// Supplementary group lists: sorted ids shared between credentials by use count. Up to 32
// ids live in the record; longer lists in page-sized blocks of 1024, so the maximum 65536
// ids need no large contiguous allocation.
#include "base/types.h"

namespace kern {

struct credentials;

constexpr s32 group_inline_ids = 32;
constexpr s32 group_ids_per_block = 1024;
constexpr u32 group_list_max = 65536;

struct supplementary_group_list {
    s32 use_count;  // atomic
    s32 id_count;
    s32 block_count;
    u32 inline_block[group_inline_ids];
    u32* blocks[1];  // block_count entries
};

inline u32& group_at(supplementary_group_list* g, s32 n) {
    return g->blocks[n / group_ids_per_block][n % group_ids_per_block];
}
inline u32 group_at(const supplementary_group_list* g, s32 n) {
    return g->blocks[n / group_ids_per_block][n % group_ids_per_block];
}

// The empty list of the initial credentials.
extern supplementary_group_list initial_group_list;

supplementary_group_list* group_list_alloc(s32 id_count);
void group_list_free(supplementary_group_list* list);
inline supplementary_group_list* group_list_get(supplementary_group_list* g) {
    __atomic_fetch_add(&g->use_count, 1, __ATOMIC_RELAXED);
    return g;
}
void group_list_put(supplementary_group_list* g);
int group_list_install(credentials* c, supplementary_group_list* list);
int group_list_set_current(supplementary_group_list* list);
void group_list_sort(supplementary_group_list* list);
int group_list_search(const supplementary_group_list* list, u32 id);
int group_member(u32 id);
int group_member_effective(u32 id);

int getgroups_call(int size, u32* user_list);
int supplementary_groups_set_call(int count, const u32* user_list);

}  // namespace kern
