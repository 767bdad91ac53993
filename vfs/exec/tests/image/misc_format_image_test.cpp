// A rule registered through the control file system's registration file runs a program from
// the root image (the boot with "test.rootmount"): /bin/magic_probe starts with PROBE, and the
// rule's flag P keeps the caller's first argument, which only this rule does.
#include "base/image_test.h"
#include "base/lib/string.h"
#include "core/identity/credentials.h"
#include "core/kernel/user_helper.h"
#include "vfs/objects/direntry.h"
#include "vfs/exec/exec_init.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/files/read_write.h"
#include "vfs/exec/script_line.h"

namespace kern {
namespace {

int console_for_probe(user_helper_request*, credentials*) {
    console_descriptors_open();
    return 0;
}

// A control file opened for writing (access mode 1) or reading (0), or null.
open_file* control_open(mount_public* m, const char* name, u32 access) {
    name_record n = name_record_of(name);
    direntry* e = direntry_lookup(m->root, &n);
    if (!e) return nullptr;
    if (!e->inode) {
        direntry_put(e);
        return nullptr;
    }
    open_file* f = file_open_dentry(e, mount_hold(m), access, current_creds());
    return is_err(f) ? nullptr : f;
}

long control_write(mount_public* m, const char* name, const char* text) {
    open_file* f = control_open(m, name, 1);
    if (!f) return -2;
    s64 pos = 0;
    long r = kernel_write(f, text, u32(strlen(text)), &pos);
    file_put(f);
    return r;
}

}  // namespace

KERN_IMAGE_TEST(a_rule_written_to_the_control_files_runs_its_interpreter) {
    if (!image_booted_with("test.rootmount")) return;
    mount_public* m = fstype_mount_by_name("execformats", 0, "none", nullptr);
    image_expect(!is_err(m));
    if (is_err(m)) return;
    const char rule[] = ":ctlprobe:M:0:PROBE::/bin/arg_probe:P\n";
    image_expect_eq(control_write(m, "register", rule), long(sizeof rule - 1));
    open_file* f = control_open(m, "ctlprobe", 0);
    image_expect(f != nullptr);
    if (f) {
        image_expect_eq(f->inode->owner, 0u);
        char text[64] = {};
        image_expect(kernel_read(f, 0, text, sizeof text - 1) > 0);
        image_expect(!strncmp(text, "enabled\ninterpreter /bin/arg_probe\nflags: P\n", 44));
        file_put(f);
    }
    static const char* const argv[] = {"magic", "y", nullptr};
    static const char* const envp[] = {"EXPECT=/bin/arg_probe|/bin/magic_probe|magic|y", nullptr};
    user_helper_request* r = user_helper_prepare("/bin/magic_probe", argv, envp, 0xd0);
    image_expect(r != nullptr);
    if (r) user_helper_set_hooks(r, console_for_probe, nullptr, nullptr);
    if (r) image_expect_eq(user_helper_run(r, user_helper_mode_exit), 42 << 8);
    image_expect_eq(control_write(m, "ctlprobe", "-1"), 2);
    image_expect(misc_format_find("ctlprobe") == nullptr);
    mount_release(m);
}

}  // namespace kern
