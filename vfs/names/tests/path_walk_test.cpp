// Path walks: a table of paths (slashes, dots, mounts, links within and past their limits,
// automount refusals), the lock-free fall-backs and the revalidating retry, name copies at
// their limits, and the word-wise hash and component search against byte-wise references.
#include <cstring>
#include <random>

#include <strings.h>

#include <sys/mman.h>

#include "base/user_copy.h"
#include "vfs/names/name_hash.h"

#include "vfs/tests/walk_fixture.h"

namespace kern {
namespace {

class path_walk_test : public walk_test {
protected:
    direntry *a, *b, *c, *mnt, *x;
    void SetUp() override {
        walk_test::SetUp();
        a = dir(top->root, "a");
        b = dir(a, "b");
        c = file(b, "c");
        mnt = dir(top->root, "mnt");
        mount_on(mnt);
        x = dir(sub->root, "x");
        file(x, "y");
        // Nested links: n0 names a directory; nk's text walks through n(k-1), one level deeper.
        link(top->root, "n0", "a");
        for (int k = 1; k <= 8; ++k)
            link(top->root, ("n" + std::to_string(k)).c_str(), "n" + std::to_string(k - 1) + "/.");
        // A chain of final links: mk's text is m(k-1), each followed in turn, none nested.
        link(top->root, "m0", "a");
        for (int k = 1; k <= 40; ++k)
            link(top->root, ("m" + std::to_string(k)).c_str(), "m" + std::to_string(k - 1));
        link(top->root, "loop", "loop/x");
        link(top->root, "abs", "/mnt/x");
        link(top->root, "dangling", "nothing");
        link(top->root, "empty", "");
        link(a, "up", "../mnt");
    }
};

TEST_F(path_walk_test, a_table_of_paths) {
    struct row {
        const char* path;
        u32 flags;
        const char* want;
    } rows[] = {
        {"/a/b/c", lookup_follow, "c"},
        {"//a///b//c", lookup_follow, "c"},
        {"a/b/c", lookup_follow, "c"},
        {"/a/b/", lookup_follow, "b"},
        {"/a/b/c/", lookup_follow, "error -20"},
        {"/a/b/c/d", lookup_follow, "error -20"},
        {"/a/b/c", lookup_directory, "error -20"},
        {"/a/zz", lookup_follow, "error -2"},
        {"/a/zz/q", lookup_follow, "error -2"},
        {"", lookup_follow, "/"},
        {"/", lookup_follow, "/"},
        {".", lookup_follow, "/"},
        {"/..", lookup_follow, "/"},
        {"/../../a/./b/..", lookup_follow, "a"},
        {"/a/b/..", lookup_follow, "a"},
        {"/mnt", lookup_follow, "/@sub"},
        {"/mnt/x/y", lookup_follow, "y@sub"},
        {"/mnt/x/..", lookup_follow, "/@sub"},
        {"/mnt/..", lookup_follow, "/"},
        {"/mnt/x/../../a", lookup_follow, "a"},
        {"/n7/b", lookup_follow, "b"},
        {"/n8/b", lookup_follow, "error -40"},
        {"/m39", lookup_follow, "a"},
        {"/m40", lookup_follow, "error -40"},
        {"/m40", 0, "m40"},
        {"/loop/y", lookup_follow, "error -40"},
        {"/abs/y", lookup_follow, "y@sub"},
        {"/a/up/x", lookup_follow, "x@sub"},
        {"/dangling", lookup_follow, "error -2"},
        {"/dangling", 0, "dangling"},
        {"/empty/", lookup_follow, "error -2"},
        {"/n0/", 0, "a"},
    };
    // Twice: the second pass finds the operation bits of every entry cached, so the last
    // component too is answered from the cache wherever it can be.
    for (int pass = 1; pass <= 2; ++pass)
        for (const row& r : rows)
            EXPECT_EQ(look(r.path, r.flags), r.want) << r.path << " pass " << pass;
}

TEST_F(path_walk_test, search_permission_and_the_root_of_the_walk) {
    become(1000, 1000, false);
    dir(top->root, "closed", 0700);
    EXPECT_EQ(look("/closed/x"), "error -13");
    EXPECT_EQ(look("/closed"), "closed");
    // A caller-given root: ".." stops there and absolute links restart from it.
    path_pair p{};
    long before = held();
    ASSERT_EQ(path_lookup_under_root(sub->root, sub, "../../x/..", lookup_follow, &p), 0);
    EXPECT_EQ(p.entry, sub->root);
    path_drop(&p);
    EXPECT_EQ(held(), before);
}

// Entries that cannot be answered lock-free: a permission routine and a revalidate routine
// that both say -10 under lock-free mode; the lookup ends in locked mode with the same result.
int slow_permission(inode_record* inode, int mask) {
    if (mask & may_not_block)
        return walk_retry_locked;
    return inode_mode_permission(inode, mask);
}
const inode_ops slow_dir_ops = {.lookup = walk_dir_lookup, .permission = slow_permission};
int revalidations_locked, revalidations_lockfree;
int revalidate_unsure(direntry*, void* state) {
    if (static_cast<lookup_state*>(state)->flags & lookup_rcu) {
        revalidations_lockfree++;
        return walk_retry_locked;
    }
    revalidations_locked++;
    return 1;
}
const direntry_ops unsure_ops = {.revalidate = revalidate_unsure};
int stale_calls;
int revalidate_stale(direntry*, void* state) {
    stale_calls++;
    return (static_cast<lookup_state*>(state)->flags & lookup_revalidate) ? 1 : 0;
}
const direntry_ops stale_ops = {.revalidate = revalidate_stale};

TEST_F(path_walk_test, lock_free_fall_backs_and_the_stale_retry) {
    direntry* slow = dir(top->root, "slow");
    slow->inode->ops = &slow_dir_ops;
    file(slow, "f");
    EXPECT_EQ(look("/slow/f"), "f");
    direntry* unsure = add_child(a, "unsure", inode_mode_regular | 0644);
    made.push_back(unsure);
    direntry_ops_set(unsure, &unsure_ops);
    EXPECT_EQ(look("/a/unsure"), "unsure");
    EXPECT_EQ(revalidations_lockfree, 1);
    EXPECT_EQ(revalidations_locked, 1);
    // Not cached: the locked slow lookup asks the directory and caches a negative entry.
    EXPECT_EQ(look("/a/new"), "error -2");
    EXPECT_EQ(walk_calls.lookups, 1);
    EXPECT_EQ(look("/a/new"), "error -2");
    EXPECT_EQ(walk_calls.lookups, 1);
    // A jumped final entry (a mount root) judged stale: one more attempt, revalidating.
    direntry_ops_set(sub->root, &stale_ops);
    script_type.flags |= fstype_revalidate_jumps;
    EXPECT_EQ(look("/mnt"), "/@sub");
    script_type.flags &= ~fstype_revalidate_jumps;
    EXPECT_EQ(stale_calls, 2);
}

// Directories whose own routines a walk through them must still ask, lock-free and answered
// from the cache otherwise: names folded to lower case by a hash and a compare routine, and an
// entry revalidated on every pass.
int fold_hashes, middle_revalidations;
u32 folded_hash(const char* name, u32 length) {
    std::string low(name, length);
    for (char& ch : low)
        ch = char(tolower(ch));
    return name_hash_words(low.data(), length);
}
int fold_hash(const direntry*, const inode_record*, name_record* name) {
    fold_hashes++;
    name->hash = folded_hash(name->name, name->length);
    return 0;
}
int fold_compare(const direntry*, const inode_record*, const direntry*, const inode_record*, u32 length,
                 const char* bytes, const name_record* name) {
    return length == name->length && strncasecmp(bytes, name->name, length) == 0 ? 0 : 1;
}
const direntry_ops fold_ops = {.hash = fold_hash, .compare = fold_compare};
int revalidate_counted(direntry*, void*) {
    middle_revalidations++;
    return 1;
}
const direntry_ops counted_ops = {.revalidate = revalidate_counted};

TEST_F(path_walk_test, cached_walks_still_ask_the_routines_of_what_they_pass) {
    direntry* fold = dir(top->root, "fold");
    direntry_ops_set(fold, &fold_ops);
    file(dir(fold, "abc"), "f");
    direntry* rv = dir(a, "rv");
    direntry_ops_set(rv, &counted_ops);
    file(rv, "g");
    // Twice each: the second walk finds every operation bit cached.
    for (int pass = 1; pass <= 2; ++pass) {
        EXPECT_EQ(look("/fold/ABC/f"), "f");
        EXPECT_EQ(look("/fold/aBc"), "abc");
        EXPECT_EQ(look("/fold/abd/f"), "error -2");
        EXPECT_EQ(fold_hashes, 3 * pass);
        EXPECT_EQ(look("/a/rv/g"), "g");
        EXPECT_EQ(look("a/rv/../rv/g"), "g");
        EXPECT_EQ(middle_revalidations, 3 * pass);
    }
}

void* automount_refuses(void*) { return err_ptr<void>(-eisdir); }
const direntry_ops automount_ops = {.automount = automount_refuses};

TEST_F(path_walk_test, automount_points) {
    direntry* plain = dir(top->root, "plain");
    spinlock_acquire(&plain->lock);
    plain->flags |= de_need_automount;
    spinlock_release(&plain->lock);
    EXPECT_EQ(look("/plain/x"), "error -66");
    direntry* am = dir(top->root, "am");
    direntry_ops_set(am, &automount_ops);
    spinlock_acquire(&am->lock);
    am->flags |= de_need_automount;
    spinlock_release(&am->lock);
    // The terminal point of a plain lookup is not mounted; a refusal in the middle is -66.
    EXPECT_EQ(look("/am"), "am");
    EXPECT_EQ(look("/am/x"), "error -66");
    EXPECT_EQ(look("/am/"), "am");
}

// File systems whose follow-link or lookup routine fails: the error comes back, nothing held.
void* follow_fails(direntry*, void*) { return err_ptr<void>(-5); }
const inode_ops failing_link_ops = {.follow_link = follow_fails};
direntry* lookup_fails(inode_record*, direntry*, void*) { return err_ptr<direntry>(-12); }
const inode_ops failing_dir_ops = {.lookup = lookup_fails};

TEST_F(path_walk_test, file_system_errors_pass_through) {
    link(top->root, "broken", "x")->inode->ops = &failing_link_ops;
    dir(top->root, "sick")->inode->ops = &failing_dir_ops;
    EXPECT_EQ(look("/broken/x"), "error -5");
    EXPECT_EQ(look("/broken"), "error -5");
    EXPECT_EQ(look("/sick/x"), "error -12");
    EXPECT_EQ(look("/sick/x/y"), "error -12");
}

TEST_F(path_walk_test, name_copies_at_their_limits) {
    char* buf = reinterpret_cast<char*>(user_good);
    memset(buf, 'a', 4095);
    buf[4095] = 0;
    char* n = user_name_fetch(buf);
    ASSERT_FALSE(is_err(n));
    EXPECT_EQ(strlen(n), 4095u);
    path_name_free(n);
    buf[4095] = 'a';
    buf[4096] = 0;
    EXPECT_EQ(ptr_err(user_name_fetch(buf)), -36);
    // The last bytes of user space: a name ending there is whole, one without its NUL is
    // too long, and a pointer past the end faults.
    char* end = reinterpret_cast<char*>(user_bad);
    memcpy(end - 4, "abc", 4);
    n = user_name_fetch(end - 4);
    ASSERT_FALSE(is_err(n));
    EXPECT_STREQ(n, "abc");
    path_name_free(n);
    memcpy(end - 3, "xyz", 3);
    EXPECT_EQ(ptr_err(user_name_fetch(end - 3)), -36);
    EXPECT_EQ(ptr_err(user_name_fetch(end)), -14);
    buf[0] = 0;
    EXPECT_EQ(ptr_err(user_name_fetch(buf)), -2);
    int empty = 0;
    n = user_name_copy(buf, lookup_empty, &empty);
    ASSERT_FALSE(is_err(n));
    EXPECT_EQ(empty, 1);
    path_name_free(n);
    // String lengths count the terminator; too long is max + 1, past the end 0.
    EXPECT_EQ(user_string_length(end - 3, 100), 0);
    memcpy(end - 4, "abc", 4);
    EXPECT_EQ(user_string_length(end - 4, 100), 4);
    memcpy(buf, "abcdef", 7);
    EXPECT_EQ(user_string_length(buf, 3), 4);
    EXPECT_EQ(user_string_length(buf, 7), 7);
}

// The byte-wise form of the hash, written from its definition.
u32 bytewise_hash(const unsigned char* s, u32 n) {
    u32 h = 0;
    u32 i = 0;
    for (; i + 4 <= n; i += 4)
        h = (h + (s[i] | s[i + 1] << 8 | s[i + 2] << 16 | u32(s[i + 3]) << 24)) * 9;
    u32 w = 0;
    for (u32 k = 0; i + k < n; ++k)
        w |= u32(s[i + k]) << (8 * k);
    return h + w;
}

TEST_F(path_walk_test, word_hash_and_component_ends_agree_with_bytes) {
    std::mt19937 rng(7);
    alignas(4) char buf[80];
    for (int round = 0; round < 2000; ++round) {
        u32 off = rng() % 4, len = rng() % 60;
        for (u32 i = 0; i < len; ++i)
            buf[off + i] = char(1 + rng() % 255);
        buf[off + len] = (rng() & 1) ? '/' : 0;
        const char* s = buf + off;
        u32 end = u32(strcspn(s, "/"));
        ASSERT_EQ(name_component_length(s), end);
        ASSERT_EQ(name_hash_words(s, end), bytewise_hash(reinterpret_cast<const unsigned char*>(s), end));
        u32 hash = 0;
        ASSERT_EQ(name_scan_of(s, &hash), end);
        ASSERT_EQ(hash, name_hash_words(s, end));
    }
    // The one-pass scan reads whole words: a name that ends in the last bytes of a page before
    // an unmapped one is read without touching that page, and ends and hashes as bytes say.
    char* pages = static_cast<char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + 4096, 4096, PROT_NONE), 0);
    for (u32 len = 0; len < 12; ++len) {
        for (char end : {'\0', '/'}) {
            char* s = pages + 4095 - len;
            for (u32 i = 0; i < len; ++i)
                s[i] = char('a' + i);
            s[len] = end;
            u32 hash = 0;
            ASSERT_EQ(name_scan_of(s, &hash), len);
            ASSERT_EQ(hash, bytewise_hash(reinterpret_cast<const unsigned char*>(s), len));
        }
    }
    munmap(pages, 8192);
    // A name that starts in one page and runs on into the next, ending in the last bytes of that
    // one before an unmapped page: the scan assembles the word across the first boundary, then
    // reads whole words again, and not across the second.
    pages = static_cast<char*>(mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + 8192, 4096, PROT_NONE), 0);
    for (u32 start = 4090; start < 4097; ++start) {
        for (u32 tail = 0; tail < 5; ++tail) {
            char* s = pages + start;
            u32 len = 8191 - tail - start;
            for (u32 i = 0; i < len; ++i)
                s[i] = char('a' + i % 26);
            s[len] = tail & 1 ? '/' : '\0';
            u32 hash = 0;
            ASSERT_EQ(name_scan_of(s, &hash), len);
            ASSERT_EQ(hash, bytewise_hash(reinterpret_cast<const unsigned char*>(s), len));
        }
    }
    munmap(pages, 3 * 4096);
    // The lookup side hashes with the same routine: a name found once is found again.
    EXPECT_EQ(look("/a/b"), "b");
}

TEST_F(path_walk_test, single_names_and_parents) {
    mutex_acquire(&a->inode->mutex);
    for (auto bad : {std::string(""), std::string("x/y"), std::string("x\0y", 3)})
        EXPECT_EQ(ptr_err(lookup_single_name(bad.data(), a, int(bad.size()))), -13);
    direntry* e = lookup_single_name("b", a, 1);
    mutex_release(&a->inode->mutex);
    EXPECT_EQ(e, b);
    direntry_put(e);
    lookup_state s{};
    ASSERT_EQ(path_lookup_parent_kernel("/a/b/zz", &s), 0);
    EXPECT_EQ(s.path.entry, b);
    EXPECT_EQ(std::string(s.last.name, s.last.length), "zz");
    path_drop(&s.path);
}

}  // namespace
}  // namespace kern
