// The simple file-system library on real superblocks: a root filled from a file table, pinned
// internal mounts, link counts through the name-space operations, pages of memory-only files,
// transaction files, bounded copies, handle decoding and the addressability check.
#include <cstring>
#include <string>

#include "base/log.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/page_cache.h"
#include "vfs/objects/fs_stats.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/tests/vfs_fixture.h"
#include "x86/paging/fixmap.h"

namespace kern {
namespace {

// The tables are empty because the tests compare only their addresses, to see which one was
// installed in which inode.
const file_ops first_ops = {};
const file_ops third_ops = {};

// Index 0 and 2 skipped, index 1 (the root's number) reported and installed all the same.
const memfs_file_entry table[] = {
    {nullptr, nullptr, 0},
    {"one", &first_ops, 0600},
    {nullptr, nullptr, 0},
    {"three", &third_ops, 0644},
    {"", nullptr, 0},
    {"after-the-end", &third_ops, 0644},
};

// Counts the superblocks of this type that were shut down, so a test can tell that the last
// reference really ended the instance.
int table_kills = 0;
int table_fill(superblock_record* sb, void*, int) { return memfs_fill_super(sb, 0x7ab1e, table); }
// One superblock serves all mounts of the type; table_fill runs for it when it is first made.
direntry* table_mount(fs_type_record* type, u32 flags, const char*, void* data) {
    return sb_mount_single_instance(type, flags, data, table_fill);
}
void table_kill(superblock_record* sb) {
    table_kills++;
    sb_kill_with_entries(sb);
}
// The list head points at itself through the record's own name, so the type starts with an empty
// list of superblocks.
fs_type_record table_type = {
    .name = "tablefs",
    .flags = 0,
    .mount = table_mount,
    .kill_sb = table_kill,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(table_type.superblocks),
};

std::string logged;
// Messages may arrive in pieces, so they are appended and searched as one string.
void log_keep(const char* text, size_t length) { logged.append(text, length); }

class simple_fs_library_test : public vfs_test {
protected:
    // The type record is global and outlives each test. Its list, the kill count and the kept log
    // are reset so that one test's leftovers cannot reach the next.
    void SetUp() override {
        vfs_test::SetUp();
        list_init(&table_type.superblocks);
        table_kills = 0;
        logged.clear();
    }
    char* ubuf() { return reinterpret_cast<char*>(user_good); }
    // A found entry comes back with a reference the caller must put. A name that is not there
    // gives null.
    direntry* find(direntry* dir, const char* name) {
        name_record n = name_record_of(name);
        return direntry_lookup(dir, &n);
    }
    // A directory as in-memory file systems make one: two links, one more for its parent.
    direntry* add_dir(direntry* parent, const char* name) {
        // The new directory counts its name and its own dot entry, which makes 2. Its dot-dot
        // entry adds one link to the parent.
        direntry* d = add_child(parent, name, inode_mode_directory | 0755);
        inode_link_set(d->inode, 2);
        inode_link_inc(parent->inode);
        return d;
    }
};

TEST_F(simple_fs_library_test, a_file_table_fills_a_root_of_numbered_files) {
    // The sink is removed right after the mount and before the first assertion, since a failing
    // assertion leaves the function and would leave the sink in place.
    log_set_sink(log_keep);
    mount_public* m = fstype_mount_into(&table_type, 0, "table", nullptr);
    log_set_sink(nullptr);
    ASSERT_FALSE(is_err(m));
    EXPECT_NE(logged.find("tablefs"), std::string::npos);
    EXPECT_NE(logged.find("index 1"), std::string::npos);
    superblock_record* sb = m->sb;
    EXPECT_EQ(sb->magic, 0x7ab1eu);
    EXPECT_EQ(sb->block_size, 4096u);
    EXPECT_EQ(sb->ops, &memfs_super_ops);
    inode_record* root = m->root->inode;
    EXPECT_EQ(root->number, 1u);
    EXPECT_EQ(root->mode, inode_mode_directory | 0755);
    EXPECT_EQ(root->link_count, 2u);
    EXPECT_EQ(root->ops, &plain_dir_inode_ops);
    EXPECT_EQ(root->default_file_ops, &plain_dir_file_ops);

    // A file's inode number is its index in the table, so "one" gets 1, the same as the root, and
    // "three" gets 3.
    struct {
        const char* name;
        u32 number;
        u16 mode;
        const file_ops* ops;
    } want[] = {{"one", 1, inode_mode_regular | 0600, &first_ops}, {"three", 3, inode_mode_regular | 0644, &third_ops}};
    for (auto& w : want) {
        SCOPED_TRACE(w.name);
        direntry* e = find(m->root, w.name);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e->inode, nullptr);
        EXPECT_EQ(e->inode->number, w.number);
        EXPECT_EQ(e->inode->mode, w.mode);
        EXPECT_EQ(e->inode->default_file_ops, w.ops);
        direntry_put(e);
    }
    // The empty name at index 4 ends the table, so the entry behind it is never made.
    EXPECT_EQ(find(m->root, "after-the-end"), nullptr);
    EXPECT_FALSE(memfs_dir_empty(m->root));

    fs_stats_record st{};
    EXPECT_EQ(sb->ops->statfs(m->root, &st), 0);
    EXPECT_EQ(st.type, 0x7ab1eu);
    EXPECT_EQ(st.name_length, 255u);
    // This was the only reference to the mount. Dropping it shuts the superblock down, which the
    // counter shows.
    mount_release(m);
    EXPECT_EQ(table_kills, 1);
}

// Each pin holds one reference of the one internal mount; the last release lets the instance go.
TEST_F(simple_fs_library_test, pins_share_one_mount_and_the_last_release_ends_it) {
    mount_public* slot = nullptr;
    int count = 0;
    ASSERT_EQ(fs_pin(&table_type, &slot, &count), 0);
    mount_public* first = slot;
    // The slot is already filled, so the second pin takes another reference to that mount instead
    // of making a new one.
    ASSERT_EQ(fs_pin(&table_type, &slot, &count), 0);
    EXPECT_EQ(slot, first);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(mount_count(mount_of(slot)), 2);
    EXPECT_TRUE(slot->flags & mnt_internal);
    // The count falls from 2 to 1 and the slot keeps its mount. Only the release that reaches 0
    // clears the slot.
    fs_pin_release(&slot, &count);
    EXPECT_EQ(slot, first);
    fs_pin_release(&slot, &count);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(count, 0);
    // Pending RCU callbacks are run first, so the kill has happened by the time it is counted.
    rcu_callbacks_run();
    EXPECT_EQ(table_kills, 1);

    // A mount that fails must leave the slot null and the count at 0, or a later pin would take
    // the error for a mount.
    fs_type_record missing = table_type;
    missing.mount = [](fs_type_record*, u32, const char*, void*) { return err_ptr<direntry>(-enodev); };
    EXPECT_EQ(fs_pin(&missing, &slot, &count), -enodev);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(count, 0);
}

// The library calls change link counts, times and references only. Taking entries out of the tree
// is left to the name-space layer, whose part the test plays with its own deletes and puts.
TEST_F(simple_fs_library_test, link_counts_through_link_unlink_rmdir_and_rename) {
    mount_public* m = mount_fresh();
    direntry* root = m->root;
    inode_record* r = root->inode;
    direntry* f = add_child(root, "f");
    direntry* l = direntry_alloc_named(root, "l");
    // The new name takes its own reference to the entry l, next to the one from the allocation.
    // The unlink below returns the first and the put returns the second.
    ASSERT_EQ(memfs_link(f, r, l), 0);
    EXPECT_EQ(l->inode, f->inode);
    EXPECT_EQ(f->inode->link_count, 2u);
    ASSERT_EQ(memfs_unlink(r, l), 0);  // the name's reference goes; the test's stays
    EXPECT_EQ(f->inode->link_count, 1u);
    direntry_delete(l);
    direntry_put(l);

    direntry* a = add_dir(root, "a");
    direntry* b = add_dir(root, "b");
    direntry* inner = add_child(b, "inner");
    // The root starts with 2 links, and the directories a and b add one each.
    EXPECT_EQ(r->link_count, 4u);
    // Not empty: nothing changes.
    EXPECT_EQ(memfs_rmdir(r, b), -enotempty);
    // The target still holds inner, so the rename must fail before it touches any count.
    EXPECT_EQ(memfs_rename(r, a, r, b), -enotempty);
    EXPECT_EQ(b->inode->link_count, 2u);
    EXPECT_EQ(a->inode->link_count, 2u);
    EXPECT_EQ(r->link_count, 4u);

    // A directory moved into another: one parent link moves.
    direntry* moved = direntry_alloc_named(b, "a2");
    ASSERT_EQ(memfs_rename(r, a, b->inode, moved), 0);
    // The dot-dot link of a leaves the root (4 - 1 = 3) and arrives at b (2 + 1 = 3).
    EXPECT_EQ(r->link_count, 3u);
    EXPECT_EQ(b->inode->link_count, 3u);
    direntry_put(moved);

    // A directory over an empty one: the replaced one loses both its links.
    // The name-space call holds the entries it works on and deletes the removed one after.
    direntry* c = add_dir(root, "c");
    direntry* d = direntry_hold(add_dir(root, "d"));
    // The inode gets a reference of its own, so its count can be read whatever happens to the
    // entry.
    inode_record* target = d->inode;
    inode_hold(target);
    ASSERT_EQ(memfs_rename(r, c, r, d), 0);
    EXPECT_EQ(target->link_count, 0u);
    // Adding c and d took the root from 3 to 5. Replacing d removes one subdirectory, which leaves
    // 4.
    EXPECT_EQ(r->link_count, 4u);
    direntry_delete(d);
    direntry_put(d);
    inode_put(target);

    // The unlink drops the name's reference. Without this extra one, the entry could be gone
    // before its inode is read below.
    direntry_hold(inner);
    EXPECT_EQ(memfs_unlink(b->inode, inner), 0);
    EXPECT_EQ(inner->inode->link_count, 0u);
    direntry_delete(inner);
    direntry_put(inner);
    // The rename above moved a's parent link but not the entry itself, which still hangs below the
    // root. With inner deleted, b has no child left.
    EXPECT_TRUE(memfs_dir_empty(b));
    // The inode is fetched before the removal, and the extra hold on c in the next line keeps the
    // entry, and with it the inode, for the checks.
    inode_record* ci = c->inode;
    EXPECT_EQ(memfs_rmdir(r, direntry_hold(c)), 0);
    EXPECT_EQ(ci->link_count, 0u);
    EXPECT_EQ(r->link_count, 3u);
    direntry_delete(c);
    direntry_put(c);
    // The remaining children still carry the references from their creation. They are released
    // first so the unmount finds none in use.
    direntry_subtree_release(root);
    unmount(m);
}

// Pages of memory-only files: holes read as zeros, a fresh page is zeroed around the write, a
// short copy leaves zeros, and the size follows what was copied.
TEST_F(simple_fs_library_test, pages_of_memory_only_files) {
    mount_public* m = mount_fresh();
    direntry* f = add_child(m->root, "data");
    file_mapping_record* mapping = f->inode->mapping;

    page_record* page = nullptr;
    // Position 4196 is page 1, offset 100. The page comes back locked and stays so until the
    // matching write end.
    ASSERT_EQ(memfs_write_begin(nullptr, mapping, 4096 + 100, 10, 0, &page, nullptr), 0);
    EXPECT_TRUE(page_flag_test(page, pg_locked));
    EXPECT_EQ(page->index, 1u);
    char* a = static_cast<char*>(temp_map_atomic(page));
    // Bytes 100 to 109 are left out of the check, because the writer is about to fill them and
    // they need not be cleared.
    bool zero_around = true;
    for (u32 i = 0; i < 4096; i++)
        if ((i < 100 || i >= 110) && a[i]) zero_around = false;
    EXPECT_TRUE(zero_around);
    memcpy(a + 100, "abcdefghij", 10);
    temp_map_atomic_release(a);
    // Only 4 of the 10 bytes count as copied. The size becomes 4096 + 100 + 4 = 4200, and the 6
    // bytes not copied are cleared although "efghij" was placed there.
    EXPECT_EQ(memfs_write_end(nullptr, mapping, 4096 + 100, 10, 4, page, nullptr), 4);
    EXPECT_EQ(inode_size_read(f->inode), 4096 + 104);
    EXPECT_TRUE(page_flag_test(page, pg_uptodate));
    EXPECT_TRUE(page_flag_test(page, pg_dirty));
    EXPECT_FALSE(page_flag_test(page, pg_locked));

    // Up to date now: a second write keeps the rest; a write below the size leaves it alone.
    ASSERT_EQ(memfs_write_begin(nullptr, mapping, 4096, 2, 0, &page, nullptr), 0);
    a = static_cast<char*>(temp_map_atomic(page));
    // The explicit length matters: the expected text holds zeros, at which a plain C string would
    // end.
    EXPECT_EQ(std::string(a + 100, 10), std::string("abcd\0\0\0\0\0\0", 10));
    memcpy(a, "xy", 2);
    temp_map_atomic_release(a);
    EXPECT_EQ(memfs_write_end(nullptr, mapping, 4096, 2, 2, page, nullptr), 2);
    // This write ends at 4098, below the size of 4200, so the size must not shrink.
    EXPECT_EQ(inode_size_read(f->inode), 4096 + 104);

    page_record* hole = pages_alloc(alloc_kernel, 0);
    ASSERT_NE(hole, nullptr);
    a = static_cast<char*>(temp_map_atomic(hole));
    // The page is filled with ones first, so that zeros afterwards can only come from the read.
    memset(a, 0xff, 4096);
    temp_map_atomic_release(a);
    // The read expects a locked page and unlocks it itself once the contents are up to date.
    page_lock(hole);
    EXPECT_EQ(memfs_readpage(nullptr, hole), 0);
    EXPECT_TRUE(page_flag_test(hole, pg_uptodate));
    EXPECT_FALSE(page_flag_test(hole, pg_locked));
    a = static_cast<char*>(temp_map_atomic(hole));
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[4095], 0);
    temp_map_atomic_release(a);
    page_ref_drop(hole);

    direntry_subtree_release(m->root);
    unmount(m);
}

TEST_F(simple_fs_library_test, a_transaction_file_takes_one_write) {
    open_file* f = file_object_alloc();
    // 4092 bytes are over the limit. The size is checked before a page is allocated, so the file's
    // private data stays null.
    memset(ubuf(), 'q', 4092);
    EXPECT_EQ(long(transaction_get(f, ubuf(), 4092)), -efbig);
    EXPECT_EQ(f->private_data, nullptr);
    s64 pos = 0;
    EXPECT_EQ(transaction_read(f, ubuf(), 10, &pos), 0);  // nothing written yet
    // A request of exactly the limit is accepted, and the byte behind it is still inside the page
    // for the terminating zero.
    char* data = transaction_get(f, ubuf(), transaction_limit);
    ASSERT_FALSE(is_err(data));
    EXPECT_EQ(data[transaction_limit - 1], 'q');
    EXPECT_EQ(data[transaction_limit], 0);  // the request stays terminated
    // The file already holds a request, so a second write is refused until the file is released.
    // The error travels in the returned pointer, hence the cast.
    EXPECT_EQ(long(transaction_get(f, ubuf(), 1)), -ebusy);
    // The answer is built in the same buffer as the request, and setting its length to 6 is what
    // makes it readable.
    memcpy(data, "answer", 6);
    transaction_set(f, 6);
    memset(ubuf(), 0, 16);
    // The six bytes go out as 4, then 2, then 0 at the end, with the position carried from one
    // read to the next.
    EXPECT_EQ(transaction_read(f, ubuf(), 4, &pos), 4);
    EXPECT_EQ(transaction_read(f, ubuf() + 4, 100, &pos), 2);
    EXPECT_EQ(transaction_read(f, ubuf(), 100, &pos), 0);
    EXPECT_EQ(std::string(ubuf(), 6), "answer");
    transaction_release(nullptr, f);
    EXPECT_EQ(f->private_data, nullptr);

    // A faulting request: the page stays with the file until its release.
    EXPECT_EQ(long(transaction_get(f, reinterpret_cast<char*>(user_bad), 8)), -efault);
    EXPECT_NE(f->private_data, nullptr);
    transaction_release(nullptr, f);
    file_put_unopened(f);
}

TEST_F(simple_fs_library_test, bounded_copies_at_the_edges) {
    char store[6] = {};
    strcpy(ubuf(), "uvwxyz");
    // Each row gives a start, a count, the result and the position afterwards. For {4, 10, 2, 6},
    // 6 - 4 = 2 bytes are left, so 2 are copied and the position ends at 6. Starts at or past the
    // end give 0, and a negative one is an error.
    struct {
        s64 pos;
        u32 count;
        long result;
        s64 pos_after;
    } cases[] = {
        {-1, 3, -einval, -1}, {6, 3, 0, 6}, {7, 3, 0, 7}, {2, 0, 0, 2}, {4, 10, 2, 6}, {0, 6, 6, 6},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.pos);
        s64 pos = c.pos;
        EXPECT_EQ(buffer_copy_from_user(store, 6, &pos, ubuf(), c.count), c.result);
        EXPECT_EQ(pos, c.pos_after);
        char out[8] = {};
        pos = c.pos;
        // In the kernel a count of 0 is nothing special: it copies nothing either way.
        EXPECT_EQ(buffer_copy_in_kernel(out, c.count, &pos, "abcdef", 6), c.result);
        EXPECT_EQ(pos, c.pos_after);
    }
    // The last row copies all six bytes from position 0, which overwrites what the row starting at
    // 4 had left in the store.
    EXPECT_EQ(std::string(store, 6), "uvwxyz");
    s64 pos = 0;
    // Nothing could be copied, so the result is an error and the position must not move.
    EXPECT_EQ(buffer_copy_from_user(store, 6, &pos, user_bad, 3), -efault);
    EXPECT_EQ(pos, 0);
    char out[4] = {};
    pos = 3;
    // Two bytes from position 3 are "de", and the zeroed buffer supplies the end of the string.
    EXPECT_EQ(buffer_copy_in_kernel(out, 2, &pos, "abcdef", 6), 2);
    EXPECT_EQ(std::string(out), "de");
}

// Records what the decoder passed to get_inode and how often, so a test can tell a handle refused
// early from one that was looked up and not found.
struct handle_call {
    int calls = 0;
    u64 number = 0;
    u32 generation = 0;
};
handle_call last_call;
inode_record* found_inode = nullptr;
// Stands in for a file system's lookup. It returns the inode with a reference for the decoder to
// use up, and null for another number. The generation is recorded but not compared; found_inode
// must be set beforehand.
inode_record* get_inode(superblock_record*, u64 number, u32 generation) {
    last_call.calls++;
    last_call.number = number;
    last_call.generation = generation;
    if (number != found_inode->number)
        return nullptr;
    inode_hold(found_inode);
    return found_inode;
}

TEST_F(simple_fs_library_test, handles_decode_by_type_and_length) {
    mount_public* m = mount_fresh();
    direntry* f = add_child(m->root, "f");
    found_inode = f->inode;
    // The words are the inode's number and generation, then its parent's. The same number stands
    // in both places, so either decoder arrives at f and the generation, 7 or 9, tells which pair
    // was read.
    const u32 handle[4] = {f->inode->number, 7, f->inode->number, 9};
    const u32 stale[4] = {f->inode->number + 100, 7, 1, 0};
    // An inode needs two words and a parent at least three; shorter handles give null without a
    // lookup. Type 1 carries no parent and type 3 is unknown to both, so these give -estale, also
    // without a lookup.
    struct {
        bool parent;
        const u32* h;
        int length;
        int type;
        int calls;          // get_inode calls
        long result;        // 0: null, 1: the entry, else the error
        u32 generation;
    } cases[] = {
        {false, handle, 1, 1, 0, 0, 0},
        {false, handle, -1, 1, 0, 0, 0},
        {false, handle, 2, 1, 1, 1, 7},
        {false, handle, 4, 2, 1, 1, 7},
        {false, handle, 2, 3, 0, -estale, 0},
        {false, stale, 2, 1, 1, -estale, 7},
        {true, handle, 2, 2, 0, 0, 0},
        {true, handle, 3, 2, 1, 1, 0},  // three words: no parent generation
        {true, handle, 4, 2, 1, 1, 9},
        {true, handle, 4, 1, 0, -estale, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.parent << " " << c.length << " " << c.type);
        last_call = {};
        direntry* e = c.parent ? file_handle_to_parent_entry(m->sb, c.h, c.length, c.type, get_inode)
                               : file_handle_to_entry(m->sb, c.h, c.length, c.type, get_inode);
        EXPECT_EQ(last_call.calls, c.calls);
        // The generation means something only if get_inode ran.
        if (c.calls) {
            EXPECT_EQ(last_call.generation, c.generation);
        }
        if (c.result == 0) {
            EXPECT_EQ(e, nullptr);
        } else if (c.result == 1) {
            EXPECT_EQ(e, f);
            // A decoded entry holds a reference. The test for f keeps an unexpected error pointer
            // from being put.
            if (e == f) direntry_put(e);
        } else {
            EXPECT_EQ(long(e), c.result);
        }
    }
    direntry_subtree_release(m->root);
    unmount(m);
}

TEST(block_count_addressable_check, block_sizes_and_the_last_page) {
    // A size in blocks fits if the index of its last 4096-byte page fits 32 bits. With 512-byte
    // blocks, 2^35 blocks make 2^32 pages and the last index is 2^32 - 1; one block more is too
    // much. Zero blocks pass even with a block size that is otherwise refused, so that check comes
    // first.
    struct {
        u32 bits;
        u64 blocks;
        int result;
    } cases[] = {
        {8, 0, 0},                     // nothing to address
        {8, 1, -einval}, {13, 1, -einval},
        {12, 1ull << 32, 0},           // last page 2^32 - 1
        {12, (1ull << 32) + 1, -efbig},
        {9, 1ull << 35, 0},            // eight blocks a page
        {9, (1ull << 35) + 1, -efbig},
        {10, ~0ull, -efbig},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " " << c.blocks);
        EXPECT_EQ(block_count_addressable_check(c.bits, c.blocks), c.result);
    }
}

}  // namespace
}  // namespace kern
