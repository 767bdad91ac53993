// POSIX access-control lists: rules, mode mapping, the access check and the version-2 wire
// form. Lists reach here from the file systems that keep them and from the attribute calls.
#include "extfs/shared/posix_acl.h"

#include "extfs/shared/posix_acl_check.h"

#include "base/lib/string.h"
#include "core/identity/credentials.h"
#include "core/identity/group_list.h"
#include "sched/rcu/rcu.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

// Builds, checks, rewrites and evaluates access lists held in reference-counted records. A record
// starts with one reference and a zero summary; pacl_seal fills the summary if pacl_well_formed
// accepts the entries. pacl_check_access_as answers from the summary when it is set and walks the
// entries otherwise. pacl_inherit and pacl_mode_apply edit a fresh copy and trade it for the
// caller's reference, so a record others may be reading is not changed under them.
constexpr u32 max_entries = (0x7fffffff - sizeof(pacl_record)) / sizeof(pacl_entry);

// Wire integers are handled byte by byte, so neither the buffer's alignment nor the machine's byte
// order matters.
u32 le32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }
u16 le16(const u8* p) { return u16(p[0] | (p[1] << 8)); }
void put32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i)
        p[i] = u8(v >> (8 * i));
}
void put16(u8* p, u16 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
}

// The permission of the entry at i as limited by the first mask after it.
u16 masked(const pacl_record* acl, u32 i) {
    // Without a mask the permission stands as it is; 6 under a mask of 4 gives 4.
    u16 perm = acl->entries[i].perm;
    for (u32 k = i + 1; k < acl->count; ++k)
        if (acl->entries[k].tag == pacl_mask)
            return u16(perm & acl->entries[k].perm);
    return perm;
}

// Every wanted bit must be present: perm 6 grants a want of 4, but perm 4 refuses a want of 6.
int decide(u16 perm, int want) { return (perm & want) == want ? 0 : -eacces; }

}  // namespace

void pacl_record_init(pacl_record* acl, u32 count) {
    __atomic_store_n(&acl->refs, 1u, __ATOMIC_RELAXED);
    acl->reserved = 0;
    acl->count = count;
    // Zero sends access checks to the entry walk, so a record still being filled in, or a copy
    // about to be edited, carries no stale answer.
    __atomic_store_n(&acl->summary, 0u, __ATOMIC_RELAXED);
}

pacl_record* pacl_record_alloc(u32 count, allocation_flags flags) {
    // The limit keeps the allocation, and the wire size that pacl_wire_encode returns, within a
    // positive int.
    if (count > max_entries)
        return nullptr;
    auto* acl = static_cast<pacl_record*>(sized_alloc(sizeof(pacl_record) + count * sizeof(pacl_entry), flags));
    if (acl)
        pacl_record_init(acl, count);
    return acl;
}

// Null means either no source list or no memory, so a caller that must tell them apart has to test
// the source first.
pacl_record* pacl_record_dup(const pacl_record* acl, allocation_flags flags) {
    if (!acl)
        return nullptr;
    pacl_record* copy = pacl_record_alloc(acl->count, flags);
    if (copy)
        memcpy(copy->entries, acl->entries, acl->count * sizeof(pacl_entry));
    return copy;
}

pacl_record* pacl_from_permission_bits(u16 mode, allocation_flags flags) {
    pacl_record* acl = pacl_record_alloc(3, flags);
    // Failure becomes an error pointer here, unlike the null of pacl_record_alloc. Mode 0640 gives
    // the entries 6, 4 and 0.
    if (!acl)
        return err_ptr<pacl_record>(-enomem);
    acl->entries[0] = {pacl_user_obj, u16((mode >> 6) & 7), pacl_undefined_id};
    acl->entries[1] = {pacl_group_obj, u16((mode >> 3) & 7), pacl_undefined_id};
    acl->entries[2] = {pacl_other, u16(mode & 7), pacl_undefined_id};
    return acl;
}

int pacl_well_formed(const pacl_record* acl) {
    if (!acl || !acl->count)
        return -einval;
    // The state is the place reached in the required order and moves only forward. Named entries
    // leave it as it is, which is what lets them repeat.
    enum { owner, users, groups, after_mask, done } state = owner;
    u64 bound = 0;
    bool need_mask = false;
    for (u32 i = 0; i < acl->count; ++i) {
        const pacl_entry& e = acl->entries[i];
        if (e.perm & ~7u)
            return -einval;
        switch (e.tag) {
        case pacl_user_obj:
            if (state != owner)
                return -einval;
            state = users;
            bound = 0;
            break;
        case pacl_user:
            if (state != users || e.id == pacl_undefined_id || e.id < bound)
                return -einval;
            // One past the last id makes ids rise strictly: after id 5 the bound is 6, so a second
            // 5 fails. Groups start again from 0.
            bound = u64(e.id) + 1;
            need_mask = true;
            break;
        case pacl_group_obj:
            if (state != users)
                return -einval;
            state = groups;
            bound = 0;
            break;
        case pacl_group:
            if (state != groups || e.id == pacl_undefined_id || e.id < bound)
                return -einval;
            bound = u64(e.id) + 1;
            need_mask = true;
            break;
        case pacl_mask:
            if (state != groups)
                return -einval;
            state = after_mask;
            break;
        case pacl_other:
            // Others may follow the group entries directly only if no named user or group came
            // before; otherwise a mask is required.
            if (state != after_mask && !(state == groups && !need_mask))
                return -einval;
            state = done;
            break;
        default:
            return -einval;
        }
        if (state == done && i + 1 < acl->count)
            return -einval;
    }
    return state == done ? 0 : -einval;
}

void pacl_seal(pacl_record* acl) {
    // Only a well-formed list may be sealed, because pacl_summary_check finds the named entries by
    // position and count without looking at tags.
    if (!acl || is_err(acl) || __atomic_load_n(&acl->summary, __ATOMIC_RELAXED) || pacl_well_formed(acl))
        return;
    // A missing mask counts as 7, which limits nothing. Entries 6, 4 and 0 give 1 + (6 << 1) + (4
    // << 4) + (7 << 7) = 973.
    u32 users = 0, groups = 0, mask = 7, summary = pacl_sealed_mark;
    for (u32 i = 0; i < acl->count; ++i) {
        const pacl_entry& e = acl->entries[i];
        switch (e.tag) {
        case pacl_user_obj:
            summary |= u32(e.perm) << pacl_owner_shift;
            break;
        case pacl_user:
            ++users;
            break;
        case pacl_group_obj:
            summary |= u32(e.perm) << pacl_group_shift;
            break;
        case pacl_group:
            ++groups;
            break;
        case pacl_mask:
            mask = e.perm;
            break;
        default:
            summary |= u32(e.perm) << pacl_other_shift;
        }
    }
    // Each count has nine bits in the summary, and a larger one would spill out of its field. The
    // summary then stays 0 and the walk serves the list.
    if (users > pacl_named_max || groups > pacl_named_max)
        return;
    summary |= mask << pacl_mask_shift | users << pacl_users_shift | groups << pacl_groups_shift;
    // Sealers of one record store the same word, and its entries no longer change.
    __atomic_store_n(&acl->summary, summary, __ATOMIC_RELAXED);
}

int pacl_mode_equivalent(const pacl_record* acl, u16* mode_p) {
    u16 mode = 0;
    int differs = 0;
    for (u32 i = 0; i < acl->count; ++i) {
        const pacl_entry& e = acl->entries[i];
        switch (e.tag) {
        case pacl_user_obj:
            mode |= u16((e.perm & 7) << 6);
            break;
        case pacl_group_obj:
            mode |= u16((e.perm & 7) << 3);
            break;
        case pacl_other:
            mode |= u16(e.perm & 7);
            break;
        case pacl_mask:
            // The mask replaces the group bits gathered so far, which relies on the owning group
            // coming first: owner 6, group 5, mask 4, others 0 gives 0650, then 0640.
            mode = u16((mode & ~0070) | ((e.perm & 7) << 3));
            differs = 1;
            break;
        case pacl_user:
        case pacl_group:
            differs = 1;
            break;
        default:
            return -einval;
        }
    }
    // Bits above 0777 survive, and an unknown tag has already returned with the caller's mode
    // untouched.
    if (mode_p)
        *mode_p = u16((*mode_p & ~0777) | mode);
    return differs;
}

int pacl_inherit(pacl_record** acl_p, allocation_flags flags, u16* mode_p) {
    // The caller's reference is used up whatever the outcome, and the pointer stays null on every
    // error. A null list also ends in -enomem.
    pacl_record* copy = pacl_record_dup(*acl_p, flags);
    pacl_release(*acl_p);
    *acl_p = nullptr;
    if (!copy)
        return -enomem;
    u16 m = *mode_p;
    pacl_entry* group_obj = nullptr;
    pacl_entry* mask = nullptr;
    int differs = 0;
    int err = copy->count ? 0 : -eio;
    for (u32 i = 0; i < copy->count && !err; ++i) {
        pacl_entry& e = copy->entries[i];
        switch (e.tag) {
        case pacl_user_obj:
            // Entry and mode are both cut to the bits they share. Mode 0666 with a default list of
            // 7, 5, 5 ends as entries 6, 4, 4 and mode 0644.
            e.perm &= u16((m >> 6) & 7);
            m = u16((m & ~0700) | (e.perm << 6));
            break;
        case pacl_other:
            e.perm &= u16(m & 7);
            m = u16((m & ~0007) | e.perm);
            break;
        case pacl_group_obj:
            group_obj = &e;
            break;
        case pacl_mask:
            mask = &e;
            differs = 1;
            break;
        case pacl_user:
        case pacl_group:
            differs = 1;
            break;
        default:
            err = -eio;
        }
    }
    // When there is a mask, the mode's group bits stand for it, and the owning group's entry keeps
    // its own permission. The choice waits for the end of the loop because the mask follows the
    // group.
    pacl_entry* g = mask ? mask : group_obj;
    if (!err && !g)
        err = -eio;
    if (err) {
        pacl_release(copy);
        return err;
    }
    g->perm &= u16((m >> 3) & 7);
    m = u16((m & ~0070) | (g->perm << 3));
    *mode_p = u16((*mode_p & ~0777) | (m & 0777));
    *acl_p = copy;
    return differs;
}

int pacl_mode_apply(pacl_record** acl_p, allocation_flags flags, u16 mode) {
    pacl_record* copy = pacl_record_dup(*acl_p, flags);
    pacl_release(*acl_p);
    *acl_p = nullptr;
    if (!copy)
        return -enomem;
    pacl_entry* group_obj = nullptr;
    pacl_entry* mask = nullptr;
    int err = copy->count ? 0 : -eio;
    for (u32 i = 0; i < copy->count && !err; ++i) {
        pacl_entry& e = copy->entries[i];
        switch (e.tag) {
        case pacl_user_obj:
            // Bits are replaced here, not narrowed as in pacl_inherit, so a mode change can also
            // add permissions.
            e.perm = u16((mode >> 6) & 7);
            break;
        case pacl_other:
            e.perm = u16(mode & 7);
            break;
        case pacl_group_obj:
            group_obj = &e;
            break;
        case pacl_mask:
            mask = &e;
            break;
        case pacl_user:
        case pacl_group:
            break;
        default:
            err = -eio;
        }
    }
    pacl_entry* g = mask ? mask : group_obj;
    if (!err && !g)
        err = -eio;
    if (err) {
        pacl_release(copy);
        return err;
    }
    // Mode 0640 on a list with mask 7 sets the mask to 4: named entries keep their stored
    // permissions but now yield at most read.
    g->perm = u16((mode >> 3) & 7);
    *acl_p = copy;
    return 0;
}

int pacl_check_access(inode_record* inode, void* list, int want) {
    return pacl_check_access_as(current_creds(), inode, list, want);
}

int pacl_check_access_as(const credentials* c, inode_record* inode, const void* list, int want) {
    const auto* acl = static_cast<const pacl_record*>(list);
    want &= 0x87;
    if (u32 summary = __atomic_load_n(&acl->summary, __ATOMIC_RELAXED))
        return pacl_summary_check(acl, summary, c, inode, want);
    // What each entry is compared with, read once: the check runs on every permission test.
    const u32 uid = c->fs_uid;
    const u32 gid = c->fs_gid;
    const supplementary_group_list* groups = c->groups && c->groups->id_count ? c->groups : nullptr;
    const u32 count = acl->count;
    bool found = false;
    for (u32 i = 0; i < count; ++i) {
        const pacl_entry& e = acl->entries[i];
        switch (e.tag) {
        case pacl_user_obj:
            if (uid == inode->owner)
                return decide(e.perm, want);  // the owner is never limited by the mask
            break;
        case pacl_user:
            // The first matching user decides, even by refusing; group and others entries are then
            // not consulted.
            if (uid == e.id)
                return decide(masked(acl, i), want);
            break;
        case pacl_group_obj:
        case pacl_group: {
            u32 id = e.tag == pacl_group_obj ? inode->group : e.id;
            if (id == gid || (groups && group_list_search(groups, id))) {
                // A group lacking a wanted bit does not end the search, since a later group may
                // grant it. Once an entry has all the bits the masked answer is final: in a
                // well-formed list the same mask limits every group entry, so going on could not
                // help.
                if ((e.perm & want) == want)
                    return decide(masked(acl, i), want);
                found = true;
            }
            break;
        }
        case pacl_mask:
            break;
        case pacl_other:
            // Matching some group shuts out the others entry, even where that entry would grant
            // more.
            return found ? -eacces : decide(e.perm, want);
        default:
            return -eio;
        }
    }
    // Reached when the list ends without an others entry.
    return -eio;
}

int pacl_wire_encode(const pacl_record* acl, void* buffer, u32 size) {
    u32 need = 4 + 8 * acl->count;
    // The size query is answered before `size` is looked at. Three entries need 4 + 8 * 3 = 28
    // bytes.
    if (!buffer)
        return int(need);
    if (size < need)
        return -erange;
    u8* p = static_cast<u8*>(buffer);
    put32(p, pacl_wire_version);
    for (u32 i = 0; i < acl->count; ++i) {
        u8* q = p + 4 + 8 * i;
        put16(q, acl->entries[i].tag);
        put16(q + 2, acl->entries[i].perm);
        put32(q + 4, acl->entries[i].id);
    }
    return int(need);
}

pacl_record* pacl_wire_decode(const void* value, u32 size) {
    if (!value)
        return nullptr;
    const u8* p = static_cast<const u8*>(value);
    // This must come before the version is read and before 4 is subtracted, which would wrap for a
    // shorter value.
    if (size < 4)
        return err_ptr<pacl_record>(-einval);
    if (le32(p) != pacl_wire_version)
        return err_ptr<pacl_record>(-eopnotsupp);
    if ((size - 4) % 8)
        return err_ptr<pacl_record>(-einval);
    u32 count = (size - 4) / 8;
    // A bare header means no list, the same answer as a null value, and not an error.
    if (!count)
        return nullptr;
    pacl_record* acl = pacl_record_alloc(count, alloc_may_sleep | alloc_may_io);
    if (!acl)
        return err_ptr<pacl_record>(-enomem);
    for (u32 i = 0; i < count; ++i) {
        const u8* q = p + 4 + 8 * i;
        pacl_entry& e = acl->entries[i];
        e.tag = le16(q);
        e.perm = le16(q + 2);
        // Only the tag is judged here. Order and permission bits are kept as read, and
        // pacl_well_formed is what tests them.
        switch (e.tag) {
        case pacl_user_obj:
        case pacl_group_obj:
        case pacl_mask:
        case pacl_other:
            // The id on the wire is ignored for entries that name nobody.
            e.id = pacl_undefined_id;
            break;
        case pacl_user:
        case pacl_group:
            e.id = le32(q + 4);
            break;
        default:
            pacl_release(acl);
            return err_ptr<pacl_record>(-einval);
        }
    }
    return acl;
}

void* pacl_hold(void* list) {
    // The add is unconditional, so the caller must know the count is not already zero, for example
    // by holding a reference.
    if (list)
        __atomic_fetch_add(&static_cast<pacl_record*>(list)->refs, 1u, __ATOMIC_RELAXED);
    return list;
}

void pacl_release(void* list) {
    auto* acl = static_cast<pacl_record*>(list);
    // Null and error pointers are accepted, so error paths can release without testing.
    if (!acl || is_err(acl))
        return;
    // The callback link overlays refs and reserved, leaving the count, summary and entries
    // readable for walks that are still running.
    if (__atomic_sub_fetch(&acl->refs, 1u, __ATOMIC_ACQ_REL) == 0)
        rcu_defer_free(reinterpret_cast<rcu_callback_head*>(acl), 0);
}

}  // namespace kern
