// Descriptor tables: growth steps and limits, lowest-free reservation, the copy at fork and
// the lock-free lookups.
#include "vfs/tests/fd_fixture.h"

namespace kern {
namespace {

using fd_table_test = fd_test;

// The array grows only when a descriptor past its end is needed: number 32 takes it to 256 slots
// and number 256 to 512.
TEST_F(fd_table_test, grows_from_32_to_256_to_512) {
    EXPECT_EQ(size(), 32u);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(open_at(0), i);
    EXPECT_EQ(size(), 32u);
    EXPECT_EQ(open_at(0), 32);
    EXPECT_EQ(size(), 256u);
    EXPECT_EQ(open_at(256), 256);
    EXPECT_EQ(size(), 512u);
    // Everything opened before the growths is still found.
    for (u32 fd : {0u, 31u, 32u, 256u}) {
        open_file* f = file_from_descriptor(fd);
        ASSERT_NE(f, nullptr) << fd;
        file_put(f);
    }
    // Slot 33 lies inside the grown array but holds no file.
    EXPECT_EQ(file_from_descriptor(33), nullptr);
}

TEST_F(fd_table_test, open_files_max_rounds_the_array_and_caps_growth) {
    open_files_max = 1000;
    // Reaching 1000 would need a larger array, and the number is not below the maximum, so the
    // call fails before anything grows.
    EXPECT_EQ(fd_alloc(1000, 0), -emfile);
    EXPECT_EQ(size(), 32u);
    // Number 600 gets 1024 slots, more than open_files_max itself.
    EXPECT_EQ(open_at(600), 600);
    EXPECT_EQ(size(), 1024u);
    // The array already holds 1024 slots: numbers past the maximum stay usable.
    EXPECT_EQ(open_at(1000), 1000);
    EXPECT_EQ(open_at(1023), 1023);
    // The first number that would need another growth, which the maximum now forbids.
    EXPECT_EQ(fd_alloc(1024, 0), -emfile);
}

TEST_F(fd_table_test, resource_limit_caps_descriptors) {
    process_signal_record sig{};
    resource_limits_default(sig.limits);
    // The limit bounds the descriptor number: 0, 1 and 2 are below 3, and the next free one is
    // not.
    sig.limits[resource_limit_open_files].current = 3;
    self->signal_record = &sig;
    EXPECT_EQ(open_at(0), 0);
    EXPECT_EQ(open_at(0), 1);
    EXPECT_EQ(open_at(0), 2);
    EXPECT_EQ(fd_alloc(0, 0), -emfile);
    // sig lives on this function's stack, so the task must not keep pointing at it.
    self->signal_record = nullptr;
}

TEST_F(fd_table_test, lowest_free_descriptor_and_released_numbers) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(open_at(0), i);
    int reserved = fd_alloc(0, 0);
    EXPECT_EQ(reserved, 5);
    fd_number_release(u32(reserved));
    // Releasing 5 has to lower the hint again, or this search would start past it.
    EXPECT_EQ(fd_alloc(0, 0), 5);   // found again below the hint
    fd_number_release(5);
    // If this search moved the hint beyond 10, the next call from 0 would miss the free 5.
    EXPECT_EQ(fd_alloc(10, 0), 10);  // a start above the hint leaves it
    EXPECT_EQ(fd_alloc(0, 0), 5);
}

TEST_F(fd_table_test, close_on_exec_from_the_open_flags) {
    // The flag is set at open for one descriptor only. The two are then swapped, to show that each
    // bit changes alone in both directions.
    int a = open_at(0, open_flag_close_on_exec);
    int b = open_at(0, 0);
    EXPECT_TRUE(fd_cloexec_get(u32(a)));
    EXPECT_FALSE(fd_cloexec_get(u32(b)));
    fd_cloexec_set(u32(b), 1);
    fd_cloexec_set(u32(a), 0);
    EXPECT_FALSE(fd_cloexec_get(u32(a)));
    EXPECT_TRUE(fd_cloexec_get(u32(b)));
}

TEST_F(fd_table_test, fork_copy_skips_reservations_and_keeps_close_on_exec) {
    int a = open_at(0, open_flag_close_on_exec);
    // A reservation sets the open bit while the slot still has no file. Here a is 0, the
    // reservation is 1 and c is 300.
    int reserved = fd_alloc(0, 0);  // another thread's open in progress
    int c = open_at(300);            // the copy needs a separate array too
    int err = 1;
    descriptor_table* copy = fd_table_dup(table, &err);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(copy->count, 1);
    // Number 300 needs the 512-slot array, so the copy can't fit in the first 32.
    EXPECT_GE(copy->current->size, 512u);
    descriptor_array* ca = copy->current;
    EXPECT_EQ(ca->files[a], table->current->files[a]);
    EXPECT_EQ(ca->files[c], table->current->files[c]);
    // Both tables point at the same open file and each holds a reference.
    EXPECT_EQ(ca->files[a]->use_count, 2);
    EXPECT_TRUE(ca->open_bits[0] & (1u << a));
    EXPECT_TRUE(ca->close_on_exec[0] & (1u << a));
    // The open in progress will install its file in the parent's table only. A copied bit would
    // leave the number taken in the copy with nothing to close.
    EXPECT_FALSE(ca->open_bits[0] & (1u << reserved));
    EXPECT_TRUE(table->current->open_bits[0] & (1u << reserved));
    // The copy hands out the number the parent has reserved.
    self->files = copy;
    EXPECT_EQ(fd_alloc(0, 0), reserved);
    files_table_put(copy);
    self->files = table;
    // Dropping the copy gave back its reference to the shared file.
    EXPECT_EQ(table->current->files[a]->use_count, 1);
}

TEST_F(fd_table_test, lookups_refuse_path_only_and_dying_files) {
    int plain = open_at(0);
    int path = open_at(0, 0, file_mode_path_only);
    int reserved = fd_alloc(0, 0);
    EXPECT_EQ(file_from_descriptor(u32(path)), nullptr);
    // The raw lookup does return path-only files and takes a reference, which the test has to put.
    open_file* raw = file_from_descriptor_raw(u32(path));
    ASSERT_NE(raw, nullptr);
    file_put(raw);
    EXPECT_EQ(file_from_descriptor(u32(reserved)), nullptr);
    EXPECT_EQ(file_from_descriptor(100000), nullptr);

    // A value that is neither 0 nor 1, so the check below proves the lookup wrote it.
    int needs_put = 5;
    open_file* f = file_from_descriptor_light(u32(plain), &needs_put);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(needs_put, 0);  // unshared: no reference taken
    EXPECT_EQ(f->use_count, 1);
    EXPECT_EQ(file_from_descriptor_light(u32(path), &needs_put), nullptr);
    // Imitates a table shared with another task. That task could close the descriptor during the
    // use, so the lookup now has to take a reference.
    table->count = 2;
    f = file_from_descriptor_light(u32(plain), &needs_put);
    EXPECT_EQ(needs_put, 1);
    EXPECT_EQ(f->use_count, 2);
    fd_put_light(f, needs_put);
    table->count = 1;

    // A file whose last reference is going: its count reads 0.
    f = table->current->files[plain];
    // The slot still points at the file, as it can for a lookup that races with the last put. The
    // lookup must not revive a count of 0. The count is restored below because the table still
    // owns the file.
    f->use_count = 0;
    EXPECT_EQ(file_from_descriptor(u32(plain)), nullptr);
    f->use_count = 1;
}

TEST_F(fd_table_test, last_put_closes_every_descriptor) {
    int a = open_at(0);
    int b = open_at(40);
    open_file* fa = table->current->files[a];
    open_file* fb = table->current->files[b];
    // The extra references keep both files alive after the table goes, so their counts can still
    // be read: 2 before the put, 1 after.
    file_get(fa);
    file_get(fb);
    // Cleared first, so the task never points at a table that is being freed.
    self->files = nullptr;
    files_table_put(table);
    EXPECT_EQ(fa->use_count, 1);
    EXPECT_EQ(fb->use_count, 1);
    file_put(fa);
    file_put(fb);
    // The fixture's table is gone, so a fresh one takes its place in both table and the task.
    table = static_cast<descriptor_table*>(sized_alloc(sizeof(descriptor_table), alloc_kernel));
    fd_table_init(table);
    self->files = table;
}

}  // namespace
}  // namespace kern
