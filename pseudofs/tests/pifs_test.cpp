// The process-information file system on the host: the registry's numbers and defaults, the
// decimal names, mount options and remount, seeks, the simple-callback read, the root
// listing's positions and hide levels, and the stat record of a fake task.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pseudofs/pifs.h"
#include "pseudofs/pifs_task.h"
#include "core/process/resource_limits.h"
#include "core/signals/signal_records.h"
#include "memory/pages/page_record.h"
#include "memory/space/address_space.h"
#include "vfs/files/file_status.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/text_iterator.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

// The registry, the namespace's hide settings and the file system type are globals, so SetUp puts
// them back to their start before each test. A test that mounts stores the mount in mnt, and
// TearDown releases it; other mounts and direntries are the test's own to give back.
class pifs_test : public vfs_test {
protected:
    mount_public* mnt = nullptr;
    void SetUp() override {
        vfs_test::SetUp();
        pifs_registry_reset();
        pifs_net_reset();
        initial_id_namespace.pifs_mount = nullptr;
        initial_id_namespace.pifs_hide_gid = initial_id_namespace.pifs_hide_level = 0;
        // A mount joins a superblock already on this list, as the remount test shows, so a
        // leftover one would bring its old state into the next test.
        list_init(&pifs_fs_type.superblocks);
        self->use_count = 1;  // the fake tasks are never released
        if (!fstype_find("proc")) {
            ASSERT_EQ(fstype_register(&pifs_fs_type), 0);
        }
    }
    void TearDown() override {
        if (mnt)
            mount_release(mnt);
        if (initial_id_namespace.pifs_mount)
            pifs_pidns_unmount(&initial_id_namespace);
        vfs_test::TearDown();
    }
    task_record* task(task_record* parent, u32 uid) {
        task_record* t = make_task(parent, uid, uid);
        t->use_count = 1;
        return t;
    }
    mount_public* mount_proc(const char* options) {
        mount_public* m = fstype_mount_into(&pifs_fs_type, 0, "proc", const_cast<char*>(options));
        return m;
    }
    // The lookup is made with the directory's mutex held. A found entry comes with a reference
    // that the caller drops with direntry_put. An unknown name can come back as an error, as null,
    // or as an entry whose inode is null, so callers check for all three where it matters.
    direntry* lookup(direntry* dir, const char* name) {
        mutex_acquire(&dir->inode->mutex);
        direntry* d = lookup_single_name(name, dir, int(strlen(name)));
        mutex_release(&dir->inode->mutex);
        return d;
    }
};

TEST_F(pifs_test, registry_numbers_and_defaults_by_type) {
    pifs_entry* first = pifs_entry_make("first", 0, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->number, 0xF0000000u);
    struct {
        const char* name;
        u16 mode;
        u16 want_mode;
        u16 want_links;
    } cases[] = {
        {"file", 0, inode_mode_regular | 0444, 1},
        {"kept", 0600, inode_mode_regular | 0600, 1},
        {"dir", inode_mode_directory, inode_mode_directory | 0555, 2},
        {"dir700", inode_mode_directory | 0700, inode_mode_directory | 0700, 2},
    };
    // A mode without permission bits gets defaults by type: 0 becomes a regular file with 0444, a
    // bare directory gets 0555. A directory starts with two links and adds one to its parent's,
    // which is why the root's count is read afresh on each turn.
    for (auto& c : cases) {
        u16 root_links = pifs_root_entry.links;
        pifs_entry* e = pifs_entry_make(c.name, c.mode, nullptr);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->mode, c.want_mode) << c.name;
        EXPECT_EQ(e->links, c.want_links) << c.name;
        EXPECT_EQ(pifs_root_entry.links, root_links + (mode_is_dir(c.mode) ? 1 : 0)) << c.name;
    }
    u16 root_links = pifs_root_entry.links;
    pifs_entry_remove("dir", nullptr);
    EXPECT_EQ(pifs_root_entry.links, root_links - 1);
    // A freed id is the next one given.
    u32 number = first->number;
    pifs_entry_remove("first", nullptr);
    pifs_entry* again = pifs_entry_make("again", 0, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->number, number);
    // A path through a directory that does not exist makes nothing.
    EXPECT_EQ(pifs_entry_make("nodir/x", 0, nullptr), nullptr);
    EXPECT_NE(pifs_entry_make("dir700/x", 0, nullptr), nullptr);
    pifs_entry* link = pifs_symlink_create("link", nullptr, "self/mounts");
    ASSERT_NE(link, nullptr);
    // The size of a link is the length of its target: "self/mounts" has 4 + 1 + 6 = 11 characters.
    EXPECT_EQ(link->size, 11u);
    EXPECT_EQ(link->mode, inode_mode_link | 0777);
}

// An empty name counts as 0; a leading zero, a letter or a value past 32 bits gives -1. The s64
// result keeps 4294967295 apart from -1, and 4294967300 shows that overflow is caught: cut to 32
// bits it would look like 4.
TEST_F(pifs_test, decimal_names) {
    struct {
        const char* name;
        s64 want;
    } cases[] = {
        {"", 0}, {"0", 0}, {"7", 7}, {"01", -1}, {"00", -1}, {"12a", -1}, {"a", -1},
        {"4294967295", 0xFFFFFFFFll}, {"4294967296", -1}, {"4294967300", -1}, {"99999999999", -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(pifs_name_to_number(c.name, u32(strlen(c.name))), c.want) << c.name;
}

TEST_F(pifs_test, mount_options_and_remount_change_nothing_on_failure) {
    struct {
        const char* text;
        int ok;
        u32 gid, level;
    } cases[] = {
        {nullptr, 1, 9, 9}, {"", 1, 9, 9}, {"gid=5", 1, 5, 9}, {"hidepid=2,gid=7", 1, 7, 2},
        {",,hidepid=0,", 1, 9, 0}, {"hidepid=3", 0, 9, 9}, {"gid=x", 0, 9, 9}, {"other", 0, 9, 9},
    };
    for (auto& c : cases) {
        // 9 is in none of the texts, so a 9 left afterwards shows that the parser did not touch
        // that setting: "gid=5" leaves the level at 9. Empty pieces between commas are skipped.
        u32 gid = 9, level = 9;
        int ok = pifs_options_parse(c.text, &gid, &level);
        EXPECT_EQ(ok, c.ok) << (c.text ? c.text : "null");
        if (ok) {
            EXPECT_EQ(gid, c.gid);
            EXPECT_EQ(level, c.level);
        }
    }
    mnt = mount_proc("gid=5");
    ASSERT_FALSE(is_err(mnt));
    EXPECT_EQ(mnt->sb->magic, pifs_magic);
    EXPECT_EQ(mnt->sb->block_size, 1024u);
    EXPECT_EQ(initial_id_namespace.pifs_hide_gid, 5u);
    // A bad option after a good one: the mount fails and the namespace keeps its settings.
    EXPECT_TRUE(is_err(mount_proc("gid=6,hidepid=3")));
    EXPECT_EQ(initial_id_namespace.pifs_hide_gid, 5u);
    // Remount gets writable arrays, not literals. Here hidepid=1 is good by itself, yet the level
    // must stay 0 because the second piece is refused.
    char bad[] = "hidepid=1,bogus";
    EXPECT_EQ(sb_remount(mnt->sb, 0, bad, 0), -einval);
    EXPECT_EQ(initial_id_namespace.pifs_hide_level, 0u);
    char good[] = "hidepid=1";
    EXPECT_EQ(sb_remount(mnt->sb, 0, good, 0), 0);
    EXPECT_EQ(initial_id_namespace.pifs_hide_level, 1u);
    // A second mount finds the same superblock.
    mount_public* again = mount_proc(nullptr);
    ASSERT_FALSE(is_err(again));
    EXPECT_EQ(again->sb, mnt->sb);
    mount_release(again);
}

// Whence 0 sets the position, 1 moves from the current one, and 2 is refused. Negative results are
// refused unless the file's mode has unsigned positions. There sums wrap: INT64_MIN + 1 - 5 is
// INT64_MIN - 4, which comes round to INT64_MAX - 3.
TEST_F(pifs_test, fixed_size_seek) {
    struct {
        s64 from, offset;
        int whence;
        u32 mode;
        s64 want;
    } cases[] = {
        {0, 10, 0, 0, 10},  {10, 5, 1, 0, 15}, {10, -20, 1, 0, -einval}, {0, -1, 0, 0, -einval},
        {0, 3, 2, 0, -einval}, {0, -4096, 0, file_mode_unsigned_positions, -4096},
        // A relative move past the signed range is refused, not wrapped; unsigned files wrap.
        {INT64_MAX - 1, 5, 1, 0, -einval}, {INT64_MIN + 1, -5, 1, file_mode_unsigned_positions, INT64_MAX - 3},
        {-16, 8, 1, file_mode_unsigned_positions, -8},
    };
    for (auto& c : cases) {
        open_file f{};
        f.position = c.from;
        f.mode = c.mode;
        EXPECT_EQ(pifs_fixed_size_seek(&f, c.offset, c.whence), c.want);
    }
}

// A callback that writes a block at the page start and asks the position to move by 1000,
// returning more than the chunk it was given.
int oversize_block(char* page, char** start, u32, int, int* eof, void*) {
    memset(page, 'x', 4000);
    *start = reinterpret_cast<char*>(uptr(1000));
    *eof = 1;
    // The count asked for was ignored, so 4000 bytes lie in the page even for a read of 10. The
    // reader has to clip the copy to 10, while the position still moves by the 1000 put in start.
    return 4000;
}
int whole_text(char* page, char** start, u32, int, int* eof, void*) {
    // The whole text is 12 bytes, newline included. With start null the reader picks the part at
    // the position itself: from 6 it returns the 6 bytes of "world" and the newline and ends at
    // 12, and from 12 it returns 0.
    memcpy(page, "hello world\n", 12);
    *start = nullptr;
    *eof = 1;
    return 12;
}

TEST_F(pifs_test, simple_read_copies_no_more_than_asked) {
    pifs_entry* big = pifs_entry_make("big", 0, nullptr);
    pifs_entry* text = pifs_entry_make("text", 0, nullptr);
    ASSERT_NE(big, nullptr);
    ASSERT_NE(text, nullptr);
    big->simple_read = oversize_block;
    text->simple_read = whole_text;
    mnt = mount_proc(nullptr);
    ASSERT_FALSE(is_err(mnt));
    struct {
        const char* name;
        s64 position;
        u32 count;
        long want;
        s64 want_position;
    } cases[] = {
        {"big", 0, 10, 10, 1000},
        {"text", 0, 5, 5, 5},
        {"text", 6, 100, 6, 12},
        {"text", 12, 100, 0, 12},
    };
    for (auto& c : cases) {
        direntry* d = lookup(mnt->root, c.name);
        ASSERT_FALSE(is_err_or_null(d));
        open_file f{};
        f.path = {mnt, d};
        // Cleared for each case so that the byte just after the wanted count shows an overrun:
        // after 5 bytes of "hello world" the next would be a space, not 0.
        memset(user_good, 0, 64);
        s64 pos = c.position;
        EXPECT_EQ(pifs_legacy_read(&f, reinterpret_cast<char*>(user_good), c.count, &pos), c.want) << c.name;
        EXPECT_EQ(pos, c.want_position) << c.name;
        if (c.want > 0) {
            EXPECT_EQ(user_good[c.want], 0) << c.name;  // nothing past the count
        }
        direntry_put(d);
    }
    // A removed entry's files read -5.
    direntry* d = lookup(mnt->root, "text");
    ASSERT_FALSE(is_err_or_null(d));
    // The direntry found before the removal still leads to the entry, as an open file would, so
    // the read itself must notice the removal and give an error instead of the text.
    pifs_entry_remove("text", nullptr);
    open_file f{};
    f.path = {mnt, d};
    s64 pos = 0;
    EXPECT_EQ(pifs_legacy_read(&f, reinterpret_cast<char*>(user_good), 10, &pos), -eio);
    direntry_put(d);
}

struct listed {
    std::string name;
    s64 position;
    u32 type;
};
int collect(void* buffer, const char* name, int length, s64 position, u64, u32 type) {
    static_cast<std::vector<listed>*>(buffer)->push_back({std::string(name, size_t(length)), position, type});
    return 0;
}

TEST_F(pifs_test, root_lists_entries_self_and_processes_with_hide_levels) {
    // The registry holds just this entry after the reset, which fixes the indexes below: the two
    // dot names, meminfo, self, then the processes by number.
    ASSERT_NE(pifs_entry_make("meminfo", 0, nullptr), nullptr);
    task_record* other = task(self, 1000);
    mnt = mount_proc(nullptr);
    ASSERT_FALSE(is_err(mnt));
    open_file f{};
    f.path = {mnt, mnt->root};
    // The open file is shared by all calls, so the starting position is set on each, and the end
    // position can be read from f afterwards.
    auto list_from = [&](s64 position) {
        std::vector<listed> out;
        f.position = position;
        mnt->root->inode->default_file_ops->readdir(&f, &out, collect);
        return out;
    };
    std::vector<listed> all = list_from(0);
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(all[0].name, ".");
    EXPECT_EQ(all[1].name, "..");
    EXPECT_EQ(all[2].name, "meminfo");
    EXPECT_EQ(all[3].name, "self");
    // self sits at 256 although it is the fourth name listed, and a process sits at 257 plus its
    // number, so process 5 would be at 262. A process's place depends on its number alone, which
    // lets a listing resume after other processes come or go.
    EXPECT_EQ(all[3].position, 256);
    s32 me = pid_of(self), them = pid_of(other);
    EXPECT_EQ(all[4].name, std::to_string(me));
    EXPECT_EQ(all[4].position, 257 + me);
    EXPECT_EQ(all[5].name, std::to_string(them));
    EXPECT_EQ(all[5].type, 4u);
    // The listing ends at 257 + 32768 = 33025, which leaves room for process numbers up to 32767.
    EXPECT_EQ(f.position, 0x8101);
    // Resuming past the first process starts at the next one.
    std::vector<listed> later = list_from(257 + me + 1);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].name, std::to_string(them));
    // Hide level 2: a user that may not look into root's process does not see it listed.
    initial_id_namespace.pifs_hide_level = 2;
    // The hide level is judged against the calling task, so the caller is switched to the uid 1000
    // task. Listing from 256 leaves out the entries before self, which do not matter here.
    run_as(other);
    std::vector<listed> hidden = list_from(256);
    bool saw_root = false, saw_self = false;
    for (auto& l : hidden) {
        saw_root |= l.name == std::to_string(me);
        saw_self |= l.name == std::to_string(them);
    }
    EXPECT_FALSE(saw_root);
    EXPECT_TRUE(saw_self);
    // Its lookup still works, but its attributes answer -2.
    direntry* d = lookup(mnt->root, std::to_string(me).c_str());
    ASSERT_FALSE(is_err_or_null(d));
    kernel_stat_record st{};
    // The attributes must not reveal a hidden process, so the answer is the one for a missing name
    // even though the lookup gave an entry.
    EXPECT_EQ(d->inode->ops->getattr(mount_of(mnt), d, &st), -enoent);
    direntry_put(d);
    // A name with a leading zero is no process directory.
    EXPECT_TRUE(is_err_or_null(lookup(mnt->root, ("0" + std::to_string(them)).c_str())) ||
                lookup(mnt->root, ("0" + std::to_string(them)).c_str())->inode == nullptr);
    run_as(self);
}

// This overload serves the per-task texts, which take a namespace, an id record and the task. All
// its calls write one static buffer, so the text is returned as a copy.
std::string render(int (*show)(text_iterator*, id_namespace*, process_id_record*, task_record*), task_record* t) {
    static char buffer[8192];
    text_iterator it{};
    it.buffer = buffer;
    it.size = sizeof(buffer);
    show(&it, &initial_id_namespace, task_id_record(t, id_link_task), t);
    return std::string(buffer, it.count);
}

// Splits a stat record without being misled by the command name, which may hold spaces or
// newlines. The name ends at the last closing parenthesis, and what follows it is split at spaces.
// In "7 (a b) S 1" the fields are 7, (a b), S and 1.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t close = line.rfind(')');
    out.push_back(line.substr(0, line.find(' ')));
    out.push_back(line.substr(line.find('('), close - line.find('(') + 1));
    std::string rest = line.substr(close + 2);
    size_t at = 0;
    // The record must end in a newline: the step past that last separator brings at to the size of
    // the text and ends the loop.
    while (at < rest.size()) {
        size_t sp = rest.find_first_of(" \n", at);
        out.push_back(rest.substr(at, sp - at));
        at = sp + 1;
    }
    return out;
}

TEST_F(pifs_test, stat_record_and_status_of_a_fake_task) {
    task_record* child = task(self, 1000);
    // Ten bytes are the nine of the name and its closing zero. The newline is there to show how
    // the two texts treat it: raw in the stat record, as an octal escape in the status.
    memcpy(child->command_name, "two\nlines", 10);
    child->run_state = task_state_interruptible;
    std::vector<std::string> own = fields(render(pifs_process_stat, child));
    ASSERT_EQ(own.size(), 47u);
    EXPECT_EQ(own[0], std::to_string(pid_of(child)));
    EXPECT_EQ(own[1], "(two\nlines)");  // raw in the record
    EXPECT_EQ(own[2], "S");
    EXPECT_EQ(own[3], std::to_string(pid_of(self)));
    EXPECT_EQ(own[22], "0");  // no address space: no memory
    EXPECT_EQ(own[25], "0");  // root may look: code addresses as they are
    // A caller that may not look into the task sees 1 for the code range.
    task_record* stranger = task(nullptr, 2000);
    // The stranger has uid 2000 against the child's 1000 and is not root, so the same record is
    // now made for a caller without the right to look.
    run_as(stranger);
    std::vector<std::string> theirs = fields(render(pifs_process_stat, child));
    ASSERT_EQ(theirs.size(), 47u);
    EXPECT_EQ(theirs[25], "1");
    EXPECT_EQ(theirs[26], "1");
    EXPECT_EQ(theirs[27], "0");
    EXPECT_EQ(theirs[34], "0");
    run_as(self);
    std::string status = render(pifs_task_status, child);
    // The 18 characters compared are 6 for the label and its tab and 12 for the name, in which the
    // newline has become four characters. A raw newline would let a command name add a false line
    // to the status.
    EXPECT_EQ(status.substr(0, 18), "Name:\ttwo\\012lines");
    // The newline before Pid keeps the search from stopping inside PPid, so the order of the three
    // lines is what gets compared.
    size_t state = status.find("State:"), pid = status.find("\nPid:"), ppid = status.find("PPid:");
    EXPECT_LT(state, pid);
    EXPECT_LT(pid, ppid);
    EXPECT_NE(status.find("Uid:\t1000\t1000\t1000\t1000\n"), std::string::npos);
    EXPECT_EQ(status.find("VmSize"), std::string::npos);  // no address space, no memory lines
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// A frame has one 8-byte word in these files, so position and count must both be multiples of 8.
// The last case starts at frame 0xFFFFFFFF: adding its two words in 32 bits would give 1 and look
// like a range inside memory.
TEST_F(pifs_test, page_frame_words_alignment_and_the_end_of_memory) {
    char* buffer = reinterpret_cast<char*>(user_good);
    u32 frames = page_frame_limit;
    ASSERT_GT(frames, 16u);
    struct {
        s64 position;
        u32 count;
        long want;
    } cases[] = {
        {4, 8, -einval}, {0, 12, -einval}, {8, 16, 16},
        {s64(frames) * 8 - 8, 64, 8},                // cut at the last frame
        {s64(frames) * 8, 8, 0},                     // at the end
        {s64(0xFFFFFFFFu) * 8, 16, 0},               // far past it: no wrap back into memory
    };
    for (auto& c : cases) {
        s64 pos = c.position;
        EXPECT_EQ(pifs_page_counts_read(nullptr, buffer, c.count, &pos), c.want) << c.position;
        EXPECT_EQ(pos, c.position + (c.want > 0 ? c.want : 0));
    }
    // A free block's first page in the buddy lists: flag bit 10, and no map count.
    u32 free_pfn = 0;
    // A map count of -128 marks the first page of a free block. Frame 0 doubles as "not found"
    // here, so the walk goes on past it and takes the first free block at a higher frame.
    for (u32 pfn = 0; pfn < frames && !free_pfn; pfn++)
        if (pfn_to_page(pfn)->map_count == -128)
            free_pfn = pfn;
    ASSERT_NE(free_pfn, 0u);
    s64 pos = s64(free_pfn) * 8;
    u64 word = 0;
    ASSERT_EQ(pifs_page_flags_read(nullptr, buffer, 8, &pos), 8);
    memcpy(&word, buffer, 8);
    EXPECT_TRUE(word & (u64(1) << 10));
    EXPECT_FALSE(word & (u64(1) << 11));
    pos = s64(free_pfn) * 8;
    ASSERT_EQ(pifs_page_counts_read(nullptr, buffer, 8, &pos), 8);
    memcpy(&word, buffer, 8);
    // The -128 mark must not come through as a count: a free page reads as 0.
    EXPECT_EQ(word, 0u);
    pos = 0;
    EXPECT_EQ(pifs_page_counts_read(nullptr, reinterpret_cast<char*>(user_bad), 8, &pos), -efault);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// 0x8000000 * 50 is 6710886400, more than 32 bits can hold, so the product needs a wider type
// before it is divided by 100.
TEST_F(pifs_test, commit_limit_does_not_wrap) {
    // 128 Mi pages (512 GiB) at 50 percent: the product passes 32 bits.
    EXPECT_EQ(pifs_commit_limit_pages(0x8000000u, 0, 50), 0x4000000u);
    // The second argument is taken off before the percentage: (1000 - 200) * 50 / 100 = 400.
    // Taking it off afterwards would give 300.
    EXPECT_EQ(pifs_commit_limit_pages(1000, 200, 50), 400u);
}

TEST_F(pifs_test, memory_lines_clamp_at_zero) {
    task_record* t = task(self, 0);
    static address_space_record space;
    memset(&space, 0, sizeof(space));
    space.user_count = 100;  // never the last user here
    // The data line is the total less the shared and stack pages, 10 - 8 - 5 = -3, and the library
    // line is the executable pages less the code, 2 * 4 - 32 = -24 kB. In unsigned arithmetic both
    // would print as huge numbers, so they are held at 0.
    space.total_pages = 10;
    space.shared_pages = 8;
    space.stack_pages = 5;   // more shared and stack than total: no data
    space.code_start = 0x8048000;
    space.code_end = 0x8050000;  // 32 kB of code
    space.exec_pages = 2;        // fewer executable pages than the code: no libraries
    t->own_address_space = &space;
    std::string status = render(pifs_task_status, t);
    EXPECT_NE(status.find("VmData:\t       0 kB\n"), std::string::npos) << status;
    EXPECT_NE(status.find("VmLib:\t       0 kB\n"), std::string::npos) << status;
    EXPECT_NE(status.find("VmExe:\t      32 kB\n"), std::string::npos) << status;
    EXPECT_EQ(render(pifs_task_memory_counts_show, t), "10 0 0 8 0 0 0\n");
    t->own_address_space = nullptr;
}

}  // namespace
}  // namespace kern


namespace kern {
namespace {

// A process with the records its adjustment, limit and filter files read and change.
struct adjustable {
    // SetUp points the target task at these members. They live inside the fixture and must not be
    // freed by the code under test, so the space gets a user count of 100 that dropped references
    // do not bring to zero.
    signal_handler_table handlers{};
    process_signal_record signals{};
    address_space_record space{};
};

// Gives a process of uid 1000, a child of the root task, and a mounted file system to reach its
// files through. Calls run as the root task until a test switches with run_as, and such a test
// switches back before it ends.
class pifs_files_test : public pifs_test {
protected:
    adjustable records;
    task_record* target = nullptr;
    void SetUp() override {
        pifs_test::SetUp();
        target = task(self, 1000);
        records.space.user_count = 100;
        records.space.flags = space_dump_filter_default;
        target->handler_table = &records.handlers;
        target->signal_record = &records.signals;
        target->own_address_space = &records.space;
        mnt = mount_proc(nullptr);
        ASSERT_FALSE(is_err(mnt));
    }
    void TearDown() override {
        // Detached before the base teardown, so that nothing there follows the task to a record
        // that belongs to this fixture.
        target->own_address_space = nullptr;
        pifs_test::TearDown();
    }
    // One write, then the file's text, through the process directory's entry.
    long write(const char* name, const char* text) {
        direntry* dir = lookup(mnt->root, std::to_string(pid_of(target)).c_str());
        EXPECT_FALSE(is_err_or_null(dir));
        direntry* d = lookup(dir, name);
        EXPECT_FALSE(is_err_or_null(d)) << name;
        open_file f{};
        f.path = {mnt, d};
        std::strcpy(reinterpret_cast<char*>(user_good), text);
        s64 pos = 0;
        long r = d->inode->default_file_ops->write(&f, reinterpret_cast<char*>(user_good), u32(strlen(text)), &pos);
        direntry_put(d);
        direntry_put(dir);
        return r;
    }
    std::string read(const char* name) {
        direntry* dir = lookup(mnt->root, std::to_string(pid_of(target)).c_str());
        direntry* d = lookup(dir, name);
        open_file f{};
        f.path = {mnt, d};
        s64 pos = 0;
        long n = d->inode->default_file_ops->read(&f, reinterpret_cast<char*>(user_good), 64, &pos);
        direntry_put(d);
        direntry_put(dir);
        // A read that returns nothing or an error comes back as its number in decimal, so an empty
        // file reads "0" and a refusal reads as a negative number.
        return n > 0 ? std::string(reinterpret_cast<char*>(user_good), size_t(n)) : std::to_string(n);
    }
};

// The old scale runs from -17 to 15 and the new one from -1000 to 1000. 3 becomes 3 * 1000 / 17 =
// 176 and 500 becomes 500 * 15 / 1000 = 7. The ends map to the ends: 15 gives 1000, where the
// division would give 882. Surrounding blanks are accepted and counted in the result.
TEST_F(pifs_files_test, the_two_adjustment_scales_store_each_other) {
    struct {
        const char* file;
        const char* text;
        long want;
        const char* other;  // the other scale afterwards, or null
    } cases[] = {
        {"oom_adj", "16", -einval, nullptr},
        {"oom_adj", "-18", -einval, nullptr},
        {"oom_adj", "15\n", 3, "1000\n"},
        {"oom_adj", "-17", 3, "-1000\n"},
        {"oom_adj", "3", 1, "176\n"},
        {"oom_score_adj", "-1000", 5, "-17\n"},
        {"oom_score_adj", " 500 \n", 6, "7\n"},
        {"oom_score_adj", "1001", -einval, nullptr},
        {"oom_score_adj", "x1", -einval, nullptr},
    };
    for (auto& c : cases) {
        EXPECT_EQ(write(c.file, c.text), c.want) << c.file << " " << c.text;
        if (c.other) {
            EXPECT_EQ(read(std::strcmp(c.file, "oom_adj") ? "oom_adj" : "oom_score_adj"), c.other) << c.text;
        }
    }
    // The administrator's last value is the floor for everybody else.
    run_as(target);
    // The last accepted root write was 500, since 1001 and x1 were refused. So 400 is below the
    // floor and 600 is above it.
    EXPECT_EQ(write("oom_score_adj", "400"), -eacces);
    EXPECT_EQ(write("oom_score_adj", "600"), 3);
    EXPECT_EQ(write("oom_adj", "2"), -eacces);  // 600 is 9 on the old scale: lowering
    run_as(self);
    // Without an address space the task has nothing to protect.
    target->own_address_space = nullptr;
    EXPECT_EQ(write("oom_score_adj", "0"), -einval);
}

TEST_F(pifs_files_test, process_and_thread_tables_list_every_entry_with_children_and_timer_slack) {
    auto entries = [&](direntry* dir) {
        std::vector<listed> out;
        open_file f{};
        f.path = {mnt, dir};
        dir->inode->default_file_ops->readdir(&f, &out, collect);
        return out;
    };
    auto has = [](const std::vector<listed>& l, const char* name) {
        return std::any_of(l.begin(), l.end(), [&](const listed& e) { return e.name == name; });
    };
    direntry* process = lookup(mnt->root, std::to_string(pid_of(target)).c_str());
    ASSERT_FALSE(is_err_or_null(process));
    std::vector<listed> own = entries(process);
    // The 2 stands for the dot names. The per-thread table is shorter by five, and "task" is among
    // the names it lacks.
    EXPECT_EQ(own.size(), 2u + 41u);
    direntry* threads = lookup(process, "task");
    ASSERT_FALSE(is_err_or_null(threads));
    direntry* thread = lookup(threads, std::to_string(pid_of(target)).c_str());
    ASSERT_FALSE(is_err_or_null(thread));
    std::vector<listed> its = entries(thread);
    EXPECT_EQ(its.size(), 2u + 36u);
    for (const char* name : {"children", "timerslack_ns", "groups", "placement"}) {
        EXPECT_TRUE(has(own, name)) << name;
        EXPECT_TRUE(has(its, name)) << name;
    }
    EXPECT_FALSE(has(its, "task"));
    direntry_put(thread);
    direntry_put(threads);
    direntry_put(process);
    // Unlike the fixture's read, this one opens and releases the file, because these texts are
    // rendered through state that open sets up. An empty text stays an empty string here, which
    // the first check on children needs.
    auto text = [&](const char* name) {
        direntry* dir = lookup(mnt->root, std::to_string(pid_of(target)).c_str());
        direntry* d = lookup(dir, name);
        open_file f{};
        f.path = {mnt, d};
        EXPECT_EQ(d->inode->default_file_ops->open(d->inode, &f), 0);
        s64 pos = 0;
        long n = d->inode->default_file_ops->read(&f, reinterpret_cast<char*>(user_good), 64, &pos);
        d->inode->default_file_ops->release(d->inode, &f);
        direntry_put(d);
        direntry_put(dir);
        return n >= 0 ? std::string(reinterpret_cast<char*>(user_good), size_t(n)) : std::to_string(n);
    };
    // Children in the order they joined.
    task_record* first = task(target, 1000);
    task_record* second = task(target, 1000);
    // The list is started over so that it holds exactly the two links added next, in that order.
    list_init(&target->children);
    EXPECT_EQ(text("children"), "");
    list_add_tail(&first->sibling_link, &target->children);
    list_add_tail(&second->sibling_link, &target->children);
    EXPECT_EQ(text("children"), std::to_string(pid_of(first)) + " " + std::to_string(pid_of(second)) + "\n");
    target->timer_slack = 50000;
    EXPECT_EQ(text("timerslack_ns"), "50000\n");
    list_init(&target->children);
}

TEST_F(pifs_files_test, limits_dump_filter_and_clearing) {
    resource_limits_default(records.signals.limits);
    records.signals.limits[7] = {1024, 4096};
    std::string limits = render(pifs_limits_show, target);
    EXPECT_EQ(limits.substr(0, limits.find('\n')),
              "Limit                     Soft Limit           Hard Limit           Units     ");
    EXPECT_NE(limits.find("\nMax open files            1024                 4096                 files     \n"),
              std::string::npos)
        << limits;
    EXPECT_NE(limits.find("\nMax cpu time              unlimited            unlimited            seconds   \n"),
              std::string::npos)
        << limits;
    EXPECT_EQ(std::count(limits.begin(), limits.end(), '\n'), 17);
    EXPECT_EQ(read("coredump_filter"), "00000033\n");
    EXPECT_EQ(write("coredump_filter", "0x41\n"), 5);
    // The filter's seven bits sit above two other flag bits: the mask 0x1fc is 0x7f << 2, and 0x41
    // << 2 is 0x104. The read shows them shifted back down, as eight hex digits.
    EXPECT_EQ(records.space.flags & 0x1fc, (0x41u << 2));
    EXPECT_EQ(write("coredump_filter", "zz"), -einval);
    EXPECT_EQ(write("clear_refs", "4"), -einval);
    EXPECT_EQ(write("clear_refs", "0"), -einval);
    EXPECT_EQ(write("clear_refs", "2\n"), 2);
}

}  // namespace
}  // namespace kern

#include "pseudofs/pifs_system.h"
#include "pseudofs/terminal_driver.h"

namespace kern {
namespace {

// The whole driver listing, read in pieces of `piece` bytes.
std::string terminal_listing(u32 piece) {
    open_file f{};
    EXPECT_EQ(pifs_terminal_drivers_open(nullptr, &f), 0);
    std::string out;
    s64 pos = 0;
    // The position is carried from one read to the next, so a small piece makes the listing stop
    // and resume in the middle of records. The loop ends on 0 or on an error.
    for (long n; (n = text_read(&f, reinterpret_cast<char*>(user_good), piece, &pos)) > 0;)
        out.append(reinterpret_cast<char*>(user_good), size_t(n));
    text_release(nullptr, &f);
    return out;
}

TEST_F(pifs_test, terminal_drivers_list_their_ranges_per_major_after_the_built_in_devices) {
    ASSERT_EQ(pifs_terminal_drivers_init(), 0);
    std::string bare = terminal_listing(4096);
    ASSERT_EQ(std::count(bare.begin(), bare.end(), '\n'), 4) << bare;
    EXPECT_EQ(bare.substr(0, 9), "/dev/tty ");
    static const file_ops own_ops = {};
    terminal_driver serial{.major = 4, .minor_start = 64, .type = terminal_type_serial, .subtype = 1,
                           .name = "serial", .node_name = "ttyS", .count = 4, .info_ops = &own_ops};
    // A range crossing into the next major number shows a line for each.
    terminal_driver pty{.major = 136, .minor_start = 0xffffe, .type = terminal_type_pty,
                        .subtype = terminal_subtype_secondary, .name = "pty_secondary", .node_name = "pts", .count = 3};
    // A null name, an unnamed type and a count left at 0 still make one line: unknown, type:9.3
    // and the single minor 7.
    terminal_driver odd{.major = 200, .minor_start = 7, .type = 9, .subtype = 3, .name = nullptr};
    terminal_driver_list_add(&serial);
    terminal_driver_list_add(&pty);
    terminal_driver_list_add(&odd);
    std::string all = terminal_listing(4096);
    EXPECT_EQ(all.substr(0, bare.size()), bare);
    // A major number has 1048576 minors, so three from 0xffffe = 1048574 fill 1048574 and 1048575
    // of major 136 and go on with 0 of 137. Four minors from 64 end at 64 + 4 - 1 = 67.
    EXPECT_EQ(all.substr(bare.size()),
              "serial               /dev/ttyS       4   64-67 serial\n"
              "pty_secondary        /dev/pts      136 1048574-1048575 pty:secondary\n"
              "pty_secondary        /dev/pts      137       0 pty:secondary\n"
              "unknown              /dev/unknown  200       7 type:9.3\n");
    // Seven bytes are fewer than one of the four lines above has, so a line is handed out over
    // several reads. The joined pieces must equal the text read at once.
    EXPECT_EQ(terminal_listing(7), all);  // resumed across every record
    // Only the driver with operations of its own has a file, named after it, holding it.
    mnt = mount_proc(nullptr);
    ASSERT_FALSE(is_err(mnt));
    direntry* tty = lookup(mnt->root, "tty");
    ASSERT_FALSE(is_err_or_null(tty));
    direntry* dir = lookup(tty, "driver");
    ASSERT_FALSE(is_err_or_null(dir));
    direntry* own = lookup(dir, "serial");
    ASSERT_FALSE(is_err_or_null(own));
    ASSERT_NE(own->inode, nullptr);
    EXPECT_EQ(own->inode->mode, inode_mode_regular | 0444);
    EXPECT_EQ(pifs_inode_of(own->inode)->entry->data, &serial);
    direntry_put(own);
    ASSERT_NE(serial.info_entry, nullptr);
    EXPECT_EQ(pty.info_entry, nullptr);
    pifs_terminal_drivers_register(&serial);  // once only
    terminal_driver_list_remove(&serial);
    EXPECT_EQ(serial.info_entry, nullptr);
    direntry* gone = lookup(dir, "serial");
    // A name that is gone can show as an error, as null or as an entry without an inode. The last
    // still holds a reference, which is put below.
    EXPECT_TRUE(is_err_or_null(gone) || gone->inode == nullptr);
    if (!is_err_or_null(gone))
        direntry_put(gone);
    direntry_put(dir);
    direntry_put(tty);
    // The drivers are locals, so they have to leave the list before the function returns. The
    // final listing must equal the first one, which shows that no line of theirs stayed.
    terminal_driver_list_remove(&pty);
    terminal_driver_list_remove(&odd);
    EXPECT_EQ(terminal_listing(4096), bare);
}

TEST_F(pifs_test, device_list_has_510_positions_and_a_heading_at_each_half) {
    static char buffer[4096];
    // Does one read at a single position: start, show if there is a record, and stop in either
    // case. The flag returned tells a position past the end from a record that shows no text.
    auto at = [](u64 position) {
        text_iterator it{};
        it.buffer = buffer;
        it.size = sizeof(buffer);
        void* record = pifs_devices_ops.start(&it, &position);
        std::string shown;
        if (record) {
            pifs_devices_ops.show(&it, record);
            shown.assign(buffer, it.count);
        }
        pifs_devices_ops.stop(&it, record);
        return std::make_pair(record != nullptr, shown);
    };
    EXPECT_EQ(at(0).second.substr(0, 19), "Character devices:\n");
    // Positions 0 to 254 are the character half and 255 to 509 the block half, 255 each. The
    // heading comes with the first position of a half, so 256 has none.
    EXPECT_EQ(at(255).second.substr(0, 16), "\nBlock devices:\n");
    EXPECT_EQ(at(256).second.find("devices"), std::string::npos);
    EXPECT_TRUE(at(509).first);
    EXPECT_FALSE(at(510).first);
    text_iterator it{};
    u64 position = 509;
    void* last = pifs_devices_ops.start(&it, &position);
    EXPECT_EQ(pifs_devices_ops.next(&it, last, &position), nullptr);
    // The position moves on to 510 even though next returns null, so a following read starts past
    // the end and does not show the last record again.
    EXPECT_EQ(position, 510u);
}

}  // namespace
}  // namespace kern

#include "pseudofs/pifs_event_ring.h"

namespace kern {
namespace {

// A claim adds one to the counter and takes the result modulo 250 as the slot: from 256 it takes
// 257 - 250 = 7, and from 0 it takes slot 1. At 0x7fffffff the counter goes back to 0 instead of
// overflowing.
TEST(event_ring, claims_go_round_the_ring_and_start_over_past_the_largest_count) {
    eventring_counter = 0;
    EXPECT_EQ(eventring_claim(), &eventring[1]);
    eventring_counter = 248;
    EXPECT_EQ(eventring_claim(), &eventring[249]);
    EXPECT_EQ(eventring_claim(), &eventring[0]);  // 250 wraps to the first slot
    // Puts an old value in the slot about to be claimed, to show that a claim hands it out
    // cleared.
    eventring[7].first = 99;
    eventring_counter = 256;
    eventring_slot* s = eventring_claim();
    EXPECT_EQ(s, &eventring[7]);
    EXPECT_EQ(s->first, 0u);
    eventring_counter = 0x7fffffff;
    EXPECT_EQ(eventring_claim(), &eventring[0]);
    EXPECT_EQ(eventring_counter, 0);
}

}  // namespace
}  // namespace kern

#include "memory/pages/page_alloc.h"
#include "memory/space/fault.h"

namespace kern {
namespace {

// Every line of the memory statistics from one start, as (name, value).
std::vector<std::pair<std::string, u64>> statistics_lines(u64 from) {
    static char buffer[256];
    std::vector<std::pair<std::string, u64>> out;
    text_iterator it{};
    it.buffer = buffer;
    it.size = sizeof(buffer);
    u64 position = from;
    void* r = pifs_memory_statistics_ops.start(&it, &position);
    for (; r && !is_err(r); r = pifs_memory_statistics_ops.next(&it, r, &position)) {
        it.count = 0;
        pifs_memory_statistics_ops.show(&it, r);
        std::string line(buffer, it.count);
        size_t space = line.find(' ');
        out.emplace_back(line.substr(0, space), std::stoull(line.substr(space + 1)));
    }
    pifs_memory_statistics_ops.stop(&it, r);
    return out;
}

u64 value_of(const std::vector<std::pair<std::string, u64>>& lines, const char* name) {
    for (auto& l : lines)
        if (l.first == name)
            return l.second;
    ADD_FAILURE() << name << " missing";
    return 0;
}

TEST_F(pifs_test, memory_statistics_show_81_lines_from_counters_the_system_keeps) {
    auto before = statistics_lines(0);
    ASSERT_EQ(before.size(), 81u);
    struct {
        u32 line;
        const char* name;
    } landmarks[] = {{0, "nr_free_pages"}, {26, "nr_anon_transparent_hugepages"}, {27, "nr_dirty_threshold"},
                     {29, "pgpgin"},       {33, "pgalloc_dma"},  {40, "pgfault"},  {41, "pgmajfault"},
                     {46, "pgsteal_kswapd_dma"}, {69, "allocstall"}, {80, "unevictable_pgs_mlockfreed"}};
    for (auto& l : landmarks)
        EXPECT_EQ(before[l.line].first, l.name) << l.line;
    // Faults and submitted sectors are counted; sectors show as kB.
    fault_count(nullptr, fault_major);
    fault_count(nullptr, 0);
    memory_event_add(ev_sectors_in, 6);
    memory_event_add(ev_sectors_out, 2);
    auto after = statistics_lines(0);
    // Both faults count in pgfault, and the one flagged major counts in pgmajfault too, hence 2
    // and 1.
    EXPECT_EQ(value_of(after, "pgfault"), value_of(before, "pgfault") + 2);
    EXPECT_EQ(value_of(after, "pgmajfault"), value_of(before, "pgmajfault") + 1);
    EXPECT_EQ(value_of(after, "pgpgin"), (memory_event_sum(ev_sectors_in)) / 2);
    EXPECT_EQ(value_of(after, "pgpgout"), (memory_event_sum(ev_sectors_out)) / 2);
    EXPECT_EQ(value_of(after, "pswpin"), 0u);
    // A read resumed inside the text starts at its line; past the last there is nothing.
    auto tail = statistics_lines(79);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[1].first, "unevictable_pgs_mlockfreed");
    EXPECT_TRUE(statistics_lines(81).empty());
}

}  // namespace
}  // namespace kern

#include "base/net_namespace.h"
#include "core/identity/namespace_set.h"
#include "pseudofs/pifs_net.h"

namespace kern {
namespace {

TEST_F(pifs_test, a_tasks_net_directory_shows_its_namespaces_registered_files) {
    // Registers the "dev" file that the listings below expect. SetUp reset the net files, so this
    // has to come first.
    ASSERT_EQ(pifs_net_files_init(), 0);
    mnt = mount_proc(nullptr);
    ASSERT_FALSE(is_err(mnt));
    direntry* pid_dir = lookup(mnt->root, std::to_string(pid_of(self)).c_str());
    ASSERT_FALSE(is_err_or_null(pid_dir));
    direntry* net = lookup(pid_dir, "net");
    ASSERT_FALSE(is_err_or_null(net));
    ASSERT_NE(net->inode, nullptr);
    open_file dir{};
    dir.path = {mnt, net};
    // readdir moves the position of the shared open file, so it goes back to 0 before each
    // listing.
    auto names = [&] {
        std::vector<listed> out;
        dir.position = 0;
        EXPECT_EQ(net->inode->default_file_ops->readdir(&dir, &out, collect), 1);
        std::vector<std::string> n;
        for (auto& l : out)
            n.push_back(l.name);
        return n;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{".", "..", "dev"}));
    // A file made later in the namespace shows at once; its removal takes it away.
    ASSERT_NE(pifs_net_create(&initial_net_namespace, "extra", 0, nullptr), nullptr);
    EXPECT_EQ(names(), (std::vector<std::string>{".", "..", "extra", "dev"}));
    kernel_stat_record st{};
    ASSERT_EQ(net->inode->ops->getattr(mount_of(mnt), net, &st), 0);
    EXPECT_EQ(st.links, 2u);
    pifs_net_remove(&initial_net_namespace, "extra");
    EXPECT_EQ(names(), (std::vector<std::string>{".", "..", "dev"}));

    // The file opens through its namespace and reads its headings.
    direntry* dev = lookup(net, "dev");
    ASSERT_FALSE(is_err_or_null(dev));
    ASSERT_NE(dev->inode, nullptr);
    open_file f{};
    f.path = {mnt, dev};
    const file_ops* ops = dev->inode->default_file_ops;
    ASSERT_EQ(ops->open(dev->inode, &f), 0);
    s64 pos = 0;
    long n = ops->read(&f, reinterpret_cast<char*>(user_good), 64, &pos);
    EXPECT_EQ(n, 64);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(user_good), 7), "Inter-|");
    EXPECT_EQ(ops->release(dev->inode, &f), 0);
    direntry_put(dev);

    // A task without a namespace set has nothing in its directory.
    namespace_set* saved = self->namespaces;
    self->namespaces = nullptr;
    direntry* missing = lookup(net, "dev");
    EXPECT_TRUE(is_err(missing) || !missing->inode);
    if (!is_err_or_null(missing))
        direntry_put(missing);
    dir.position = 0;
    std::vector<listed> none;
    EXPECT_EQ(net->inode->default_file_ops->readdir(&dir, &none, collect), -einval);
    self->namespaces = saved;
    direntry_put(net);
    direntry_put(pid_dir);
}

}  // namespace
}  // namespace kern

#include <atomic>
#include <thread>

#include "pseudofs/tests/idle_cpu_runner.h"
#include "sched/core/run_queue.h"

namespace kern {
namespace {

// An entry whose read lasts until its remover has gone to sleep waiting for it.
struct slow_entry {
    // File operations are plain functions without a context argument, so what they share with the
    // test is static. The atomics pass between the reading thread and the removing one.
    static inline pifs_entry* entry;
    static inline std::atomic<bool> removed{false};
    static inline std::atomic<int> releases{0};
    static inline std::atomic<bool> remover_returned_early{false};
    static inline std::atomic<bool> inside{false};
    // Returns after the remover has named a waiter or, if the remover did not wait, after it has
    // finished. The second way out lets a wrong remover fail the test instead of hanging it.
    static long read(open_file*, char*, u32, s64*) {
        inside = true;  // the remover starts now, with this call counted as a user
        // A remover that did not wait would come back without ever naming a waiter.
        while (!__atomic_load_n(&entry->removal_waiter, __ATOMIC_ACQUIRE) && !removed)
            std::this_thread::yield();
        // The remover waits: it must not have returned while this call runs.
        for (int i = 0; i < 1000; i++)
            std::this_thread::yield();
        // The thousand yields before this give a remover that was let go too soon the time to set
        // removed; a true value here fails the test.
        remover_returned_early = removed.load();
        return 7;
    }
    // The remover calls this for a file that is still open, and the later close could call it
    // again, so the calls are counted.
    static int release(inode_record*, open_file*) {
        releases++;
        return 0;
    }
};
const file_ops slow_ops = {.read = slow_entry::read, .release = slow_entry::release};

TEST_F(pifs_test, removal_waits_for_a_running_read_and_releases_open_files_once) {
    slow_entry::entry = pifs_entry_make_with_data("slow", 0, nullptr, &slow_ops, nullptr);
    ASSERT_NE(slow_entry::entry, nullptr);
    slow_entry::removed = false;
    slow_entry::releases = 0;
    mnt = mount_proc(nullptr);
    ASSERT_FALSE(is_err(mnt));
    direntry* d = lookup(mnt->root, "slow");
    ASSERT_FALSE(is_err_or_null(d));
    open_file f{};
    f.path = {mnt, d};
    const file_ops* ops = d->inode->default_file_ops;
    ASSERT_EQ(ops, &pifs_forwarding_file_ops);
    ASSERT_EQ(ops->open(d->inode, &f), 0);
    // The running read keeps looking at the entry's removal_waiter while the removal goes on. This
    // reference keeps the entry in being until the put at the end of the test.
    pifs_entry_get(slow_entry::entry);
    slow_entry::inside = false;
    // The remover starts once the read below is inside the publisher's call.
    std::thread remover([] {
        while (!slow_entry::inside)
            std::this_thread::yield();
        run_as_cpu1_idle([] {
            pifs_entry_remove("slow", nullptr);
            // Set after the removal has returned, so a true value means that the remover has
            // finished its wait.
            slow_entry::removed = true;
        });
    });
    s64 pos = 0;
    EXPECT_EQ(ops->read(&f, reinterpret_cast<char*>(user_good), 8, &pos), 7);
    remover.join();
    EXPECT_FALSE(slow_entry::remover_returned_early);
    EXPECT_TRUE(slow_entry::removed);
    EXPECT_EQ(slow_entry::releases, 1);  // the remover released the open file
    EXPECT_EQ(ops->read(&f, reinterpret_cast<char*>(user_good), 8, &pos), -eio);
    EXPECT_EQ(ops->release(d->inode, &f), 0);
    EXPECT_EQ(slow_entry::releases, 1);  // not again at close
    pifs_entry_put(slow_entry::entry);
    direntry_put(d);
}

}  // namespace
}  // namespace kern

#include "pseudofs/pifs_system.h"
#include "vfs/files/file_lock.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/superblock.h"

namespace kern {
namespace {

std::string lock_line(const lock_record& r, bool waiter = false) {
    char buffer[160] = {};
    text_iterator it{};
    it.buffer = buffer;
    it.size = sizeof buffer;
    lock_list_show_one(&it, &r, 3, waiter);
    return std::string(buffer, it.count);
}

// The lock listing's line for each kind of record: the kind and mode words, the type, the file
// or its absence, and the range (records other than byte ranges cover the whole file).
TEST_F(pifs_test, lock_lines_name_the_kind_mode_type_file_and_range) {
    mount_public* m = mount_fresh();
    direntry* plain = add_child(m->root, "plain");
    direntry* mandatory = add_child(m->root, "mandatory", inode_mode_regular | 02644);
    // A lock shows as MANDATORY when the superblock has this flag and the file's mode has the
    // set-group-id bit without group execute, as 02644 does. "plain" lies on the same superblock
    // and stays ADVISORY.
    m->sb->flags |= sb_mandatory_locks;
    open_file on_plain{}, on_mandatory{};
    on_plain.path.entry = plain;
    on_mandatory.path.entry = mandatory;
    char dev[16];
    snprintf(dev, sizeof dev, "%02x:%02x", u32(m->sb->device_number >> 20), u32(m->sb->device_number & 0xfffff));
    auto at = [&](direntry* e) { return std::string(dev) + ":" + std::to_string(e->inode->number) + " "; };
    // A lease shows ACTIVE at rest, BREAKING with an unlock pending and BREAKER for a waiter. The
    // last case has no kind flag and an end of 0, yet shows EOF, because the end is printed for
    // byte ranges alone.
    const struct {
        u32 flags;
        u8 type;
        open_file* file;
        s64 start, end;
        bool waiter;
        std::string want;
    } cases[] = {
        {lock_flag_range, lock_type_write, &on_plain, 10, 19, false, "3: POSIX  ADVISORY  WRITE 7 " + at(plain) + "10 19\n"},
        {lock_flag_range, lock_type_read, &on_mandatory, 5, lock_offset_max, false,
         "3: POSIX  MANDATORY READ  7 " + at(mandatory) + "5 EOF\n"},
        {lock_flag_range, lock_type_write, &on_plain, 0, 4, true, "3: -> POSIX  ADVISORY  WRITE 7 " + at(plain) + "0 4\n"},
        {lock_flag_range | lock_flag_access, lock_type_read, nullptr, 0, 9, false, "3: ACCESS *NOINODE* READ  7 <none>:0 0 9\n"},
        {lock_flag_whole_file, lock_type_write, &on_plain, 0, lock_offset_max, false,
         "3: FLOCK  ADVISORY  WRITE 7 " + at(plain) + "0 EOF\n"},
        {lock_flag_whole_file, lock_type_share | 0x40, &on_plain, 0, lock_offset_max, false,
         "3: FLOCK  MSNFS     READ  7 " + at(plain) + "0 EOF\n"},
        {lock_flag_lease, lock_type_read, &on_plain, 0, lock_offset_max, false, "3: LEASE  ACTIVE    READ  7 " + at(plain) + "0 EOF\n"},
        {lock_flag_lease | lock_flag_unlock_pending, lock_type_unlock, &on_plain, 0, lock_offset_max, false,
         "3: LEASE  BREAKING  UNLCK 7 " + at(plain) + "0 EOF\n"},
        {lock_flag_lease, lock_type_write, nullptr, 0, lock_offset_max, true, "3: -> LEASE  BREAKER   WRITE 7 <none>:0 0 EOF\n"},
        {0, lock_type_read, nullptr, 0, 0, false, "3: UNKNOWN  UNKNOWN  READ  7 <none>:0 0 EOF\n"},
    };
    for (const auto& c : cases) {
        lock_record r{};
        r.flags = c.flags;
        r.type = c.type;
        r.file = c.file;
        r.pid = 7;
        r.start = c.start;
        r.end = c.end;
        EXPECT_EQ(lock_line(r, c.waiter), c.want);
    }
    // The flag is taken back and the two children are dropped with the tree before the mount
    // itself goes.
    m->sb->flags &= ~sb_mandatory_locks;
    direntry_subtree_release(m->root);
    unmount(m);
}

}  // namespace
}  // namespace kern

#include "core/identity/namespace_set.h"
#include "vfs/exec/dumpable.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/mount.h"

namespace kern {
namespace {

// The cached name of dir's child, with a reference, or null.
direntry* cached(direntry* dir, const std::string& name) {
    // Looks in the name cache alone and does not ask the file system, so it cannot bring a dropped
    // name back the way lookup would.
    name_record q = name_record_of(name.c_str());
    return direntry_lookup(dir, &q);
}

TEST_F(pifs_files_test, a_namespace_file_follows_its_task_into_a_namespace_it_unshared) {
    mount_ns_record first{}, second{};
    first.count = second.count = 100;  // never the last put
    // Both sets are copies of the initial one and differ in the mount namespace alone, so the uts
    // file has no reason to change. The counts of 100 keep the code under test from freeing these
    // locals.
    namespace_set before = initial_namespace_set, after = initial_namespace_set;
    before.ref_count = after.ref_count = 100;
    before.mount_ns = &first;
    after.mount_ns = &second;
    namespace_set* saved = target->namespaces;
    target->namespaces = &before;
    direntry* process = lookup(mnt->root, std::to_string(pid_of(target)).c_str());
    ASSERT_FALSE(is_err_or_null(process));
    direntry* ns = lookup(process, "ns");
    ASSERT_FALSE(is_err_or_null(ns));
    // Returns the inode number with the namespace object behind it. The entry is put at once but
    // can stay in the cache, so the next call tests whether a cached name is checked again.
    auto named = [&](const char* kind) {
        direntry* d = lookup(ns, kind);
        EXPECT_FALSE(is_err_or_null(d)) << kind;
        EXPECT_NE(d->inode, nullptr) << kind;
        std::pair<u64, void*> r = {d->inode->number, pifs_inode_of(d->inode)->ns_private};
        direntry_put(d);
        return r;
    };
    auto old_mnt = named("mnt");
    auto old_uts = named("uts");
    EXPECT_EQ(old_mnt.second, &first);
    EXPECT_EQ(named("mnt"), old_mnt);  // nothing changed: the same name and inode
    // The task unshares its mount namespace: the file names the new one, under a new number;
    // the kinds it kept stay as they were.
    target->namespaces = &after;
    auto new_mnt = named("mnt");
    EXPECT_EQ(new_mnt.second, &second);
    EXPECT_NE(new_mnt.first, old_mnt.first);
    EXPECT_EQ(named("uts"), old_uts);
    // A task without a set has no namespace files: the cached name goes.
    target->namespaces = nullptr;
    direntry* gone = lookup(ns, "mnt");
    EXPECT_TRUE(is_err(gone) || !gone->inode);
    if (!is_err_or_null(gone))
        direntry_put(gone);
    target->namespaces = saved;
    direntry_put(ns);
    direntry_put(process);
    rcu_callbacks_run();
}

TEST_F(pifs_files_test, an_ordinary_process_reads_its_own_descriptor_information) {
    auto* table = static_cast<descriptor_table*>(sized_alloc(sizeof(descriptor_table), alloc_kernel));
    fd_table_init(table);
    target->files = table;
    // With dumpable memory the entries belong to the task's own uid and gid, 1000; the later
    // change to 0 turns the owner to root.
    mm_dumpable_set(&records.space, 1);
    resource_limits_default(records.signals.limits);
    // fd_alloc and fd_slot_install take no task and work on the caller's table, so the target has
    // to be the running task from here on.
    run_as(target);
    open_file* file = file_object_alloc();
    ASSERT_NE(file, nullptr);
    file->mode = file_mode_read;
    file->status_flags = 02;
    ASSERT_EQ(fd_alloc(3, 0), 3);
    fd_slot_install(3, file);
    direntry* process = lookup(mnt->root, std::to_string(pid_of(target)).c_str());
    ASSERT_FALSE(is_err_or_null(process));
    for (const char* dir_name : {"fdinfo", "fd"}) {
        SCOPED_TRACE(dir_name);
        direntry* dir = lookup(process, dir_name);
        ASSERT_FALSE(is_err_or_null(dir));
        direntry* d = lookup(dir, "3");
        ASSERT_FALSE(is_err_or_null(d));
        ASSERT_NE(d->inode, nullptr);
        EXPECT_EQ(d->inode->owner, 1000u);
        EXPECT_EQ(d->inode->group, 1000u);
        if (!strcmp(dir_name, "fdinfo")) {
            EXPECT_EQ(inode_access_check(d->inode, may_read), 0);
            open_file f{};
            f.path = {mnt, d};
            ASSERT_EQ(d->inode->default_file_ops->open(d->inode, &f), 0);
            s64 pos = 0;
            long n = d->inode->default_file_ops->read(&f, reinterpret_cast<char*>(user_good), 64, &pos);
            ASSERT_GT(n, 0);
            // The status flags 02 are printed in octal with a leading zero, the position in
            // decimal.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(user_good), size_t(n)), "pos:\t0\nflags:\t02\n");
            d->inode->default_file_ops->release(d->inode, &f);
        }
        direntry_put(d);
        // Revalidation follows the task: once its memory is not dumpable, root owns the file.
        mm_dumpable_set(&records.space, 0);
        d = lookup(dir, "3");
        ASSERT_FALSE(is_err_or_null(d));
        EXPECT_EQ(d->inode->owner, 0u);
        direntry_put(d);
        mm_dumpable_set(&records.space, 1);
        direntry_put(dir);
    }
    direntry_put(process);
    run_as(self);
    task_files_exit(target);
    rcu_callbacks_run();
}

TEST_F(pifs_files_test, exit_drops_a_threads_names_at_the_root_and_under_its_leaders_task_directory) {
    task_record* thread = make_thread(target);
    thread->use_count = 1;
    std::string leader_name = std::to_string(pid_of(target));
    std::string thread_name = std::to_string(task_number_ns(thread, id_link_task, &initial_id_namespace));
    direntry* process = lookup(mnt->root, leader_name.c_str());
    ASSERT_FALSE(is_err_or_null(process));
    direntry* threads = lookup(process, "task");
    ASSERT_FALSE(is_err_or_null(threads));
    direntry* own = lookup(threads, thread_name.c_str());
    ASSERT_FALSE(is_err_or_null(own));
    ASSERT_NE(own->inode, nullptr);
    // Looked up and put: the name can now sit in the cache without a holder. The same is done at
    // the root, and these two names are what the exit has to clear away.
    direntry_put(own);
    direntry* top = lookup(mnt->root, thread_name.c_str());
    ASSERT_FALSE(is_err_or_null(top));
    direntry_put(top);
    pifs_task_exit_flush(thread);
    // Checked through cached, since lookup could make the name anew while the thread's records
    // still exist.
    direntry* left = cached(threads, thread_name);
    EXPECT_EQ(left, nullptr);
    if (left)
        direntry_put(left);
    left = cached(mnt->root, thread_name);
    EXPECT_EQ(left, nullptr);
    if (left)
        direntry_put(left);
    // The leader's own names stay.
    direntry* leader = cached(mnt->root, leader_name);
    EXPECT_NE(leader, nullptr);
    if (leader)
        direntry_put(leader);
    direntry_put(threads);
    direntry_put(process);
}

}  // namespace
}  // namespace kern

#include "core/identity/per_user.h"

namespace kern {
namespace {

TEST_F(pifs_files_test, status_and_stat_show_the_signal_queue_and_resident_limits_the_process_has) {
    resource_limits_default(records.signals.limits);
    // Soft and hard limits differ so that the checks show which one is printed: 77 and 123456 are
    // the soft ones.
    records.signals.limits[resource_limit_resident] = {123456, 200000};
    records.signals.limits[resource_limit_pending_signals] = {77, 80};
    // The count belongs to the user record, which other tasks may share, so it is put back at the
    // end.
    s32 saved = target->real_credentials->user->pending_signals;
    target->real_credentials->user->pending_signals = 3;
    target->allowed_memory_nodes = 1;
    std::string status = render(pifs_task_status, target);
    EXPECT_NE(status.find("\nSigQ:\t3/77\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nMems_allowed:\t1\nMems_allowed_list:\t0\nvoluntary_ctxt_switches:"), std::string::npos)
        << status;
    target->own_address_space = nullptr;  // no saved user registers to read on the host
    std::vector<std::string> stat = fields(render(pifs_process_stat, target));
    ASSERT_EQ(stat.size(), 47u);
    EXPECT_EQ(stat[24], "123456");
    target->real_credentials->user->pending_signals = saved;
}

}  // namespace
}  // namespace kern
