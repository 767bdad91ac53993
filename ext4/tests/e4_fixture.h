#pragma once
// Host fixture for ext4 mounted through the file-system core: an mke2fs image behind a file
// block device, mounted as the ext4 type, with dumpe2fs and e2fsck as the oracles.
#include "ext4/e4_alloc.h"
#include "ext4/e4_inode.h"
#include "ext4/e4_mount.h"
#include "ext4/e4_tuning.h"
#include "pseudofs/pifs.h"
#include "extfs/tests/e2_mount_fixture.h"
#include "irq_time/wheel_timer.h"
#include "vfs/objects/fs_stats.h"

namespace kern {

class e4_test : public e2_sb_test {
protected:
    e4_fs_info* fs4 = nullptr;
    void SetUp() override {
        e2_sb_test::SetUp();
        wheel_base_init(0);  // the error-report timer is armed by errors
        // Mounts publish files: the registries start empty, as the memory does.
        kofs_reset();
        pifs_registry_reset();
        e4_volume_files_reset();
        if (!fstype_find("ext4")) {
            ASSERT_EQ(fstype_register(&e4_fs_type), 0);
        }
    }
    void TearDown() override {
        umount4();
        e2_sb_test::TearDown();
        wheel_base_init(0);
    }
    long mount4(const char* options = "", u32 flags = 0) {
        if (!dev)
            open_device();
        static char opts[256];
        snprintf(opts, sizeof opts, "%s", options);
        mount_public* r = fstype_mount_into(&e4_fs_type, flags, disk->disk.name, opts);
        if (is_err(r))
            return ptr_err(r);
        m = r;
        fs4 = e4_sb(m->sb);
        return 0;
    }
    void umount4() {
        if (m)
            mount_release(m);
        m = nullptr;
        fs4 = nullptr;
        fs = nullptr;
        rcu_callbacks_run();
    }
    void finish4() {
        umount4();
        close_device();
    }
    // The host build has no wall clock: deleted inodes carry a deletion time of 1, which the
    // checker takes for an orphan link. Those it names get a real time, then it must find
    // nothing else.
    int fsck_with_dtimes(std::string* out) {
        s.fsck(out);
        std::regex named(R"(Inode (\d+) was part of the orphaned inode list)");
        std::string cmds;
        for (auto it = std::sregex_iterator(out->begin(), out->end(), named); it != std::sregex_iterator(); ++it)
            cmds += "sif <" + (*it)[1].str() + "> dtime 1700000000\n";
        if (cmds.empty())
            return s.fsck(out);
        write_host_file(s.dir + "/dtimes", cmds);
        EXPECT_EQ(std::system(("debugfs -w -f " + s.dir + "/dtimes " + s.image + " >/dev/null 2>&1").c_str()), 0);
        return s.fsck(out);
    }
    std::map<std::string, std::string> dumpe2fs_fields() { return colon_fields(shell_output("dumpe2fs -h " + s.image)); }
    std::string image_bytes() {
        std::vector<u8> v = file_range(s.image, 0, size_t(std::stoull(shell_output("stat -c %s " + s.image))));
        return std::string(v.begin(), v.end());
    }
};

}  // namespace kern
