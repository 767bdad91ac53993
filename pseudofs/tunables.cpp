// The tunables tree: registration of tables under slash-separated paths, directories shared
// between registrants, and the files' lookup, listing, read, write, poll and access checks.
// One spin lock guards every tree and counter; it is never held while a handler, an
// allocation or a listing's fill callback runs.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/identity/credentials.h"
#include "core/identity/group_list.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/pifs.h"
#include "pseudofs/tunables.h"
#include "vfs/events/event_poll.h"
#include "sched/waits/completion.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/file_status.h"
#include "vfs/names/attr_change.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/pipes/poll.h"
#include "vfs/files/read_write.h"

namespace kern {

namespace {

// Keeps named settings in per-set trees of directories and serves them as files whose reads and
// writes go to the entry's handler. Registration walks a path, makes the directories it lacks, and
// links a header with one tree node per entry below the last one. A header carries separate
// counts: registrations keep it in the tree, uses keep it there while a call runs, and count keeps
// its memory. Entries of other sets are mirrored in the root set by directories and links, which a
// lookup follows into the caller's set. Unregistration refuses new uses, waits for the running
// ones, and only then unlinks.
spinlock tunables_lock = SPINLOCK_INIT("tunables");
// Set once unregistration began and no waiter sleeps any longer.
completion_record unregistered_marker;
constexpr u16 dir_mode = inode_mode_directory | 0555;
// The same number emit_cached takes from an inode's mode: 0040000 >> 12 is 4.
constexpr u32 dir_type = 4;

// The empty second entry ends the table, since table_length stops at a null name.
// tunables_set_init puts the top of other sets on this table as well.
tunable_entry root_table[2] = {{.name = "", .mode = dir_mode}, {}};
tunables_node root_node;

}  // namespace

// The first registration belongs to the set itself. Holds and drops on the top balance, so it
// stays at 1 or more and the top does not reach the teardown in table_drop.
tunables_set tunables_root_set = {
    .visible = nullptr,
    .dir = {.header = {.table = root_table, .used = 0, .count = 1, .registrations = 1, .unregister_wait = nullptr,
                       .given_table = root_table, .root = &tunables_root, .set = &tunables_root_set,
                       .parent = nullptr, .nodes = &root_node},
            .tree = KERN_RBTREE_ROOT},
};
// default_set is where tunables_link_follow goes when there is no lookup or it returns null.
tunables_root_record tunables_root = {.default_set = &tunables_root_set, .lookup = nullptr, .permissions = nullptr};

namespace {

bool is_dir_entry(const tunable_entry* e) { return mode_is_dir(e->mode); }
bool is_link_entry(const tunable_entry* e) { return mode_is_link(e->mode); }
tunables_dir* const root_dir = &tunables_root_set.dir;
constexpr u16 link_mode = inode_mode_link | 0777;

// Valid only for a header that lies inside a tunables_dir, so callers first check that its entry
// is a directory. The cast needs the header at offset 0 of that struct.
tunables_dir* dir_of(tunables_header_record* h) { return reinterpret_cast<tunables_dir*>(h); }

// Nodes and table are parallel arrays: nodes[3] belongs to table[3]. A registered table must
// therefore keep its order, and a node must stay in its header's array.
tunable_entry* entry_of(const tunables_node* n) { return &n->header->table[n - n->header->nodes]; }

// Byte order of the common prefix; a prefix comes before its extensions.
int name_order(const char* a, size_t alen, const char* b, size_t blen) {
    // "net" and "netdev" agree on 3 bytes, so the shorter length gives -1; "b" against "abc" is
    // decided by the first byte. Lengths are passed in because a component inside a path has no
    // null byte at its end.
    size_t n = alen < blen ? alen : blen;
    if (int c = memcmp(a, b, n)) return c;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// The lock must be held, and the node stays valid only as long as it is or a use or registration
// is taken. The match may be a file, a link or a directory, so callers that need a directory check
// for it.
tunables_node* node_find(tunables_dir* dir, const char* name, size_t len) {
    rbtree_node* n = dir->tree.node;
    while (n) {
        auto* tn = rbtree_entry(n, tunables_node, tree);
        const char* other = entry_of(tn)->name;
        int c = name_order(name, len, other, strlen(other));
        if (!c) return tn;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

// Links the node at its place in name order and recolours: false when the name is taken.
bool node_insert(tunables_dir* dir, tunables_node* node) {
    const char* name = entry_of(node)->name;
    size_t len = strlen(name);
    rbtree_node** link = &dir->tree.node;
    rbtree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        auto* tn = rbtree_entry(parent, tunables_node, tree);
        const char* other = entry_of(tn)->name;
        int c = name_order(name, len, other, strlen(other));
        if (!c) return false;
        link = c < 0 ? &parent->left : &parent->right;
    }
    // The search ended at an empty slot, which link still points to. In an empty tree that is the
    // root pointer itself, with a null parent.
    rbtree_link_node(&node->tree, parent, link);
    rbtree_insert_fixup(&node->tree, &dir->tree);
    return true;
}

// A cleared node is in no tree, so it is passed over. This lets header_link undo a half-inserted
// header by walking all its nodes, the refused one and those after it included.
void node_erase(tunables_dir* dir, tunables_node* node) {
    if (rbtree_node_is_clear(&node->tree)) return;
    rbtree_erase(&node->tree, &dir->tree);
    rbtree_clear_node(&node->tree);
}

u32 table_length(const tunable_entry* table) {
    u32 n = 0;
    while (table[n].name) n++;
    return n;
}

// The caller must hand in zeroed memory: owned_table is not set here, yet header_free passes it on
// to object_free. The nodes are cleared so that node_erase can tell them from linked ones.
void header_setup(tunables_header_record* h, tunable_entry* table, tunables_node* nodes, tunables_set* set) {
    h->table = h->given_table = table;
    h->root = set->dir.header.root;
    h->set = set;
    h->used = 0;
    for (s32& n : h->cpu_uses) n = 0;
    h->uses_folded = false;
    h->count = 1;
    h->registrations = 1;
    h->unregister_wait = nullptr;
    h->parent = nullptr;
    h->nodes = nodes;
    for (u32 i = 0, n = table_length(table); i < n; i++) {
        rbtree_clear_node(&nodes[i].tree);
        nodes[i].header = h;
    }
}

// Reached when count falls to 0, after unregistration and the last inode have given up their
// shares. Nodes lie in the header's own allocation, as do the names and table of directories and
// links; only the copy made for a split table is freed separately.
void header_free(tunables_header_record* h) {
    KERN_ASSERT(h != &root_dir->header);
    object_free(h->owned_table);
    object_free(h);
}

void table_drop(tunables_header_record* h);
int header_link(tunables_dir* dir, tunables_header_record* h);
tunables_dir* dir_make(const char* name, size_t len, tunables_set* set);

// Needs the lock and a parent that is still set, because the nodes are erased from the parent's
// tree.
void header_unlink(tunables_header_record* h) {
    for (u32 i = 0, n = table_length(h->table); i < n; i++) node_erase(h->parent, &h->nodes[i]);
}

const char* dir_name(const tunables_dir* dir) { return dir->header.table[0].name; }

// The directory of the same path in another set (lock held): the path is the parent chain up
// to the set's top, found again downwards. Null when some directory on the way is missing.
tunables_dir* path_dir_lookup(tunables_set* set, tunables_dir* dir) {
    // For a/b the recursion reaches the top first, then finds "a" in the other set's top and "b"
    // below that. A directory without a parent is a top and maps to the other set's top.
    if (!dir->header.parent) return &set->dir;
    tunables_dir* up = path_dir_lookup(set, dir->header.parent);
    if (!up) return nullptr;
    const char* name = dir_name(dir);
    tunables_node* n = node_find(up, name, strlen(name));
    return n && is_dir_entry(entry_of(n)) ? dir_of(n->header) : nullptr;
}

// The root-set directory standing for a set's directory, made when missing, with one
// registration held for the caller (lock held; released around allocations). Null on failure.
tunables_dir* root_counterpart_hold(tunables_dir* dir) {
    if (!dir->header.parent) {
        root_dir->header.registrations++;
        return root_dir;
    }
    // This hold keeps the parent directory in the tree while the lock is released below. It is
    // given back at the end, when the child found or made there holds the parent by its own link.
    tunables_dir* up = root_counterpart_hold(dir->header.parent);
    if (!up) return nullptr;
    const char* name = dir_name(dir);
    size_t len = strlen(name);
    tunables_dir* result = nullptr;
    tunables_node* n = node_find(up, name, len);
    if (!n) {
        spinlock_release(&tunables_lock);
        tunables_dir* made = dir_make(name, len, &tunables_root_set);
        spinlock_acquire(&tunables_lock);
        // The name is searched again because another registrant may have made it while the lock
        // was free. If one did, n is now theirs and is held below; if linking fails, n stays null
        // and so does the result.
        if (made && !(n = node_find(up, name, len)) && !header_link(up, &made->header)) {
            result = made;  // its own registration is the caller's hold
        } else if (made) {
            object_free(made);
        }
    }
    // A file or link of that name cannot stand for a directory, so the result stays null.
    if (!result && n && is_dir_entry(entry_of(n))) {
        result = dir_of(n->header);
        result->header.registrations++;
    }
    table_drop(&up->header);
    return result;
}

// Whether the root-set entry stands for the set entry: a directory for a directory, a link to
// the set's root for anything else.
bool counterpart_matches(const tunables_node* n, const tunable_entry* e, const tunables_header_record* h) {
    const tunable_entry* c = entry_of(n);
    if (is_dir_entry(e)) return is_dir_entry(c);
    // A link's data is the root record it leads to, as set by links_make. A link of the same name
    // made for another root therefore does not match.
    return is_link_entry(c) && c->data == h->root;
}

// One link per entry, in one allocation with its nodes and names.
tunables_header_record* links_make(tunables_header_record* h) {
    u32 n = table_length(h->table);
    size_t names = 0;
    for (u32 i = 0; i < n; i++) names += strlen(h->table[i].name) + 1;
    // The layout is header, n nodes, n + 1 entries, then the names with their null bytes. The
    // extra entry stays zero and ends the table. Names "a" and "bc" need 2 + 3 = 5 bytes of text.
    size_t size = sizeof(tunables_header_record) + n * sizeof(tunables_node) + (n + 1) * sizeof(tunable_entry) + names;
    auto* links = static_cast<tunables_header_record*>(sized_alloc(size, alloc_kernel | alloc_zero));
    if (!links) return nullptr;
    auto* nodes = reinterpret_cast<tunables_node*>(links + 1);
    auto* table = reinterpret_cast<tunable_entry*>(nodes + n);
    char* text = reinterpret_cast<char*>(table + n + 1);
    for (u32 i = 0; i < n; i++) {
        size_t len = strlen(h->table[i].name);
        // The name is copied because the links can be shared: they may outlive the table they were
        // first made from.
        memcpy(text, h->table[i].name, len + 1);
        table[i].name = text;
        table[i].mode = link_mode;
        table[i].data = h->root;
        text += len + 1;
    }
    header_setup(links, table, nodes, &tunables_root_set);
    // root_links_drop releases this header once per entry, so one user must account for n
    // registrations. With 3 entries and two users the count is 6, and the links go when the second
    // user has dropped its 3.
    links->registrations = s32(n);
    return links;
}

// Makes the root set stand for a set's header (lock held): a directory header holds the
// root-set directory of its path, a table header gets one link per entry there.
int root_links_add(tunables_dir* dir, tunables_header_record* h) {
    tunables_dir* rdir = path_dir_lookup(&tunables_root_set, dir);
    u32 n = table_length(h->table);
    // All entries are checked before any registration is added, so a partial match leaves nothing
    // to undo.
    bool all = rdir != nullptr;
    for (u32 i = 0; all && i < n; i++) {
        tunables_node* c = node_find(rdir, h->table[i].name, strlen(h->table[i].name));
        all = c && counterpart_matches(c, &h->table[i], h);
    }
    if (all) {
        for (u32 i = 0; i < n; i++)
            node_find(rdir, h->table[i].name, strlen(h->table[i].name))->header->registrations++;
        return 0;
    }
    // Directory headers come from dir_make and have exactly one entry. A registrant's table cannot
    // pass for one, because table_check refuses the directory bit in a mode.
    if (n == 1 && is_dir_entry(&h->table[0])) {
        // The directory itself stands in the root set: made there under the parent's path.
        tunables_dir* parent_r = root_counterpart_hold(dir);
        if (!parent_r) return -enomem;
        const char* name = h->table[0].name;
        size_t len = strlen(name);
        tunables_node* c = node_find(parent_r, name, len);
        int err = 0;
        if (!c) {
            spinlock_release(&tunables_lock);
            tunables_dir* made = dir_make(name, len, &tunables_root_set);
            spinlock_acquire(&tunables_lock);
            // After a successful link c is null, and the first registration of the new directory
            // serves as the hold. If another registrant was quicker, c is its entry: the spare
            // directory is freed and theirs gets one more registration below.
            if (!made) err = -enomem;
            else if ((c = node_find(parent_r, name, len)) || (err = header_link(parent_r, &made->header)))
                object_free(made);
        }
        if (c) {
            if (is_dir_entry(entry_of(c))) c->header->registrations++;
            else err = -enotdir;
        }
        table_drop(&parent_r->header);
        return err;
    }
    tunables_dir* held = root_counterpart_hold(dir);
    if (!held) return -enomem;
    // links_make allocates, so the lock must go. The hold taken above keeps the directory in the
    // tree meanwhile, but its contents may change, which is why the entries are checked again.
    spinlock_release(&tunables_lock);
    tunables_header_record* links = links_make(h);
    spinlock_acquire(&tunables_lock);
    int err = links ? 0 : -enomem;
    if (links) {
        bool present = true;
        for (u32 i = 0; present && i < n; i++) {
            tunables_node* c = node_find(held, h->table[i].name, strlen(h->table[i].name));
            present = c && counterpart_matches(c, &h->table[i], h);
        }
        if (present) {
            // Another registrant of the same table made them meanwhile.
            object_free(links);
            for (u32 i = 0; i < n; i++)
                node_find(held, h->table[i].name, strlen(h->table[i].name))->header->registrations++;
        } else if ((err = header_link(held, links))) {
            object_free(links);
        }
    }
    // Linked headers hold the directory themselves, so this takes it out only if nothing was
    // linked below it.
    table_drop(&held->header);
    return err;
}

// Drops what stands for a set's header in the root set (lock held).
void root_links_drop(tunables_header_record* h) {
    // The path comes from the parent chain, so this must run before h->parent is cleared.
    tunables_dir* rdir = path_dir_lookup(&tunables_root_set, h->parent);
    for (u32 i = 0, n = table_length(h->table); i < n; i++) {
        const tunable_entry* e = &h->table[i];
        // Looked up afresh for each entry, because the table_drop of the one before may have
        // released the lock.
        tunables_node* c = rdir ? node_find(rdir, e->name, strlen(e->name)) : nullptr;
        if (!c || !counterpart_matches(c, e, h)) {
            log_printf(KERN_ERR "tunables: no root-set entry stands for %s\n", e->name);
            continue;
        }
        table_drop(c->header);  // a directory's node belongs to the directory's own header
    }
}

// Inserts every entry of the header in the directory (lock held): 0, or -17 when a name is
// taken, with nothing of the header left in the tree.
int header_link(tunables_dir* dir, tunables_header_record* h) {
    // A linked header holds its directory, so a directory leaves the tree only after the headers
    // below it. table_drop gives this registration back.
    dir->header.registrations++;
    h->parent = dir;
    bool linked = false;
    // The mirror is made first, so a failure here leaves nothing in the set's own tree. The
    // mirror's headers belong to the root set and skip this step, which ends the recursion.
    if (h->set != &tunables_root_set) {
        if (int err = root_links_add(dir, h)) {
            log_printf(KERN_ERR "tunables: no root-set links for %s (%d)\n", h->table[0].name, err);
            h->parent = nullptr;
            table_drop(&dir->header);
            return err;
        }
        linked = true;
    }
    for (u32 i = 0, n = table_length(h->table); i < n; i++) {
        if (node_insert(dir, &h->nodes[i])) continue;
        log_printf(KERN_ERR "tunables: duplicate entry %s\n", h->table[i].name);
        // Both undo steps read h->parent, so it is cleared only after them. The directory is
        // released last, as that may drop the lock.
        header_unlink(h);
        if (linked) root_links_drop(h);
        h->parent = nullptr;
        table_drop(&dir->header);
        return -eexist;
    }
    return 0;
}

// Releases one registration (lock held); the last one drains the users, takes the entries out
// of the tree and releases the parent directory.
void table_drop(tunables_header_record* h) {
    // The last drop releases the lock and sleeps, so callers must be able to sleep and must not
    // rely on unheld nodes found earlier. Any other drop only lowers the count.
    if (--h->registrations > 0) return;
    // Done before anything is unlinked, while the parent chain still gives the path of the
    // mirrored entries.
    if (h->parent && h->set != &tunables_root_set) root_links_drop(h);
    completion_record done;
    completion_init(&done);
    __atomic_store_n(&h->unregister_wait, &done, __ATOMIC_SEQ_CST);  // no new use from here
    spinlock_release(&tunables_lock);
    // A use taken without the lock counts itself with preemption off: once every CPU has passed
    // a point where it could be preempted, every use that did not see the refusal is counted.
    rcu_wait_grace_sched_flavour();
    spinlock_acquire(&tunables_lock);
    // A use may begin on one CPU and end on another, leaving 1 in one slot and -1 in the other, so
    // only the sum has a meaning. Uses counted directly in used under the lock belong to the same
    // sum.
    for (s32& n : h->cpu_uses) {
        h->used += __atomic_load_n(&n, __ATOMIC_RELAXED);
        __atomic_store_n(&n, 0, __ATOMIC_RELAXED);
    }
    // From here used is the true total, and finish_locked may take 0 as the end of the last use.
    h->uses_folded = true;
    if (h->used > 0) {
        // finish_locked signals with the lock held. Taking the lock again after the wait therefore
        // ensures that the signaller is done with the completion on this stack.
        spinlock_release(&tunables_lock);
        completion_wait(&done);
        spinlock_acquire(&tunables_lock);
    }
    // Never leave a pointer to the waiter's stack frame behind.
    h->unregister_wait = &unregistered_marker;
    // Read now, because header_free below may release h.
    tunables_dir* parent = h->parent;
    if (parent) header_unlink(h);
    // Inodes made from this header may still refer to it. In that case the memory stays until
    // tunables_header_put drops the last share.
    if (--h->count == 0) header_free(h);
    // This can go on upwards: when a directory loses its last entry it is taken out too, and then
    // its parent, as far as the set's top.
    if (parent) table_drop(&parent->header);
}

// This CPU's count of lock-free uses (preemption off).
void cpu_uses_add(tunables_header_record* h, s32 n) {
    // A CPU changes only its own slot and cannot be preempted here, so a separate load and store
    // lose no count. The atomic forms are for table_drop, which reads the slots from another CPU.
    s32* mine = &h->cpu_uses[this_cpu_id()];
    __atomic_store_n(mine, __atomic_load_n(mine, __ATOMIC_RELAXED) + n, __ATOMIC_RELAXED);
}

// Every read and write of a file takes a use: it is counted on the running CPU, without the
// tree's lock, until unregistration begins.
int header_use(tunables_header_record* h) {
    KERN_ASSERT(h);
    // The test and the count must lie in one stretch without preemption, since that is what the
    // grace period in table_drop waits for. A preemption between them could let a use be counted
    // after the slots were summed.
    preempt_guard g;
    if (__atomic_load_n(&h->unregister_wait, __ATOMIC_ACQUIRE)) return -enoent;
    cpu_uses_add(h, 1);
    return 0;
}

// Ends one use with the lock held. It does not matter how the use was taken: one counted in used
// may end as -1 in a CPU's slot, as table_drop adds both.
void finish_locked(tunables_header_record* h) {
    if (!h->unregister_wait) {
        cpu_uses_add(h, -1);  // the lock keeps preemption off
        return;
    }
    // Before the fold the count may go below 0: the per-CPU counts still hold this use.
    if (--h->used == 0 && h->uses_folded && h->unregister_wait != &unregistered_marker)
        completion_signal(h->unregister_wait);
}

void header_finish(tunables_header_record* h) {
    if (!h) return;
    {
        // The test and the count share one stretch without preemption here too, so an end recorded
        // in a slot is there before table_drop sums the slots.
        preempt_guard g;
        if (!__atomic_load_n(&h->unregister_wait, __ATOMIC_ACQUIRE)) {
            cpu_uses_add(h, -1);
            return;
        }
    }
    // Unregistration has begun, so the end must go into used, where the waiting table_drop looks
    // for it.
    spinlock_guard g(&tunables_lock);
    finish_locked(h);
}

tunables_header_record* inode_header(const inode_record* inode) {
    // The inode of the tree's top has no header and stands for the root directory.
    tunables_header_record* h = pifs_inode_of(inode)->tunables_header;
    return h ? h : &root_dir->header;
}

// The header of the inode with a use taken, or an error pointer.
tunables_header_record* grab(const inode_record* inode) {
    tunables_header_record* h = inode_header(inode);
    // Fails with -enoent once unregistration has begun. The header can still be read then, because
    // the inode holds a share in its count.
    if (int err = header_use(h)) return err_ptr<tunables_header_record>(err);
    return h;
}

// Null for the tree's top, so callers test the result before they use it.
const tunable_entry* inode_entry(const inode_record* inode) { return pifs_inode_of(inode)->tunable; }

// The result is nonzero, so !entry_problem(...) is false and clears ok. In table_check the call
// stands before "&& ok" so that it still logs after an earlier problem.
int entry_problem(const char* path, const tunable_entry* e, const char* what) {
    log_printf(KERN_ERR "tunables: %s/%s: %s\n", path, e->name, what);
    return -einval;
}

// Every problem of the table is logged before the registration is refused.
bool table_check(const char* path, const tunable_entry* table) {
    bool ok = true;
    for (const tunable_entry* e = table; e->name; e++) {
        if (e->child) ok = !entry_problem(path, e, "nested tables are not taken here") && ok;
        // Data and a maximum length are demanded only with the handlers setting_handler_is_known
        // accepts; another handler may do without them.
        if (e->handler && setting_handler_is_known(e->handler)) {
            if (!e->data) ok = !entry_problem(path, e, "no data") && ok;
            else if (!e->max_length) ok = !entry_problem(path, e, "no maximum length") && ok;
        }
        if (!e->handler) ok = !entry_problem(path, e, "no handler") && ok;
        // Only read and write bits may be set, so a file cannot be taken for a directory or a
        // link. 0644 passes, while 0755 leaves 0111 and is refused.
        if (e->mode & ~0666u) {
            log_printf(KERN_ERR "tunables: %s/%s: bad mode 0%o\n", path, e->name, unsigned(e->mode));
            ok = false;
        }
        // The walk splits paths at slashes and skips empty components, so such a name could not be
        // reached.
        if (!*e->name || strchr(e->name, '/')) ok = !entry_problem(path, e, "bad name") && ok;
    }
    return ok;
}

// Allocates, so it must be called without the lock. The directory starts unlinked with one
// registration, which passes to whoever links it; until then a plain object_free is enough. The
// zeroed memory ends both the table and the copied name.
tunables_dir* dir_make(const char* name, size_t len, tunables_set* set) {
    size_t size = sizeof(tunables_dir) + sizeof(tunables_node) + 2 * sizeof(tunable_entry) + len + 1;
    auto* d = static_cast<tunables_dir*>(sized_alloc(size, alloc_kernel));
    if (!d) return nullptr;
    memset(d, 0, size);
    auto* node = reinterpret_cast<tunables_node*>(d + 1);
    auto* table = reinterpret_cast<tunable_entry*>(node + 1);
    char* text = reinterpret_cast<char*>(table + 2);
    memcpy(text, name, len);
    table[0].name = text;
    table[0].mode = dir_mode;
    header_setup(&d->header, table, node, set);
    return d;
}

}  // namespace

tunables_header_record* tunables_table_register_core(tunables_set* set, const char* path, tunable_entry* table) {
    u32 n = table_length(table);
    if (!table_check(path, table)) {
        log_printf(KERN_ERR "tunables: the table under %s is not registered\n", path);
        return nullptr;
    }
    // An empty table still gets a header. It has no entries but holds its directory, which keeps
    // the path in place until it is unregistered.
    size_t size = sizeof(tunables_header_record) + (n ? n : 1) * sizeof(tunables_node);
    auto* h = static_cast<tunables_header_record*>(sized_alloc(size, alloc_kernel));
    if (!h) return nullptr;
    memset(h, 0, size);
    header_setup(h, table, reinterpret_cast<tunables_node*>(h + 1), set);

    spinlock_acquire(&tunables_lock);
    tunables_dir* dir = &set->dir;
    dir->header.registrations++;  // the walk's hold
    int err = 0;
    // Repeated and trailing slashes are skipped: "kernel//sched/" gives the components "kernel"
    // and "sched". An empty path leaves the walk at the set's top.
    for (const char* p = path; *p && !err;) {
        if (*p == '/') {
            p++;
            continue;
        }
        const char* end = strchr(p, '/');
        size_t len = end ? size_t(end - p) : strlen(p);
        tunables_node* found = node_find(dir, p, len);
        tunables_dir* next = nullptr;
        if (found && !is_dir_entry(entry_of(found))) {
            err = -enotdir;
        } else if (found) {
            next = dir_of(found->header);
            next->header.registrations++;
        } else {
            // The walk's hold keeps dir in the tree while the lock is free for the allocation.
            spinlock_release(&tunables_lock);
            tunables_dir* made = dir_make(p, len, set);
            spinlock_acquire(&tunables_lock);
            if (!made) {
                err = -enomem;
            } else if ((found = node_find(dir, p, len))) {
                // Another registrant made it meanwhile: use theirs.
                object_free(made);
                if (!is_dir_entry(entry_of(found))) err = -enotdir;
                else (next = dir_of(found->header))->header.registrations++;
            } else if (!(err = header_link(dir, &made->header))) {
                next = made;  // its own registration is the walk's hold now
            } else {
                object_free(made);
            }
        }
        if (err) {
            log_printf(KERN_ERR "tunables: no directory %.*s under %s (%d)\n", int(len), p, path, err);
            break;
        }
        // The next directory is already held here, so the walk always holds the place where it
        // stands.
        table_drop(&dir->header);
        dir = next;
        p += len;
    }
    if (!err) err = header_link(dir, h);
    // On success the new header holds the directory by itself. On failure this may be the last
    // hold, and directories made only for this path are taken out again.
    table_drop(&dir->header);
    spinlock_release(&tunables_lock);
    if (err) {
        // A failed header_link has left no node in a tree, so nothing refers to the header and it
        // can be freed directly.
        object_free(h);
        return nullptr;
    }
    return h;
}

tunables_header_record* tunables_register_path(const char* path, tunable_entry* table) {
    return tunables_table_register_core(&tunables_root_set, path, table);
}

// With no components given, the path comes from the table's own chain of single nested entries.
tunables_header_record* tunables_table_register(tunable_entry* table) {
    return tunables_register_paths_root(nullptr, table);
}

void tunables_set_init(tunables_set* set, tunables_root_record* root, int (*visible)(tunables_set*)) {
    set->visible = visible;
    set->dir.tree = KERN_RBTREE_ROOT;
    tunables_header_record* h = &set->dir.header;
    *h = {};
    // The top of a set uses the shared root table and gets no parent, which is how path_dir_lookup
    // knows where to stop. Its root is copied by header_setup into the headers registered in this
    // set.
    h->table = h->given_table = root_table;
    h->count = h->registrations = 1;
    h->root = root;
    h->set = set;
}

void tunables_set_retire(tunables_set* set) {
    spinlock_guard g(&tunables_lock);
    if (set->dir.tree.node) log_printf(KERN_WARNING "tunables: a retired set still holds entries\n");
}

namespace {

// A nested table's registration: the header standing for the whole table, then its parts.
struct split_record {
    // Must stay the first member, because tunables_table_unregister casts the returned header back
    // to the record. This header is not linked in a tree; only its given_table is filled in.
    tunables_header_record header;
    u32 used;
    tunables_header_record* parts[];
};

constexpr size_t path_max = 4095;

bool path_extend(char* path, size_t* length, const char* name) {
    size_t n = strlen(name);
    // The 2 are the slash and the null byte. From an empty path a name of 4093 bytes still fits: 0
    // + 4093 + 2 = 4095.
    if (*length + n + 2 > path_max) return false;
    memcpy(path + *length, name, n);
    *length += n;
    path[(*length)++] = '/';
    path[*length] = 0;
    return true;
}

// Works on a half-built record too, since used counts only the parts that were registered. The
// last one goes first.
void split_undo(split_record* r) {
    while (r->used) tunables_table_unregister(r->parts[--r->used]);
}

// Registers the plain entries of a table as one part, then does the same for the nested tables. On
// an error the parts made so far stay in the record for the caller's split_undo.
int leaf_tables_register(tunables_set* set, char* path, size_t length, split_record* r, tunable_entry* table) {
    u32 dirs = 0, files = 0;
    for (tunable_entry* e = table; e->name; e++) (e->child ? dirs : files)++;
    // A table with no entries at all is registered as well. This agrees with
    // tunables_subheader_count, which sized the parts array.
    if (files || !dirs) {
        tunable_entry* copy = nullptr;
        tunable_entry* registered = table;
        // In a mixed table the plain entries are copied out, because table_check refuses nested
        // ones. The zeroed extra entry ends the copy.
        if (dirs) {
            copy = static_cast<tunable_entry*>(sized_alloc((files + 1) * sizeof(tunable_entry), alloc_kernel | alloc_zero));
            if (!copy) return -enomem;
            u32 i = 0;
            for (tunable_entry* e = table; e->name; e++)
                if (!e->child) copy[i++] = *e;
            registered = copy;
        }
        tunables_header_record* h = tunables_table_register_core(set, path, registered);
        if (!h) {
            object_free(copy);
            return -enomem;
        }
        // The copy now lives as long as the header. It cannot go at unregistration, because inodes
        // may still point to its entries.
        h->owned_table = copy;
        r->parts[r->used++] = h;
    }
    for (tunable_entry* e = table; e->name; e++) {
        if (!e->child) continue;
        size_t at = length;
        if (!path_extend(path, &at, e->name)) return -enametoolong;
        if (int err = leaf_tables_register(set, path, at, r, e->child)) return err;
        // Cuts the shared buffer back to this table's path before the next nested entry is added.
        path[length] = 0;
    }
    return 0;
}

}  // namespace

// Two files next to a nested table of files give 1 + 1 = 2. A level that holds only nested tables
// adds nothing of its own, and an empty table counts as 1.
u32 tunables_subheader_count(const tunable_entry* table) {
    if (!table || !table->name) return 1;
    u32 n = 0;
    bool files = false;
    for (const tunable_entry* e = table; e->name; e++) {
        if (e->child)
            n += tunables_subheader_count(e->child);
        else
            files = true;
    }
    return n + (files ? 1 : 0);
}

tunables_header_record* tunables_register_paths(tunables_set* set, const char* const* components,
                                                tunable_entry* table) {
    char* path = static_cast<char*>(sized_alloc(path_max + 1, alloc_kernel));
    if (!path) return nullptr;
    size_t length = 0;
    path[0] = 0;
    tunables_header_record* result = nullptr;
    bool ok = true;
    for (const char* const* c = components; ok && c && *c; c++) ok = path_extend(path, &length, *c);
    // A table of one nested entry is that entry's directory.
    while (ok && table && table->name && !table[1].name && table->child) {
        // A lone "dev" entry holding a lone "raid" entry with files becomes the path "dev/raid/"
        // and an ordinary registration of those files.
        ok = path_extend(path, &length, table->name);
        table = table->child;
    }
    u32 n = tunables_subheader_count(table);
    if (!ok) {
        log_printf(KERN_ERR "tunables: path too long for a nested table\n");
    } else if (n == 1) {
        result = tunables_table_register_core(set, path, table);
    } else if (auto* r = static_cast<split_record*>(
                   sized_alloc(sizeof(split_record) + n * sizeof(tunables_header_record*), alloc_kernel | alloc_zero))) {
        // The table must stay unchanged until it is unregistered: tunables_table_unregister counts
        // it again to tell a split record from a plain header.
        r->header.given_table = table;
        if (leaf_tables_register(set, path, length, r, table)) {
            split_undo(r);
            object_free(r);
        } else {
            result = &r->header;
        }
    }
    object_free(path);
    return result;
}

tunables_header_record* tunables_register_paths_root(const char* const* components, tunable_entry* table) {
    return tunables_register_paths(&tunables_root_set, components, table);
}

void tunables_table_unregister(tunables_header_record* h) {
    if (!h) return;
    // More than one part means that h is the first member of a split_record. The parts themselves
    // have tables without nested entries, count as 1 and take the plain way below.
    if (h->given_table && tunables_subheader_count(h->given_table) > 1) {
        auto* r = reinterpret_cast<split_record*>(h);
        split_undo(r);
        object_free(r);
        return;
    }
    spinlock_guard g(&tunables_lock);
    // May release the lock and sleep until the running uses have ended, and returns with the lock
    // held again for the guard. A handler must not unregister its own table, as it would wait for
    // itself.
    table_drop(h);
}

// Gives back an inode's share in the header's memory. It does not touch registrations, so the
// entries in the tree stay as they are.
void tunables_header_put(tunables_header_record* h) {
    if (!h) return;
    spinlock_guard g(&tunables_lock);
    if (--h->count == 0) header_free(h);
}

void tunables_poll_init(tunable_poll* poll) {
    poll->event = 0;
    wait_head_init(&poll->wait);
}

void tunables_poll_notify(tunable_poll* poll) {
    if (!poll) return;
    // Raised before the wake-up, so that a woken poller finds a number other than the one it
    // remembered.
    __atomic_fetch_add(&poll->event, 1, __ATOMIC_RELAXED);
    wait_queue_wake(&poll->wait, task_interruptible, 1, nullptr);
}

int tunables_access_check(tunables_root_record* root, const tunable_entry* e, int mask) {
    u32 mode = root && root->permissions ? root->permissions(root, current_task()->namespaces, e) : e->mode;
    const credentials* c = current_creds();
    // User 0 is judged by the owner bits and members of group 0 by the group bits. With 0644, a
    // write (2) is allowed to user 0, since 0644 >> 6 is 6, but refused to group 0, where the bits
    // are 4.
    if (c->effective_uid == 0) mode >>= 6;
    else if (group_member(0)) mode >>= 3;
    return (mask & 7 & ~int(mode & 7)) ? -eacces : 0;
}

namespace {

extern const inode_ops tunables_dir_inode_ops;
extern const inode_ops tunables_file_inode_ops;
extern const file_ops tunables_dir_file_ops;
extern const file_ops tunables_file_ops;
extern const direntry_ops tunables_entry_ops;

inode_record* inode_make(superblock_record* sb, tunables_header_record* h, const tunable_entry* e) {
    inode_record* inode = inode_new(sb);
    if (!inode) return nullptr;
    inode->number = inode_number_next();
    {
        spinlock_guard g(&tunables_lock);
        // The inode's share lets it refer to the header after the caller's use has ended. The
        // caller must hold a use until then, or the header could be freed first.
        h->count++;
    }
    pifs_inode* pi = pifs_inode_of(inode);
    pi->tunables_header = h;
    pi->tunable = e;
    inode->access_time = inode->modify_time = inode->change_time = wall_time_coarse();
    if (is_dir_entry(e)) {
        inode->mode = e->mode;
        inode->ops = &tunables_dir_inode_ops;
        inode->default_file_ops = &tunables_dir_file_ops;
    } else {
        inode->mode = u16(inode_mode_regular | e->mode);
        inode->ops = &tunables_file_inode_ops;
        inode->default_file_ops = &tunables_file_ops;
    }
    return inode;
}

// The entry of a name in the directory with a use of its header taken, or null.
tunables_node* child_use(tunables_dir* dir, const char* name, size_t len) {
    spinlock_guard g(&tunables_lock);
    tunables_node* n = node_find(dir, name, len);
    // The test and the count are both made under the lock, so unregistration cannot begin between
    // them.
    if (!n || n->header->unregister_wait) return nullptr;
    n->header->used++;
    return n;
}

}  // namespace

int tunables_link_follow(tunables_header_record** header, const tunable_entry** entry, namespace_set* ns) {
    auto* root = static_cast<tunables_root_record*>((*entry)->data);
    tunables_set* set = root->lookup ? root->lookup(root, ns) : nullptr;
    if (!set) set = root->default_set;
    const char* name = (*entry)->name;
    spinlock_guard g(&tunables_lock);
    // The link lies at the same path as its target, so its parent chain is looked up again in the
    // chosen set.
    tunables_dir* there = (*header)->parent ? path_dir_lookup(set, (*header)->parent) : nullptr;
    tunables_node* n = there ? node_find(there, name, strlen(name)) : nullptr;
    // A link is not accepted as a target, so a follow ends after one step, even if the chosen set
    // is the root set and the search finds the link itself.
    if (!n || n->header->unregister_wait || is_link_entry(entry_of(n))) return -enoent;
    // The target's use is taken and the link's use given up under one lock. On an error neither
    // has changed, and the caller still has the link's use to finish.
    n->header->used++;
    finish_locked(*header);
    *header = n->header;
    *entry = entry_of(n);
    return 0;
}

namespace {

direntry* tunables_lookup(inode_record* dir_inode, direntry* d, void*) {
    // This use keeps the directory from being taken down while its tree is searched.
    tunables_header_record* h = grab(dir_inode);
    if (is_err(h)) return err_ptr<direntry>(ptr_err(h));
    direntry* result = nullptr;
    if (tunables_node* n = child_use(dir_of(h), d->name.name, d->name.length)) {
        tunables_header_record* th = n->header;
        const tunable_entry* e = entry_of(n);
        int err = is_link_entry(e) ? tunables_link_follow(&th, &e, current_task()->namespaces) : 0;
        inode_record* inode = err ? nullptr : inode_make(dir_inode->sb, th, e);
        if (inode) {
            direntry_ops_set(d, &tunables_entry_ops);
            direntry_instantiate(d, inode);
            direntry_rehash(d);
        } else {
            result = err_ptr<direntry>(err ? err : -enomem);
        }
        header_finish(th);  // the target's use after a follow, the entry's own otherwise
    } else {
        result = err_ptr<direntry>(-enoent);
    }
    header_finish(h);
    return result;
}

// Returns 1 to go on, 0 when fill takes no more, or a negative error. The entry is put in the name
// cache with its inode, so the number listed is the one a later lookup of the cached name finds.
int emit_cached(open_file* file, void* buffer, dir_fill_fn fill, tunables_header_record* h, const tunable_entry* e) {
    direntry* dir = file->path.entry;
    u32 len = u32(strlen(e->name));
    name_record q = {name_hash_words(e->name, len), len, e->name};
    direntry* child = direntry_lookup(dir, &q);
    if (!child) {
        child = direntry_alloc_child(dir, &q);
        if (!child) return -enomem;
        inode_record* inode = inode_make(dir->inode->sb, h, e);
        if (!inode) {
            direntry_put(child);
            return -enomem;
        }
        direntry_ops_set(child, &tunables_entry_ops);
        direntry_instantiate(child, inode);
        direntry_rehash(child);
    }
    // Read before the put, after which the child may be gone. A cached name without an inode is
    // listed with number 1 and type 0.
    u64 number = child->inode ? child->inode->number : 1;
    u32 type = child->inode ? u32(child->inode->mode >> 12) : 0;
    direntry_put(child);
    return fill(buffer, e->name, int(len), file->position, number, type) ? 0 : 1;
}

int tunables_dir_list(open_file* file, void* buffer, dir_fill_fn fill) {
    direntry* entry = file->path.entry;
    tunables_header_record* h = grab(entry->inode);
    if (is_err(h)) return ptr_err(h);
    int result = 1;
    if (file->position == 0) {
        // A nonzero result from fill means that the entry was not taken. The position is left
        // alone, so the next call offers it again.
        if (fill(buffer, ".", 1, 0, entry->inode->number, dir_type)) goto out;
        file->position = 1;
    }
    if (file->position == 1) {
        u64 parent_number;
        {
            spinlock_guard g(&entry->lock);
            parent_number = entry->parent->inode->number;
        }
        if (fill(buffer, "..", 2, 1, parent_number, dir_type)) goto out;
        file->position = 2;
    }
    {
        // Positions 0 and 1 are the two dot entries, so the tree starts at 2. A call that resumes
        // at 4 counts past the first two entries from the beginning; entries being unregistered
        // are not counted.
        s64 index = 2;
        spinlock_acquire(&tunables_lock);
        for (rbtree_node* rb = rbtree_first(&dir_of(h)->tree); rb;) {
            auto* n = rbtree_entry(rb, tunables_node, tree);
            if (n->header->unregister_wait || index < file->position) {
                index += !n->header->unregister_wait;
                rb = rbtree_next(rb);
                continue;
            }
            // A link shows as its target in the caller's set; one that leads nowhere is skipped.
            // Its follow consumes a use of its own, so the node's use keeps it in the tree.
            const tunable_entry* e = entry_of(n);
            bool link = is_link_entry(e);
            n->header->used += link ? 2 : 1;
            spinlock_release(&tunables_lock);
            tunables_header_record* th = n->header;
            int r = link ? tunables_link_follow(&th, &e, current_task()->namespaces) : 0;
            bool skip = r != 0;
            if (!skip) r = emit_cached(file, buffer, fill, th, e);
            spinlock_acquire(&tunables_lock);
            rb = rbtree_next(rb);  // the node stays in the tree while its header is in use
            finish_locked(n->header);
            // After a successful follow this is the target's use. After a failed one th is still
            // the link's header, and the second of its two uses ends here.
            if (link) finish_locked(th);
            if (skip) {
                // A skipped link still takes a position, because the resuming loop above counts it
                // as well.
                index++;
                continue;
            }
            if (r <= 0) {
                // An r of 0 keeps the position at this entry, so that the next call begins with
                // it, and the listing still reports success.
                if (r < 0) result = r;
                break;
            }
            file->position = ++index;
        }
        spinlock_release(&tunables_lock);
    }
out:
    header_finish(h);
    return result;
}

}  // namespace

long tunables_rw(open_file* file, char* buffer, u32 count, s64* position, int write) {
    inode_record* inode = file->path.entry->inode;
    // The use is held while the handler runs, so unregistration waits for it, and the handler's
    // entry and data must stay valid until then.
    tunables_header_record* h = grab(inode);
    if (is_err(h)) return ptr_err(h);
    const tunable_entry* e = inode_entry(inode);
    long r;
    // The access check is repeated for each read and write, with the credentials of the task that
    // makes the call rather than those at open.
    if (!e || tunables_access_check(h->root, e, write ? may_write : may_read)) {
        r = -eperm;
    } else if (!e->handler) {
        r = -einval;
    } else {
        size_t length = count;
        u64 pos = u64(*position);
        // The handler takes length as the room or input available and leaves in it the number of
        // bytes handled. The file position moves only when it returns 0.
        r = e->handler(const_cast<tunable_entry*>(e), write, buffer, &length, &pos);
        if (!r) {
            r = long(length);
            *position = s64(pos);
        }
    }
    header_finish(h);
    return r;
}

namespace {

long tunables_read(open_file* file, char* buffer, u32 count, s64* position) {
    return tunables_rw(file, buffer, count, position, 0);
}

long tunables_write(open_file* file, const char* buffer, u32 count, s64* position) {
    return tunables_rw(file, const_cast<char*>(buffer), count, position, 1);
}

int tunables_open(inode_record* inode, open_file* file) {
    tunables_header_record* h = grab(inode);
    if (is_err(h)) return ptr_err(h);
    const tunable_entry* e = inode_entry(inode);
    // Remembers the event number at open, so that tunables_poll reports only changes made after
    // it.
    if (e && e->poll)
        file->private_data = reinterpret_cast<void*>(uptr(u32(__atomic_load_n(&e->poll->event, __ATOMIC_RELAXED))));
    header_finish(h);
    return 0;
}

u32 tunables_poll(open_file* file, poll_table_record* table) {
    inode_record* inode = file->path.entry->inode;
    tunables_header_record* h = grab(inode);
    if (is_err(h)) return 0x145;
    const tunable_entry* e = inode_entry(inode);
    u32 mask = 0x145;
    if (e && e->handler && e->poll) {
        poll_wait(file, &e->poll->wait, table);
        auto now = uptr(u32(__atomic_load_n(&e->poll->event, __ATOMIC_RELAXED)));
        // Opened at event 5 and notified once, the file sees 6 here, reports the change and stores
        // 6. The next poll finds equal numbers and gives the ordinary mask again.
        if (reinterpret_cast<uptr>(file->private_data) != now) {
            file->private_data = reinterpret_cast<void*>(now);
            mask = 0x4b;
        }
    }
    header_finish(h);
    return mask;
}

int tunables_inode_access_check(inode_record* inode, int mask) {
    if ((mask & may_exec) && mode_is_regular(inode->mode)) return -eacces;
    tunables_header_record* h = grab(inode);
    if (is_err(h)) return ptr_err(h);
    const tunable_entry* e = inode_entry(inode);
    // The tree's top has no entry: writing there is refused and other access allowed.
    int r = !e ? ((mask & may_write) ? -eacces : 0) : tunables_access_check(h->root, e, mask & ~0x80);
    header_finish(h);
    return r;
}

int tunables_attr_fetch(mount_record*, direntry* d, kernel_stat_record* stat) {
    inode_record* inode = d->inode;
    attr_fill(inode, stat);
    // The permission bits come from the table and the type bits from the inode, so a mode changed
    // in the table shows at once, even on an existing inode.
    if (const tunable_entry* e = inode_entry(inode)) stat->mode = u16((stat->mode & ~0777u) | (e->mode & 0777u));
    return 0;
}

int tunables_attr_change(direntry* d, attr_change_request* r) {
    inode_record* inode = d->inode;
    // Mode, owner and group belong to the table and cannot be changed through the file.
    if (r->valid & (attr_mode | attr_owner | attr_group)) return -eperm;
    if (int err = attr_change_allowed(inode, r)) return err;
    if ((r->valid & attr_size) && r->size != inode_size_read(inode)) inode_size_write(inode, r->size);
    attr_copy_to_inode(inode, r);
    inode_mark_dirty(inode, inode_dirty_all);
    return 0;
}

int tunables_entry_recheck(direntry* d, void* state) {
    auto* st = static_cast<lookup_state*>(state);
    // The check below takes a spin lock, so a lockless walk is told to try again in the ordinary
    // mode.
    if (st && (st->flags & lookup_rcu)) return -echild;
    if (!d->inode) return 0;
    spinlock_guard g(&tunables_lock);
    return inode_header(d->inode)->unregister_wait ? 0 : 1;
}

int tunables_name_compare(const direntry*, const inode_record*, const direntry*, const inode_record* inode,
                          u32 length, const char* bytes, const name_record* name) {
    // As in memcmp, 0 means a match. A cached name without an inode does not match.
    if (!inode || length != name->length || memcmp(bytes, name->name, length)) return 1;
    const tunables_header_record* h = pifs_inode_of(inode)->tunables_header;
    if (!h) return 1;
    spinlock_guard g(&tunables_lock);
    if (h->unregister_wait) return 1;
    // The set's visible callback runs with the spin lock held, so it must not sleep or call back
    // into registration. An entry of a set the caller may not see counts as another name, which
    // lets same-named entries of several sets be cached side by side.
    return h->set->visible && !h->set->visible(h->set) ? 1 : 0;
}

// Returns 1 to have an unused name dropped from the cache rather than kept, which is wanted once
// its header is going away.
int tunables_entry_delete_cb(const direntry* d) {
    if (!d->inode) return 1;
    spinlock_guard g(&tunables_lock);
    return inode_header(d->inode)->unregister_wait ? 1 : 0;
}

const inode_ops tunables_dir_inode_ops = {.lookup = tunables_lookup,
                                          .permission = tunables_inode_access_check,
                                          .setattr = tunables_attr_change,
                                          .getattr = tunables_attr_fetch};
const inode_ops tunables_file_inode_ops = {
    .permission = tunables_inode_access_check, .setattr = tunables_attr_change, .getattr = tunables_attr_fetch};
const file_ops tunables_dir_file_ops = {.readdir = tunables_dir_list};
const file_ops tunables_file_ops = {.seek = seek_generic, .read = tunables_read, .write = tunables_write, .poll = tunables_poll,
                                    .open = tunables_open};
const direntry_ops tunables_entry_ops = {.revalidate = tunables_entry_recheck,
                                         .compare = tunables_name_compare,
                                         .delete_test = tunables_entry_delete_cb};

}  // namespace

// The tree's top is the registry's "sys" directory; its inode carries no header and stands for
// the root directory.
int tunables_init() {
    pifs_entry* top = pifs_dir_create("sys", nullptr);
    if (!top) return -enomem;
    top->inode_ops = &tunables_dir_inode_ops;
    top->file_ops = &tunables_dir_file_ops;
    int r = tunables_kernel_register();
    // The event settings are registered only if the first registration succeeded, and its error is
    // returned otherwise.
    return r ? r : event_tunables_register();
}

}  // namespace kern

namespace kern {
#if !KERN_IMAGE
// Puts the top back to its starting values without freeing or unlinking what was registered.
// Headers registered before the reset must not be unregistered after it, as their nodes are no
// longer in the tree.
void tunables_reset() {
    root_dir->tree = KERN_RBTREE_ROOT;
    root_dir->header.used = 0;
    for (s32& n : root_dir->header.cpu_uses) n = 0;
    root_dir->header.uses_folded = false;
    root_dir->header.count = 1;
    root_dir->header.registrations = 1;
    root_dir->header.unregister_wait = nullptr;
}
#endif
}  // namespace kern
