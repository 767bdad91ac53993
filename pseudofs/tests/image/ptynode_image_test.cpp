// Pseudo-terminal nodes seen from user space (the boot with "test.rootmount"): the case makes
// the nodes of terminals 0 and 1 through a fake secondary driver, with the instance's group
// and mode set as a mount's options would, and /bin/kofs_probe stats them through its own
// mount of the type (and checks the kernel-object, tunables and setup-data files on the way).
#include "base/image_test.h"
#include "pseudofs/ptynode_fs.h"
#include "vfs/exec/tests/image/probe_run.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"

namespace kern {

KERN_IMAGE_TEST(kofs_probe_stats_pseudo_terminal_nodes_and_reads_tunables) {
    if (!image_booted_with("test.rootmount")) return;
    image_expect_eq(ptynode_fs_instance(), 0);
    superblock_record* sb = ptynode_internal_mount->root->sb;
    char options[] = "gid=5,mode=620";
    u32 flags = 0;
    image_expect_eq(ptynode_fs_options_parse(sb, &flags, options), 0);
    static terminal_driver secondary = {136, 0, terminal_type_pty, terminal_subtype_secondary};
    static terminal_record terminals[2];
    for (auto& t : terminals) {
        t = {ptynode_fs_index_new(nullptr), &secondary, nullptr};
        image_expect(t.index >= 0);
        image_expect_eq(ptynode_fs_node_create(nullptr, &t), 0);
    }
    image_expect_eq(terminals[0].index, 0);
    image_expect_eq(terminals[1].index, 1);
    static const char* const argv[] = {"/bin/kofs_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/kofs_probe", argv, envp), 42 << 8);
    for (auto& t : terminals) {
        image_expect(ptynode_fs_tty_get(static_cast<inode_record*>(t.driver_data)) == &t);
        ptynode_fs_node_remove(&t);
        ptynode_fs_index_free(nullptr, t.index);
    }
    image_expect_eq(ptynode_count, 0);
}

}  // namespace kern
