#pragma once
// The access check of a sealed list, inline for the permission path: the summary word stands
// for the tag walk, so a check reads the word and only the named entries' ids.
#include "core/identity/credentials.h"
#include "core/identity/group_list.h"
#include "extfs/shared/posix_acl.h"
#include "vfs/objects/inode.h"

namespace kern {

// The summary word: a sealed mark, four permissions (a list without a mask has mask rwx) and
// the counts of named users and named groups, which a well-formed list keeps right after the
// owner's and the owning group's entries.
constexpr u32 pacl_sealed_mark = 1;
constexpr u32 pacl_owner_shift = 1, pacl_group_shift = 4, pacl_mask_shift = 7, pacl_other_shift = 10;
constexpr u32 pacl_users_shift = 13, pacl_groups_shift = 22, pacl_named_max = 511;

inline u32 pacl_summary_perm(u32 summary, u32 shift) { return (summary >> shift) & 7; }
inline u32 pacl_summary_count(u32 summary, u32 shift) { return (summary >> shift) & pacl_named_max; }

// The walk's answer for a sealed list (want already limited to rwx and the no-block bit): the
// owner unmasked, then the first named user, then every group the caller is in (one whose
// entry grants under the mask grants; one that does not shuts out the others' entry), then
// the others.
[[gnu::always_inline]] inline int pacl_summary_check(const pacl_record* acl, u32 summary, const credentials* c,
                                                    const inode_record* inode, int want) {
    const u32 w = u32(want);
    const u32 uid = c->fs_uid;
    if (uid == inode->owner)
        return (pacl_summary_perm(summary, pacl_owner_shift) & w) == w ? 0 : -eacces;
    const u32 mask = pacl_summary_perm(summary, pacl_mask_shift);
    const pacl_entry* e = acl->entries + 1;
    const pacl_entry* end = e + pacl_summary_count(summary, pacl_users_shift);
    for (; e < end; ++e)
        if (e->id == uid)
            return (e->perm & mask & w) == w ? 0 : -eacces;
    const u32 gid = c->fs_gid;
    const supplementary_group_list* groups = c->groups && c->groups->id_count ? c->groups : nullptr;
    auto member = [&](u32 id) { return id == gid || (groups && group_list_search(groups, id)); };
    bool found = false;
    if (member(inode->group)) {
        if ((pacl_summary_perm(summary, pacl_group_shift) & mask & w) == w)
            return 0;
        found = true;
    }
    e = end + 1;
    end = e + pacl_summary_count(summary, pacl_groups_shift);
    for (; e < end; ++e) {
        if (member(e->id)) {
            if ((e->perm & mask & w) == w)
                return 0;
            found = true;
        }
    }
    if (found)
        return -eacces;
    return (pacl_summary_perm(summary, pacl_other_shift) & w) == w ? 0 : -eacces;
}

// pacl_check_access_as with the sealed case inline.
[[gnu::always_inline]] inline int pacl_check_access_fast(const credentials* c, inode_record* inode, const void* list,
                                                        int want) {
    const auto* acl = static_cast<const pacl_record*>(list);
    if (u32 summary = __atomic_load_n(&acl->summary, __ATOMIC_RELAXED))
        return pacl_summary_check(acl, summary, c, inode, want & 0x87);
    return pacl_check_access_as(c, inode, list, want);
}

}  // namespace kern
