// The readahead and file access-advice calls through a descriptor table: descriptor, pipe and
// range errors, the will-need range (to the end of the file when the length is 0 or the sum
// overflows, nothing past the largest index), the mode advice, and don't-need dropping only
// whole clean pages.
#include <gtest/gtest.h>

#include <set>

#include "memory/cache/access_advice.h"
#include "memory/cache/file_io.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/readahead.h"
#include "memory/cache/truncate.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

std::set<u32> pages_read;

int read_one(void*, page_record* p) {
    pages_read.insert(p->index);
    page_flag_set(p, pg_uptodate);
    page_unlock_and_wake(p);
    return 0;
}
const file_mapping_operation_table page_ops = {.read_page = read_one};

constexpr u32 file_pages = 20;

class access_advice_test : public vfs_test {
protected:
    descriptor_table* table = nullptr;
    inode_record inode{};
    inode_record fifo{};
    open_file* file = nullptr;
    int fd = -1, wfd = -1, pfd = -1, fifofd = -1;
    file_mapping_record* m = nullptr;

    int install(inode_record* i, u32 mode) {
        int n = fd_alloc(0, 0);
        EXPECT_GE(n, 0);
        open_file* f = file_object_alloc();
        f->mode = mode;
        f->inode = i;
        f->mapping = i->mapping;
        readahead_state_init(&f->readahead, i->mapping);
        fd_slot_install(u32(n), f);
        if (!file)
            file = f;
        return n;
    }
    void SetUp() override {
        vfs_test::SetUp();
        table = static_cast<descriptor_table*>(sized_alloc(sizeof(descriptor_table), alloc_kernel));
        fd_table_init(table);
        self->files = table;
        spinlock_init(&self->task_pointer_lock, "self.pointer");
        for (inode_record* i : {&inode, &fifo}) {
            inode_init_once_fields(i);
            inode_init_fields(nullptr, i);
            i->mapping->ops = &page_ops;
            i->mapping->flags = (i->mapping->flags & ~mapping_alloc_mask) | alloc_kernel;
        }
        inode.mode = inode_mode_regular;
        fifo.mode = inode_mode_fifo;
        inode_size_write(&inode, s64(file_pages) * page_size);
        m = inode.mapping;
        fd = install(&inode, file_mode_read);
        wfd = install(&inode, file_mode_write);
        pfd = install(&inode, file_mode_read | file_mode_path_only);
        fifofd = install(&fifo, file_mode_read);
        pages_read.clear();
    }
    void TearDown() override {
        task_files_exit(self);
        mapping_truncate_from(m, 0);
        rcu_callbacks_run();
        radix_preload_drain();
        vfs_test::TearDown();
    }
    static std::set<u32> span(u32 first, u32 last) {
        std::set<u32> s;
        for (u32 i = first; i <= last; ++i)
            s.insert(i);
        return s;
    }
};

TEST_F(access_advice_test, bad_descriptors_pipes_ranges_and_advice_values) {
    constexpr s64 big = 0x7fffffffffffffffll;
    struct {
        int fd;
        s64 offset, length;
        int advice;
        long result;
    } rows[] = {
        {99, 0, 0, advice_will_need, -ebadf},
        {-1, 0, 0, advice_normal, -ebadf},
        {pfd, 0, 0, advice_will_need, -ebadf},
        {fifofd, 0, 0, advice_normal, -espipe},
        {fd, 0, -1, advice_will_need, -einval},
        {fd, -4096, 4096, advice_will_need, -einval},
        {fd, 0, 0, 6, -einval},
        {fd, 0, 0, -1, -einval},
        {fd, big, big, advice_will_need, 0},
        {fd, big - 100, 0, advice_dont_need, 0},
        {fd, 0, 0, advice_no_reuse, 0},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.fd << " " << r.offset << " " << r.length << " " << r.advice);
        EXPECT_EQ(access_advice_syscall(u32(r.fd), r.offset, r.length, r.advice), r.result);
    }
    EXPECT_TRUE(pages_read.empty());
    EXPECT_EQ(readahead_syscall(u32(wfd), 0, 4096), -ebadf);
    EXPECT_EQ(readahead_syscall(u32(pfd), 0, 4096), -ebadf);
    EXPECT_EQ(readahead_syscall(99, 0, 4096), -ebadf);
    EXPECT_EQ(readahead_syscall(u32(fd), -1, 4096), -einval);
    // Past the largest offset a page index reaches: accepted, nothing read.
    EXPECT_EQ(readahead_syscall(u32(fd), s64(1) << 50, 0xffffffffu), 0);
    EXPECT_EQ(readahead_syscall(u32(fd), 0xffffffff000ll, 0xffffffffu), 0);
    EXPECT_TRUE(pages_read.empty());
}

TEST_F(access_advice_test, will_need_reads_the_range_or_the_rest_of_the_file) {
    struct {
        s64 offset, length;
        u32 first, last;
    } rows[] = {
        {8192, 4096, 2, 2},
        {8192 + 10, 4096, 2, 3},                       // straddles two pages
        {3 * 4096, 0, 3, file_pages - 1},              // length 0: the rest of the file
        {4096, 0x7fffffffffffffffll, 1, file_pages - 1},  // the sum overflows: the rest
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.offset);
        mapping_truncate_from(m, 0);
        pages_read.clear();
        EXPECT_EQ(access_advice_syscall(u32(fd), r.offset, r.length, advice_will_need), 0);
        EXPECT_EQ(pages_read, span(r.first, r.last));
    }
    // The register forms put the words back together: offset 4096, length 2 pages.
    mapping_truncate_from(m, 0);
    pages_read.clear();
    EXPECT_EQ(access_advice_call(u32(fd), 4096, 0, 8192, 0, advice_will_need), 0);
    EXPECT_EQ(pages_read, span(1, 2));
    pages_read.clear();
    EXPECT_EQ(access_advice_narrow_call(u32(fd), 5 * 4096, 0, 4096, advice_will_need), 0);
    EXPECT_EQ(pages_read, span(5, 5));
    pages_read.clear();
    EXPECT_EQ(readahead_call(u32(fd), 7 * 4096, 0, 2 * 4096), 0);
    EXPECT_EQ(pages_read, span(7, 8));
}

TEST_F(access_advice_test, mode_advice_sets_the_window_and_the_random_bit) {
    EXPECT_EQ(access_advice_syscall(u32(fd), 0, 0, advice_random), 0);
    EXPECT_TRUE(file->mode & file_mode_random);
    EXPECT_EQ(access_advice_syscall(u32(fd), 0, 0, advice_sequential), 0);
    EXPECT_FALSE(file->mode & file_mode_random);
    EXPECT_EQ(file->readahead.window_limit, 2 * readahead_device_pages(m));
    EXPECT_EQ(access_advice_syscall(u32(fd), 0, 0, advice_random), 0);
    EXPECT_EQ(access_advice_syscall(u32(fd), 0, 0, advice_normal), 0);
    EXPECT_FALSE(file->mode & file_mode_random);
    EXPECT_EQ(file->readahead.window_limit, readahead_device_pages(m));
}

TEST_F(access_advice_test, dont_need_drops_only_the_whole_pages_of_the_range) {
    ASSERT_EQ(access_advice_syscall(u32(fd), 0, 6 * 4096, advice_will_need), 0);
    EXPECT_EQ(access_advice_syscall(u32(fd), 100, 3 * 4096, advice_dont_need), 0);
    std::set<u32> left;
    for (u32 i = 0; i < 6; ++i)
        if (page_record* p = page_cache_find(m, i)) {
            left.insert(i);
            page_ref_drop(p);
        }
    // A partly covered first page stays; the last page goes even when the range ends inside it.
    EXPECT_EQ(left, (std::set<u32>{0, 4, 5}));
}

}  // namespace
}  // namespace kern
