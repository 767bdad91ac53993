// Attribute files, binary attribute files, links and groups of the kernel-object file system.
// A text attribute is read through one page that show fills (again at position 0 or after a
// change was signalled) and written through store with at most 4095 bytes, zero-terminated.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/address_space.h"
#include "memory/space/pagetable.h"
#include "pseudofs/kofs.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/pipes/poll.h"

namespace kern {

namespace {

// Guards every entry's open record and the records' buffer lists; signalling may come from
// any context, so interrupts stay off while it is held.
spinlock open_lock = SPINLOCK_INIT("kofs open");
// Guards the list of open buffers on a binary entry. kofs_bin_release unlinks a buffer under this
// mutex before freeing it, so kofs_bin_unmap can walk the list and follow b->file for as long as
// it holds the mutex.
sleeping_mutex bin_mutex = SLEEPING_MUTEX_INIT(bin_mutex);

constexpr u32 page_bytes = 4096;
// One byte less than a page, so the zero that kofs_attr_write stores at page[n] stays inside the
// page: with n at 4095 it lands on the last byte.
constexpr u32 attr_write_max = 4095;

// The tag a file of the object gets: 0, -2 (no directory) or -22 (a typed directory without
// a namespace callback).
int attr_namespace(kernel_object* obj, const kofs_attribute* attr, const void** ns) {
    *ns = nullptr;
    kofs_dirent* dir = obj->dirent;
    if (!dir) {
        log_printf(KERN_WARNING "kofs: object %s has no directory\n", obj->name);
        return -enoent;
    }
    // In an untagged directory the files carry a null tag, so 0 with *ns still null is a success
    // and not a missing answer.
    if (!kofs_ns_type(dir)) return 0;
    if (!obj->type || !obj->type->attr_ops || !obj->type->attr_ops->ns) {
        log_printf(KERN_WARNING "kofs: object %s gives no tag for its attributes\n", obj->name);
        return -einval;
    }
    *ns = obj->type->attr_ops->ns(obj, attr);
    return 0;
}

// Creates an entry for attr in dir. The tag is worked out just when dir is the object's own
// directory; a file in a group's subdirectory keeps a null tag. The mode is cut to its low twelve
// bits before the regular-file type is put on top, so a caller cannot smuggle in another file
// type.
int file_add_mode(kofs_dirent* dir, kernel_object* obj, kofs_attribute* attr, u16 type, u16 mode) {
    const void* ns = nullptr;
    if (dir == obj->dirent) {
        if (int err = attr_namespace(obj, attr, &ns)) return err;
    }
    kofs_dirent* e = kofs_entry_new(attr->name, u16(inode_mode_regular | (mode & 0xfff)), type);
    if (!e) return -enomem;
    // For a binary file, attr points at the member embedded in a kofs_bin_attribute. The cast back
    // to the outer structure relies on that member lying at its very start.
    if (type == kofs_type_bin)
        e->bin.bin = reinterpret_cast<kofs_bin_attribute*>(attr);
    else
        e->attr.attr = attr;
    e->ns = ns;
    kofs_change change;
    kofs_change_begin(&change, dir);
    int err = kofs_entry_add(&change, e);
    kofs_change_end(&change);
    // After a failed add the tree has not taken the entry over, so the reference from
    // kofs_entry_new is dropped here.
    if (err) kofs_entry_put_local(e);
    return err;
}

// Must search with the same tag that file_add_mode stored, or a file in a tagged directory would
// not be found. When the tag cannot be worked out, nothing is removed.
void file_remove(kofs_dirent* dir, kernel_object* obj, const kofs_attribute* attr) {
    const void* ns = nullptr;
    if (dir == obj->dirent && attr_namespace(obj, attr, &ns)) return;
    kofs_remove_by_name(dir, ns, attr->name);
}

// The inode took its own reference on the entry in kofs_inode_get, so the pointer stays usable for
// an open file even after the entry is removed. Calling into the owner still needs kofs_active_get
// first.
kofs_dirent* file_entry(const open_file* file) {
    return static_cast<kofs_dirent*>(file->path.entry->inode->private_data);
}

// The object is not kept in the file's entry but read from the parent directory. The file
// operations below use it between kofs_active_get and kofs_active_put.
kernel_object* entry_object(const kofs_dirent* e) { return e->parent->dir.object; }

}  // namespace

int kofs_attr_file_create(kernel_object* obj, kofs_attribute* attr) {
    KERN_ASSERT(obj && obj->dirent && attr);
    return file_add_mode(obj->dirent, obj, attr, kofs_type_attr, attr->mode);
}

// All or nothing over a null-terminated array. If index 2 fails, the undo loop removes 1 and 0,
// leaves the failed one alone and the first error is returned.
int kofs_attr_files_create(kernel_object* obj, kofs_attribute** attrs) {
    for (int i = 0; attrs[i]; i++) {
        if (int err = kofs_attr_file_create(obj, attrs[i])) {
            while (--i >= 0) kofs_attr_file_remove(obj, attrs[i]);
            return err;
        }
    }
    return 0;
}

void kofs_attr_file_remove(kernel_object* obj, kofs_attribute* attr) { file_remove(obj->dirent, obj, attr); }

void kofs_attr_files_remove(kernel_object* obj, kofs_attribute** attrs) {
    for (int i = 0; attrs[i]; i++) kofs_attr_file_remove(obj, attrs[i]);
}

int kofs_group_file_add(kernel_object* obj, kofs_attribute* attr, const char* group) {
    kofs_dirent* dir = obj->dirent;
    // Both branches leave one reference on dir, the find for a named group and the explicit get
    // for the object's own directory, so a single put at the end balances either.
    if (group) {
        dir = kofs_entry_find_hold(obj->dirent, nullptr, group);
        if (!dir) return -enoent;
    } else {
        kofs_entry_get_local(dir);
    }
    int err = file_add_mode(dir, obj, attr, kofs_type_attr, attr->mode);
    kofs_entry_put_local(dir);
    return err;
}

void kofs_group_file_remove(kernel_object* obj, kofs_attribute* attr, const char* group) {
    kofs_dirent* dir = group ? kofs_entry_find_hold(obj->dirent, nullptr, group) : kofs_entry_get_local(obj->dirent);
    // A group that is not there has no file to remove, so this is not an error.
    if (!dir) return;
    file_remove(dir, obj, attr);
    kofs_entry_put_local(dir);
}

int kofs_attr_chmod(kernel_object* obj, kofs_attribute* attr, u16 mode) {
    const void* ns;
    if (int err = attr_namespace(obj, attr, &ns)) return err;
    mutex_acquire(&kofs_mutex);
    kofs_dirent* e = kofs_find(obj->dirent, ns, attr->name);
    if (e) {
        // The type bits are kept and the low twelve replaced: 0100444 with a mode of 0644 becomes
        // 0100644. Existing inodes are not touched here; they pick the mode up when inode_refresh
        // next copies it from the entry.
        e->mode = u16((e->mode & inode_mode_type_mask) | (mode & 0xfff));
        if (e->saved_attrs) e->saved_attrs->mode = e->mode;
    }
    mutex_release(&kofs_mutex);
    return e ? 0 : -enoent;
}

int kofs_bin_file_create(kernel_object* obj, kofs_bin_attribute* attr) {
    KERN_ASSERT(obj && obj->dirent && attr);
    return file_add_mode(obj->dirent, obj, &attr->attr, kofs_type_bin, attr->attr.mode);
}

void kofs_bin_file_remove(kernel_object* obj, kofs_bin_attribute* attr) { file_remove(obj->dirent, obj, &attr->attr); }

// Attribute files.

int kofs_attr_open(inode_record* inode, open_file* file) {
    auto* e = static_cast<kofs_dirent*>(inode->private_data);
    // The active reference keeps the owner in place while its type and operations are read. It is
    // refused once the entry is removed, which the opener sees as -enodev.
    if (!kofs_active_get(e)) return -enodev;
    kernel_object* obj = entry_object(e);
    const kobj_attr_ops* ops = obj && obj->type ? obj->type->attr_ops : nullptr;
    int err = 0;
    kofs_buffer* b = nullptr;
    if (!ops) {
        log_printf(KERN_WARNING "kofs: object %s has no attribute operations\n", obj ? obj->name : "?");
        err = -eacces;
    } else if ((file->mode & file_mode_write) && (!(inode->mode & 0222) || !ops->store)) {
        // Opening for writing needs a write bit in the mode as well as a store callback. The test
        // does not look at who is asking, so a file without any write bit is refused even to a
        // privileged opener.
        err = -eacces;
    } else if ((file->mode & file_mode_read) && (!(inode->mode & 0444) || !ops->show)) {
        err = -eacces;
    } else if (!(b = static_cast<kofs_buffer*>(sized_alloc(sizeof(kofs_buffer), alloc_kernel | alloc_zero)))) {
        err = -enomem;
    } else {
        mutex_init(&b->mutex);
        b->ops = ops;
        b->needs_fill = 1;
        kofs_open_files* fresh = nullptr;
        // Attaches the buffer to the open record shared by all openers of this entry. The record
        // cannot be allocated under the spinlock, so the first pass may find none, unlock,
        // allocate and go round again. If another opener installed one meanwhile, that one is used
        // and fresh stays left over for the free after the loop.
        for (;;) {
            u32 flags = spinlock_acquire_irqsave(&open_lock);
            if (!e->attr.open && fresh) {
                e->attr.open = fresh;
                fresh = nullptr;
            }
            if (kofs_open_files* o = e->attr.open) {
                __atomic_fetch_add(&o->refs, 1, __ATOMIC_RELAXED);
                list_add_tail(&b->link, &o->buffers);
                spinlock_release_irqrestore(&open_lock, flags);
                break;
            }
            spinlock_release_irqrestore(&open_lock, flags);
            fresh = static_cast<kofs_open_files*>(sized_alloc(sizeof(kofs_open_files), alloc_kernel | alloc_zero));
            if (!fresh) {
                err = -enomem;
                break;
            }
            // The record starts at 1 while the zeroed buffer holds event 0, so a poll made before
            // the first read already reports a change.
            fresh->event = 1;
            wait_head_init(&fresh->poll);
            list_init(&fresh->buffers);
        }
        object_free(fresh);
        if (err) {
            object_free(b);
            b = nullptr;
        }
    }
    // Null after a failed open, which kofs_attr_release checks for. The owner's operations stay in
    // b->ops, so later calls through them must hold an active reference again.
    file->private_data = b;
    kofs_active_put(e);
    return err;
}

long kofs_attr_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    auto* b = static_cast<kofs_buffer*>(file->private_data);
    kofs_dirent* e = file_entry(file);
    mutex_acquire(&b->mutex);
    long r = 0;
    // Later pieces of one value come from the page already filled. With a 10-byte value and a
    // 4-byte user buffer, the read at 0 calls show and the reads at 4 and 8 do not, so the pieces
    // belong to the same snapshot. Going back to 0 fetches a new value.
    if (b->needs_fill || *position == 0) {
        if (!b->page && !(b->page = static_cast<char*>(page_get_zeroed(alloc_kernel)))) {
            r = -enomem;
        } else if (!kofs_active_get(e)) {
            r = -enodev;
        } else {
            // Sampled before show runs. If a signal raises the count from 5 to 6 while show is
            // working, the buffer keeps 5 and the next poll sees the difference; sampling
            // afterwards would lose that change. The open record cannot be null here, since this
            // buffer holds a reference on it until release.
            b->event = u32(__atomic_load_n(&e->attr.open->event, __ATOMIC_ACQUIRE));
            kernel_object* obj = entry_object(e);
            r = b->ops->show(obj, e->attr.attr, b->page);
            kofs_active_put(e);
            // A show that claims more than 4095 bytes is logged and cut, which keeps the later
            // copy to the user within the page.
            if (r > long(attr_write_max)) {
                log_printf(KERN_WARNING "kofs: show of %s/%s gave %ld bytes\n", obj->name, e->name, r);
                r = attr_write_max;
            }
            // On an error count and needs_fill keep their old values, so a buffer that was still
            // waiting for a fill asks show again on the next read.
            if (r >= 0) {
                b->count = u32(r);
                b->needs_fill = 0;
            }
        }
    }
    if (r >= 0) r = buffer_copy_to_user(user_buffer, count, position, b->page, b->count);
    mutex_release(&b->mutex);
    return r;
}

long kofs_attr_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    auto* b = static_cast<kofs_buffer*>(file->private_data);
    kofs_dirent* e = file_entry(file);
    mutex_acquire(&b->mutex);
    long r;
    // A write of 5000 bytes hands 4095 to store. The rest is not looped over; the caller learns
    // what was taken from the returned count.
    u32 n = count < attr_write_max ? count : attr_write_max;
    if (!b->page && !(b->page = static_cast<char*>(page_get_zeroed(alloc_kernel)))) {
        r = -enomem;
    } else {
        u32 left = copy_from_user_space(b->page, user_buffer, n);
        b->page[n] = 0;
        // The page now holds the user's text instead of the output of show, so the next read must
        // fill it again, even if store is never reached or fails.
        b->needs_fill = 1;
        // A partly copied value is never passed on: either store sees all n bytes or the write
        // ends with -efault.
        if (left) {
            r = -efault;
        } else if (!n) {
            r = 0;
        } else if (!kofs_active_get(e)) {
            r = -enodev;
        } else {
            // n does not include the terminating zero. The result of store is returned as it is,
            // and a positive one moves the file position.
            r = b->ops->store(entry_object(e), e->attr.attr, b->page, n);
            kofs_active_put(e);
            if (r > 0) *position += r;
        }
    }
    mutex_release(&b->mutex);
    return r;
}

u32 kofs_attr_poll(open_file* file, poll_table_record* table) {
    auto* b = static_cast<kofs_buffer*>(file->private_data);
    kofs_dirent* e = file_entry(file);
    // A removed entry is reported with the same mask as a changed one, so a waiter wakes up and
    // its next read can find out with -enodev.
    if (!kofs_active_get(e)) {
        b->needs_fill = 1;
        return 0x14F;
    }
    kofs_open_files* o = e->attr.open;
    // The waiter is put on the queue before the counts are compared. In the other order, a signal
    // falling between the two steps would be missed.
    poll_wait(file, &o->poll, table);
    kofs_active_put(e);
    if (b->event != u32(__atomic_load_n(&o->event, __ATOMIC_ACQUIRE))) {
        b->needs_fill = 1;
        return 0x14F;
    }
    return 0x145;
}

int kofs_attr_release(inode_record* inode, open_file* file) {
    auto* b = static_cast<kofs_buffer*>(file->private_data);
    if (!b) return 0;
    auto* e = static_cast<kofs_dirent*>(inode->private_data);
    kofs_open_files* drop = nullptr;
    {
        // The last reference is dropped and the entry's pointer cleared under one hold of the
        // lock, so kofs_attr_open cannot pick up a record that is about to be freed, nor can a
        // signal be using it. The free itself waits until the lock is released.
        spinlock_irqsave_guard g(&open_lock);
        list_del(&b->link);
        kofs_open_files* o = e->attr.open;
        if (__atomic_sub_fetch(&o->refs, 1, __ATOMIC_ACQ_REL) == 0) {
            e->attr.open = nullptr;
            drop = o;
        }
    }
    object_free(drop);
    if (b->page) pages_free_by_address(b->page, 0);
    object_free(b);
    file->private_data = nullptr;
    return 0;
}

void kofs_change_signal_entry(kofs_dirent* e) {
    spinlock_irqsave_guard g(&open_lock);
    if (kofs_open_files* o = e->attr.open) {
        // The count is raised before the wake, so a woken poller compares against the new value.
        // The release order pairs with the acquire loads in read and poll.
        __atomic_fetch_add(&o->event, 1, __ATOMIC_RELEASE);
        wait_queue_wake(&o->poll, task_interruptible, 1, nullptr);
    }
}

// Finds the entry by up to two names, a subdirectory and then an attribute, either of which may be
// null. Both lookups use a null tag. A name that is not found, or one that leads to something
// other than a text attribute, ends without a signal. kofs_mutex is taken outside open_lock here.
void kofs_change_signal(kernel_object* obj, const char* dir, const char* attr) {
    mutex_acquire(&kofs_mutex);
    kofs_dirent* e = obj->dirent;
    if (e && dir) e = kofs_find(e, nullptr, dir);
    if (e && attr) e = kofs_find(e, nullptr, attr);
    if (e && kofs_type(e) == kofs_type_attr) kofs_change_signal_entry(e);
    mutex_release(&kofs_mutex);
}

// Binary files.

int kofs_bin_open(inode_record* inode, open_file* file) {
    auto* e = static_cast<kofs_dirent*>(inode->private_data);
    if (!kofs_active_get(e)) return -enodev;
    kofs_bin_attribute* a = e->bin.bin;
    int err = 0;
    // A map callback is enough to allow either open mode, even without read or write. A plain read
    // or write on such a file then ends with -eio.
    if ((file->mode & file_mode_write) && !a->write && !a->map) err = -eacces;
    if ((file->mode & file_mode_read) && !a->read && !a->map) err = -eacces;
    kofs_bin_buffer* b = nullptr;
    if (!err) {
        b = static_cast<kofs_bin_buffer*>(sized_alloc(sizeof(kofs_bin_buffer), alloc_kernel | alloc_zero));
        if (b) b->buffer = static_cast<char*>(sized_alloc(page_bytes, alloc_kernel));
        // Either both allocations succeed or none is kept, so a buffer on the open list has its
        // page.
        if (!b || !b->buffer) {
            if (b) object_free(b);
            b = nullptr;
            err = -enomem;
        }
    }
    if (b) {
        mutex_init(&b->mutex);
        b->file = file;
        mutex_acquire(&bin_mutex);
        // Listed so that kofs_bin_unmap can reach this file's mappings later.
        list_add(&b->link, &e->bin.open_files);
        mutex_release(&bin_mutex);
    }
    file->private_data = b;
    kofs_active_put(e);
    return err;
}

int kofs_bin_release(inode_record*, open_file* file) {
    auto* b = static_cast<kofs_bin_buffer*>(file->private_data);
    // An open that failed left null here and was never put on the list.
    if (!b) return 0;
    mutex_acquire(&bin_mutex);
    list_del(&b->link);
    mutex_release(&bin_mutex);
    object_free(b->buffer);
    object_free(b);
    return 0;
}

namespace {

// The count a transfer at the position may move: 0 at or past the end of a sized file.
u32 bin_clip(const open_file* file, s64 position, u32 count) {
    s64 size = inode_size_read(file->path.entry->inode);
    // One transfer moves at most a page, which is also the size of b->buffer. For a file of 10000
    // bytes, a count of 5000 at position 8192 is first cut to 4096 and then, since 12288 lies past
    // the end, to 1808. A size of 0 means no known end, so the position is not checked.
    u32 n = count < page_bytes ? count : page_bytes;
    if (size) {
        if (position < 0 || position >= size) return 0;
        if (position + s64(n) > size) n = u32(size - position);
    }
    return n;
}

}  // namespace

long kofs_bin_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    if (!count) return 0;
    u32 n = bin_clip(file, *position, count);
    if (!n) return 0;
    // Data goes from the owner into b->buffer, then into this private copy, and to the user after
    // b->mutex is released. The copy to user memory may fault, and it must not do so while holding
    // a mutex that kofs_bin_mmap also takes.
    char* bounce = static_cast<char*>(sized_alloc(n, alloc_kernel));
    if (!bounce) return -enomem;
    auto* b = static_cast<kofs_bin_buffer*>(file->private_data);
    kofs_dirent* e = file_entry(file);
    long r;
    mutex_acquire(&b->mutex);
    if (!kofs_active_get(e)) {
        r = -enodev;
    } else {
        kofs_bin_attribute* a = e->bin.bin;
        r = a->read ? a->read(file, entry_object(e), a, b->buffer, *position, n) : -eio;
        kofs_active_put(e);
        // A callback answering more than asked is held to the count.
        if (r > long(n)) r = n;
        if (r > 0) memcpy(bounce, b->buffer, u32(r));
    }
    mutex_release(&b->mutex);
    if (r > 0) {
        // The position moves after the copy has worked, so a read that ends in -efault can be
        // repeated from the same place.
        if (copy_to_user_space(user_buffer, bounce, u32(r)))
            r = -efault;
        else
            *position += r;
    }
    object_free(bounce);
    return r;
}

long kofs_bin_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    u32 n = bin_clip(file, *position, count);
    if (!n) return 0;
    // The user's bytes are fetched before b->mutex is taken, for the same reason that
    // kofs_bin_read copies out after releasing it.
    char* copy = static_cast<char*>(user_memory_duplicate(user_buffer, n));
    if (is_err(copy)) return ptr_err(copy);
    auto* b = static_cast<kofs_bin_buffer*>(file->private_data);
    kofs_dirent* e = file_entry(file);
    long r;
    mutex_acquire(&b->mutex);
    memcpy(b->buffer, copy, n);
    if (!kofs_active_get(e)) {
        r = -enodev;
    } else {
        kofs_bin_attribute* a = e->bin.bin;
        r = a->write ? a->write(file, entry_object(e), a, b->buffer, *position, n) : -eio;
        kofs_active_put(e);
        // The callback's answer is held to the count before it moves the position, as in the read.
        if (r > long(n)) r = n;
        if (r > 0) *position += r;
    }
    mutex_release(&b->mutex);
    object_free(copy);
    return r;
}

namespace {

// Mapped binary files: every region operation runs under an active reference, so a removed
// file's mappings fault with a bus error instead of calling into a gone owner.
kofs_bin_buffer* region_buffer(region_record* r) { return static_cast<kofs_bin_buffer*>(r->file->private_data); }
kofs_dirent* region_entry(region_record* r) { return file_entry(r->file); }
// The table the owner's map callback installed, saved by kofs_bin_mmap before it put its own in
// place. It is null if the owner set none, hence the test of ops in the callers.
const region_operation_table* owner_ops(region_record* r) {
    return static_cast<const region_operation_table*>(region_buffer(r)->region_ops);
}

int kofs_bin_vm_a(region_record* r, uptr address, void* buffer, int length, int write) {
    kofs_dirent* e = region_entry(r);
    if (!kofs_active_get(e)) return -einval;
    const region_operation_table* ops = owner_ops(r);
    int ret = ops && ops->remote_access ? ops->remote_access(r, address, buffer, length, write) : -einval;
    kofs_active_put(e);
    return ret;
}

u32 kofs_bin_vm_b(region_record* r, fault_request* req) {
    kofs_dirent* e = region_entry(r);
    if (!kofs_active_get(e)) return 0x2;
    const region_operation_table* ops = owner_ops(r);
    // An owner without this callback answers 0, which lets the write go ahead. That differs from
    // the fault handler, where a missing callback counts as a failure.
    u32 ret = ops && ops->page_becomes_writable ? ops->page_becomes_writable(r, req) : 0;
    kofs_active_put(e);
    return ret;
}

u32 kofs_bin_vm_c(region_record* r, fault_request* req) {
    kofs_dirent* e = region_entry(r);
    if (!kofs_active_get(e)) return 0x2;
    const region_operation_table* ops = owner_ops(r);
    u32 ret = ops && ops->fault ? ops->fault(r, req) : 0x2;
    kofs_active_put(e);
    return ret;
}

// Has no way to report an error, so for a removed file the owner is simply not told.
void kofs_bin_vm_d(region_record* r) {
    kofs_dirent* e = region_entry(r);
    if (!kofs_active_get(e)) return;
    const region_operation_table* ops = owner_ops(r);
    if (ops && ops->open) ops->open(r);
    kofs_active_put(e);
}

// Put on a region in place of the owner's table. There is no close here, which is why
// kofs_bin_mmap turns down owners that need one: their close would never be called.
const region_operation_table forwarding_region_ops = {
    .open = kofs_bin_vm_d,
    .close = nullptr,
    .fault = kofs_bin_vm_c,
    .page_becomes_writable = kofs_bin_vm_b,
    .remote_access = kofs_bin_vm_a,
};

}  // namespace

int kofs_bin_mmap(open_file* file, region_record* region) {
    auto* b = static_cast<kofs_bin_buffer*>(file->private_data);
    kofs_dirent* e = file_entry(file);
    mutex_acquire(&b->mutex);
    int err = 0;
    if (!kofs_active_get(e)) {
        mutex_release(&b->mutex);
        return -enodev;
    }
    kofs_bin_attribute* a = e->bin.bin;
    // From here on b->mutex and the active reference are both held, so the owner cannot go away
    // during its map callback and the saved table changes under the mutex.
    if (!a->map) {
        err = -einval;
    } else if (!(err = a->map(file, entry_object(e), a, region)) && region->file == file) {
        // One open file remembers a single owner table, so a second mapping must bring the same
        // one. If map pointed the region at another file, this block is skipped, because the
        // forwarding functions would read that file's private data as a kofs_bin_buffer.
        if ((b->mapped && b->region_ops != region->ops) || (region->ops && region->ops->close)) {
            err = -einval;
        } else {
            b->mapped = 1;
            b->region_ops = region->ops;
            region->ops = &forwarding_region_ops;
        }
    }
    kofs_active_put(e);
    mutex_release(&b->mutex);
    return err;
}

void kofs_bin_unmap(kofs_dirent* e) {
    mutex_acquire(&bin_mutex);
    for (list_node* n = e->bin.open_files.next; n != &e->bin.open_files; n = n->next) {
        kofs_bin_buffer* b = container_of(n, kofs_bin_buffer, link);
        // Takes down the pages of files that were mapped at least once. A later touch then faults
        // into kofs_bin_vm_c, which refuses when the active reference is gone.
        if (b->mapped && b->file->mapping) file_mappings_unmap_range(b->file->mapping, 0, 0, true);
    }
    mutex_release(&bin_mutex);
}

// Links.

namespace {

int link_create_core(kernel_object* obj, kernel_object* target, const char* name, bool warn) {
    KERN_ASSERT(name);
    // Without an object the link goes into the root directory.
    kofs_dirent* parent = &kofs_root;
    if (obj) {
        parent = obj->dirent;
        if (!parent) return -efault;
    }
    kofs_dirent* to = kofs_entry_get_local(target->dirent);
    if (!to) return -enoent;
    kofs_dirent* e = kofs_entry_new(name, inode_mode_link | 0777, kofs_type_link);
    if (!e) {
        kofs_entry_put_local(to);
        return -enomem;
    }
    // The reference on the target now travels with the entry: the error paths below put e alone
    // and no longer put to.
    e->link.target = to;
    if (kofs_ns_type(parent)) {
        // In a tagged directory the link carries its target's tag, so it shows up in the same
        // mounts as the target. That has a meaning just when both directories use the same kind of
        // tag, hence the check that follows.
        e->ns = to->ns;
        if (kofs_ns_type(parent) != kofs_ns_type(to->parent)) {
            log_printf(KERN_WARNING "kofs: link %s to %s crosses namespace types\n", name, target->name);
            kofs_entry_put_local(e);
            return -einval;
        }
    }
    kofs_change change;
    kofs_change_begin(&change, parent);
    int err = warn ? kofs_entry_add(&change, e) : kofs_entry_add_core(&change, e);
    kofs_change_end(&change);
    if (err) kofs_entry_put_local(e);
    return err;
}

}  // namespace

int kofs_link_create(kernel_object* obj, kernel_object* target, const char* name) {
    return link_create_core(obj, target, name, true);
}

int kofs_link_create_nowarn(kernel_object* obj, kernel_object* target, const char* name) {
    return link_create_core(obj, target, name, false);
}

// Searches with a null tag, so a link made in a tagged directory has to go through
// kofs_link_delete instead.
void kofs_link_remove(kernel_object* obj, const char* name) {
    kofs_remove_by_name(obj ? obj->dirent : &kofs_root, nullptr, name);
}

void kofs_link_delete(kernel_object* obj, kernel_object* target, const char* name) {
    kofs_dirent* parent = obj ? obj->dirent : &kofs_root;
    // Repeats the tag that link_create_core copied from the target, which means the target must
    // still have its entry when the link is deleted.
    const void* ns = parent && kofs_ns_type(parent) && target->dirent ? target->dirent->ns : nullptr;
    kofs_remove_by_name(parent, ns, name);
}

int kofs_link_rename(kernel_object* obj, kernel_object* target, const char* old_name, const char* new_name) {
    kofs_dirent* parent = obj ? obj->dirent : &kofs_root;
    if (!parent) return -enoent;
    const void* ns = kofs_ns_type(parent) && target->dirent ? target->dirent->ns : nullptr;
    kofs_dirent* e = kofs_entry_find_hold(parent, ns, old_name);
    if (!e) return -enoent;
    int err = -einval;
    // The name must belong to a link that leads to this very target; a file or a link to something
    // else gives -einval and stays as it was.
    if (kofs_type(e) == kofs_type_link && e->link.target == target->dirent) {
        const void* new_ns = nullptr;
        // The old name was found by the tag in the target's entry, while the new one gets the tag
        // the target's type reports now, so a rename can also move the link to another tag.
        if (kofs_ns_type(parent) && target->type && target->type->ns) new_ns = target->type->ns(target);
        err = kofs_entry_move(e, parent, new_ns, new_name);
    }
    kofs_entry_put_local(e);
    return err;
}

// Writes the relative path from the link's directory to the target and returns its length without
// the zero. For a link in /a/b to /a/c/d, one step up gives "../" and at is 3. The names c and d
// need 4 bytes with their separator and the zero, so end starts at 6, d goes to 5, the slash to 4
// and c to 3: "../c/d", length 6. Parent pointers must not change meanwhile; kofs_link_follow
// holds kofs_mutex.
int kofs_link_text(const kofs_dirent* link, char* page) {
    const kofs_dirent* base = link->parent;
    const kofs_dirent* target = link->link.target;
    auto is_ancestor = [](const kofs_dirent* a, const kofs_dirent* of) {
        for (const kofs_dirent* p = of; p; p = p->parent)
            if (p == a) return true;
        return false;
    };
    u32 at = 0;
    while (base != &kofs_root && !is_ancestor(base, target)) {
        if (at + 3 >= page_bytes) return -enametoolong;
        memcpy(page + at, "../", 3);
        at += 3;
        base = base->parent;
    }
    // is_ancestor also accepts the target itself, so base can end up equal to it when the link
    // lies inside its own target. There is then no name left to write.
    if (target == &kofs_root || target == base) return -einval;
    u32 length = 0;
    // Counts one extra byte per name: a slash between names, and the zero after the last.
    for (const kofs_dirent* p = target; p != base; p = p->parent) length += u32(strlen(p->name)) + 1;
    if (length <= 1) return -einval;
    if (at + length > page_bytes) return -enametoolong;
    // From the target upwards, each name ending where the one after it begins.
    u32 end = at + length - 1;
    page[end] = 0;
    for (const kofs_dirent* p = target; p != base; p = p->parent) {
        u32 n = u32(strlen(p->name));
        end -= n;
        memcpy(page + end, p->name, n);
        // No slash goes before the first name, since end has then come down to at, where the "../"
        // part stops.
        if (end > at) page[--end] = '/';
    }
    return int(at + length - 1);
}

// Groups.

namespace {

void group_remove_files(kofs_dirent* dir, kernel_object* obj, const kofs_group* g) {
    for (int i = 0; g->attrs[i]; i++) file_remove(dir, obj, g->attrs[i]);
}

int group_build(kernel_object* obj, int update, const kofs_group* g) {
    KERN_ASSERT(obj);
    KERN_ASSERT(update || obj->dirent);
    if (update && !obj->dirent) return -einval;
    if (!g->attrs) {
        log_printf(KERN_WARNING "kofs: group %s of %s has no attributes\n", g->name ? g->name : "(none)", obj->name);
        return -einval;
    }
    kofs_dirent* dir = nullptr;
    if (g->name) {
        // An update reuses the group's directory if it exists and otherwise falls through to
        // creating it.
        if (update) dir = kofs_entry_find_hold(obj->dirent, nullptr, g->name);
        if (!dir) {
            if (int err = kofs_subdir_create(obj, g->name, &dir)) return err;
            // This extra reference makes a new directory match one that was found, so the put at
            // the end fits both. It also keeps dir alive across kofs_subdir_remove on the error
            // path.
            kofs_entry_get_local(dir);
        }
    } else {
        dir = kofs_entry_get_local(obj->dirent);
    }
    int err = 0;
    for (int i = 0; g->attrs[i] && !err; i++) {
        kofs_attribute* a = g->attrs[i];
        // An update removes the file first, even if is_visible then hides it. That is how an
        // attribute disappears when its visibility changes.
        if (update) file_remove(dir, obj, a);
        u16 mode = 0;
        if (g->is_visible) {
            mode = g->is_visible(obj, a, i);
            if (!mode) continue;
        }
        // The callback's mode is added to the attribute's own, so it can hide a file with 0 or
        // grant more, but not take bits away: 0444 with 0200 gives 0644, while 0444 with 0400
        // stays 0444.
        err = file_add_mode(dir, obj, a, kofs_type_attr, u16((a->mode | mode) & 0xfff));
    }
    if (err) {
        group_remove_files(dir, obj, g);
        if (g->name) kofs_subdir_remove(dir);
    }
    kofs_entry_put_local(dir);
    return err;
}

}  // namespace

int kofs_group_create(kernel_object* obj, const kofs_group* g) { return group_build(obj, 0, g); }
int kofs_group_update(kernel_object* obj, const kofs_group* g) { return group_build(obj, 1, g); }

void kofs_group_remove(kernel_object* obj, const kofs_group* g) {
    kofs_dirent* dir = g->name ? kofs_entry_find_hold(obj->dirent, nullptr, g->name) : kofs_entry_get_local(obj->dirent);
    if (!dir) {
        log_printf(KERN_WARNING "kofs: no group %s in %s\n", g->name, obj->name);
        return;
    }
    group_remove_files(dir, obj, g);
    // The directory goes just for a named group; for an unnamed one dir is the object's own
    // directory and has to stay.
    if (g->name) kofs_subdir_remove(dir);
    kofs_entry_put_local(dir);
}

// Adds files to a named group that already exists; unlike group_build it neither creates the
// directory nor asks is_visible.
int kofs_group_merge(kernel_object* obj, const kofs_group* g) {
    kofs_dirent* dir = kofs_entry_find_hold(obj->dirent, nullptr, g->name);
    if (!dir) return -enoent;
    int err = 0;
    int i = 0;
    for (; g->attrs[i] && !err; i++) err = file_add_mode(dir, obj, g->attrs[i], kofs_type_attr, g->attrs[i]->mode);
    // The loop's i++ has run once more after the failure. If index 2 failed, i is 3, and taking
    // off 2 starts the undo at 1, the last file that was added.
    if (err)
        for (i -= 2; i >= 0; i--) file_remove(dir, obj, g->attrs[i]);
    kofs_entry_put_local(dir);
    return err;
}

void kofs_group_unmerge(kernel_object* obj, const kofs_group* g) {
    kofs_dirent* dir = kofs_entry_find_hold(obj->dirent, nullptr, g->name);
    if (!dir) return;
    group_remove_files(dir, obj, g);
    kofs_entry_put_local(dir);
}

}  // namespace kern
