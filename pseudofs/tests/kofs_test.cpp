// The kernel-object file system on the host: name hashes, tags and duplicates, listings that
// resume across additions, attribute reads, writes and polls, binary clipping, link texts,
// groups, attribute changes, and the CPU directory every boot publishes.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/block/block_layer.h"
#include "base/block/disk_files.h"
#include "base/device.h"
#include "memory/objects/dma_pool.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_device_file.h"
#include "core/kernel/params.h"
#include "core/kernel/profiler.h"
#include "pseudofs/kofs.h"
#include "pseudofs/ptynode_fs.h"
#include "vfs/files/file_status.h"
#include "vfs/files/open_file.h"
#include "vfs/names/attr_change.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/fs_type.h"
#include "vfs/tests/vfs_fixture.h"
#include "vfs/writeback/backing_device.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/mce/mce_corrected_irq.h"

namespace kern {
namespace {

// The tests build small trees of kernel objects, mount the file system and call its inode and file
// operations directly, with user_good standing in for a caller's buffer. The fixture starts each
// test from a reset tree and a fresh mount, and its helpers turn paths into direntries, open
// files, listings and link texts. Attribute callbacks report into the global probe, whose count of
// shows appears in the text read, so a test can tell a refilled page from a kept one. The later
// tests publish real users of the tree, such as CPUs, parameters, disks and backing devices, and
// compare their files with the records behind them.
struct attr_probe {
    int shows = 0;
    std::string stored;
    size_t stored_count = 0;
    bool terminated = false;
};
attr_probe probe;

// The running count in the text makes each fill distinct: the first show of "value" gives "value
// 1" and a line feed, the next one "value 2".
long probe_show(kernel_object*, kofs_attribute* a, char* page) {
    probe.shows++;
    return snprintf(page, 4096, "%s %d\n", a->name, probe.shows);
}
long probe_store(kernel_object*, kofs_attribute*, const char* text, size_t count) {
    probe.stored.assign(text, count);
    probe.stored_count = count;
    // Looks one byte past the counted text, which a store may do only because the buffer handed to
    // it is terminated there.
    probe.terminated = text[count] == 0;
    return long(count);
}
const kobj_attr_ops probe_ops = {.show = probe_show, .store = probe_store, .ns = nullptr};
const kernel_object_type probe_type = {.release = nullptr, .attr_ops = &probe_ops};

class kofs_test : public vfs_test {
protected:
    mount_public* mnt = nullptr;
    std::vector<kernel_object*> objects;

    void SetUp() override {
        vfs_test::SetUp();
        // The tree is global, so the entries of the test before must go before kofs_init builds a
        // new one. The probe is cleared as well, which lets the tests expect show counts from 1.
        kofs_reset();
        list_init(&kofs_fs_type.superblocks);
        probe = {};
        ASSERT_EQ(kofs_init(), 0);
        mnt = fstype_mount_into(&kofs_fs_type, 0, "sysfs", nullptr);
        ASSERT_FALSE(is_err(mnt));
    }
    void TearDown() override {
        // Deferred callbacks run once for what the test queued and again for what releasing the
        // mount queued. Both must be finished before the objects are deleted, as a late callback
        // could still reach one.
        rcu_callbacks_run();
        mount_release(mnt);
        rcu_callbacks_run();
        for (kernel_object* o : objects) delete o;  // the tree lived in this test's memory
        vfs_test::TearDown();
    }
    // A null parent puts the object at the top of the tree. The fixture keeps the pointer and
    // deletes the object in TearDown; the types used here have no release function, so
    // kernel_object_del in a test takes it out of the tree without freeing it.
    kernel_object* object(const char* name, kernel_object* parent = nullptr, const kernel_object_type* type = &probe_type) {
        auto* o = new kernel_object;
        kernel_object_init(o, type);
        EXPECT_EQ(kernel_object_add(o, parent, name), 0);
        objects.push_back(o);
        return o;
    }
    // The directory's mutex is held around the lookup. The result may be an error pointer or a
    // direntry without an inode, which walk sorts out for its callers.
    direntry* lookup(direntry* dir, const std::string& name) {
        mutex_acquire(&dir->inode->mutex);
        direntry* d = lookup_single_name(name.c_str(), dir, int(name.size()));
        mutex_release(&dir->inode->mutex);
        return d;
    }
    // An empty path runs no step and gives the mount's root with a reference of its own. For "a/b"
    // the loop looks up "a", then "b" in it, dropping the parent after each step. The caller puts
    // the result.
    direntry* walk(const std::string& path) {
        direntry* d = direntry_hold(mnt->root);
        for (size_t at = 0; !is_err_or_null(d) && at < path.size();) {
            size_t slash = path.find('/', at);
            std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            direntry* next = lookup(d, part);
            direntry_put(d);
            d = next;
            at = slash == std::string::npos ? path.size() : slash + 1;
        }
        if (is_err_or_null(d)) return nullptr;
        // A direntry without an inode records that the name does not exist; it still holds a
        // reference, which has to be dropped before reporting null.
        if (!d->inode) {
            direntry_put(d);
            return nullptr;
        }
        return d;
    }
    // One open file with the direntry reference that keeps it valid. A non-zero err means the open
    // was refused, and close then skips the release.
    struct opened {
        direntry* d = nullptr;
        open_file f{};
        int err = 0;
    };
    // Opens the file at path with the mode bits (1 read, 2 write).
    void open(opened* o, const std::string& path, u32 mode = file_mode_read) {
        o->d = walk(path);
        ASSERT_NE(o->d, nullptr) << path;
        o->f.path = {mnt, o->d};
        o->f.mode = mode;
        o->f.ops = o->d->inode->default_file_ops;
        // A file without an open operation counts as opened.
        o->err = o->f.ops->open ? o->f.ops->open(o->d->inode, &o->f) : 0;
    }
    void close(opened* o) {
        // Release pairs with a successful open alone, while the direntry reference is dropped in
        // both cases.
        if (!o->err && o->f.ops->release) o->f.ops->release(o->d->inode, &o->f);
        direntry_put(o->d);
    }
    // The position is a copy, so what the read adds to it is lost and each call reads exactly
    // where it says. An error and an end of file both come back as an empty string; pass result to
    // tell them apart.
    std::string read_at(opened* o, s64 pos, u32 count = 100, long* result = nullptr) {
        memset(user_good, 0, count + 1);
        long r = o->f.ops->read(&o->f, reinterpret_cast<char*>(user_good), count, &pos);
        if (result) *result = r;
        return r > 0 ? std::string(reinterpret_cast<char*>(user_good), size_t(r)) : std::string();
    }
    // Reads at most 100 bytes, the default of read_at, so a longer text comes back cut. A refused
    // open gives "".
    std::string cat(const std::string& path) {
        opened o;
        open(&o, path);
        std::string s = o.err ? "" : read_at(&o, 0);
        close(&o);
        return s;
    }
    struct listed {
        std::string name;
        s64 pos;
    };
    // Lists the directory from the position, taking at most `take` entries.
    std::vector<listed> list(open_file* f, size_t take = 1000) {
        struct ctx {
            std::vector<listed> out;
            size_t take;
        } c{{}, take};
        // The callback captures nothing, so that it converts to a plain function pointer; its
        // state travels through the buffer argument instead.
        f->ops->readdir(f, &c, [](void* buf, const char* name, int len, s64 pos, u64, u32) {
            auto* c = static_cast<ctx*>(buf);
            // Returning 1 refuses the entry at hand without recording it. The open file's position
            // then stays at that entry, and a later call with the same open file begins there.
            if (c->out.size() == c->take) return 1;
            c->out.push_back({std::string(name, size_t(len)), pos});
            return 0;
        });
        return c.out;
    }
    // Sorted, because a listing comes in hash order. The result includes "." and "..", so an empty
    // directory gives two names and a missing path none.
    std::vector<std::string> names(const std::string& path) {
        direntry* d = walk(path);
        std::vector<std::string> out;
        if (!d) return out;
        open_file f{};
        f.path = {mnt, d};
        f.ops = d->inode->default_file_ops;
        for (auto& l : list(&f)) out.push_back(l.name);
        f.ops->release(d->inode, &f);
        direntry_put(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The disk points at the queue beside it, so the pair must not be moved or copied after setup.
    // The tests keep it behind a unique_ptr.
    struct test_disk {
        block_queue q{};
        block_disk d{};
    };
    // The number holds the major from bit 20 up and the minor below: 3 << 20 shows as "3:0" and (1
    // << 20) | 9 as "1:9".
    static void setup(test_disk* t, const char* name, u32 number, u64 sectors) {
        static const block_driver_ops no_ops = {};
        block_queue_init(&t->q, &no_ops, nullptr);
        t->d.device_number = number;
        t->d.minors = 16;
        t->d.capacity = sectors;
        t->d.queue = &t->q;
        snprintf(t->d.name, sizeof t->d.name, "%s", name);
    }
    // The text of the link at path, or "" when there is none.
    std::string link_text(const std::string& path) {
        direntry* l = walk(path);
        if (!l) return "";
        // A path that exists but is no link fails the test here, before its text is judged.
        EXPECT_TRUE(mode_is_link(l->inode->mode)) << path;
        long n = l->inode->ops->read_link(l, reinterpret_cast<char*>(user_good), 200);
        direntry_put(l);
        return std::string(reinterpret_cast<char*>(user_good), size_t(n > 0 ? n : 0));
    }
};

TEST_F(kofs_test, names_hash_with_sign_extended_bytes_and_reserved_positions) {
    // Values worked out independently of the code under test (by a script of the formula).
    struct {
        const char* name;
        u32 hash;
    } rows[] = {{"a", 0x42f2}, {"online", 0x4ec7cdd8}, {"\x80", 0x2fffa7a8}, {"\xff\x01", 0x0ffff8a7},
                  // Raw 1 is a dot entry's position, raw 0x7FFFFFFF the end of a listing.
                  {"bvuhwef", 3}, {"iuqxnfl", 0x7FFFFFFE}};
    for (auto& r : rows) EXPECT_EQ(kofs_entry_hash(nullptr, r.name), r.hash) << r.name;
    // A tag moves the hash by its scrambled address.
    int tag;
    // The low 32 bits of the tag's address are multiplied, shifted down by one to leave 31 bits,
    // and mixed into the name's hash. The final mask keeps the result a non-negative 32-bit
    // position.
    EXPECT_EQ(kofs_entry_hash(&tag, "a"), (0x42f2u ^ ((u32(uptr(&tag)) * 0x9E370001u) >> 1)) & 0x7FFFFFFF);
}

// A non-zero answer makes the object's directory a tagged one, whose entries must carry a tag.
int tagged_children(const kernel_object*) { return 1; }
const kernel_object_type tagged_type = {.release = nullptr, .attr_ops = &probe_ops, .child_ns_type = tagged_children};

TEST_F(kofs_test, tags_keep_names_apart_and_a_duplicate_changes_nothing) {
    kernel_object* o = object("tagged", nullptr, &tagged_type);
    int tag_a, tag_b;
    // Adds one entry by hand, since the object interface would choose the tag itself. The change
    // is begun and ended around the addition whatever its outcome.
    auto add = [&](const char* name, const void* tag, u16 type) {
        kofs_dirent* e = kofs_entry_new(name, type == kofs_type_dir ? 0x4000 | 0755 : 0x8000 | 0444, type);
        e->ns = tag;
        kofs_change c;
        kofs_change_begin(&c, o->dirent);
        int err = kofs_entry_add(&c, e);
        kofs_change_end(&c);
        // A refused entry was not taken over by the directory, so it is still the caller's to
        // drop.
        if (err) kofs_entry_put_local(e);
        return err;
    };
    EXPECT_EQ(add("same", &tag_a, kofs_type_dir), 0);
    EXPECT_EQ(add("same", &tag_b, kofs_type_dir), 0);
    EXPECT_EQ(o->dirent->dir.subdirs, 2u);
    // Name and tag together make the duplicate: "same" is accepted under two tags and refused when
    // one of them comes again. The count of 2 checked next shows that the refused directory was
    // not counted.
    EXPECT_EQ(add("same", &tag_a, kofs_type_dir), -eexist);
    EXPECT_EQ(o->dirent->dir.subdirs, 2u);
    // A tagged directory refuses an untagged entry; an untagged one a tagged entry.
    EXPECT_EQ(add("plain", nullptr, kofs_type_dir), -einval);
    EXPECT_NE(kofs_find(o->dirent, &tag_a, "same"), kofs_find(o->dirent, &tag_b, "same"));
    // The mount's tag is null: a listing shows none of the tagged entries.
    EXPECT_EQ(names("tagged"), (std::vector<std::string>{".", ".."}));
    // The top's link count is its subdirectories + 2.
    direntry* top = walk("");
    kernel_stat_record st{};
    top->inode->ops->getattr(nullptr, top, &st);
    EXPECT_EQ(st.links, kofs_root.dir.subdirs + 2);
    direntry_put(top);
}

TEST_F(kofs_test, a_listing_resumed_after_additions_continues_after_its_last_entry) {
    kernel_object* o = object("many");
    // Both vectors get their full size at once. The tree is given pointers to the attributes, and
    // these point at the strings' characters, so a vector that grew later would leave them
    // dangling.
    std::vector<kobj_attribute> attrs(60);
    std::vector<std::string> attr_names(60);
    for (int i = 0; i < 60; i++) {
        attr_names[size_t(i)] = "attr" + std::to_string(i);
        attrs[size_t(i)] = {{attr_names[size_t(i)].c_str(), 0444}, nullptr, nullptr};
    }
    // Half of the attributes exist when the listing starts; the other half is added while it is
    // interrupted.
    for (int i = 0; i < 30; i++) ASSERT_EQ(kofs_attr_file_create(o, &attrs[size_t(i)].attr), 0);
    direntry* d = walk("many");
    open_file f{};
    f.path = {mnt, d};
    f.ops = d->inode->default_file_ops;
    // The callback stops at its limit of 12, so the listing breaks off in the middle of the
    // directory.
    std::vector<listed> first = list(&f, 12);
    ASSERT_EQ(first.size(), 12u);
    for (int i = 30; i < 60; i++) ASSERT_EQ(kofs_attr_file_create(o, &attrs[size_t(i)].attr), 0);
    // The filler refused the 13th entry: the listing resumes with it.
    std::vector<listed> rest = list(&f);
    std::multiset<std::string> seen;
    s64 last = -1;
    for (auto* part : {&first, &rest})
        for (auto& l : *part) {
            seen.insert(l.name);
            if (l.name != "." && l.name != "..") {
                // Positions must grow strictly, also from the last entry of the first part to the
                // first of the second. A position equals the name's hash, so it stays meaningful
                // when entries are inserted around it.
                EXPECT_GT(l.pos, last) << l.name;
                EXPECT_EQ(u64(l.pos), kofs_entry_hash(nullptr, l.name.c_str()));
            }
            last = l.pos;
        }
    // Names present from the beginning must turn up exactly once. One added during the break may
    // be missed, when its hash lies below the point already passed, so for those the next loop
    // merely rules out doubles.
    for (int i = 0; i < 30; i++) EXPECT_EQ(seen.count(attr_names[size_t(i)]), 1u) << attr_names[size_t(i)];
    for (auto& n : seen) EXPECT_EQ(seen.count(n), 1u) << n;
    // The end position is the largest 31-bit value. Names are kept off it, or an entry there would
    // look like the end of the listing.
    EXPECT_EQ(f.position, 0x7FFFFFFF);
    f.ops->release(d->inode, &f);
    direntry_put(d);
}

TEST_F(kofs_test, attribute_reads_refill_at_zero_writes_cut_at_4095_and_a_change_polls_once) {
    kernel_object* o = object("obj");
    kofs_attribute value = {"value", 0644};
    ASSERT_EQ(kofs_attr_file_create(o, &value), 0);
    opened f;
    open(&f, "obj/value", file_mode_read | file_mode_write);
    ASSERT_EQ(f.err, 0);
    // The read at 0 fills the page with "value 1" and a line feed, although just three bytes are
    // taken.
    EXPECT_EQ(read_at(&f, 0, 3), "val");
    EXPECT_EQ(read_at(&f, 3), "ue 1\n");  // the page filled before
    // Starting again at 0 calls show a second time, hence the 2.
    EXPECT_EQ(read_at(&f, 0), "value 2\n");
    EXPECT_EQ(f.f.ops->poll(&f.f, nullptr), 0x145u);
    kofs_change_signal(o, nullptr, "value");
    // A change adds the bits 2 and 8 to the 0x145 of an unchanged file. They stay set until the
    // file is read again, as the poll after the next read shows.
    EXPECT_EQ(f.f.ops->poll(&f.f, nullptr), 0x14Fu);
    // After the change even a read past position 0 fills the page again.
    EXPECT_EQ(read_at(&f, 6), "3\n");
    EXPECT_EQ(f.f.ops->poll(&f.f, nullptr), 0x145u);

    std::string big(5000, 'x');
    memcpy(user_good, big.data(), big.size());
    s64 pos = 0;
    // One byte short of 4096 is taken, which leaves room for the terminator that the store sees.
    // The result and the position report the 4095 taken, so a caller can tell that 905 bytes were
    // left.
    EXPECT_EQ(f.f.ops->write(&f.f, reinterpret_cast<char*>(user_good), 5000, &pos), 4095);
    EXPECT_EQ(probe.stored_count, 4095u);
    EXPECT_TRUE(probe.terminated);
    EXPECT_EQ(pos, 4095);
    close(&f);

    // Removed: opening fails with -19; no store and a write open: -13.
    kofs_attribute ro = {"ro", 0444};
    ASSERT_EQ(kofs_attr_file_create(o, &ro), 0);
    opened w;
    // The object's type does have a store function, so the mode 0444 without write bits is what
    // refuses this open.
    open(&w, "obj/ro", file_mode_write);
    EXPECT_EQ(w.err, -eacces);
    close(&w);
    opened gone;
    open(&gone, "obj/ro");
    ASSERT_EQ(gone.err, 0);
    // The file is removed while it is open. The open file and its direntry stay valid memory, but
    // reads and further opens through them must fail with -enodev.
    kofs_attr_file_remove(o, &ro);
    long r = 0;
    read_at(&gone, 0, 100, &r);
    EXPECT_EQ(r, -enodev);
    EXPECT_EQ(gone.f.ops->poll(&gone.f, nullptr), 0x14Fu);
    EXPECT_EQ(gone.f.ops->open(gone.d->inode, &gone.f), -enodev);
    // The second open failed on its own and left gone.err at 0, so close still releases the first
    // one.
    close(&gone);
}

// What the binary callback was asked for, and the answer it should give. Resetting it before a
// read makes a count of 0 mean that the callback was not called.
struct bin_probe {
    s64 offset = -1;
    u32 count = 0;
    long answer = 0;  // 0: the count asked
} binp;

long bin_read(open_file*, kernel_object*, kofs_bin_attribute*, char* buffer, s64 offset, u32 count) {
    binp.offset = offset;
    binp.count = count;
    memset(buffer, 'b', count);
    // An answer set by the test may be an error or exceed the count, while the buffer is filled
    // for no more than the count asked.
    return binp.answer ? binp.answer : long(count);
}

TEST_F(kofs_test, binary_reads_stay_inside_the_size_and_the_callback_answer) {
    kernel_object* o = object("bin");
    kofs_bin_attribute blob = {{"blob", 0444}, 100, nullptr, bin_read, nullptr, nullptr};
    ASSERT_EQ(kofs_bin_file_create(o, &blob), 0);
    opened f;
    open(&f, "bin/blob");
    ASSERT_EQ(f.err, 0);
    struct {
        s64 pos;
        long answer;
        long want;
        u32 asked;
    } rows[] = {
        {90, 0, 10, 10},      // cut at the size
        {0, 0, 100, 100},     // the whole file in one read of 4096
        {100, 0, 0, 0},       // at the end: nothing asked
        {200, 0, 0, 0},       // beyond it
        {0, -5, -5, 100},     // an error stays the error
        {50, 4000, 50, 50},   // a callback answering more than asked is held to the count
    };
    for (auto& row : rows) {
        binp = {};
        binp.answer = row.answer;
        // Each read asks for 4096 bytes of a file of 100. At 90 the callback sees 10, and at 100
        // or beyond it is not called at all.
        long r = 0;
        read_at(&f, row.pos, 4096, &r);
        EXPECT_EQ(r, row.want) << row.pos;
        EXPECT_EQ(binp.count, row.asked) << row.pos;
    }
    close(&f);
    // No write callback and no map: a write open is refused.
    opened w;
    open(&w, "bin/blob", file_mode_write);
    EXPECT_EQ(w.err, -eacces);
    close(&w);
}

TEST_F(kofs_test, links_read_as_relative_paths_to_their_targets) {
    // The tree is a with the children b and c, and d below c. It gives links that go up and down,
    // to a sibling, and down from the top.
    kernel_object* a = object("a");
    kernel_object* b = object("b", a);
    kernel_object* c = object("c", a);
    kernel_object* d = object("d", c);
    ASSERT_EQ(kofs_link_create(b, d, "to_d"), 0);
    ASSERT_EQ(kofs_link_create(a, c, "to_c"), 0);
    ASSERT_EQ(kofs_link_create(nullptr, d, "top_d"), 0);
    EXPECT_EQ(kofs_link_create(b, d, "to_d"), -eexist);
    struct {
        const char* path;
        const char* text;
    } rows[] = {{"a/b/to_d", "../c/d"}, {"a/to_c", "c"}, {"top_d", "a/c/d"}};
    // A text is relative to the directory that holds the link. From a/b the way to a/c/d is one
    // step up to a and then c/d; a target in the link's own directory needs no step up.
    for (auto& r : rows) EXPECT_EQ(link_text(r.path), r.text) << r.path;
    // A renamed link keeps pointing at its target; one of another target is refused.
    EXPECT_EQ(kofs_link_rename(b, d, "to_d", "renamed"), 0);
    // The rename names the target it expects. The link points to d, not c, so it is refused, and
    // the lookup after it shows that "renamed" is still there.
    EXPECT_EQ(kofs_link_rename(b, c, "renamed", "again"), -einval);
    direntry* renamed = walk("a/b/renamed");
    EXPECT_NE(renamed, nullptr);
    if (renamed) direntry_put(renamed);
    kofs_link_delete(b, d, "renamed");
    EXPECT_EQ(names("a/b"), (std::vector<std::string>{".", ".."}));
    // Renaming a directory to its own name changes nothing; a rename shows in lookups.
    EXPECT_EQ(kofs_object_dir_rename(c, "c"), 0);
    EXPECT_EQ(kofs_object_dir_rename(c, "c2"), 0);
    // The link to_c is still listed after its target's directory changed its name.
    EXPECT_EQ(names("a"), (std::vector<std::string>{".", "..", "b", "c2", "to_c"}));
}

// A mode of 0 means no file for that attribute. Index 1 is the second in the list, so y is left
// out.
u16 hide_second(kernel_object*, kofs_attribute*, int index) { return index == 1 ? 0 : 0444; }

TEST_F(kofs_test, groups_create_visible_files_and_updates_redo_them) {
    kernel_object* o = object("g");
    kofs_attribute x = {"x", 0444}, y = {"y", 0444}, z = {"z", 0444};
    kofs_attribute* list_attrs[] = {&x, &y, &z, nullptr};
    kofs_group named = {"grp", hide_second, list_attrs};
    ASSERT_EQ(kofs_group_create(o, &named), 0);
    EXPECT_EQ(names("g/grp"), (std::vector<std::string>{".", "..", "x", "z"}));
    EXPECT_EQ(cat("g/grp/z"), "z 1\n");
    // The update makes the files anew and asks the visibility callback again, so y must stay
    // hidden and x and z must not be refused as duplicates.
    ASSERT_EQ(kofs_group_update(o, &named), 0);
    EXPECT_EQ(names("g/grp"), (std::vector<std::string>{".", "..", "x", "z"}));
    // Without an attribute list there is nothing to create, and the group is refused.
    kofs_group none = {nullptr, nullptr, nullptr};
    EXPECT_EQ(kofs_group_create(o, &none), -einval);
    kofs_group_remove(o, &named);
    EXPECT_EQ(names("g"), (std::vector<std::string>{".", ".."}));
    // A group without name puts its files in the object's directory.
    kofs_group flat = {nullptr, nullptr, list_attrs};
    ASSERT_EQ(kofs_group_create(o, &flat), 0);
    EXPECT_EQ(names("g"), (std::vector<std::string>{".", "..", "x", "y", "z"}));
    // The group's files were not removed first: deleting the object takes its directory away with
    // them in it.
    kernel_object_del(o);
    EXPECT_EQ(walk("g"), nullptr);
}

TEST_F(kofs_test, attribute_changes_set_mode_owner_and_group_by_their_own_bits) {
    kernel_object* o = object("own");
    kofs_attribute v = {"v", 0644};
    ASSERT_EQ(kofs_attr_file_create(o, &v), 0);
    direntry* d = walk("own/v");
    ASSERT_NE(d, nullptr);
    attr_change_request r{};
    r.valid = attr_mode;
    r.mode = 0600;
    ASSERT_EQ(d->inode->ops->setattr(d, &r), 0);
    // The request is cleared, so its mode field is now 0. As attr_mode is not in valid, the 0600
    // set before must survive, which the status below confirms.
    r = {};
    r.valid = attr_owner | attr_group;
    r.owner = 7;
    r.group = 9;
    ASSERT_EQ(d->inode->ops->setattr(d, &r), 0);
    kernel_stat_record st{};
    d->inode->ops->getattr(nullptr, d, &st);
    EXPECT_EQ(st.mode, inode_mode_regular | 0600);
    EXPECT_EQ(st.user, 7u);
    EXPECT_EQ(st.group, 9u);
    // The change goes through the object, not the inode, and must still show through the direntry
    // looked up earlier.
    EXPECT_EQ(kofs_attr_chmod(o, &v, 0444), 0);
    d->inode->ops->getattr(nullptr, d, &st);
    EXPECT_EQ(st.mode, inode_mode_regular | 0444);
    direntry_put(d);
}

TEST_F(kofs_test, every_boot_has_the_cpu_lists_and_kernel_files) {
    // CPU 0 with a thermal monitor (APIC, ACPI thermal control, TM1) but no power-limit or
    // package status: its thermal directory has the core's throttling count alone.
    cpu_descriptor saved_boot = boot_cpu_info, saved_cpu0 = per_cpu(percpu_cpu_info, 0);
    boot_cpu_info.features[0] |= 1u << 9;
    per_cpu(percpu_cpu_info, 0).features[0] |= 1u << 9 | 1u << 22 | 1u << 29;
    per_cpu(percpu_cpu_info, 0).features[7] &= ~(3u << 5);
    per_cpu(thermal_tracks, 0).track[thermal_core_throttle].count = 3;
    int published = kofs_cpu_dirs_publish();
    boot_cpu_info = saved_boot;
    per_cpu(percpu_cpu_info, 0) = saved_cpu0;
    ASSERT_EQ(published, 0);
    std::vector<std::string> cpu = names("devices/system/cpu");
    // The directory may hold more names than these, so each is searched for and the whole list is
    // not compared.
    for (const char* n : {"online", "possible", "present", "cpu0"})
        EXPECT_NE(std::find(cpu.begin(), cpu.end(), n), cpu.end()) << n;
    EXPECT_EQ(cat("devices/system/cpu/online").back(), '\n');
    EXPECT_EQ(cat("devices/system/cpu/cpu0/online"), "1\n");
    EXPECT_EQ(names("devices/system/cpu/cpu0/thermal_throttle"),
              (std::vector<std::string>{".", "..", "core_throttle_count"}));
    EXPECT_EQ(cat("devices/system/cpu/cpu0/thermal_throttle/core_throttle_count"), "3\n");
    per_cpu(thermal_tracks, 0) = {};

    ASSERT_EQ(kofs_system_files_init(), 0);
    EXPECT_EQ(cat("kernel/new_kernel_loaded"), "0\n");
    // Built-in parameters under their module, shown with a line feed and written back.
    EXPECT_EQ(cat("module/profiler/parameters/mode"), "0\n");
    // The limit is a global tunable and is restored at the end of its checks.
    s32 limit = ptynode_limit;
    {
        opened f;
        open(&f, "module/ptynode/parameters/limit", file_mode_write);
        ASSERT_EQ(f.err, 0);
        memcpy(user_good, "123\n", 4);
        s64 pos = 0;
        EXPECT_EQ(f.f.ops->write(&f.f, reinterpret_cast<char*>(user_good), 4, &pos), 4);
        // The refused text leaves the 123 just stored, which is checked both in the variable and
        // through the file.
        memcpy(user_good, "x\n", 2);
        pos = 0;
        EXPECT_EQ(f.f.ops->write(&f.f, reinterpret_cast<char*>(user_good), 2, &pos), -einval);
        close(&f);
    }
    EXPECT_EQ(ptynode_limit, 123);
    EXPECT_EQ(cat("module/ptynode/parameters/limit"), "123\n");
    // The limit keeps its tunable's bounds, from the file and from the command line alike: no
    // fewer than the terminals open, no more than the node file system numbers.
    {
        s32 open_now = ptynode_count;
        // With two terminals counted as open, 2 is the smallest limit allowed and 1 is refused.
        // The upper bound is ptynode_index_limit, 0x100000 or 1048576, so 1048577 is one too many.
        // Refused rows keep the limit of the row before.
        ptynode_count = 2;
        struct {
            const char* text;
            long want;
            s32 limit;
        } cases[] = {{"1048577\n", -einval, 123}, {"-1\n", -einval, 123}, {"1\n", -einval, 123},
                     {"2\n", 2, 2},               {"1048576\n", 8, 1048576}};
        opened f;
        open(&f, "module/ptynode/parameters/limit", file_mode_write);
        ASSERT_EQ(f.err, 0);
        for (auto& c : cases) {
            memcpy(user_good, c.text, strlen(c.text));
            s64 pos = 0;
            EXPECT_EQ(f.f.ops->write(&f.f, reinterpret_cast<char*>(user_good), u32(strlen(c.text)), &pos), c.want)
                << c.text;
            EXPECT_EQ(ptynode_limit, c.limit) << c.text;
        }
        close(&f);
        char line[] = "ptynode.limit=5000000";
        EXPECT_EQ(builtin_params_from_command_line(line), -einval);
        // The refused command line leaves the last value accepted through the file, so the two
        // ways in share one variable and one check.
        EXPECT_EQ(ptynode_limit, 1048576);
        char good[] = "ptynode.limit=77";
        EXPECT_EQ(builtin_params_from_command_line(good), 0);
        EXPECT_EQ(ptynode_limit, 77);
        ptynode_count = open_now;
    }
    ptynode_limit = limit;
    EXPECT_EQ(cat("kernel/crash_kernel_loaded"), "0\n");
    // The helper path: 254 characters and a line feed are kept without it; 256 are refused.
    struct {
        size_t length;
        long want;
        size_t kept;
    } rows[] = {{255, 255, 254}, {256, -enoent, 254}};
    for (auto& r : rows) {
        opened f;
        open(&f, "kernel/event_helper", file_mode_write);
        ASSERT_EQ(f.err, 0);
        // The length counts the line feed: 255 means 254 letters and the feed, and the write
        // reports all 255 as taken.
        std::string text(r.length - 1, 'p');
        text += '\n';
        memcpy(user_good, text.data(), text.size());
        s64 pos = 0;
        EXPECT_EQ(f.f.ops->write(&f.f, reinterpret_cast<char*>(user_good), u32(text.size()), &pos), r.want);
        close(&f);
        // cat stops at 100 bytes, so both rows compare with 100. After the refused row, the file
        // still has the path kept by the first.
        EXPECT_EQ(cat("kernel/event_helper").size(), std::min<size_t>(r.kept + 1, 100));
    }
    // Without the administrator capability the helper path, the profiler switch and the crash
    // reservation refuse every write.
    become(0, 0, false);
    for (const char* path : {"kernel/event_helper", "kernel/profiling", "kernel/crash_reserve_size"}) {
        opened f;
        open(&f, path, file_mode_write);
        // The open itself succeeds; the capability is checked when the write arrives.
        ASSERT_EQ(f.err, 0) << path;
        memcpy(user_good, "0\n", 2);
        s64 pos = 0;
        EXPECT_EQ(f.f.ops->write(&f.f, reinterpret_cast<char*>(user_good), 2, &pos), -eperm) << path;
        close(&f);
    }
}

TEST_F(kofs_test, the_profiler_switch_refuses_bad_options_and_a_second_start) {
    ASSERT_EQ(kofs_system_files_init(), 0);
    // The store parses the text as the boot option: refused texts leave profiling off.
    struct row {
        const char* text;
        u32 mode_before;
        long want;
    } rows[] = {{"32\n", 0, -einval}, {"x\n", 0, -einval}, {"sleep,99\n", 0, -einval}, {"2\n", 1, -eexist}};
    for (const row& r : rows) {
        // The first three rows start with profiling off, so their text is what gets refused. The
        // last starts with it on and must answer -eexist.
        profiling_mode = r.mode_before;
        opened f;
        open(&f, "kernel/profiling", file_mode_write);
        ASSERT_EQ(f.err, 0);
        size_t n = strlen(r.text);
        memcpy(user_good, r.text, n);
        s64 pos = 0;
        EXPECT_EQ(f.f.ops->write(&f.f, reinterpret_cast<char*>(user_good), u32(n), &pos), r.want) << r.text;
        close(&f);
        EXPECT_EQ(profiling_mode, r.mode_before) << r.text;
        // A refused start must leave no hit array behind either.
        EXPECT_EQ(profile_hit_array, nullptr) << r.text;
    }
    profiling_mode = 0;
}

TEST_F(kofs_test, disks_and_their_partitions_have_directories_that_follow_the_table) {
    auto early = std::make_unique<test_disk>(), later = std::make_unique<test_disk>();
    // One disk registered before the tree is published, one after.
    setup(early.get(), "hdq", 3u << 20, 8192);
    setup(later.get(), "ram9", (1u << 20) | 9, 100);
    // The first partition covers sectors 2048 to 6143, and the second begins at 6144. The second
    // sits in slot 1 but has number 5, and its name hdq5 follows the number, not the slot.
    early->d.partitions[0] = {1, 0x83, 0, 2048, 4096};
    early->d.partitions[1] = {5, 0x83, 0, 6144, 1024};
    early->d.partition_count = 2;
    ASSERT_EQ(block_disk_register(&early->d), 0);
    ASSERT_EQ(block_disk_files_publish(), 0);
    ASSERT_EQ(block_disk_register(&later->d), 0);

    EXPECT_EQ(names("block/hdq"),
              (std::vector<std::string>{".", "..", "dev", "hdq1", "hdq5", "holders", "range", "removable", "ro", "size", "slaves",
                                        "trace"}));
    EXPECT_EQ(names("block/hdq/trace"),
              (std::vector<std::string>{".", "..", "act_mask", "enable", "end_lba", "pid", "start_lba"}));
    struct {
        const char* path;
        const char* text;
    } rows[] = {
        {"block/hdq/dev", "3:0\n"},          {"block/hdq/size", "8192\n"},      {"block/hdq/range", "16\n"},
        {"block/hdq/ro", "0\n"},             {"block/hdq/hdq1/dev", "3:1\n"},   {"block/hdq/hdq1/start", "2048\n"},
        {"block/hdq/hdq1/size", "4096\n"},   {"block/hdq/hdq5/partition", "5\n"}, {"block/hdq/hdq5/start", "6144\n"},
        {"block/ram9/dev", "1:9\n"},          {"block/ram9/size", "100\n"},
        // The block tracer's files of the disk and of a partition: no trace yet.
        {"block/hdq/trace/enable", "0\n"},   {"block/hdq/hdq1/trace/pid", "disabled\n"},
    };
    for (auto& r : rows) EXPECT_EQ(cat(r.path), r.text) << r.path;
    // The trace files' reads made device records for the two numbers: gone with the disk.
    for (u32 n : {3u << 20, (3u << 20) + 1}) EXPECT_EQ(block_device_evict(block_device_get_by_number(n)), 0);
    EXPECT_EQ(names("block/hdq/holders"), (std::vector<std::string>{".", ".."}));

    // A table read again replaces the partition directories whole; an empty one leaves none.
    early->d.partitions[0] = {2, 0x83, 0, 64, 128};
    early->d.partition_count = 1;
    // Changing the table does not touch the tree by itself; the refresh removes the old
    // directories and makes those of the new table.
    block_disk_partition_files_refresh(&early->d);
    EXPECT_EQ(walk("block/hdq/hdq1"), nullptr);
    EXPECT_EQ(walk("block/hdq/hdq5"), nullptr);
    EXPECT_EQ(cat("block/hdq/hdq2/start"), "64\n");
    early->d.partition_count = 0;
    block_disk_partition_files_refresh(&early->d);
    EXPECT_EQ(walk("block/hdq/hdq2"), nullptr);

    // An open attribute outlives its disk's directory: reads then fail instead of reaching
    // the freed record.
    opened f;
    open(&f, "block/ram9/size");
    ASSERT_EQ(f.err, 0);
    // The disk goes while its size file is open, so the open file must lose its way to the record
    // before the test frees it.
    block_disk_unregister(&later->d);
    EXPECT_EQ(walk("block/ram9"), nullptr);
    long r = 0;
    read_at(&f, 0, 100, &r);
    EXPECT_LT(r, 0);
    close(&f);
    block_disk_unregister(&early->d);
    EXPECT_EQ(names("block"), (std::vector<std::string>{".", ".."}));
}

TEST_F(kofs_test, holder_links_are_counted_shown_both_ways_and_never_half_made) {
    auto lower = std::make_unique<test_disk>(), upper = std::make_unique<test_disk>();
    setup(lower.get(), "hdq", 3u << 20, 8192);
    setup(upper.get(), "stk0", 4u << 20, 2048);
    lower->d.partitions[0] = {1, 0x83, 0, 2048, 4096};
    lower->d.partition_count = 1;
    ASSERT_EQ(block_disk_register(&lower->d), 0);
    ASSERT_EQ(block_disk_register(&upper->d), 0);
    block_device_record* part = block_device_get_by_number((3u << 20) + 1);
    block_device_record* whole = block_device_get_by_number(3u << 20);
    ASSERT_TRUE(part && whole);
    int holder = 0;
    // Both records are marked as held before any link is made, and the mark is cleared at the end,
    // when the links are gone.
    part->holder = whole->holder = &holder;

    // Before the directories exist a link is only counted, and its unlink finds it.
    EXPECT_EQ(block_device_holder_link(part, &upper->d), 0);
    block_device_holder_unlink(part, &upper->d);
    EXPECT_TRUE(list_empty(&part->holder_disks));

    ASSERT_EQ(block_disk_files_publish(), 0);
    EXPECT_EQ(names("block/hdq/hdq1"),
              (std::vector<std::string>{".", "..", "dev", "holders", "partition", "ro", "size", "start", "trace"}));
    ASSERT_EQ(block_device_holder_link(part, &upper->d), 0);
    // The same pair is linked twice, which adds to a count and makes no second pair of links.
    ASSERT_EQ(block_device_holder_link(part, &upper->d), 0);
    ASSERT_EQ(block_device_holder_link(whole, &upper->d), 0);
    // The link sits in block/hdq/hdq1/holders, so three steps up reach block. From the holders
    // directory of the whole disk two steps are enough.
    EXPECT_EQ(link_text("block/hdq/hdq1/holders/stk0"), "../../../stk0");
    EXPECT_EQ(link_text("block/hdq/holders/stk0"), "../../stk0");
    EXPECT_EQ(link_text("block/stk0/slaves/hdq1"), "../../hdq/hdq1");
    EXPECT_EQ(link_text("block/stk0/slaves/hdq"), "../../hdq");
    // The second link of the partition was counted: the first unlink leaves both directions.
    block_device_holder_unlink(part, &upper->d);
    EXPECT_EQ(names("block/hdq/hdq1/holders"), (std::vector<std::string>{".", "..", "stk0"}));
    block_device_holder_unlink(part, &upper->d);
    EXPECT_EQ(names("block/hdq/hdq1/holders"), (std::vector<std::string>{".", ".."}));
    // The partition's slave link is gone, while the link of the whole disk, counted separately,
    // remains.
    EXPECT_EQ(names("block/stk0/slaves"), (std::vector<std::string>{".", "..", "hdq"}));
    block_device_holder_unlink(whole, &upper->d);
    EXPECT_EQ(names("block/stk0/slaves"), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(names("block/hdq/holders"), (std::vector<std::string>{".", ".."}));

    // A holders name already taken: the link fails and leaves no slave link nor count behind.
    direntry* holders_dir = walk("block/hdq/hdq1/holders");
    ASSERT_NE(holders_dir, nullptr);
    // The object behind the holders directory is reached through the entry kept in the inode. The
    // pointer is used after the direntry is put, which holds because the partition's directory
    // stays in place meanwhile.
    kernel_object* holders = static_cast<kofs_dirent*>(holders_dir->inode->private_data)->dir.object;
    direntry_put(holders_dir);
    kernel_object* squatter = object("stk0", holders);
    // The holder side fails on the taken name. A link that had left its slave side behind would
    // show in stk0/slaves, and one that had left its count would keep the list from being empty.
    EXPECT_EQ(block_device_holder_link(part, &upper->d), -eexist);
    EXPECT_EQ(names("block/stk0/slaves"), (std::vector<std::string>{".", ".."}));
    EXPECT_TRUE(list_empty(&part->holder_disks));
    kernel_object_del(squatter);
    // With the name free again the same link succeeds, so the failure left nothing that blocks a
    // retry.
    ASSERT_EQ(block_device_holder_link(part, &upper->d), 0);
    EXPECT_EQ(link_text("block/stk0/slaves/hdq1"), "../../hdq/hdq1");

    // The holder disk going first takes its slave links along; the unlink after is quiet.
    block_disk_unregister(&upper->d);
    // The slaves directory has already gone with its disk, but the count and the link in holders
    // are still there and are taken away here.
    block_device_holder_unlink(part, &upper->d);
    EXPECT_EQ(names("block/hdq/hdq1/holders"), (std::vector<std::string>{".", ".."}));
    EXPECT_TRUE(list_empty(&part->holder_disks));
    part->holder = whole->holder = nullptr;
    block_device_put(part);
    block_device_put(whole);
    // The references taken by number are put first, as evicting expects a record no longer in use;
    // the disk beneath is unregistered last.
    EXPECT_EQ(block_device_evict(part), 0);
    EXPECT_EQ(block_device_evict(whole), 0);
    block_disk_unregister(&lower->d);
}

TEST_F(kofs_test, backing_device_attributes_show_and_store_validated_numbers) {
    // The default device was registered before the tree: publishing adds its directory.
    backing_devices_init();
    ASSERT_EQ(backing_devices_files_publish(), 0);
    // The record counts pages and the file shows kilobytes, four to a page of 4096 bytes.
    EXPECT_EQ(cat("class/backing_devices/default/readahead_kb"), std::to_string(default_backing_device.readahead_pages * 4) + "\n");
    backing_device_record d{};
    d.readahead_pages = 32;
    ASSERT_EQ(backing_device_setup_named(&d, "probe-dev", 0), 0);
    EXPECT_EQ(names("class/backing_devices/probe-dev"), (std::vector<std::string>{".", "..", "max_ratio", "min_ratio", "readahead_kb"}));
    // The rows run in order on one record, so a row's bounds come from those before it: 41 is
    // refused as a minimum because the maximum was set to 40, and 29 as a maximum because the
    // minimum is 30. An accepted write returns its length, a refused one -22 with the old value
    // still shown.
    struct {
        const char* file;
        const char* text;
        long result;
        const char* shown;  // the file's text after the write
    } rows[] = {
        {"readahead_kb", "512\n", 4, "512\n"},
        {"readahead_kb", "130", 3, "128\n"},     // whole pages
        {"readahead_kb", "128x", -22, "128\n"},
        {"readahead_kb", "12\n\n", -22, "128\n"}, // one newline only
        {"readahead_kb", "99999999999", -22, "128\n"},
        {"max_ratio", "40\n", 3, "40\n"},
        {"max_ratio", "101", -22, "40\n"},
        {"min_ratio", "41", -22, "0\n"},          // above the maximum
        {"min_ratio", "-1", -22, "0\n"},
        {"min_ratio", "30", 2, "30\n"},
        {"max_ratio", "29", -22, "40\n"},         // below the minimum
        {"min_ratio", "0", 1, "0\n"},
    };
    for (auto& r : rows) {
        std::string path = std::string("class/backing_devices/probe-dev/") + r.file;
        opened f;
        open(&f, path, file_mode_write);
        ASSERT_EQ(f.err, 0) << path;
        size_t n = strlen(r.text);
        memcpy(user_good, r.text, n);
        s64 pos = 0;
        EXPECT_EQ(f.f.ops->write(&f.f, reinterpret_cast<char*>(user_good), n, &pos), r.result) << path << " " << r.text;
        close(&f);
        EXPECT_EQ(cat(path), r.shown) << path << " " << r.text;
    }
    // 130 kB came to 32 whole pages of 4 kB, so the file shows 128; the refused values after it
    // changed nothing.
    EXPECT_EQ(d.readahead_pages, 32u);
    // Unregistered: the directory goes, and an open file no longer reaches the record.
    opened held;
    open(&held, "class/backing_devices/probe-dev/min_ratio");
    ASSERT_EQ(held.err, 0);
    backing_device_destroy(&d);
    EXPECT_EQ(walk("class/backing_devices/probe-dev"), nullptr);
    long r = 0;
    read_at(&held, 0, 100, &r);
    EXPECT_EQ(r, -enodev);
    close(&held);
}

TEST_F(kofs_test, a_device_in_the_tree_lists_its_dma_pools_while_it_has_any) {
    static u64 mask = 0xffffffff;
    device_record dev{};
    device_record_init(&dev, "probe-dma");
    dev.dma_mask = &mask;
    dev.coherent_dma_mask = 0xffffffff;
    kernel_object_init(&dev.object, &kobj_plain_type);
    ASSERT_EQ(kernel_object_add(&dev.object, nullptr, "probe-dma"), 0);
    // The listing is made with the first pool, so a device without pools has no such file.
    EXPECT_EQ(walk("probe-dma/pools"), nullptr);
    // 24 bytes at an alignment of 16 round up to blocks of 32, and a page of 4096 holds 128 of
    // them. The one allocation below gives the row "1 128 32 1": one block in use, 128 in all, 32
    // bytes each, one page.
    dma_small_pool_record* small = dma_small_pool_create("small", &dev, 24, 16, 0);
    ASSERT_NE(small, nullptr);
    u64 handle = 0;
    void* block = dma_small_pool_alloc(small, alloc_kernel, &handle);
    ASSERT_NE(block, nullptr);
    // Nothing is allocated from this pool, so it has no page yet and its row shows zeros beside
    // its size of 100. It was made last and is listed first.
    dma_small_pool_record* big = dma_small_pool_create("big", &dev, 100, 4, 1024);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(cat("probe-dma/pools"), "pool info - 0.1\n"
                                      "big                 0    0  100  0\n"
                                      "small               1  128   32  1\n");
    // The block goes back with the bus address it was handed out with, before its pool is
    // destroyed.
    dma_small_pool_free(small, block, handle);
    dma_small_pool_destroy(small);
    EXPECT_EQ(cat("probe-dma/pools"), "pool info - 0.1\nbig                 0    0  100  0\n");
    dma_small_pool_destroy(big);
    EXPECT_EQ(walk("probe-dma/pools"), nullptr);  // gone with the last pool
    // The listing cannot be made (the name is taken): no pool, nothing listed.
    static kobj_attribute taken = {.attr = {.name = "pools", .mode = 0444}, .show = nullptr, .store = nullptr};
    ASSERT_EQ(kofs_attr_file_create(&dev.object, &taken.attr), 0);
    EXPECT_EQ(dma_small_pool_create("refused", &dev, 32, 0, 0), nullptr);
    // The pool must also be off the device's list, or a later listing would reach a pool that was
    // never handed out.
    EXPECT_TRUE(list_empty(&dev.dma_pools));
    kofs_attr_file_remove(&dev.object, &taken.attr);
    kernel_object_del(&dev.object);
}

}  // namespace
}  // namespace kern
