// The map call on descriptors: the errors a loader's or program's request can meet, a private
// file mapping placed over an anonymous reservation, and the clean-up after a file's mapping
// operation fails; the move call's refusals that keep memory and charges safe.
#include <cstring>

#include "base/host/hw_fake.h"
#include "memory/cache/filemap_fault.h"
#include "memory/cache/page_cache.h"
#include "memory/space/commit.h"
#include "memory/space/mprotect.h"
#include "memory/tests/address_space_fixture.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "x86/paging/page_table.h"

namespace kern {
namespace {

// Page 0 reads back as all 'a', page 1 as 'b' and page 2 as 'c', so a test can tell from one byte
// which file page it sees. The read completes inside the call: the page is marked up to date
// before it is unlocked, because whoever waits on the lock checks that flag next.
int read_page(void*, page_record* page) {
    memset(page_address(page), 'a' + int(page->index), page_size);
    page_flag_set(page, pg_uptodate);
    page_unlock_and_wake(page);
    return 0;
}
const file_mapping_operation_table pattern_ops = {.read_page = read_page};
int syncs = 0;
// Counts just a full sync of the whole file: start 0, end 0x7fffffffffffffff (the largest s64) and
// data_only zero. A narrower call still succeeds but leaves the count alone, so a test sees it as
// missing.
int count_sync(open_file*, s64 start, s64 end, int data_only) {
    syncs += start == 0 && end == s64(~u64(0) >> 1) && !data_only;
    return 0;
}
const file_ops mappable_ops = {.mmap = file_mmap_setup, .fsync = count_sync};
const file_ops directory_ops = {};  // no mmap operation

// A device-like mapping that puts a raw frame into the region and then fails.
int failing_mmap(open_file*, region_record* r) {
    r->flags |= rf_raw_frames;
    // On success the entry comes back with the owner's table_lock held, hence the release below.
    // On null there is nothing to release.
    u64* pte = pagetable_locked_entry(r->owner, r->start);
    if (!pte) return -enomem;
    pte_store(pte, (u64(zero_page_frame) << 12) | pte_present | pte_user | pte_special);
    spinlock_release(&r->owner->table_lock);
    // The failure comes after the entry is in place, so removing the entry is left to the caller.
    return -eio;
}
const file_ops failing_ops = {.mmap = failing_mmap};

constexpr uptr base = 0x10000000;
constexpr u32 rw = rf_read | rf_write;

// Six open files share one inode and differ only in open mode and operations. They sit in the root
// task's descriptor table, so map_syscall finds them by number as it would for a program.
class file_map_call_test : public address_space_test {
protected:
    inode_record inode{};
    descriptor_table table{};
    open_file files[6]{};
    // These names index files, fds and the kinds table in SetUp alike, so all of them must keep
    // the same order.
    enum { readable, write_only, directory, both, failing, pipe_writer };
    int fds[6]{};
    void SetUp() override {
        address_space_test::SetUp();
        root_task.own_address_space = space;
        inode_init_once_fields(&inode);
        inode_init_fields(nullptr, &inode);
        inode.mode = inode_mode_regular;
        inode.data.ops = &pattern_ops;
        inode.data.flags = (inode.data.flags & ~mapping_alloc_mask) | alloc_kernel;
        // The size is 8292 bytes: pages 0 and 1 are full, page 2 holds 100 bytes, and page 3 is
        // the first one wholly past the end.
        inode_size_write(&inode, 2 * 4096 + 100);
        fd_table_init(&table);
        root_task.files = &table;
        const struct {
            u32 mode;
            const file_ops* ops;
        } kinds[] = {{file_mode_read, &mappable_ops},
                     {file_mode_write, &mappable_ops},
                     {file_mode_read, &directory_ops},
                     {file_mode_read | file_mode_write, &mappable_ops},
                     {file_mode_read | file_mode_write, &failing_ops},
                     {file_mode_write, &directory_ops}};
        for (int i = 0; i < 6; i++) {
            open_file& f = files[i];
            // This one use is the fixture's own. Tests compare against 1 afterwards to find a
            // reference that a mapping failed to give back.
            f.use_count = 1;
            f.mode = kinds[i].mode;
            f.ops = kinds[i].ops;
            f.inode = &inode;
            f.mapping = inode.mapping;
            f.status_flags = file_status_no_atime;
            fds[i] = fd_alloc(0, 0);
            ASSERT_GE(fds[i], 0);
            fd_slot_install(u32(fds[i]), &f);
        }
    }
    void TearDown() override {
        // The files are the fixture's: the table lets go of them without closing.
        root_task.files = nullptr;
        // The root task is shared between tests, so it must not keep a pointer to this test's
        // space or to the table inside this fixture.
        root_task.own_address_space = nullptr;
        address_space_test::TearDown();
        radix_preload_drain();
        // Frees that the teardown left to RCU run now, not in the middle of a later test.
        rcu_callbacks_run();
    }
    // The offset counts pages, not bytes. The result is the mapped address or a negative error
    // code.
    long map(uptr address, u32 length, u32 prot, u32 flags, int fd, u32 page_offset = 0) {
        return map_syscall(address, length, prot, flags, fd, page_offset);
    }
};

// Some cases break two rules at once and so fix the order of the checks: a missing mmap operation
// wins over a wrong open mode, and an offset overflow wins over a length above the user space. The
// overflow cases exceed 32 bits when offset and length are added in pages: 0xffffffff + 1 is
// 0x100000000, and 0xffff0000 + 0xd0000 is 0x1000c0000.
TEST_F(file_map_call_test, errors_of_a_file_mapping_and_no_reference_left_behind) {
    const struct {
        const char* what;
        uptr address;
        u32 length, prot, flags;
        int file;  // index into fds, or a raw descriptor when negative
        u32 page_offset;
        long want;
    } cases[] = {
        {"no descriptor", 0, user_page, rf_read, map_private, -1, 0, -ebadf},
        {"descriptor not open", 0, user_page, rf_read, map_private, -40, 0, -ebadf},
        {"huge pages from a file", 0, user_page, rf_read, map_private | map_huge, readable, 0, -einval},
        {"private on a write-only open", 0, user_page, rf_read, map_private, write_only, 0, -eacces},
        {"shared on a write-only open", 0, user_page, rf_read, map_shared, write_only, 0, -eacces},
        {"shared writable on a read-only open", 0, user_page, rw, map_shared, readable, 0, -eacces},
        {"no mmap operation (a directory)", 0, user_page, rf_read, map_private, directory, 0, -enodev},
        {"no mmap operation, shared writable on a read-only open", 0, user_page, rw, map_shared, directory, 0,
         -enodev},
        {"no mmap operation, write-only (a pipe's write end)", 0, user_page, rf_read, map_private, pipe_writer, 0,
         -enodev},
        {"offset past the largest file", 0, 2 * user_page, rf_read, map_private, readable, 0xffffffffu, -eoverflow},
        {"offset plus a length above the user space past the largest file", 0, 0xd0000000u, rf_read, map_private,
         readable, 0xffff0000u, -eoverflow},
        {"one page at the last page offset", 0, user_page, rf_read, map_private, readable, 0xffffffffu,
         -eoverflow},
        {"a length above the user space alone", 0, 0xd0000000u, rf_read, map_private, readable, 0, -enomem},
        {"fixed at an address inside a page", base + 12, user_page, rf_read, map_private | map_fixed, readable, 0,
         -einval},
        {"anonymous, fixed at an address inside a page", base + 12, user_page, rf_read,
         map_private | map_anonymous | map_fixed, -1, 0, -einval},
        {"type neither shared nor private", 0, user_page, rf_read, 3, readable, 0, -einval},
        {"unknown protection bit", 0, user_page, 8, map_private, readable, 0, -einval},
        {"empty", 0, 0, rf_read, map_private, readable, 0, -einval},
    };
    for (const auto& c : cases) {
        // A value of -1 is passed on unchanged, while -40 becomes descriptor 40, a number in range
        // that has no file installed.
        int fd = c.file >= 0 ? fds[c.file] : (c.file == -1 ? -1 : -c.file);
        EXPECT_EQ(map(c.address, c.length, c.prot, c.flags, fd, c.page_offset), c.want) << c.what;
    }
    // A failing call may already have looked the file up, so each error path has to drop that
    // reference again. A count of 2 here would be a leak.
    for (const open_file& f : files) EXPECT_EQ(f.use_count, 1);
    EXPECT_EQ(space->region_count, 0);
}

TEST_F(file_map_call_test, private_text_over_a_reservation_with_a_zero_tail_and_a_bus_error_after) {
    // A loader reserves the whole image, then maps the file's pages over it.
    ASSERT_EQ(map(base, 8 * user_page, 0, map_private | map_anonymous | map_fixed, -1), long(base));
    // Four pages are asked of a file that has three, so the last page of the region lies past the
    // end and serves the bus error check below.
    long a = map(base + user_page, 4 * user_page, rf_read | rf_exec, map_private | map_fixed | map_deny_write,
                 fds[readable], 0);
    ASSERT_EQ(a, long(base + user_page));
    EXPECT_EQ(files[readable].use_count, 2);
    // The file pages replace pages 1 to 4 of the reservation and split it: page 0, the file
    // region, and pages 5 to 7.
    EXPECT_EQ(space->region_count, 3);
    region_record* r = region_find(space, base + user_page);
    EXPECT_EQ(r->file, &files[readable]);
    EXPECT_EQ(r->end, base + 5 * user_page);
    EXPECT_FALSE(r->flags & rf_deny_write);  // a user's request never denies writers
    // The first touch may have to read the page in and then also reports fault_major. That bit is
    // masked off, since only success matters here.
    EXPECT_EQ(fault(base + user_page, false) & ~fault_major, 0u);
    EXPECT_EQ(*walk_byte(space, base + user_page + 10), 'a');
    EXPECT_EQ(fault(base + 3 * user_page, false) & ~fault_major, 0u);  // the last, partial page
    // Byte 99 of page 2 is the last byte of the file: 2 * 4096 + 99 = 8291.
    EXPECT_EQ(*walk_byte(space, base + 3 * user_page + 99), 'c');
    EXPECT_EQ(fault(base + 4 * user_page, false), fault_bus_error);     // wholly past the end
    // The text made writable: a private copy.
    EXPECT_EQ(protection_core(space, base + user_page, user_page, rw), 0);
    // The read fault above left a present entry, so this write goes through copy-on-write and
    // returns fault_write_done instead of 0.
    EXPECT_EQ(fault(base + user_page, true), fault_write_done);
    EXPECT_EQ(region_invariants_check(space), nullptr);
    // The protection change split the text as well, so this single call has to remove four regions
    // and with them each use of the file.
    EXPECT_EQ(unmap_syscall(base, 8 * user_page), 0);
    EXPECT_EQ(files[readable].use_count, 1);
}

// The neighbour four pages up shares its page table with the failing range. The clean-up must
// therefore clear the single entry failing_mmap stored without freeing the table under the
// neighbour's live page.
TEST_F(file_map_call_test, a_failed_mapping_operation_leaves_no_entry_and_keeps_the_neighbours_tables) {
    map_anon(base + 4 * user_page, user_page, rw, map_private | map_anonymous | map_fixed);
    EXPECT_EQ(fault(base + 4 * user_page, true), 0u);
    s32 tables = space->table_pages;
    // At most one page of charge is at stake, so the check uses the summed counter; a batched read
    // may be off by more than that.
    s64 charged = batched_counter_sum(&committed_pages_counter);
    EXPECT_EQ(map(base, user_page, rw, map_private | map_fixed, fds[failing]), -eio);
    EXPECT_EQ(walk_entry(space, base), 0u);
    EXPECT_EQ(space->table_pages, tables);
    EXPECT_TRUE(walk_entry(space, base + 4 * user_page) & pte_present);
    EXPECT_EQ(batched_counter_sum(&committed_pages_counter), charged);
    EXPECT_EQ(files[failing].use_count, 1);
    // Alone in its tables, the failed range gives them back.
    EXPECT_EQ(map(base + 0x1000000, user_page, rw, map_private | map_fixed, fds[failing]), -eio);
    // This range lies 16 MB higher, beyond the 2 MB one table covers, so it needed a table of its
    // own. The count returns to its old value only if that table was freed.
    EXPECT_EQ(space->table_pages, tables);
}

TEST_F(file_map_call_test, shared_writable_file_mapping_dirties_the_cached_page_and_syncs_the_file) {
    long a = map(0, 2 * user_page, rw, map_shared, fds[both]);
    // An error code cast to uptr lands near the top of the address range, so being below
    // user_space_end proves the call returned an address.
    ASSERT_LT(uptr(a), user_space_end);
    EXPECT_EQ(fault(uptr(a) + user_page, true) & ~fault_major, 0u);
    *walk_byte(space, uptr(a) + user_page) = 'Z';
    // The lookup returns the page with a reference, which is dropped below once the byte has been
    // compared.
    page_record* p = page_cache_find(inode.mapping, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*static_cast<u8*>(page_address(p)), 'Z');  // the file's own page
    page_ref_drop(p);
    // A synchronous sync is the file's own, over all of it: what write-back allocated for the
    // mapped pages must reach the disk as well.
    syncs = 0;
    // The region covers two of the file's three pages, yet count_sync counts the call only if it
    // spans the whole file.
    EXPECT_EQ(region_sync_core(space, uptr(a), 2 * user_page, sync_sync), 0);
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(region_sync_core(space, uptr(a), 2 * user_page, sync_async), 0);
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(unmap_syscall(uptr(a), 2 * user_page), 0);
}

// Seen at every address-space flush: whether the file's index mutex was held then.
const sleeping_mutex* watched_index = nullptr;
bool flushed_under_index = false, flushed_outside_index = false;
void note_flush(int n, u32) {
    // Control register 3 holds the table base, and reloading it is what flushes; writes to other
    // registers are ignored. A null watched_index switches the recording off.
    if (n != 3 || !watched_index) return;
    (mutex_is_held(watched_index) ? flushed_under_index : flushed_outside_index) = true;
}

TEST_F(file_map_call_test, moving_a_shared_file_mapping_moves_its_entries_under_the_file_index_mutex) {
    long a = map(0, 2 * user_page, rw, map_shared, fds[both]);
    ASSERT_LT(uptr(a), user_space_end);
    // One page is faulted for writing and the other for reading, so the move has to carry over two
    // entries made in different ways, bit for bit.
    EXPECT_EQ(fault(uptr(a), true) & ~fault_major, 0u);
    EXPECT_EQ(fault(uptr(a) + user_page, false) & ~fault_major, 0u);
    u64 first = walk_entry(space, uptr(a)), second = walk_entry(space, uptr(a) + user_page);
    // The space is live on this CPU, so each flush reloads the table base: the fake sees it.
    hw_fake_reset();
    this_cpu(tlb_state_active_space) = space;
    this_cpu(tlb_state_mode) = tlb_mode_active;
    space->cpu_mask |= 1u << this_cpu_id();
    // The watch is armed only after the faults, so that flushes before the move cannot set either
    // flag.
    watched_index = &inode.mapping->region_mutex;
    flushed_under_index = flushed_outside_index = false;
    hw_fake().cr_writer = note_flush;
    constexpr uptr to = 0x30000000;
    EXPECT_EQ(move_resize_core(space, uptr(a), 2 * user_page, 2 * user_page, move_may_move | move_fixed, to),
              long(to));
    hw_fake().cr_writer = nullptr;
    // The watched mutex belongs to this fixture's inode, so the pointer must be gone before
    // teardown causes further flushes.
    watched_index = nullptr;
    this_cpu(tlb_state_active_space) = nullptr;
    space->cpu_mask = 0;
    // A truncation walks the file's regions under that mutex: it never sees an entry that
    // is still reachable through the old address.
    EXPECT_TRUE(flushed_under_index);
    EXPECT_EQ(walk_entry(space, to), first);
    EXPECT_EQ(walk_entry(space, to + user_page), second);
    EXPECT_EQ(walk_entry(space, uptr(a)), 0u);
    EXPECT_EQ(region_invariants_check(space), nullptr);
}

using move_call_test = address_space_test;

TEST_F(move_call_test, an_empty_source_duplicates_only_shared_memory) {
    u32 saved = overcommit_mode;
    overcommit_mode = overcommit_never;
    map_anon(base, 4 * user_page, rw, map_private | map_anonymous | map_fixed);
    s64 charged = batched_counter_sum(&committed_pages_counter);
    // Repeating a private duplicate used to leave the source writable and uncharged.
    EXPECT_EQ(move_resize_core(space, base, 0, 4 * user_page, move_may_move, 0), -einval);
    // A real move hands the charge to the new region. The refused call must leave the flag on the
    // source, or its four writable pages would no longer be accounted for.
    EXPECT_TRUE(region_find(space, base)->flags & rf_accounted);
    EXPECT_EQ(batched_counter_sum(&committed_pages_counter), charged);
    EXPECT_EQ(space->region_count, 1);
    // Shared memory may be seen twice; the source stays.
    uptr s = map_anon(base + 0x100000, 2 * user_page, rw, map_shared | map_anonymous | map_fixed);
    charged = batched_counter_sum(&committed_pages_counter);  // the in-memory file's own charge
    long d = move_resize_core(space, s, 0, 2 * user_page, move_may_move, 0);
    ASSERT_LT(uptr(d), user_space_end);
    EXPECT_NE(uptr(d), s);
    EXPECT_EQ(region_find(space, s)->start, s);
    // Both regions name the same file, so the duplicate shows the same memory and adds no charge
    // of its own.
    EXPECT_EQ(region_find(space, uptr(d))->file, region_find(space, s)->file);
    EXPECT_EQ(batched_counter_sum(&committed_pages_counter), charged);
    overcommit_mode = saved;
}

TEST_F(move_call_test, a_source_range_that_wraps_is_refused_and_low_memory_stays) {
    map_anon(base, user_page, rw, map_private | map_anonymous | map_fixed);
    map_anon(0x80000000, user_page, rw, map_private | map_anonymous | map_fixed);
    // In 32 bits the source end wraps to 0x7ffff000, below its start. Taken as a shrink, the tail
    // to unmap would begin at 0x80000000 + 0x80000000 = 0 and run over the low region at base.
    EXPECT_EQ(move_resize_core(space, 0x80000000, 0xfffff000, 0x80000000, 0, 0), -einval);
    // Rounded up to whole pages, 0xfffff001 becomes 0x100000000, which wraps to an old length of
    // zero.
    EXPECT_EQ(move_resize_core(space, 0x80000000, 0xfffff001, 0x1000, 0, 0), -einval);
    EXPECT_NE(region_find(space, base), nullptr);
    EXPECT_EQ(region_find(space, base)->start, base);
    EXPECT_EQ(space->region_count, 2);
}

TEST_F(move_call_test, moving_the_head_of_a_charged_region_keeps_the_rest_charged_not_its_neighbour) {
    map_anon(base - user_page, user_page, rf_read, map_private | map_anonymous | map_fixed);
    map_anon(base, 4 * user_page, rw, map_private | map_anonymous | map_fixed);
    // The neighbour is read-only, so it neither merges with the writable region nor carries a
    // charge.
    ASSERT_EQ(space->region_count, 2);
    s64 before = batched_counter_sum(&committed_pages_counter);
    // Only the first of four charged pages moves, which leaves three behind. The region before the
    // hole is then the uncharged neighbour, and it must not pick up the accounted flag.
    EXPECT_EQ(move_resize_core(space, base, user_page, user_page, move_may_move | move_fixed, base + 0x100000),
              long(base + 0x100000));
    EXPECT_FALSE(region_find(space, base - user_page)->flags & rf_accounted);
    EXPECT_TRUE(region_find(space, base + user_page)->flags & rf_accounted);
    EXPECT_TRUE(region_find(space, base + 0x100000)->flags & rf_accounted);
    EXPECT_EQ(batched_counter_sum(&committed_pages_counter), before);
    // The range runs from the neighbour to past the moved page, so it removes all three regions at
    // once.
    EXPECT_EQ(region_unmap(space, base - user_page, 0x200000), 0);
    // Three remaining pages and the moved one give back four; the neighbour gives back nothing. A
    // flag lost or wrongly set by the move would change this number.
    EXPECT_EQ(batched_counter_sum(&committed_pages_counter), before - 4);
}

}  // namespace
}  // namespace kern
