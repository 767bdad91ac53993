#pragma once
// What the ext4 benchmarks share: the bench task with the type registered once per program, an
// mke2fs image opened as a file-backed disk, and a mount of it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "base/host/file_block_device.h"
#include "vfs/block/block_device.h"
#include "ext4/mount/e4_mount.h"
#include "memory/pages/memory_stats.h"
#include "vfs/bench/bench_task.h"
#include "vfs/bench/file_read_pass.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/mount.h"

namespace kern {

inline bool e4_bench_ready() {
    static bool ok = [] {
        if (!bench_task_ready(0xfffffffe))
            return false;
        // The per-CPU page statistics fold into the zone's as they do after start-up, not on
        // every change (no start-up runs here).
        stat_thresholds_refresh();
        return fstype_find(e4_fs_type.name) || !fstype_register(&e4_fs_type);
    }();
    return ok;
}

// `mke2fs <mk> [-d tree] image size`, opened as device (7, minor); `debugfs_cmd`, when given,
// is run on the fresh image into *debugfs_out. The image file is made under `base` (/dev/shm
// keeps it in memory, when that is writable) and unlinked once open.
inline file_block_device* e4_bench_image(const std::string& mk, const std::string& tree, const std::string& size,
                                         u32 minor, const std::string& debugfs_cmd = "",
                                         std::string* debugfs_out = nullptr, const char* base = "/tmp") {
    std::string tmpl = std::string(access(base, W_OK) == 0 ? base : "/tmp") + "/e4benchXXXXXX";
    if (!mkdtemp(tmpl.data()))
        return nullptr;
    std::string dir = tmpl, image = dir + "/disk.img";
    bool ok = std::system(("mke2fs -q -F " + mk + (tree.empty() ? "" : " -d " + tree) + " " + image + " " + size +
                           " >/dev/null 2>&1")
                              .c_str()) == 0;
    if (ok && debugfs_out)
        *debugfs_out = bench_shell("debugfs -R '" + debugfs_cmd + "' " + image);
    file_block_device* d = ok ? file_block_device_open(image, device_number_of(7, minor), 0, false) : nullptr;
    (void)std::system(("rm -rf " + dir).c_str());
    return d;
}

inline mount_public* e4_bench_mount(file_block_device* d, u32 flags, const char* opts = "") {
    static char options[256];
    std::snprintf(options, sizeof options, "%s", opts);
    mount_public* m = fstype_mount_into(&e4_fs_type, flags, d->disk.name, options);
    if (is_err(m)) {
        std::fprintf(stderr, "mount: %ld\n", ptr_err(m));
        return nullptr;
    }
    return m;
}

}  // namespace kern
