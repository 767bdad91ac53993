// Namespace files: a task's "ns" directory holds one file per namespace kind; a descriptor
// open on one names that namespace, and joining by descriptor installs it in the caller's set.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "core/identity/namespace_set.h"
#include "core/process/clone_flags.h"
#include "core/process/process_id.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/ns_file.h"
#include "pseudofs/pifs_task.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/mount_namespace.h"

namespace kern {

namespace {

// Kinds whose one instance is shared by every set: joining them changes nothing. The set is
// read inside a read section: the task may switch sets and the old one be freed meanwhile.
template <auto member>
void* shared_get(task_record* t) {
    rcu_reader_enter();
    namespace_set* set = __atomic_load_n(&t->namespaces, __ATOMIC_ACQUIRE);
    void* ns = set ? set->*member : nullptr;
    rcu_reader_exit();
    return ns;
}
constexpr auto host_get = shared_get<&namespace_set::host_ns>;
constexpr auto ipc_get = shared_get<&namespace_set::ipc_ns>;
constexpr auto id_get = shared_get<&namespace_set::id_ns>;
constexpr auto net_get = shared_get<&namespace_set::net_ns>;
void shared_put(void*) {}
int host_install(namespace_set* set, void* ns) { return set->host_ns == ns ? 0 : -einval; }
int ipc_install(namespace_set* set, void* ns) { return set->ipc_ns == ns ? 0 : -einval; }
int id_install(namespace_set* set, void* ns) { return set->id_ns == ns ? 0 : -einval; }
int net_install(namespace_set* set, void* ns) { return set->net_ns == ns ? 0 : -einval; }

void* mount_get(task_record* t) {
    rcu_reader_enter();
    namespace_set* set = __atomic_load_n(&t->namespaces, __ATOMIC_ACQUIRE);
    mount_ns_record* ns = set ? set->mount_ns : nullptr;
    if (ns)
        mount_ns_get(ns);
    rcu_reader_exit();
    return ns;
}
void mount_put(void* ns) { mount_ns_put(static_cast<mount_ns_record*>(ns)); }

// The joiner's root and working directory move to the namespace's root; a context shared
// with other tasks cannot move alone.
int mount_install(namespace_set* set, void* ns) {
    auto* m = static_cast<mount_ns_record*>(ns);
    fs_context* fs = current_task()->fs;
    if (!fs || fs->users > 1)
        return -einval;
    mount_ns_get(m);
    mount_ns_put(set->mount_ns);
    set->mount_ns = m;
    // The namespace's root with whatever is mounted on it: the root the namespace's tasks see.
    path_pair root = {&m->root->pub, m->root->pub.root};
    path_hold(&root);
    while (path_follow_down_one(&root)) {
    }
    fs_context_root_set(fs, &root);
    fs_context_pwd_set(fs, &root);
    path_drop(&root);
    return 0;
}

const namespace_kind_ops ns_kinds[] = {
    {"ipc", int(clone_new_ipc_ns), ipc_install, shared_put, ipc_get},
    {"mnt", int(clone_new_mount_ns), mount_install, mount_put, mount_get},
    {"net", int(clone_new_net_ns), net_install, shared_put, net_get},
    {"pid", int(clone_new_id_ns), id_install, shared_put, id_get},
    {"uts", int(clone_new_host_ns), host_install, shared_put, host_get},
};
constexpr u32 ns_kind_count = sizeof(ns_kinds) / sizeof(ns_kinds[0]);
constexpr u32 dir_type = 4;

int pifs_ns_open(inode_record* inode, open_file*) {
    return pifs_inode_of(inode)->ns_private ? 0 : -enoent;
}

const file_ops ns_file_ops = {.open = pifs_ns_open};

bool visible(inode_record* dir, task_record** task) {
    *task = pifs_inode_task_get(dir);
    if (!*task)
        return false;
    if (pifs_may_trace(*task))
        return true;
    task_record_put(*task);
    return false;
}

// One number per namespace, whichever task's directory it is reached through: programs tell
// whether two tasks share a namespace by comparing these files' device and inode numbers. The
// record's address (8-byte aligned) fills the low 29 bits, the kind the top three.
u32 ns_inode_number(const namespace_kind_ops* kind, void* ns) {
    u32 address = u32(reinterpret_cast<uptr>(ns));
    KERN_ASSERT(!(address & 7));
    return (u32(kind - ns_kinds + 1) << 29) | (address >> 3);
}

// A task that unshared or joined since the name was made has left the namespace its inode
// holds: the stale name is dropped, and the lookup that follows names the task's namespace
// of now. The held reference keeps the old record alive, so comparing addresses is sound.
int ns_entry_recheck(direntry* d, void* state) {
    auto* st = static_cast<lookup_state*>(state);
    if (st && (st->flags & lookup_rcu))
        return -echild;
    inode_record* inode = d->inode;
    pifs_inode* pi = pifs_inode_of(inode);
    auto* kind = static_cast<const namespace_kind_ops*>(pi->ns_ops);
    task_record* task = pifs_inode_task_get(inode);
    void* now = task ? kind->get(task) : nullptr;
    if (task)
        task_record_put(task);
    bool same = now && now == pi->ns_private;
    if (now)
        kind->put(now);
    if (same)
        return 1;
    direntry_unhash(d);
    return 0;
}

const direntry_ops ns_entry_ops = {.revalidate = ns_entry_recheck};

int ns_inode_make(inode_record* dir, direntry* d, task_record* task, const namespace_kind_ops* kind) {
    void* ns = kind->get(task);
    if (!ns)
        return -enoent;
    inode_record* inode = inode_new(dir->sb);
    if (!inode) {
        kind->put(ns);
        return -enoent;
    }
    inode->number = ns_inode_number(kind, ns);
    inode->mode = inode_mode_regular | 0444;
    inode->access_time = inode->modify_time = inode->change_time = wall_time_coarse();
    inode->default_file_ops = &ns_file_ops;
    pifs_inode* pi = pifs_inode_of(inode);
    pi->id_ref = id_record_get(task_id_record(task, id_link_task));
    pi->ns_private = ns;
    pi->ns_ops = kind;
    direntry_ops_set(d, &ns_entry_ops);
    direntry_instantiate(d, inode);
    direntry_rehash(d);
    return 0;
}

direntry* pifs_ns_dir_lookup(inode_record* dir, direntry* d, void*) {
    task_record* task;
    if (!visible(dir, &task))
        return err_ptr<direntry>(-enoent);
    int r = -enoent;
    for (const namespace_kind_ops& k : ns_kinds)
        if (strlen(k.name) == d->name.length && !memcmp(k.name, d->name.name, d->name.length)) {
            r = ns_inode_make(dir, d, task, &k);
            break;
        }
    task_record_put(task);
    return r ? err_ptr<direntry>(r) : nullptr;
}

int pifs_ns_dir_read(open_file* file, void* buffer, dir_fill_fn fill) {
    direntry* dir = file->path.entry;
    if (file->position == 0) {
        if (fill(buffer, ".", 1, 0, dir->inode->number, dir_type))
            return 0;
        file->position = 1;
    }
    if (file->position == 1) {
        u64 parent_number;
        {
            spinlock_guard g(&dir->lock);
            parent_number = dir->parent->inode->number;
        }
        if (fill(buffer, "..", 2, 1, parent_number, dir_type))
            return 0;
        file->position = 2;
    }
    task_record* task;
    if (!visible(dir->inode, &task))
        return 1;
    for (; file->position - 2 < s64(ns_kind_count); file->position++) {
        const namespace_kind_ops& k = ns_kinds[file->position - 2];
        void* ns = k.get(task);
        if (!ns)
            continue;  // a kind this system does not have
        u32 number = ns_inode_number(&k, ns);
        k.put(ns);
        if (fill(buffer, k.name, int(strlen(k.name)), file->position, number, inode_mode_regular >> 12)) {
            task_record_put(task);
            return 0;
        }
    }
    task_record_put(task);
    return 1;
}

struct ns_file_hold {
    namespace_file file;
    open_file* open;
};

void ns_file_hold_release(namespace_file* file) {
    auto* h = reinterpret_cast<ns_file_hold*>(file);
    file_put(h->open);
    object_free(h);
}

}  // namespace

const inode_ops pifs_ns_dir_inode_ops = {.lookup = pifs_ns_dir_lookup};
const file_ops pifs_ns_dir_file_ops = {.readdir = pifs_ns_dir_read};

namespace_file* pifs_ns_file_from_fd(int fd) {
    if (fd < 0)
        return err_ptr<namespace_file>(-ebadf);
    open_file* f = file_from_descriptor(u32(fd));
    if (!f)
        return err_ptr<namespace_file>(-ebadf);
    if (f->ops != &ns_file_ops) {
        file_put(f);
        return err_ptr<namespace_file>(-einval);
    }
    auto* h = static_cast<ns_file_hold*>(sized_alloc(sizeof(ns_file_hold), alloc_kernel));
    if (!h) {
        file_put(f);
        return err_ptr<namespace_file>(-enomem);
    }
    // The namespace the file was opened on: its name was revalidated by that open's lookup,
    // so it is the one the task had then, and the one the descriptor's inode number names.
    pifs_inode* pi = pifs_inode_of(f->path.entry->inode);
    h->file = {static_cast<const namespace_kind_ops*>(pi->ns_ops), pi->ns_private, ns_file_hold_release};
    h->open = f;
    return &h->file;
}

void pifs_ns_file_release(namespace_file* file) {
    if (file->release)
        file->release(file);
}

}  // namespace kern
