#pragma once
// Host fixture for descriptor-level calls: the running task gets a descriptor table of its
// own, and files with scripted operations can be installed in it.
#include "core/process/resource_limits.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {

class fd_test : public vfs_test {
protected:
    descriptor_table* table = nullptr;
    u32 saved_max = 0;

    void SetUp() override {
        vfs_test::SetUp();
        saved_max = open_files_max;
        table = static_cast<descriptor_table*>(sized_alloc(sizeof(descriptor_table), alloc_kernel));
        fd_table_init(table);
        self->files = table;
        spinlock_init(&self->task_pointer_lock, "self.pointer");
    }
    void TearDown() override {
        task_files_exit(self);
        rcu_callbacks_run();
        open_files_max = saved_max;
        vfs_test::TearDown();
    }

    // A file installed at the lowest free descriptor at or above start.
    int open_at(u32 start, u32 flags = 0, u32 mode = file_mode_read, const file_ops* ops = nullptr,
                inode_record* inode = nullptr) {
        int fd = fd_alloc(start, flags);
        if (fd < 0) return fd;
        open_file* f = file_object_alloc();
        f->mode = mode;
        f->ops = ops;
        f->inode = inode;
        fd_slot_install(u32(fd), f);
        return fd;
    }
    open_file* file_at(int fd) { return table->current->files[fd]; }
    u32 size() const { return table->current->size; }
};

}  // namespace kern
