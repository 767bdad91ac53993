// Directory entries: name storage, lookups (lock-free and locked), aliases, release and the
// unused lists, moves and ancestry.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "memory/cache/truncate.h"
#include "vfs/objects/direntry_lookup.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

using direntry_test = vfs_test;

TEST_F(direntry_test, names_up_to_35_bytes_stay_inline_and_a_lookup_never_reads_past_a_name) {
    mount_public* m = mount_fresh();
    direntry* root = m->root;
    std::string n35(35, 'a'), n36(36, 'b');
    direntry* a = add_child(root, n35.c_str());
    direntry* b = add_child(root, n36.c_str());
    EXPECT_EQ(a->name.name, a->inline_name);
    EXPECT_NE(b->name.name, b->inline_name);
    EXPECT_EQ(allocation_usable_size(b->name.name) >= 37, true);
    // Look both up through name buffers of exactly length bytes on the heap: a comparison that
    // read whole words past the end would trip the address checker.
    for (const std::string& s : {n35, n36, std::string("abcde")}) {
        std::vector<char> exact(s.begin(), s.end());
        name_record n = {name_hash_words(exact.data(), u32(exact.size())), u32(exact.size()), exact.data()};
        direntry* e = direntry_lookup(root, &n);
        if (s == "abcde") {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        rcu_reader_enter();
        u32 seq = 0;
        inode_record* ino = nullptr;
        EXPECT_EQ(direntry_lookup_rcu(root, &n, &seq, &ino), e);
        EXPECT_EQ(ino, e->inode);
        EXPECT_EQ(seq, e->sequence);
        rcu_reader_exit();
        direntry_put(e);
    }
    name_record miss = name_record_of(n35.c_str());
    EXPECT_EQ(direntry_inode_number_find(root, &miss), a->inode->number);
    direntry_subtree_release(root);
    unmount(m);
}

// Names that share an entry's hash and length but differ in one byte, wherever it lies (in the
// first or the last word, a word between them, or the 1-3 bytes of a short name), are not the
// entry; the name itself is. Nor is a name of its hash one byte shorter or longer (the entry's
// own first bytes, or those and one more). Both forms of the search: the general one and the
// walk's, which compares bytes plainly.
TEST_F(direntry_test, a_lock_free_lookup_tells_apart_names_of_equal_hash_by_every_byte) {
    mount_public* m = mount_fresh();
    direntry* root = m->root;
    const std::string text = "abcdefghijklmn";
    auto find = [&](bool plain, const name_record* n) {
        u32 seq = 0;
        inode_record* ino = nullptr;
        rcu_reader_enter();
        direntry* found = plain ? direntry_lookup_rcu_inline<true>(root, n, &seq, &ino)
                                : direntry_lookup_rcu(root, n, &seq, &ino);
        rcu_reader_exit();
        return found;
    };
    for (size_t length = 1; length + 1 <= text.size(); ++length) {
        std::string name = text.substr(0, length);
        direntry* e = add_child(root, name.c_str());
        for (bool plain : {false, true}) {
            for (size_t changed = 0; changed <= length; ++changed) {
                std::vector<char> exact(name.begin(), name.end());
                if (changed < length)
                    exact[changed] = 'z';
                name_record n = {e->name.hash, u32(length), exact.data()};
                EXPECT_EQ(find(plain, &n), changed < length ? nullptr : e)
                    << name << " with byte " << changed << " changed, plain " << plain;
            }
            for (size_t other : {length - 1, length + 1}) {
                if (!other)
                    continue;
                std::vector<char> exact(text.begin(), text.begin() + other);
                name_record n = {e->name.hash, u32(other), exact.data()};
                EXPECT_EQ(find(plain, &n), nullptr) << name << " looked up as " << other << " bytes, plain " << plain;
            }
        }
    }
    direntry_subtree_release(root);
    unmount(m);
}

TEST_F(direntry_test, a_lock_free_lookup_waits_out_an_odd_sequence) {
    mount_public* m = mount_fresh();
    direntry* e = add_child(m->root, "odd");
    name_record n = name_record_of("odd");
    std::atomic<int> done{0};
    u32 start = e->sequence;
    spinlock_acquire(&e->lock);
    seq_write_begin(&e->sequence);
    std::thread reader([&] {
        host_set_current_cpu(1);
        rcu_reader_enter();
        u32 seq;
        inode_record* ino = nullptr;
        direntry* got = direntry_lookup_rcu(m->root, &n, &seq, &ino);
        EXPECT_EQ(got, e);
        EXPECT_EQ(seq, start + 2);
        rcu_reader_exit();
        done = 1;
    });
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    EXPECT_EQ(done.load(), 0);
    seq_write_end(&e->sequence);
    spinlock_release(&e->lock);
    reader.join();
    EXPECT_EQ(done.load(), 1);
    direntry_subtree_release(m->root);
    unmount(m);
}

// Raises and drops without the lock go only while the lock is free and the count above its
// floor, and never lose a change made under the lock meanwhile.
TEST_F(direntry_test, unlocked_count_changes_respect_the_lock_and_the_last_reference) {
    mount_public* m = mount_fresh();
    direntry* e = add_child(m->root, "counted");
    ASSERT_EQ(e->count, 1u);
    EXPECT_FALSE(direntry_put_if_not_last(e));  // the last one goes under the lock
    EXPECT_TRUE(direntry_hold_if_used(e));
    EXPECT_EQ(e->count, 2u);
    spinlock_acquire(&e->lock);
    EXPECT_FALSE(direntry_hold_if_used(e));
    EXPECT_FALSE(direntry_put_if_not_last(e));
    EXPECT_EQ(e->count, 2u);
    spinlock_release(&e->lock);
    EXPECT_TRUE(direntry_put_if_not_last(e));
    EXPECT_EQ(e->count, 1u);
    direntry_put(e);
    EXPECT_EQ(e->count, 0u);
    EXPECT_FALSE(direntry_hold_if_used(e));  // an unused entry is raised under the lock

    // Two CPUs: one changes the count under the lock, the other without it.
    name_record n = name_record_of("counted");
    e = direntry_lookup(m->root, &n);
    ASSERT_NE(e, nullptr);
    constexpr int rounds = 200000;
    std::atomic<bool> go{false};
    std::thread other([&] {
        host_set_current_cpu(1);
        while (!go.load()) {
        }
        for (int i = 0; i < rounds; ++i) {
            direntry_hold(e);
            direntry_put(e);
        }
    });
    int unlocked = 0;
    go = true;
    for (int i = 0; i < rounds; ++i) {
        if (direntry_hold_if_used(e)) {
            ++unlocked;
            direntry_put(e);
        }
    }
    other.join();
    EXPECT_GT(unlocked, 0);
    EXPECT_EQ(e->count, 1u);
    direntry_put(e);
    unmount(m);
}

TEST_F(direntry_test, obtaining_an_alias_reuses_one_disconnected_entry) {
    mount_public* m = mount_fresh();
    inode_record* i = inode_new(m->sb);
    i->mode = inode_mode_directory | 0755;
    inode_hold(i);
    direntry* d1 = direntry_obtain_alias(i);
    ASSERT_FALSE(is_err(d1));
    EXPECT_TRUE(d1->flags & de_disconnected);
    EXPECT_TRUE(direntry_is_root(d1));
    direntry* d2 = direntry_obtain_alias(i);  // the second reference goes into the alias
    EXPECT_EQ(d1, d2);
    EXPECT_EQ(i->use_count, 1);
    EXPECT_EQ(direntry_obtain_alias(nullptr), err_ptr<direntry>(-estale));
    // A looked-up name splices the disconnected directory into the tree.
    direntry* named = direntry_alloc_named(m->root, "found");
    inode_hold(i);
    direntry* got = direntry_splice_alias(i, named);
    EXPECT_EQ(got, d1);
    EXPECT_FALSE(d1->flags & de_disconnected);
    EXPECT_EQ(d1->parent, m->root);
    EXPECT_STREQ(d1->name.name, "found");
    EXPECT_TRUE(direntry_is_root(named));
    direntry_put(named);
    direntry_put(got);
    direntry_put(d2);
    direntry_put(d1);
    unmount(m);
}

std::string materialise_log;
void materialise_log_keep(const char* text, size_t len) { materialise_log.append(text, len); }

// A looked-up name of a directory that already has an entry: a disconnected root takes the
// name's place, an entry under another parent moves only when that parent's mutexes are free
// (-16 otherwise), and an alias above the name is a loop (-40), reported at a limited rate.
TEST_F(direntry_test, materialising_a_directory_reuses_its_alias_or_refuses_a_loop) {
    mount_public* m = mount_fresh();
    inode_record* lost = inode_new(m->sb);
    lost->mode = inode_mode_directory | 0755;
    direntry* root_alias = direntry_obtain_alias(lost);
    ASSERT_FALSE(is_err(root_alias));
    direntry* named = direntry_alloc_named(m->root, "found");
    inode_hold(lost);
    EXPECT_EQ(direntry_materialise(named, lost), root_alias);
    EXPECT_FALSE(root_alias->flags & de_disconnected);
    EXPECT_EQ(root_alias->parent, m->root);
    EXPECT_STREQ(root_alias->name.name, "found");
    EXPECT_TRUE(direntry_is_hashed(root_alias));
    EXPECT_TRUE(direntry_is_root(named));
    direntry_put(named);

    direntry* p1 = add_child(m->root, "p1", inode_mode_directory | 0755);
    direntry* a = add_child(p1, "a", inode_mode_directory | 0755);
    direntry* elsewhere = direntry_alloc_named(m->root, "b");
    mutex_acquire(&p1->inode->mutex);
    inode_hold(a->inode);
    EXPECT_EQ(direntry_materialise(elsewhere, a->inode), err_ptr<direntry>(-ebusy));
    inode_put(a->inode);
    EXPECT_EQ(a->parent, p1);
    mutex_release(&p1->inode->mutex);
    inode_hold(a->inode);
    EXPECT_EQ(direntry_materialise(elsewhere, a->inode), a);
    EXPECT_EQ(a->parent, m->root);
    EXPECT_STREQ(a->name.name, "b");
    direntry_put(a);   // the reference the move returned
    direntry_put(elsewhere);

    // p1's own inode found again below p1: a loop.
    materialise_log.clear();
    log_set_sink(materialise_log_keep);
    for (int i = 0; i < 12; ++i) {
        direntry* below = direntry_alloc_named(p1, "again");
        inode_hold(p1->inode);
        EXPECT_EQ(direntry_materialise(below, p1->inode), err_ptr<direntry>(-eloop));
        EXPECT_FALSE(direntry_is_hashed(below));
        inode_put(p1->inode);   // a refused materialise leaves the caller's reference
        direntry_put(below);
    }
    log_set_sink(nullptr);
    size_t reports = 0;
    for (size_t at = materialise_log.find("loops"); at != std::string::npos; at = materialise_log.find("loops", at + 1))
        ++reports;
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, 10u) << materialise_log;
    EXPECT_EQ(p1->parent, m->root);
    direntry_put(root_alias);
    direntry_subtree_release(m->root);
    unmount(m);
}

// Walks over a quiet tree leave the rename counter alone (lock-free lookups elsewhere need
// not retry), and a walk beside renames still sees every entry: a mount below a directory
// that keeps moving between two parents inside the walked tree is always found.
TEST_F(direntry_test, subtree_walks_leave_renames_alone_and_see_every_entry_while_names_move) {
    mount_public* m = mount_fresh();
    auto dir = [&](direntry* parent, const char* name) { return add_child(parent, name, inode_mode_directory | 0755); };
    direntry* top = dir(m->root, "top");
    direntry *d1 = dir(top, "d1"), *d2 = dir(top, "d2");
    direntry* moving = dir(d1, "moving");
    direntry* deep = dir(moving, "deep");
    for (int i = 0; i < 20; ++i)
        add_child(d2, ("f" + std::to_string(i)).c_str());
    deep->flags |= de_mounted;
    std::vector<direntry*> unused;
    for (int i = 0; i < 5; ++i)
        unused.push_back(add_child(d1, ("u" + std::to_string(i)).c_str()));

    u32 before = path_rename_sequence.sequence;
    EXPECT_EQ(direntry_tree_has_mounts(top), 1);
    EXPECT_EQ(direntry_tree_has_mounts(d2), 0);
    for (direntry* e : unused)
        direntry_put(e);   // unused now: the shrink destroys them
    direntry_subtree_shrink(d1);
    EXPECT_EQ(path_rename_sequence.sequence, before);
    name_record u0 = name_record_of("u0");
    EXPECT_EQ(direntry_lookup(d1, &u0), nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> moves{0};
    std::thread mover([&] {
        host_set_current_cpu(1);
        while (!stop.load()) {
            direntry* target = direntry_alloc_named(moving->parent == d1 ? d2 : d1, "moving");
            direntry_move(moving, target);
            direntry_put(target);
            moves++;
        }
    });
    // Walks while the mover runs: at least 3000 of them and across at least 200 moves (a busy
    // host may start the mover late).
    while (moves.load() == 0)
        std::this_thread::yield();
    int missed = 0, walks = 0;
    for (; walks < 3000 || (moves.load() < 200 && walks < 3000000); ++walks)
        missed += direntry_tree_has_mounts(top) != 1;
    stop = true;
    mover.join();
    EXPECT_EQ(missed, 0) << walks << " walks, " << moves.load() << " moves";
    EXPECT_GE(moves.load(), 200);
    deep->flags &= ~de_mounted;
    direntry_subtree_release(m->root);
    unmount(m);
}

TEST_F(direntry_test, hashed_entries_outlive_their_kill_until_the_grace_period) {
    mount_public* m = mount_fresh();
    direntry* e = add_child(m->root, "gone");
    rcu_reader_enter();
    direntry_unhash(e);
    direntry_put(e);  // unhashed: killed now
    // Still readable by a reader that found it before (freed memory would trip the checker).
    EXPECT_TRUE(e->flags & de_killed);
    EXPECT_STREQ(e->name.name, "gone");
    rcu_reader_exit();
    unmount(m);
}

TEST_F(direntry_test, last_put_keeps_hashed_entries_cached_and_delete_tests_free_them) {
    mount_public* m = mount_fresh();
    direntry* e = add_child(m->root, "kept");
    direntry_put(e);
    EXPECT_EQ(e->count, 0u);
    EXPECT_TRUE(e->flags & de_referenced);
    EXPECT_EQ(m->sb->unused_entry_count, 1);
    name_record n = name_record_of("kept");
    EXPECT_EQ(direntry_lookup(m->root, &n), e);
    direntry_put(e);
    // An entry whose delete test asks for it goes at its last put although it is hashed.
    static const direntry_ops go = {.delete_test = [](const direntry*) { return 1; }};
    direntry* d = add_child(m->root, "short-lived");
    d->ops = nullptr;
    d->flags &= ~0x1fu;
    direntry_ops_set(d, &go);
    u32 before = m->root->count;
    direntry_put(d);
    EXPECT_EQ(m->root->count, before - 1);
    name_record dn = name_record_of("short-lived");
    EXPECT_EQ(direntry_lookup(m->root, &dn), nullptr);
    unmount(m);
}

TEST_F(direntry_test, pruning_gives_referenced_entries_a_second_chance) {
    mount_public* m = mount_fresh();
    direntry* old1 = add_child(m->root, "old1");
    direntry* old2 = add_child(m->root, "old2");
    direntry* fresh = add_child(m->root, "new");
    direntry_put(old1);
    direntry_put(old2);
    direntry_put(fresh);
    fresh->flags &= ~de_referenced;  // newest and not used since
    direntry_sb_prune(m->sb, 1);
    name_record n = name_record_of("new");
    EXPECT_EQ(direntry_lookup(m->root, &n), nullptr);
    EXPECT_FALSE(old1->flags & de_referenced);
    EXPECT_FALSE(old2->flags & de_referenced);
    EXPECT_EQ(m->sb->unused_entry_count, 2);
    EXPECT_EQ(list_first_entry(&m->sb->unused_entries, direntry, unused_link), old2);
    direntry_sb_prune(m->sb, 2);
    EXPECT_EQ(m->sb->unused_entry_count, 0);
    unmount(m);
}

TEST_F(direntry_test, invalidate_and_delete_respect_other_users) {
    mount_public* m = mount_fresh();
    direntry* dir = add_child(m->root, "dir", inode_mode_directory | 0755);
    direntry_hold(dir);
    EXPECT_EQ(direntry_invalidate(dir), -ebusy);
    EXPECT_TRUE(direntry_is_hashed(dir));
    direntry_put(dir);
    direntry* f = add_child(m->root, "file");
    direntry_hold(f);
    inode_record* ino = f->inode;
    direntry_delete(f);  // another user: unhashed, inode kept
    EXPECT_FALSE(direntry_is_hashed(f));
    EXPECT_EQ(f->inode, ino);
    direntry_put(f);
    direntry_put(f);
    direntry_subtree_release(m->root);
    unmount(m);
}

TEST_F(direntry_test, moves_swap_names_and_parents_and_ancestry_follows) {
    mount_public* m = mount_fresh();
    direntry* a = add_child(m->root, "a", inode_mode_directory | 0755);
    direntry* b = add_child(m->root, "b", inode_mode_directory | 0755);
    direntry* x = add_child(a, "shortname1");
    std::string longer(40, 'L');
    direntry* target = direntry_alloc_named(b, longer.c_str());
    direntry_rehash(target);
    direntry_move(x, target);
    EXPECT_EQ(x->parent, b);
    EXPECT_STREQ(x->name.name, longer.c_str());
    EXPECT_NE(x->name.name, x->inline_name);
    EXPECT_EQ(target->name.name, target->inline_name);
    EXPECT_STREQ(target->name.name, "shortname1");
    EXPECT_EQ(target->parent, a);
    EXPECT_FALSE(direntry_is_hashed(target));
    name_record n = {0, u32(longer.size()), longer.c_str()};
    EXPECT_EQ(direntry_hash_lookup(b, &n), x);
    direntry_put(x);
    EXPECT_EQ(direntry_is_subdir(x, x), 1);
    EXPECT_EQ(direntry_is_subdir(x, b), 1);
    EXPECT_EQ(direntry_is_subdir(x, a), 0);
    EXPECT_EQ(direntry_ancestor(m->root, x), b);
    // Two inline names: the target keeps its own.
    direntry* y = add_child(a, "yy");
    direntry* t2 = direntry_alloc_named(b, "zzz");
    direntry_move(y, t2);
    EXPECT_STREQ(y->name.name, "zzz");
    EXPECT_STREQ(t2->name.name, "zzz");
    direntry_put(target);
    direntry_put(t2);
    direntry_subtree_release(m->root);
    unmount(m);
}

}  // namespace
}  // namespace kern
