// The mount-table views' walk over a name space's mounts, the saved options shown in them,
// and the file-system type listing file.
#include "sched/rcu/rcu.h"
#include "sched/waits/rwsem.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// Walks a name space's mounts for a text listing: start takes mount_namespace_sem for reading and
// stop releases it, so the mount list holds still in between. The view in the iterator's private
// data supplies both the list and the routine that prints each mount. Saved superblock options are
// printed inside an RCU read section instead, and the type listing opens as a single-record file.
const mount_list_view* view_of(text_iterator* it) { return static_cast<const mount_list_view*>(it->private_data); }

}  // namespace

void* mount_list_start(text_iterator* it, u64* position) {
    rw_sem_read(&mount_namespace_sem);
    return text_list_start(&view_of(it)->ns->mounts, *position);
}

void* mount_list_next(text_iterator* it, void* current, u64* position) {
    return text_list_next(static_cast<list_node*>(current), &view_of(it)->ns->mounts, position);
}

// Start takes the semaphore before it looks for an element, so stop has to run even when the walk
// found none.
void mount_list_stop(text_iterator*, void*) { rw_sem_release_read(&mount_namespace_sem); }

int mount_list_show(text_iterator* it, void* current) {
    mount_record* m = container_of(static_cast<list_node*>(current), mount_record, ns_link);
    return view_of(it)->show(it, &m->pub);
}

const text_iterator_ops mount_list_ops = {
    .start = mount_list_start, .stop = mount_list_stop, .next = mount_list_next, .show = mount_list_show};

int mount_options_show(text_iterator* it, direntry* root) {
    rcu_reader_enter();
    const char* options = __atomic_load_n(&root->sb->options, __ATOMIC_ACQUIRE);
    if (options && *options) {
        text_putc(it, ',');
        text_put_escaped(it, options, " \t\n\\");
    }
    rcu_reader_exit();
    return 0;
}

int fstype_list_open(inode_record*, open_file* file) { return text_single_open(file, fstype_list_show, nullptr); }

}  // namespace kern
