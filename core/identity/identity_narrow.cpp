// The identity calls with 16-bit ids: 0xffff means keep, ids that do not fit in 16 bits are
// reported as the overflow ids.
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/identity/group_list.h"
#include "core/identity/identity_calls.h"

namespace kern {

namespace {

u32 widen(u32 arg) {
    u16 id = u16(arg);
    return id == 0xffff ? id_keep : id;
}
u16 narrow_uid(u32 id) { return id > 0xffff ? u16(overflow_uid) : u16(id); }
u16 narrow_gid(u32 id) { return id > 0xffff ? u16(overflow_gid) : u16(id); }

int write_three_narrow(u16* a, u16* b, u16* c, u16 x, u16 y, u16 z) {
    if (user_write_2(a, x) || user_write_2(b, y) || user_write_2(c, z)) return -efault;
    return 0;
}

}  // namespace

int narrow_setregid_call(u32 real, u32 effective) { return setregid_call(widen(real), widen(effective)); }
int narrow_setgid_call(u32 gid) { return setgid_call(widen(gid)); }
int narrow_setreuid_call(u32 real, u32 effective) { return setreuid_call(widen(real), widen(effective)); }
int narrow_setuid_call(u32 uid) { return setuid_call(widen(uid)); }
int narrow_set_three_user_ids_call(u32 real, u32 effective, u32 saved) {
    return set_three_user_ids_call(widen(real), widen(effective), widen(saved));
}
int narrow_set_three_group_ids_call(u32 real, u32 effective, u32 saved) {
    return set_three_group_ids_call(widen(real), widen(effective), widen(saved));
}

int narrow_get_three_user_ids_call(u16* user_real, u16* user_effective, u16* user_saved) {
    const credentials* c = current_creds();
    return write_three_narrow(user_real, user_effective, user_saved, narrow_uid(c->real_uid),
                              narrow_uid(c->effective_uid), narrow_uid(c->saved_uid));
}

int narrow_get_three_group_ids_call(u16* user_real, u16* user_effective, u16* user_saved) {
    const credentials* c = current_creds();
    return write_three_narrow(user_real, user_effective, user_saved, narrow_gid(c->real_gid),
                              narrow_gid(c->effective_gid), narrow_gid(c->saved_gid));
}

long narrow_set_fs_user_id_call(u32 uid) { return set_fs_user_id_call(widen(uid)); }
long narrow_set_fs_group_id_call(u32 gid) { return set_fs_group_id_call(widen(gid)); }

long narrow_getuid_call() { return narrow_uid(current_creds()->real_uid); }
long narrow_geteuid_call() { return narrow_uid(current_creds()->effective_uid); }
long narrow_getgid_call() { return narrow_gid(current_creds()->real_gid); }
long narrow_getegid_call() { return narrow_gid(current_creds()->effective_gid); }

int narrow_getgroups_call(int size, u16* user_list) {
    if (size < 0) return -einval;
    const supplementary_group_list* g = current_creds()->groups;
    s32 n = g->id_count;
    if (size == 0) return n;
    if (size < n) return -einval;
    for (s32 i = 0; i < n; i++)
        if (user_write_2(user_list + i, narrow_gid(group_at(g, i)))) return -efault;
    return n;
}

int narrow_supplementary_groups_set_call(int count, const u16* user_list) {
    if (!capability_check_own_ns(capability_setgid)) return -eperm;
    if (u32(count) > group_list_max) return -einval;
    supplementary_group_list* g = group_list_alloc(count);
    if (!g) return -enomem;
    int r = 0;
    for (s32 i = 0; i < count && r == 0; i++) {
        u16 id;
        if (user_read_2(user_list + i, &id)) r = -efault;
        else group_at(g, i) = id == 0xffff ? id_keep : id;
    }
    if (r == 0) r = group_list_set_current(g);
    group_list_put(g);
    return r;
}

}  // namespace kern
