#pragma once
// Host fixture for the in-memory file system: real instances mounted through the type, names
// made through the directory inode operations as the name-space calls make them, and files
// opened and read or written through their file operations.
#include <string>
#include <vector>

#include "core/process/task_list.h"
#include "memory/space/pagetable.h"
#include "memory/ramstore/ramstore.h"
#include "memory/space/remote_access.h"
#include "vfs/block/async_request.h"
#include "vfs/files/open_file.h"
#include "vfs/tests/vfs_fixture.h"
#include "x86/task/thread.h"

namespace kern {

// What a directory read handed over; the fill refuses once room is used up.
struct dir_listing {
    std::vector<std::string> names;
    std::vector<s64> positions;
    u32 room = 1000;
};
inline int record_entry(void* buffer, const char* name, int length, s64 position, u64, u32) {
    auto* l = static_cast<dir_listing*>(buffer);
    if (l->room == 0)
        return 1;
    l->room--;
    l->names.emplace_back(name, size_t(length));
    l->positions.push_back(position);
    return 0;
}

class ramstore_fixture : public vfs_test {
protected:
    std::vector<mount_public*> mounts;
    std::vector<direntry*> held;
    u32 saved_limit = 0;

    void SetUp() override {
        vfs_test::SetUp();
        list_init(&ramstore_type.superblocks);
        // The type list outlives the tests: the type is registered once.
        static bool registered = false;
        if (!registered) {
            ASSERT_EQ(fstype_register(&ramstore_type), 0);
            registered = true;
        }
        ramstore_ram_pages_override = 1000;
        ASSERT_EQ(zero_page_init(), 0);  // holes are read from it
        // Test buffers may lie anywhere in the 32-bit process.
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xfffffffe;
    }
    void TearDown() override {
        for (direntry* e : held)
            direntry_put(e);
        // Closed files release their paths after a grace period.
        rcu_callbacks_run();
        for (mount_public* m : mounts)
            mount_release(m);
        rcu_callbacks_run();
        ramstore_ram_pages_override = 0;
        current_thread()->user_address_limit = saved_limit;
        radix_preload_drain();
        vfs_test::TearDown();
        list_init(&all_tasks);
    }
    mount_public* mount(const char* options) {
        std::string o = options;
        mount_public* m = fstype_mount_into(&ramstore_type, 0, "ramstore", o.empty() ? nullptr : o.data());
        if (!is_err(m))
            mounts.push_back(m);
        return m;
    }
    // A name as the walk hands it over: looked up (negative, hashed) in the directory.
    direntry* entry(direntry* dir, const char* name) {
        direntry* e = direntry_alloc_named(dir, name);
        EXPECT_EQ(dir->inode->ops->lookup(dir->inode, e, nullptr), nullptr);
        held.push_back(e);
        return e;
    }
    direntry* create(direntry* dir, const char* name, u16 mode = 0644, int* result = nullptr) {
        direntry* e = entry(dir, name);
        int r = dir->inode->ops->create(dir->inode, e, u16(inode_mode_regular | mode), nullptr);
        if (result)
            *result = r;
        else
            EXPECT_EQ(r, 0);
        return e;
    }
    static ramstore_instance* inst(mount_public* m) { return ramstore_instance_of(m->sb); }
    static long kernel_read(open_file* f, void* buf, u32 len, s64 pos) {
        u32 saved = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffffu;
        async_request r;
        async_request_init_sync(&r, f, pos, len);
        io_segment s = {u32(uptr(buf)), len};
        long n = ramstore_file_read(&r, &s, 1, pos);
        current_thread()->user_address_limit = saved;
        return n;
    }
    open_file* open(mount_public* m, direntry* e) {
        path_pair p = {mount_hold(m), direntry_hold(e)};
        open_file* f = file_alloc_for_path(&p, file_mode_read | file_mode_write, e->inode->default_file_ops);
        EXPECT_NE(f, nullptr);
        f->status_flags |= file_status_no_atime;
        return f;
    }
    long write(open_file* f, const void* buf, u32 len, s64 pos) {
        async_request r;
        async_request_init_sync(&r, f, pos, len);
        io_segment s = {u32(uptr(buf)), len};
        return f->ops->aio_write(&r, &s, 1, pos);
    }
    long read(open_file* f, void* buf, u32 len, s64 pos) {
        async_request r;
        async_request_init_sync(&r, f, pos, len);
        io_segment s = {u32(uptr(buf)), len};
        return f->ops->aio_read(&r, &s, 1, pos);
    }
};

}  // namespace kern
