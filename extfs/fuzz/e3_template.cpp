// ext3 fuzz templates: the tools' image, a memory file per process, mounts over it.
#include "extfs/fuzz/e3_template.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/host/hw_fake.h"
#include "base/log.h"
#include "core/log/taint.h"
#include "extfs/ext3/e3_mount.h"
#include "extfs/ext3/e3_xattr.h"
#include "extfs/fuzz/e2_volume_device.h"
#include "extfs/shared/tests/ext_image.h"
#include "sched/rcu/rcu.h"
#include "vfs/objects/mount.h"

namespace kern {

namespace {

// One memory file serves the whole process: each mount refills it, and the remount reads what the
// previous mount left there.
int image_fd = -1;
char image_path[64];
u32 next_minor = 0;
// The device under the current mount, null in between. There is one slot, so a mount must be
// unmounted before the next is made.
file_block_device* disk;

}  // namespace

bool e3_template_make(e3_template* t, const char* script) {
    char dir[] = "/tmp/e3-template-XXXXXX";
    if (!mkdtemp(dir))
        return false;
    t->dir = dir;
    t->path = t->dir + "/t.img";
    // The script is passed inside single quotes, so it cannot contain one itself. With -e the
    // first failing command fails the whole script, unless the script catches it, as with "||
    // true".
    std::string cmd = "cd " + t->dir + " && IMG=" + t->path + " sh -e -c '" + script + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        e3_template_discard(t);
        return false;
    }
    FILE* f = std::fopen(t->path.c_str(), "rb");
    if (!f)
        return false;
    std::fseek(f, 0, SEEK_END);
    long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    t->image.resize(size_t(n > 0 ? n : 0));
    bool ok = n > 0 && std::fread(t->image.data(), 1, t->image.size(), f) == t->image.size();
    std::fclose(f);
    return ok;
}

// Reads the image file in the folder, so it must be called before e3_template_discard.
std::string e3_template_debugfs(const e3_template* t, const std::string& request) {
    return shell_output("debugfs -R '" + request + "' " + t->path);
}

void e3_template_discard(e3_template* t) {
    if (!t->dir.empty())
        (void)!std::system(("rm -rf " + t->dir).c_str());
    // An empty name makes a second discard do nothing.
    t->dir.clear();
}

u64 e3_template_number_after(const std::string& text, const char* key) {
    size_t at = text.find(key);
    // Base 0 accepts decimal and 0x forms, and the first occurrence of the key counts. A stored 0
    // looks the same as an absent key.
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + std::strlen(key), nullptr, 0);
}

u64 e3_template_inode_offset(const e3_template* t, u32 ino) {
    // "located at block 36, offset 0x0b00"
    std::string out = e3_template_debugfs(t, "imap <" + std::to_string(ino) + ">");
    u64 block = e3_template_number_after(out, "located at block ");
    u64 offset = e3_template_number_after(out, "offset ");
    // With 1 KB blocks, the sample line gives 36 * 1024 + 2816 = 39680. Block 0 means the inode
    // was not found.
    return block ? block * 1024 + offset : 0;
}

bool e3_template_init(const char* verbose_variable) {
    image_fd = memfd_create("e3-template", 0);
    if (image_fd < 0)
        return false;
    snprintf(image_path, sizeof image_path, "/proc/self/fd/%d", image_fd);
    log_set_sink(getenv(verbose_variable) ? ext_fuzz_log_to_stderr : ext_fuzz_log_drop);
    return true;
}

bool e3_template_world() {
    if (!ext_fuzz_world_build(&e3_fs_type, "ext3"))
        return false;
    // The taint bits outlive an input, so they are cleared here, or an earlier warning would be
    // blamed on this one.
    taint_bits = 0;
    return true;
}

bool e3_template_warned() {
    e3_xattr_exit();  // the attribute-block cache lives in this input's machine
    // Read after the cache is released, so that a warning raised by the release counts too.
    bool warned = taint_flag_test(taint_warning);
    this_cpu(running_task) = nullptr;
    host_current_thread = nullptr;
    return warned;
}

void e3_template_input(const std::vector<u8>& image, void (*run)(const std::vector<u8>& image), const char* what) {
    if (!e3_template_world())
        __builtin_trap();
    run(image);
    if (e3_template_warned()) {
        std::fprintf(stderr, "the %s code raised a kernel warning\n", what);
        __builtin_trap();
    }
}

mount_public* e3_template_mount(const std::vector<u8>& image, const char* options) {
    if (ftruncate(image_fd, 0) != 0 || ftruncate(image_fd, off_t(image.size())) != 0 ||
        pwrite(image_fd, image.data(), image.size(), 0) != ssize_t(image.size()))
        __builtin_trap();
    // The number runs from 50 to 249 and then starts again at 50.
    disk = e2_volume_device_open(image_path, 50 + next_minor++ % 200);
    if (!disk)
        __builtin_trap();
    static char copy[128];
    std::snprintf(copy, sizeof copy, "%s", options);
    mount_public* m = fstype_mount_into(&e3_fs_type, 0, disk->disk.name, copy);
    if (is_err(m)) {
        // The buffer is filled again so that the retry does not depend on what the first attempt
        // left in it.
        std::snprintf(copy, sizeof copy, "%s", options);
        m = fstype_mount_into(&e3_fs_type, sb_read_only, disk->disk.name, copy);
    }
    if (is_err(m)) {
        // The device is closed here, so a caller that gets null has nothing to unmount.
        e2_volume_device_close(disk);
        disk = nullptr;
        return nullptr;
    }
    return m;
}

// Accepts null, as after a failed remount. Looked-up entries must be put before this call, which
// is why callers keep their holder in an inner scope.
void e3_template_unmount(mount_public* m) {
    if (m) {
        mount_release(m);
        // Deferred callbacks run while the device is still open.
        rcu_callbacks_run();
    }
    if (disk)
        e2_volume_device_close(disk);
    disk = nullptr;
}

mount_public* e3_template_remount_read_only(const char* options) {
    // The memory file is not refilled, so this mount sees the changes the writable one made.
    disk = e2_volume_device_open(image_path, 50 + next_minor++ % 200);
    if (!disk)
        __builtin_trap();
    static char copy[128];
    std::snprintf(copy, sizeof copy, "%s", options);
    mount_public* m = fstype_mount_into(&e3_fs_type, sb_read_only, disk->disk.name, copy);
    if (is_err(m)) {
        e2_volume_device_close(disk);
        disk = nullptr;
        return nullptr;
    }
    return m;
}

}  // namespace kern
