// Paths through the root image's symbolic links (the boot with "test.rootmount"): /bin and
// /sbin are fast links into /usr, and /etc/links holds fast and slow, absolute and relative
// links to a program and a directory, a script whose interpreter is a link, a loop and a
// dangling link. Lookups find what they name; programs start through them.
#include "base/image_test.h"
#include "vfs/exec/tests/image/probe_run.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"

namespace kern {
namespace {

// The inode number the path names with links followed, or the error.
long resolve(const char* path) {
    path_pair p{};
    if (int r = path_lookup_kernel(path, lookup_follow, &p))
        return r;
    long n = long(p.entry->inode->number);
    path_drop(&p);
    return n;
}

// Starts the program at path with one argument word and EXPECT set to what the probe must see;
// the wait status, or the error of the start.
int run(const char* path, const char* argv0, const char* expect) {
    const char* const argv[] = {argv0, nullptr};
    const char* const envp[] = {expect, nullptr};
    return probe_run(path, argv, envp);
}

}  // namespace

KERN_IMAGE_TEST(root_image_links_resolve_to_their_targets) {
    if (!image_booted_with("test.rootmount"))
        return;
    long probe = resolve("/usr/bin/arg_probe"), usr_bin = resolve("/usr/bin");
    image_expect(probe > 0 && usr_bin > 0);
    struct {
        const char* path;
        long want;
    } cases[] = {
        {"/bin/arg_probe", probe},          {"/sbin/../bin/arg_probe", probe}, {"/etc/links/abs", probe},
        {"/etc/links/rel", probe},          {"/etc/links/slow", probe},        {"/etc/links/dir/arg_probe", probe},
        {"/etc/links/slow_dir/arg_probe", probe}, {"/bin/sh", probe},          {"/bin/", usr_bin},
        {"/etc/links/loop", -eloop},        {"/etc/links/dangling", -enoent},  {"/etc/links/abs/x", -enotdir},
    };
    for (auto& c : cases)
        image_expect_eq(resolve(c.path), c.want);
}

KERN_IMAGE_TEST(programs_start_through_links) {
    if (!image_booted_with("test.rootmount"))
        return;
    image_expect_eq(run("/etc/links/abs", "abs", "EXPECT=abs"), 42 << 8);
    image_expect_eq(run("/etc/links/rel", "rel", "EXPECT=rel"), 42 << 8);
    image_expect_eq(run("/etc/links/slow", "slow", "EXPECT=slow"), 42 << 8);
    image_expect_eq(run("/etc/links/dir/arg_probe", "dir", "EXPECT=dir"), 42 << 8);
    // The interpreter of "#!/bin/sh x" is a link to the probe, reached through the /bin link.
    image_expect_eq(run("/etc/links/script", "script", "EXPECT=/bin/sh|x|/etc/links/script"), 42 << 8);
    image_expect_eq(run("/etc/links/loop", "loop", "EXPECT="), -eloop);
    image_expect_eq(run("/etc/links/dangling", "dangling", "EXPECT="), -enoent);
}

}  // namespace kern
