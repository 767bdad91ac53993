// Namespace sets: which flags fork and unshare accept, and joining a namespace through its
// file, which is released on every path.
#include "core/process/clone_flags.h"
#include "core/tests/identity_fixture.h"
#include "pseudofs/ns_file.h"

namespace kern {
namespace {

using nsset_test = identity_test;

// Each row hands a child the caller's own set. An accepted fork keeps that pointer and takes one
// more use, which nsset_exit gives back, while a refused fork must leave both the pointer and the
// count as they were. The same host namespace flag gives -einval with admin rights and -eperm
// without them, so the missing right is reported before the unsupported flag.
TEST_F(nsset_test, fork_shares_the_set_or_refuses_the_namespaces_this_system_cannot_make) {
    struct {
        u32 flags;
        bool admin;
        int result;
    } cases[] = {
        {0, false, 0},
        {clone_new_user_ns | clone_thread, false, 0},  // not a namespace of the set
        {clone_new_host_ns, true, -einval},
        {clone_new_host_ns, false, -eperm},
        {clone_new_ipc_ns | clone_share_sem_undo, true, -einval},
        {clone_new_ipc_ns, true, -einval},
        {clone_new_id_ns, true, -einval},
        {clone_new_net_ns, true, -einval},
        {clone_new_mount_ns, true, -einval},  // no mount namespace can be copied yet
        {clone_new_mount_ns, false, -eperm},
    };
    namespace_set* set = self->namespaces;
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.flags << " admin " << c.admin);
        become(c.admin ? 0 : 1000, 0, c.admin);
        // Sampled in each row because the running task holds uses of the same set, so only the
        // difference means anything.
        s32 refs = set->ref_count;
        task_record child{};
        child.namespaces = set;
        EXPECT_EQ(nsset_copy_for_fork(c.flags, &child), c.result);
        EXPECT_EQ(child.namespaces, set);
        EXPECT_EQ(set->ref_count, refs + (c.result == 0 ? 1 : 0));
        if (c.result == 0) nsset_exit(&child);
        EXPECT_EQ(set->ref_count, refs);
    }
    task_record orphan{};
    EXPECT_EQ(nsset_copy_for_fork(clone_new_host_ns, &orphan), 0);  // no set to copy
}

TEST_F(nsset_test, unshare_asks_only_for_the_namespaces_it_may_make) {
    namespace_set* out = nullptr;
    EXPECT_EQ(nsset_unshare(0, &out, nullptr), 0);
    EXPECT_EQ(nsset_unshare(clone_new_id_ns, &out, nullptr), 0);  // not unshared through the set
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(nsset_unshare(clone_new_host_ns, &out, nullptr), -einval);
    become(1000, 1000, false);
    EXPECT_EQ(nsset_unshare(clone_new_mount_ns, &out, nullptr), -eperm);
}

// The release callback casts the namespace_file pointer back to this struct, so file has to stay
// the first member.
struct fake_ns_file {
    namespace_file file;
    int releases = 0;
};
int installs, install_result;
int fake_install(namespace_set*, void*) {
    installs++;
    return install_result;
}
const namespace_kind_ops fake_kind = {.name = "fake", .kind = int(clone_new_host_ns), .install = fake_install};

TEST_F(nsset_test, joining_releases_the_file_on_every_path_and_switches_only_on_success) {
    // An extra use keeps the original set alive once the successful join moves the task off it.
    // The checks after the loop still read it, and the final nsset_switch consumes this use.
    namespace_set* set = nsset_get(self->namespaces);
    struct {
        int kind, install;
        int result;
        bool switched;
    } cases[] = {{int(clone_new_ipc_ns), 0, -einval, false},
                 {0, -enomem, -enomem, false},
                 {int(clone_new_host_ns), 0, 0, true}};
    // The first row asks for an ipc namespace but the file's kind is host, giving -einval. Kind 0
    // accepts a file of another kind, so the second row gets as far as the install and returns its
    // -enomem. The third matches and installs, and only then does the task's set pointer change.
    for (auto& c : cases) {
        SCOPED_TRACE(c.kind);
        fake_ns_file f;
        f.file = {&fake_kind, nullptr, [](namespace_file* file) { reinterpret_cast<fake_ns_file*>(file)->releases++; }};
        install_result = c.install;
        namespace_set* before = self->namespaces;
        EXPECT_EQ(namespace_join_file(&f.file, c.kind), c.result);
        EXPECT_EQ(f.releases, 1);
        EXPECT_EQ(self->namespaces != before, c.switched);
    }
    EXPECT_NE(self->namespaces, set);
    EXPECT_EQ(self->namespaces->host_ns, set->host_ns);
    EXPECT_EQ(namespace_join_call(3, 0), -ebadf);  // no descriptor names a namespace file yet
    become(1000, 1000, false);
    // The same descriptor 3 now gives -eperm instead of -ebadf, so the right is checked before the
    // descriptor is looked up.
    EXPECT_EQ(namespace_join_call(3, 0), -eperm);
    nsset_switch(self, set);  // gives back our reference; the joined set is freed
}

}  // namespace
}  // namespace kern
