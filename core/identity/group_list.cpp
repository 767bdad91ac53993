// Supplementary group lists: allocation in blocks, sorting, search and the two calls.
#include "core/identity/group_list.h"

#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/slab.h"

namespace kern {

supplementary_group_list initial_group_list = {
    .use_count = 2, .id_count = 0, .block_count = 1, .inline_block = {}, .blocks = {initial_group_list.inline_block}};

supplementary_group_list* group_list_alloc(s32 id_count) {
    if (id_count < 0 || u32(id_count) > group_list_max) return nullptr;
    s32 nblocks = (id_count + group_ids_per_block - 1) / group_ids_per_block;
    if (nblocks == 0) nblocks = 1;
    size_t size = sizeof(supplementary_group_list) + (nblocks - 1) * sizeof(u32*);
    auto* g = static_cast<supplementary_group_list*>(sized_alloc(size, alloc_kernel));
    if (!g) return nullptr;
    g->use_count = 1;
    g->id_count = id_count;
    g->block_count = nblocks;
    if (id_count <= group_inline_ids) {
        g->blocks[0] = g->inline_block;
        return g;
    }
    for (s32 i = 0; i < nblocks; i++) {
        g->blocks[i] = static_cast<u32*>(pages_get_free_address(alloc_kernel, 0));
        if (!g->blocks[i]) {
            while (--i >= 0) pages_free_by_address(g->blocks[i], 0);
            object_free(g);
            return nullptr;
        }
    }
    return g;
}

void group_list_free(supplementary_group_list* g) {
    if (g->blocks[0] != g->inline_block)
        for (s32 i = 0; i < g->block_count; i++) pages_free_by_address(g->blocks[i], 0);
    object_free(g);
}

void group_list_put(supplementary_group_list* g) {
    if (__atomic_sub_fetch(&g->use_count, 1, __ATOMIC_ACQ_REL) == 0) group_list_free(g);
}

void group_list_sort(supplementary_group_list* g) {
    s32 n = g->id_count;
    s32 gap = 1;
    while (gap < n) gap = 3 * gap + 1;
    for (gap /= 3; gap > 0; gap /= 3) {
        for (s32 i = gap; i < n; i++) {
            u32 v = group_at(g, i);
            s32 j = i;
            for (; j >= gap && group_at(g, j - gap) > v; j -= gap) group_at(g, j) = group_at(g, j - gap);
            group_at(g, j) = v;
        }
    }
}

int group_list_search(const supplementary_group_list* g, u32 id) {
    if (!g) return 0;
    s32 lo = 0, hi = g->id_count;
    while (lo < hi) {
        s32 mid = lo + (hi - lo) / 2;
        u32 v = group_at(g, mid);
        if (v < id) lo = mid + 1;
        else if (v == id) return 1;
        else hi = mid;
    }
    return 0;
}

int group_list_install(credentials* c, supplementary_group_list* g) {
    group_list_put(c->groups);
    group_list_sort(g);
    c->groups = group_list_get(g);
    return 0;
}

int group_list_set_current(supplementary_group_list* g) {
    credentials* c = creds_prepare();
    if (!c) return -enomem;
    group_list_install(c, g);
    return creds_commit(c);
}

int group_member(u32 id) {
    const credentials* c = current_task()->active_credentials;
    return id == c->fs_gid || group_list_search(c->groups, id);
}

int group_member_effective(u32 id) {
    const credentials* c = current_task()->active_credentials;
    return id == c->effective_gid || group_list_search(c->groups, id);
}

int getgroups_call(int size, u32* user_list) {
    if (size < 0) return -einval;
    const supplementary_group_list* g = current_task()->active_credentials->groups;
    s32 n = g->id_count;
    if (size == 0) return n;
    if (size < n) return -einval;
    for (s32 done = 0, b = 0; done < n; b++) {
        s32 chunk = n - done < group_ids_per_block ? n - done : group_ids_per_block;
        if (copy_to_user_space(user_list + done, g->blocks[b], u32(chunk) * 4)) return -efault;
        done += chunk;
    }
    return n;
}

namespace {
// Reads the list's ids block by block; 0 or -14.
int group_list_fill_from_user(supplementary_group_list* g, const u32* user_list) {
    for (s32 done = 0, b = 0; done < g->id_count; b++) {
        s32 chunk = g->id_count - done < group_ids_per_block ? g->id_count - done : group_ids_per_block;
        if (copy_from_user_space(g->blocks[b], user_list + done, u32(chunk) * 4)) return -efault;
        done += chunk;
    }
    return 0;
}
}  // namespace

int supplementary_groups_set_call(int count, const u32* user_list) {
    if (!capability_check_own_ns(capability_setgid)) return -eperm;
    // Unsigned, so that a negative count is refused too instead of reaching the allocation.
    if (u32(count) > group_list_max) return -einval;
    supplementary_group_list* g = group_list_alloc(count);
    if (!g) return -enomem;
    int r = group_list_fill_from_user(g, user_list);
    if (r == 0) r = group_list_set_current(g);
    group_list_put(g);
    return r;
}

}  // namespace kern
