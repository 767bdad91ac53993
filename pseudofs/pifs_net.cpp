// Network-namespace directories. Each namespace's directory is a registered entry under a
// parent of its own that no lookup from the root reaches; a task's "net" directory runs the
// registry's lookup and listing on the directory of the task's namespace.
#include "base/net_namespace.h"
#include "core/identity/namespace_set.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "pseudofs/pifs.h"
#include "pseudofs/pifs_net.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/file_status.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// Parent of every namespace's directory; never linked into the root.
PIFS_STATIC_DIR_ENTRY(net_dirs_parent, "pifs net directories");

// Null when the task is gone, has no namespace set, or its namespace has no directory yet; each
// caller handles that case itself.
pifs_entry* ns_dir(const inode_record* dir) {
    net_namespace* ns = pifs_net_task_ns(dir);
    return ns ? ns->pifs_dir : nullptr;
}

direntry* pifs_net_lookup(inode_record* dir, direntry* d, void*) {
    pifs_entry* e = ns_dir(dir);
    if (!e)
        return err_ptr<direntry>(-enoent);
    // The search runs on the namespace's entry e, while dir stays the inode of the task's own
    // directory. That is how one "net" name shows different contents per task.
    return pifs_registered_lookup_core(e, dir, d);
}

int pifs_net_readdir(open_file* file, void* buffer, dir_fill_fn fill) {
    pifs_entry* e = ns_dir(file->path.entry->inode);
    if (!e)
        return -einval;
    return pifs_registered_list_core(e, file, buffer, fill);
}

int pifs_net_getattr(mount_record*, direntry* d, kernel_stat_record* stat) {
    attr_fill(d->inode, stat);
    // The link count comes from the namespace's directory, since that is what the listing shows.
    // Without one, the count from attr_fill stands.
    if (pifs_entry* e = ns_dir(d->inode))
        stat->links = e->links;
    return 0;
}

// The namespace of a file in a namespace's directory.
net_namespace* file_ns(inode_record* inode) {
    // Finds the namespace through the parent's data, so it holds only for entries directly inside
    // a namespace's directory, not for ones in a subdirectory.
    pifs_entry* e = pifs_inode_of(inode)->entry;
    return e && e->parent ? static_cast<net_namespace*>(e->parent->data) : nullptr;
}

}  // namespace

const inode_ops pifs_net_dir_inode_ops = {.lookup = pifs_net_lookup, .getattr = pifs_net_getattr};
const file_ops pifs_net_dir_file_ops = {.readdir = pifs_net_readdir};

net_namespace* pifs_net_task_ns(const inode_record* inode) {
    process_id_record* id = pifs_inode_of(inode)->id_ref;
    if (!id)
        return nullptr;
    net_namespace* ns = nullptr;
    // The read section covers the whole walk from the process id through its first task to the
    // namespace set, as the task may exit meanwhile.
    rcu_reader_enter();
    if (task_record* t = id_record_first_task(id, id_link_task))
        if (t->namespaces)
            ns = t->namespaces->net_ns;
    rcu_reader_exit();
    return ns;
}

int pifs_net_dir_init(net_namespace* ns) {
    // A repeated call succeeds without creating a second directory.
    if (ns->pifs_dir)
        return 0;
    ns->pifs_dir = pifs_net_dir_create(ns, "net", &net_dirs_parent);
    return ns->pifs_dir ? 0 : -enomem;
}

pifs_entry* pifs_net_create(net_namespace* ns, const char* name, u16 mode, const file_ops* ops) {
    // pifs_net_dir_init must have run for this namespace, as its directory is the parent here. The
    // entry's own data stays null because file_ns reads the parent's.
    return pifs_entry_make_with_data(name, mode, ns->pifs_dir, ops, nullptr);
}

void pifs_net_remove(net_namespace* ns, const char* name) { pifs_entry_remove(name, ns->pifs_dir); }

int pifs_net_seq_open(inode_record* inode, open_file* file, const text_iterator_ops* ops, u32 private_size) {
    net_namespace* ns = file_ns(inode);
    if (!ns)
        return -enxio;
    // private_size must cover a pifs_net_private, and a caller's larger record must begin with
    // one, because the namespace is stored through a pointer to the start of the allocation.
    auto* p = static_cast<pifs_net_private*>(text_open_private_alloc(file, ops, private_size));
    if (!p)
        return -enomem;
    p->ns = ns;
    return 0;
}

int pifs_net_single_open(inode_record* inode, open_file* file, int (*show)(text_iterator*, void*)) {
    net_namespace* ns = file_ns(inode);
    if (!ns)
        return -enxio;
    int r = text_single_open(file, show, ns);
    // A positive result is folded into 0, so callers see only success or a negative error.
    return r > 0 ? 0 : r;
}

// Pairs with pifs_net_seq_open, whose private record needs the matching release; files opened
// through pifs_net_single_open use the one below.
int pifs_net_seq_release(inode_record* inode, open_file* file) { return text_release_private(inode, file); }
int pifs_net_single_release(inode_record* inode, open_file* file) { return text_single_release(inode, file); }

namespace {

// Interface statistics: there are no network interfaces, so only the headings show.
int net_devices_show(text_iterator* it, void*) {
    text_puts(it, "Inter-|   Receive                                                |  Transmit\n"
                  " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
                  "drop fifo colls carrier compressed\n");
    return 0;
}
int net_devices_open(inode_record* inode, open_file* file) { return pifs_net_single_open(inode, file, net_devices_show); }
const file_ops net_devices_ops = {
    .seek = text_seek, .read = text_read, .open = net_devices_open, .release = pifs_net_single_release};

}  // namespace

int pifs_net_files_init() {
    // Comes first because pifs_net_create places "dev" under the directory made here.
    if (int r = pifs_net_dir_init(&initial_net_namespace))
        return r;
    if (!pifs_net_create(&initial_net_namespace, "dev", 0, &net_devices_ops))
        return -enomem;
    // The caller's own namespace, through its process directory.
    return pifs_symlink_create("net", nullptr, "self/net") ? 0 : -enomem;
}

#if !KERN_IMAGE
void pifs_net_reset() {
    // Puts the parent back to an empty directory with 2 links. Clearing pifs_dir as well matters,
    // or the next pifs_net_dir_init would return early and leave the namespace on its old
    // directory.
    net_dirs_parent.first_child = nullptr;
    net_dirs_parent.links = 2;
    initial_net_namespace.pifs_dir = nullptr;
}
#endif

}  // namespace kern
