// ext3 file operations beyond data: the control requests (flags with their capability checks,
// the generation, the window size, growth), seeks in hash-ordered directories, file handles,
// direct transfers and the extent report. Judged by debugfs's view after the unmount.
#include "extfs/ext2/e2_disk_check.h"
#include "extfs/ext3/e3_dir.h"
#include "extfs/ext3/e3_resize.h"
#include "extfs/ext3/tests/e3_fixture.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/fault.h"
#include "memory/space/pagetable.h"
#include "vfs/block/async_request.h"
#include "vfs/block/direct_io.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/pipes/ioctl.h"

// An EXPECT under an unbraced if is meant as it reads.
#pragma GCC diagnostic ignored "-Wdangling-else"

namespace kern {
namespace {

constexpr u32 get_flags = 0x80046601, set_flags = 0x40046602;
constexpr u32 get_version = 0x80046603, set_version_old = 0x40047602;
constexpr u32 get_window = 0x80046605, set_window = 0x40046606;
constexpr u32 group_extend = 0x40046607, group_add = 0x40186608, trim_request = 0xC0185879;

// Deterministic filler whose letters also shift with the position: 11 * 1024 leaves 6 modulo 26
// and i / 999 adds 1 or 2 more, so data displaced by one 1 KiB block differs at every byte. The
// salts used together (1, 7, 9) are distinct modulo 26, so new data never equals old data at the
// same offset.
std::string pattern(size_t n, u32 salt) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i * 11 + salt + i / 999) % 26);
    return s;
}

// "User memory" is the test's own: pinning takes a reference on each page.
long kernel_pin(uptr start, long count, bool, page_record** pages) {
    for (long i = 0; i < count; ++i) {
        pages[i] = virt_to_page(reinterpret_cast<void*>(start + uptr(i) * page_size));
        page_ref_take(pages[i]);
    }
    // The full count is returned because no page can fail here; short pins are not exercised.
    return count;
}

// Builds a small volume, mounts it and calls the file operations directly on hand-made open files.
// A test calls make() first, then open() for each inode it needs. What it opened must be released
// before the unmount, and debugfs or e2fsck then judges the image.
class e3_control : public e3_test {
protected:
    // Filled in by make() from the image; 0 until then.
    u32 f_ino = 0, owned_ino = 0, link_ino = 0, dir_ino = 0, big_ino = 0;
    u32 saved_limit = 0;
    void SetUp() override {
        e3_test::SetUp();
        saved_limit = current_thread()->user_address_limit;
        // Arguments are addresses in the test's own memory, so the limit is raised to let them
        // pass as user pointers. Lowering it again is how the fault cases are produced.
        current_thread()->user_address_limit = 0xffffffff;
    }
    void TearDown() override {
        // A test that stops at a failed assertion may leave the thread as uid 1000 without
        // capabilities, so root is restored before the base fixture unmounts.
        become(0, 0, true);
        current_thread()->user_address_limit = saved_limit;
        e3_test::TearDown();
    }
    // The volume gets `blocks` blocks and the image file `device_blocks` KiB. They differ only
    // where a test grows the volume: 12000 blocks on a 24577 KiB image leave 12577 KiB to grow
    // into. Nothing may be mounted on the image when this runs.
    void make(const std::string& options, u32 blocks, u32 device_blocks) {
        (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree + "/d").c_str());
        write_host_file(s.tree + "/f", "data");
        write_host_file(s.tree + "/owned", "mine");
        write_host_file(s.tree + "/big", pattern(300 * 1024, 1));
        // One block: listed in hash order (it may become indexed).
        for (int i = 0; i < 20; ++i)
            write_host_file(s.tree + "/d/name-" + std::to_string(i), "");
        ASSERT_EQ(std::system(("ln -sf f " + s.tree + "/link").c_str()), 0);
        ASSERT_TRUE(s.make("-t ext3 -O dir_index " + options, blocks, true));
        ASSERT_EQ(std::system(("truncate -s " + std::to_string(u64(device_blocks) * 1024) + " " + s.image).c_str()), 0);
        f_ino = ino_of("/f");
        owned_ino = ino_of("/owned");
        link_ino = ino_of("/link");
        dir_ino = ino_of("/d");
        big_ino = ino_of("/big");
        (void)shell_output("debugfs -w -R 'sif <" + std::to_string(owned_ino) + "> uid 1000' " + s.image);
        // Owners are written into the image so that the permission cases do not depend on which
        // host user built the tree.
        for (u32 ino : {f_ino, link_ino, dir_ino, big_ino})
            (void)shell_output("debugfs -w -R 'sif <" + std::to_string(ino) + "> uid 0' " + s.image);
        ASSERT_EQ(mount3(), 0) << e2_log_text;
    }
    // A file opened for writing on the inode.
    struct opened {
        open_file file{};
        inode_record* inode = nullptr;
    };
    // Sets only the fields the tested operations use. The inode's writer count is not raised, so a
    // test that depends on it sets `writers` itself.
    void open(opened& o, u32 ino) {
        o.inode = iget(ino);
        ASSERT_NE(o.inode, nullptr);
        o.file.inode = o.inode;
        o.file.mapping = &o.inode->data;
        o.file.path.mount = m;
        o.file.mode = file_mode_read | file_mode_write;
    }
    // The release operation runs first because it still needs the inode; the put then drops the
    // reference taken by open(). Links may have no operation table, hence the checks.
    void close(opened& o) {
        if (o.inode->default_file_ops && o.inode->default_file_ops->release)
            o.inode->default_file_ops->release(o.inode, &o.file);
        inode_put(o.inode);
        o.inode = nullptr;
    }
    long request(opened& o, u32 command, void* argument) {
        // Links have no open-file table of their own: the request is ext3's either way.
        if (o.inode->default_file_ops && o.inode->default_file_ops->ioctl)
            EXPECT_EQ(o.inode->default_file_ops->ioctl, &e3_control_request);
        return e3_control_request(&o.file, command, uptr(argument));
    }
    // Reads the image, not the mounted state, so changes show reliably only after finish3().
    std::string stat(u32 ino) { return s.debugfs("stat <" + std::to_string(ino) + ">"); }
};

// The rows run in order on the same four inodes and their effects add up: a refused row must leave
// what an earlier one stored, which the reads after the loop and debugfs after the unmount both
// check.
TEST_F(e3_control, requests_check_their_rights_and_their_arguments) {
    make("-b 1024", 16384, 16384);
    opened f, owned, link, dir;
    open(f, f_ino);
    open(owned, owned_ino);
    open(link, link_ino);
    open(dir, dir_ino);
    u32 v = 0;
    struct row {
        const char* what;
        opened* file;
        u32 command;
        u32 value;
        u32 uid;  // 0: root with every capability; else that user without any
        long result;
    };
    const row rows[] = {
        {"no-dump on a file", &f, set_flags, 0x40, 0, 0},
        {"immutable, owner without the capability", &owned, set_flags, 0x10, 1000, -eperm},
        {"no-atime, owner", &owned, set_flags, 0x80, 1000, 0},
        {"journal data, owner without the capability", &owned, set_flags, 0x4000 | 0x80, 1000, -eperm},
        {"flags of another's file", &f, set_flags, 0x40, 1000, -eacces},
        {"a link keeps no-dump and no-atime only", &link, set_flags, 0xd0, 0, 0},
        {"version of another's file", &f, set_version_old, 7, 1000, -eperm},
        {"version, owner", &owned, set_version_old, 4242, 1000, 0},
        {"window of a directory", &dir, set_window, 100, 0, -enotty},
        {"window of another's file", &f, set_window, 100, 1000, -eacces},
        {"window above the largest", &f, set_window, 5000, 0, 0},
        {"extend without the capability", &f, group_extend, 16384, 1000, -eperm},
        {"add without the capability", &f, group_add, 0, 1000, -eperm},
        {"trim without the capability", &f, trim_request, 0, 1000, -eperm},
        {"unknown request", &f, 0x40046699, 0, 0, -enotty},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        become(r.uid, r.uid, r.uid == 0);
        // Wider than the value and zeroed, so a request that takes a structure reads zeros after
        // the first four bytes.
        u8 arg[24] = {};
        memcpy(arg, &r.value, 4);
        EXPECT_EQ(request(*r.file, r.command, arg), r.result);
    }
    // Full rights are needed again, or the faulting requests below could fail with -eperm before
    // they touch their pointer.
    become(0, 0, true);
    ASSERT_EQ(request(f, get_flags, &v), 0);
    EXPECT_EQ(v & 0x40, 0x40u);
    ASSERT_EQ(request(link, get_flags, &v), 0);
    // The mask keeps bit 0x10 in view: 0xd0 was requested, and 0xc0 shows that the immutable bit
    // was dropped rather than refused.
    EXPECT_EQ(v & 0xd0, 0xc0u);
    ASSERT_EQ(request(owned, get_version, &v), 0);
    EXPECT_EQ(v, 4242u);
    ASSERT_EQ(request(f, get_window, &v), 0);
    // The request for 5000 succeeded but was cut down to the largest window, 1027.
    EXPECT_EQ(v, 1027u);
    // Faulting pointers: nothing read, nothing written.
    current_thread()->user_address_limit = 0x1000;
    for (u32 command : {get_flags, set_flags, set_version_old, set_window, group_extend, group_add, trim_request})
        EXPECT_EQ(request(f, command, &v), -efault) << std::hex << command;
    current_thread()->user_address_limit = 0xffffffff;
    // Journal data switched on by the privileged: the file's pages go through the log now.
    u32 jdata = 0x4000 | 0x40;
    // The request replaces the settable flags as a whole, so 0x40 is passed along each time;
    // without it the no-dump flag checked after the unmount would be lost.
    ASSERT_EQ(request(f, set_flags, &jdata), 0);
    EXPECT_EQ(f.inode->data.ops, &e3_journalled_ops);
    jdata = 0x40;
    ASSERT_EQ(request(f, set_flags, &jdata), 0);
    // Clearing the flag puts the file back on the mount's own data mode, ordered here.
    EXPECT_EQ(f.inode->data.ops, &e3_ordered_ops);
    for (opened* o : {&f, &owned, &link, &dir})
        close(*o);
    finish3();
    std::string out;
    EXPECT_NE(stat(owned_ino).find("Generation: 4242"), std::string::npos) << stat(owned_ino);
    EXPECT_NE(stat(owned_ino).find("Flags: 0x80"), std::string::npos) << stat(owned_ino);
    EXPECT_NE(stat(f_ino).find("Flags: 0x40"), std::string::npos) << stat(f_ino);
    EXPECT_NE(stat(link_ino).find("Flags: 0xc0"), std::string::npos) << stat(link_ino);
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

TEST_F(e3_control, resize_requests_grow_the_volume) {
    make("-b 1024", 12000, 3 * 8192 + 1);
    opened f;
    open(f, f_ino);
    // With 1 KiB blocks, block 0 lies before group 0, so group n starts at n * 8192 + 1. A total
    // of 16385 blocks therefore fills group 1 exactly, and group 2 can follow.
    u32 count = 2 * 8192 + 1;
    ASSERT_EQ(request(f, group_extend, &count), 0) << e2_log_text;
    e3_new_group in{};
    in.group = 2;
    // 16385 is the first block of group 2. The bitmaps take 16385 and 16386, and the inode table
    // starts at 16387.
    in.block_bitmap = 2 * 8192 + 1;
    in.inode_bitmap = in.block_bitmap + 1;
    in.inode_table = in.block_bitmap + 2;
    in.blocks_count = 8192;
    ASSERT_EQ(request(f, group_add, &in), 0) << e2_log_text;
    // A second add of the same group is refused: it is no longer the next one.
    EXPECT_EQ(request(f, group_add, &in), -einval);
    close(f);
    finish3();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
    // 16385 blocks after the extension plus the 8192 of the new group make 24577.
    EXPECT_EQ(s.superblock().blocks_count_lo, 3u * 8192 + 1);
}

TEST_F(e3_control, trim_discards_free_space_and_reports_how_much) {
    make("-b 1024", 8192, 8192);
    opened f;
    open(f, f_ino);
    // Half of the 64-bit range covers the whole volume without start + length wrapping, which trim
    // refuses.
    e3_trim_range range{0, ~0ull >> 1, 0};
    // Only entries logged after this point count, so discards from the mount cannot enter the sum.
    size_t before = disk->log.size();
    ASSERT_EQ(request(f, trim_request, &range), 0) << e2_log_text;
    u64 discarded = 0;
    for (size_t i = before; i < disk->log.size(); ++i)
        if (disk->log[i].kind == file_block_log_entry::discard)
            discarded += u64(disk->log[i].sectors) * 512;
    EXPECT_GT(range.length, 0u);
    // The request overwrites the length with the bytes it discarded, which must equal the logged
    // sectors times 512.
    EXPECT_EQ(range.length, discarded);
    // A range below one block is no range.
    e3_trim_range tiny{0, 100, 0};
    EXPECT_EQ(request(f, trim_request, &tiny), -einval);
    close(f);
    finish3();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

TEST_F(e3_control, hash_ordered_directories_seek_by_hash_and_end_at_the_last_position) {
    make("-b 1024", 8192, 8192);
    opened d;
    open(d, dir_ino);
    const file_ops* ops = d.inode->default_file_ops;
    EXPECT_EQ(ops->seek(&d.file, 0, seek_end), 0x7FFFFFFF);
    EXPECT_EQ(ops->seek(&d.file, -16, seek_end), 0x7FFFFFFF - 16);
    EXPECT_EQ(ops->seek(&d.file, 1, seek_end), -einval);
    EXPECT_EQ(ops->seek(&d.file, 0x12345, seek_set), 0x12345);
    // One past the last position, 0x7FFFFFFF. The 64-bit cast keeps the value positive, so it is
    // refused for being too large and not for being negative.
    EXPECT_EQ(ops->seek(&d.file, s64(0x80000000), seek_set), -einval);
    // At the end a listing gives nothing.
    ASSERT_EQ(ops->seek(&d.file, 0, seek_end), 0x7FFFFFFF);
    int calls = 0;
    // Has no captures, so it converts to a plain callback; the counter travels through the opaque
    // pointer. Returning 0 asks for more entries, so an early stop cannot hide one.
    auto fill = [](void* c, const char*, int, s64, u64, u32) {
        ++*static_cast<int*>(c);
        return 0;
    };
    EXPECT_EQ(ops->readdir(&d.file, &calls, fill), 0);
    EXPECT_EQ(calls, 0);
    close(d);
    // A plain file seeks by bytes up to its size limit.
    opened f;
    open(f, f_ino);
    EXPECT_EQ(f.inode->default_file_ops->seek(&f.file, 0, seek_end), 4);
    close(f);
}

TEST_F(e3_control, file_handles_name_live_inodes_only) {
    make("-b 1024", 8192, 8192);
    inode_record* f = iget(f_ino);
    ASSERT_NE(f, nullptr);
    u32 gen = f->generation;
    inode_put(f);
    u32 count = fs3->e2.disk->inodes_count;
    struct row {
        const char* what;
        // Inode number and generation, then the parent's number and generation for type 2.
        u32 words[4];
        int length, type;
        long result;  // 0: an entry of inode words[0]
    };
    const row rows[] = {
        {"number and generation", {f_ino, gen, 0, 0}, 2, 1, 0},
        {"generation 0 skips the check", {f_ino, 0, 0, 0}, 2, 1, 0},
        {"the root", {ext_root_inode, 0, 0, 0}, 2, 1, 0},
        {"a reused number", {f_ino, gen + 1, 0, 0}, 2, 1, -estale},
        {"inode 1", {1, 0, 0, 0}, 2, 1, -estale},
        {"the journal", {ext_journal_inode, 0, 0, 0}, 2, 1, -estale},
        {"the resize inode", {ext_resize_inode, 0, 0, 0}, 2, 1, -estale},
        {"past the table", {count + 1, 0, 0, 0}, 2, 1, -estale},
        {"a free inode", {count, 0, 0, 0}, 2, 1, -estale},
        {"an unknown type", {f_ino, gen, 0, 0}, 2, 9, -estale},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        direntry* e = e3_handle_to_entry(m->sb, r.words, r.length, r.type);
        if (r.result) {
            EXPECT_EQ(e, err_ptr<direntry>(r.result));
        } else {
            ASSERT_FALSE(is_err(e) || !e);
            EXPECT_EQ(e->inode->number, r.words[0]);
            // The entry holds its inode, so each successful lookup must be put before the unmount.
            direntry_put(e);
        }
    }
    // One word cannot hold a number and generation pair; the answer is null, not an error pointer.
    EXPECT_EQ(e3_handle_to_entry(m->sb, rows[0].words, 1, 1), nullptr);
    // The parent's pair of a type-2 handle.
    u32 with_parent[4] = {f_ino, gen, ext_root_inode, 0};
    direntry* p = e3_handle_to_parent(m->sb, with_parent, 4, 2);
    ASSERT_FALSE(is_err(p) || !p);
    EXPECT_EQ(p->inode->number, ext_root_inode);
    direntry_put(p);
    EXPECT_EQ(e3_handle_to_parent(m->sb, with_parent, 4, 1), err_ptr<direntry>(-estale));
    // A crafted handle never reports the volume damaged.
    EXPECT_FALSE(logged("error")) << e2_log_text;
    // An inode table that cannot be read gives the read's error (a block not read so far).
    std::smatch mt;
    // The last inode was looked up above. A 1 KiB table block holds at most 8 inodes, so going
    // back 64 lands in a different block.
    u32 far = count - 64;
    std::string where = s.debugfs("imap <" + std::to_string(far) + ">");
    ASSERT_TRUE(std::regex_search(where, mt, std::regex(R"(located at block (\d+))"))) << where;
    u64 table = std::stoull(mt[1]);
    // Sectors are 512 bytes, so block t covers sectors 2t and 2t + 1; the end is exclusive.
    disk->read_fail_first = table * 2;
    disk->read_fail_end = table * 2 + 2;
    u32 unreadable[2] = {far, 0};
    EXPECT_EQ(e3_handle_to_entry(m->sb, unreadable, 2, 1), err_ptr<direntry>(-eio));
    // Reads work again before the teardown unmounts the volume.
    disk->read_fail_first = disk->read_fail_end = 0;
}

TEST_F(e3_control, a_data_sync_flushes_the_device_cache_when_no_commit_will) {
    for (const char* options : {"barrier=1", "barrier=0"}) {
        SCOPED_TRACE(options);
        // Each round needs a fresh image, so the previous volume and device are let go before
        // make() rewrites the file.
        umount3();
        close_device();
        make("-b 1024", 8192, 8192);
        // make() mounts with the default options; mounting again applies the barrier option under
        // test.
        umount3();
        ASSERT_EQ(mount3(options), 0) << e2_log_text;
        opened big;
        open(big, big_ino);
        sync_all();
        // An overwrite in place changes no metadata: the commit that covers it is long done.
        ASSERT_EQ(write(big.inode, 0, pattern(4096, 9)), 0);
        auto flushes = [&] {
            size_t n = 0;
            for (const file_block_log_entry& e : disk->log)
                n += e.kind == file_block_log_entry::flush;
            return n;
        };
        // Taken after the sync and the overwrite, so only flushes caused by the fsync count.
        size_t before = flushes();
        ASSERT_EQ(big.inode->default_file_ops->fsync(&big.file, 0, 4095, 1), 0);
        EXPECT_EQ(flushes() > before, std::string(options) == "barrier=1");
        close(big);
    }
}

TEST_F(e3_control, the_last_writer_closing_gives_the_window_back) {
    make("-b 1024", 8192, 8192);
    opened f;
    open(f, f_ino);
    // Writing past the 4-byte file needs new blocks, and that allocation sets up the cursor and
    // its reserved window.
    ASSERT_EQ(write(f.inode, 4096, pattern(8192, 3)), 0);
    e2_alloc_cursor* a = e3_i(f.inode)->e2.alloc;
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->window.end, 0u);
    // Another writer still has the file open: the window stays.
    f.inode->writers = 2;
    ASSERT_EQ(f.inode->default_file_ops->release(f.inode, &f.file), 0);
    EXPECT_NE(a->window.end, 0u);
    f.inode->writers = 1;
    ASSERT_EQ(f.inode->default_file_ops->release(f.inode, &f.file), 0);
    EXPECT_EQ(a->window.end, 0u);
    // The release has already been run by hand, so the inode is put directly; close() would
    // release it a third time.
    f.inode->writers = 0;
    inode_put(f.inode);
    finish3();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

// Adds direct transfers to the fixture: the pin hook is replaced for the length of a test, and a
// 64-page kernel buffer plays the user's memory.
class e3_direct : public e3_control {
protected:
    u8* user = nullptr;
    static constexpr u32 user_pages = 64;
    direct_io_pin_fn saved_pin = nullptr;
    void SetUp() override {
        e3_control::SetUp();
        ASSERT_EQ(zero_page_init(), 0);
        saved_pin = direct_io_pin;
        direct_io_pin = kernel_pin;
        // Kernel pages are needed because kernel_pin() finds page records from addresses with
        // virt_to_page().
        user = static_cast<u8*>(pages_alloc_exact(user_pages * page_size, alloc_kernel));
        ASSERT_NE(user, nullptr);
    }
    void TearDown() override {
        pages_free_exact(user, user_pages * page_size);
        direct_io_pin = saved_pin;
        e3_control::TearDown();
    }
    // Calls the mapping's direct transfer with one segment, `rw` being 0 to read and 1 to write.
    // Returns the bytes moved or a negative error. `length` must fit the buffer, and the segment
    // keeps the address in 32 bits.
    long transfer(opened& o, int rw, s64 pos, u32 length) {
        async_request r{};
        r.file = &o.file;
        r.key = async_key_sync;
        io_segment seg{u32(uptr(user)), length};
        return o.inode->data.ops->direct_io(rw, &r, &seg, pos, 1);
    }
};

TEST_F(e3_direct, direct_transfers_read_and_extend_files_as_debugfs_dumps_them) {
    make("-b 1024", 16384, 16384);
    opened big;
    open(big, big_ino);
    std::string want = pattern(300 * 1024, 1);
    // A read of the middle, block aligned, from the blocks debugfs names.
    ASSERT_EQ(transfer(big, 0, 4096, 64 * 1024), 64 * 1024);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(user), 64 * 1024), want.substr(4096, 64 * 1024));
    // A write over the end: the file grows to the write's end, its size on disk too.
    std::string more = pattern(200 * 1024, 7);
    memcpy(user, more.data(), more.size());
    ASSERT_EQ(transfer(big, 1, 280 * 1024, u32(more.size())), long(more.size())) << e2_log_text;
    EXPECT_EQ(inode_size_read(big.inode), 480 * 1024);
    EXPECT_EQ(e3_i(big.inode)->disk_size, 480 * 1024);
    // The inode must be off the orphan list once the size is settled, or recovery would treat the
    // file as an unfinished truncation.
    EXPECT_TRUE(list_empty(&e3_i(big.inode)->orphan_link));
    want = want.substr(0, 280 * 1024) + more;
    close(big);
    finish3();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
    EXPECT_EQ(s.debugfs("cat <" + std::to_string(big_ino) + ">"), want);
}

TEST_F(e3_direct, a_direct_write_that_runs_out_of_space_leaves_no_blocks_past_the_size) {
    make("-b 1024", 4096, 4096);
    opened big;
    open(big, big_ino);
    memset(user, 'z', user_pages * page_size);
    long last = 0;
    // Each full transfer appends 256 KiB with 4 KiB pages, and a 4096-block volume could hold 16
    // of them at the very most, so 64 rounds are sure to run out of space.
    for (int i = 0; i < 64; ++i) {
        last = transfer(big, 1, inode_size_read(big.inode), user_pages * page_size);
        if (last != long(user_pages * page_size))
            break;
    }
    // The last transfer either fails outright or stops short; both are valid ends.
    EXPECT_TRUE(last == -enospc || (last >= 0 && last < long(user_pages * page_size))) << last;
    EXPECT_EQ(e3_i(big.inode)->disk_size, inode_size_read(big.inode));
    EXPECT_TRUE(list_empty(&e3_i(big.inode)->orphan_link));
    s64 size = inode_size_read(big.inode);
    close(big);
    finish3();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
    std::string st = s.debugfs("stat <" + std::to_string(big_ino) + ">");
    EXPECT_NE(st.find("Size: " + std::to_string(size)), std::string::npos) << st;
}

TEST_F(e3_direct, the_extent_report_matches_the_block_map_debugfs_reads) {
    make("-b 1024", 16384, 16384);
    opened big;
    open(big, big_ino);
    // The records must directly follow the head, since the report is written as one array behind
    // it; 32 is also the capacity given in the head.
    struct {
        extent_map_request head;
        extent_record records[32];
    } rb{};
    rb.head = {0, ~0ull >> 1, 0, 0, 32, 0};
    ASSERT_EQ(ioctl_dispatch(&big.file, 3, ioctl_extent_map, uptr(&rb)), 0);
    ASSERT_GT(rb.head.mapped_count, 0u);
    EXPECT_TRUE(rb.records[rb.head.mapped_count - 1].flags & extent_last);
    // Every block of every extent is where debugfs's bmap puts it.
    u64 covered = 0;
    for (u32 i = 0; i < rb.head.mapped_count; ++i) {
        const extent_record& x = rb.records[i];
        // Probes the first block of each extent and every 37th after it, as each probe runs
        // debugfs. The file is unchanged since the image was built, so its map on disk is current
        // while mounted.
        for (u64 off = 0; off < x.length; off += 1024 * 37) {
            u64 logical = (x.logical + off) / 1024;
            std::string b = trim(s.debugfs("bmap <" + std::to_string(big_ino) + "> " + std::to_string(logical)));
            EXPECT_EQ(b, std::to_string((x.physical + off) / 1024)) << logical;
        }
        covered += x.length;
    }
    // The file has no holes, so the extents together must cover exactly its 300 KiB; a gap or an
    // overlap would change the sum.
    EXPECT_EQ(covered, 300u * 1024);
    close(big);
}

}  // namespace
}  // namespace kern
