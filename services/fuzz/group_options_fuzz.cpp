// Fuzz target: arbitrary option text through the group mount-option parser and a mount of the
// group file system, with two subsystems ("alpha" in slot 0, "beta" in slot 1). A parse that
// succeeds names registered subsystems only, keeps a name of at most 63 valid characters and
// never a bare hierarchy without a name; one that fails keeps no copies. A mount that succeeds
// binds exactly the subsystems parsed, and its unmount gives them back to the dummy hierarchy.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "extfs/fuzz/e2_volume_device.h"
#include "base/log.h"
#include "services/control_group.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"

namespace {

using namespace kern;

struct probe_state {
    group_subsystem_state state;
};
probe_state states[2][4];
int used[2];

group_subsystem_state* create(group_subsystem_ops* ss, control_group*) { return &states[ss->id][used[ss->id]++ % 4].state; }
void destroy(group_subsystem_ops*, control_group*) {}

group_subsystem_ops alpha, beta;

bool name_ok(const char* n) {
    size_t len = ::strlen(n);
    if (!len || len > 63) return false;
    for (const char* c = n; *c; c++)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-' ||
              *c == '.' || *c == '_'))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_set_sink(ext_fuzz_log_drop);
    if (!ext_fuzz_world_build(&group_fs_type, "groups")) __builtin_trap();
    alpha = {.create = create, .destroy = destroy, .name = "alpha"};
    beta = {.create = create, .destroy = destroy, .uses_ids = 1, .name = "beta"};
    for (auto& s : group_subsystem_table) s = nullptr;  // the built-in ones are not this world's
    group_subsystem_table[0] = &alpha;
    group_subsystem_table[1] = &beta;
    if (group_core_init()) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 512) size = 512;
    static char text[513], copy[513];
    ::memcpy(text, data, size);
    text[size] = 0;
    ::memcpy(copy, text, size + 1);

    group_mount_options o;
    group_tree_lock();
    int err = group_mount_options_parse(text, &o);
    group_tree_unlock();
    if (err) {
        if (err != -22 && err != -2) __builtin_trap();
        if (o.name || o.release_agent || o.subsystem_mask) __builtin_trap();
    } else {
        if (o.subsystem_mask & ~3u) __builtin_trap();
        if (!o.subsystem_mask && !o.name) __builtin_trap();
        if (o.name && !name_ok(o.name)) __builtin_trap();
        if (o.release_agent && ::strlen(o.release_agent) > 4095) __builtin_trap();
        if ((o.flags & hierarchy_no_prefix) && (o.subsystem_mask & 2)) __builtin_trap();
        group_mount_options_free(&o);
    }

    mount_public* m = fstype_mount_into(&group_fs_type, 0, "groups", copy);
    if (!is_err(m)) {
        if (err) __builtin_trap();
        auto* h = static_cast<group_hierarchy*>(m->root->sb->private_data);
        if (h->bound_mask != o.subsystem_mask) __builtin_trap();
        mount_release(m);
    } else if (!err && ptr_err(m) != -16) {
        __builtin_trap();
    }
    if (alpha.hierarchy != &dummy_hierarchy || beta.hierarchy != &dummy_hierarchy) __builtin_trap();
    if (hierarchy_count != 0) __builtin_trap();
    return 0;
}
