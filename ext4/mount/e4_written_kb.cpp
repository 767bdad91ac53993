// Kilobytes written to the volume's device: this mount's, and over the volume's lifetime. They
// come from the device's write-sector statistic; a device that keeps none shows 0 for both,
// rather than a lifetime figure that silently stopped counting.
#include "base/lib/format.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/mount/e4_tuning.h"

namespace kern {

namespace {

constexpr u32 show_limit = 4096;

// Sectors written on the volume's device, summed over all CPUs: false when the device keeps
// no per-partition statistics (no block device here does yet).
bool device_sectors_written(const e4_fs_info*, u64*) { return false; }

bool kb_since_mount(const e4_fs_info* fs, u64* kb) {
    u64 now = 0;
    if (!device_sectors_written(fs, &now)) return false;
    *kb = (now - fs->sectors_written_at_mount) / 2;
    return true;
}

}  // namespace

long e4_attr_written_kb_mount_show(e4_tuning_attr*, e4_fs_info* fs, char* buf) {
    u64 kb = 0;
    if (!kb_since_mount(fs, &kb)) return snprintf(buf, show_limit, "0\n");
    return snprintf(buf, show_limit, "%llu\n", static_cast<unsigned long long>(kb));
}

long e4_attr_written_kb_total_show(e4_tuning_attr*, e4_fs_info* fs, char* buf) {
    u64 kb = 0;
    if (!kb_since_mount(fs, &kb)) return snprintf(buf, show_limit, "0\n");
    return snprintf(buf, show_limit, "%llu\n", static_cast<unsigned long long>(fs->kbytes_written + kb));
}

}  // namespace kern
