// The disks' kernel-object directories. Each directory object carries what its files show,
// copied when it is made: a partition's start and size stay those of the table it came from
// until the next read of the table replaces the partition directories whole.
#include "base/block/disk_files.h"

#include "base/block/block_layer.h"
#include "base/lib/format.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/kofs.h"
#include "sched/waits/mutex.h"
#include "trace/block/blk_trace.h"

namespace kern {

// Builds and takes down the directory tree of each disk and answers reads of its files.
// object_make copies the numbers into a disk_object, and the show functions print from that copy,
// so a read touches neither the disk nor the mutex. The public calls take disk_files_mutex and
// work through disk->files, which is null while a disk has no directories.
// block_disk_files_publish has to come first: until it sets block_dir, adding a disk does nothing.
struct disk_object {
    kernel_object obj;  // first: the object and the record share one address
    u32 device_number;
    u32 partition;  // 0 for the whole disk
    u64 start;
    u64 sectors;
    u32 minors;
    kernel_object* holders;  // a partition's links to the disks stacked on it
};

// Owned by disk->files. A slot in parts follows the position in the partition table, not the
// partition number, and is null where no directory was made.
struct disk_files_record {
    disk_object* whole;
    kernel_object* holders;
    kernel_object* slaves;
    disk_object* parts[disk_partitions_max];
};

namespace {

// Guards block_dir, the files pointer of every disk and the records behind it.
sleeping_mutex disk_files_mutex = SLEEPING_MUTEX_INIT(disk_files_mutex);
kernel_object* block_dir;

// Valid only for objects from object_make. The holders and slaves directories are plain kernel
// objects with no disk_object around them.
disk_object* of(kernel_object* obj) { return reinterpret_cast<disk_object*>(obj); }

// The low 20 bits are the minor: 0x800001 prints as "8:1".
long dev_show(kernel_object* o, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%u:%u\n", of(o)->device_number >> 20, of(o)->device_number & 0xfffff);
}
long size_show(kernel_object* o, kobj_attribute*, char* page) { return snprintf(page, 4096, "%llu\n", of(o)->sectors); }
long start_show(kernel_object* o, kobj_attribute*, char* page) { return snprintf(page, 4096, "%llu\n", of(o)->start); }
long partition_show(kernel_object* o, kobj_attribute*, char* page) { return snprintf(page, 4096, "%u\n", of(o)->partition); }
long range_show(kernel_object* o, kobj_attribute*, char* page) { return snprintf(page, 4096, "%u\n", of(o)->minors); }
// No driver here has removable media or write-protected disks.
long zero_show(kernel_object*, kobj_attribute*, char* page) { return snprintf(page, 4096, "0\n"); }

kobj_attribute dev_attr = {{"dev", 0444}, dev_show, nullptr};
kobj_attribute size_attr = {{"size", 0444}, size_show, nullptr};
kobj_attribute start_attr = {{"start", 0444}, start_show, nullptr};
kobj_attribute partition_attr = {{"partition", 0444}, partition_show, nullptr};
kobj_attribute range_attr = {{"range", 0444}, range_show, nullptr};
kobj_attribute removable_attr = {{"removable", 0444}, zero_show, nullptr};
kobj_attribute ro_attr = {{"ro", 0444}, zero_show, nullptr};
// The null entry ends the list. Only partitions show start and partition number, and only whole
// disks show a range.
kofs_attribute* disk_attrs[] = {&dev_attr.attr, &size_attr.attr, &range_attr.attr, &removable_attr.attr, &ro_attr.attr, nullptr};
kofs_attribute* part_attrs[] = {&dev_attr.attr, &size_attr.attr, &start_attr.attr, &partition_attr.attr, &ro_attr.attr, nullptr};

// Runs when the last reference goes. Since obj is the first member, freeing its address frees the
// whole disk_object.
void disk_object_release(kernel_object* obj) { object_free(obj); }
const kernel_object_type disk_object_type = {
    .release = disk_object_release, .attr_ops = &kobj_plain_attr_ops, .child_ns_type = nullptr, .ns = nullptr};

// A directory with its files under parent, or null (nothing left behind).
disk_object* object_make(kernel_object* parent, const char* name, const disk_object& values, kofs_attribute** attrs) {
    // The memory is not zeroed, so every field is filled in below, and before the add: a file can
    // be read as soon as it exists.
    auto* d = static_cast<disk_object*>(sized_alloc(sizeof(disk_object), alloc_kernel));
    if (!d) return nullptr;
    kernel_object_init(&d->obj, &disk_object_type);
    d->device_number = values.device_number;
    d->partition = values.partition;
    d->start = values.start;
    d->sectors = values.sectors;
    d->minors = values.minors;
    d->holders = nullptr;
    // The first step that fails skips the rest. After kernel_object_init the memory belongs to the
    // reference count, so the failure path ends in a put, which frees through disk_object_release,
    // and not in a direct free.
    if (kernel_object_add(&d->obj, parent, name) || kofs_attr_files_create(&d->obj, attrs) ||
        kofs_group_create(&d->obj, &blk_trace_attr_group)) {
        kernel_object_del(&d->obj);
        kernel_object_put(&d->obj);
        return nullptr;
    }
    return d;
}

// Takes the object out of the tree, then gives up the creator's reference; another holder of a
// reference keeps the memory alive. Null is accepted because a holders or slaves directory may
// have failed to be made.
void object_drop(kernel_object* obj) {
    if (!obj) return;
    kernel_object_del(obj);
    kernel_object_put(obj);
}

void parts_drop(disk_files_record* f) {
    for (disk_object*& p : f->parts) {
        if (p) {
            // The child goes first: its pointer lives in the partition's object, which the next
            // drop may free.
            object_drop(p->holders);
            object_drop(&p->obj);
        }
        // A cleared slot lets parts_make fill the array again and device_dirs pass over it.
        p = nullptr;
    }
}

void parts_make(block_disk* disk, disk_files_record* f) {
    // The acquire load keeps the reads of the partition entries after the read of their count.
    u32 n = __atomic_load_n(&disk->partition_count, __ATOMIC_ACQUIRE);
    for (u32 i = 0; i < n && i < u32(disk_partitions_max); i++) {
        const disk_partition_record& r = disk->partitions[i];
        char name[40];
        partition_name(disk->name, r.number, name, sizeof name);
        // With a first number of 0x300000, partition 2 gets 0x300002. The range stays 0, as
        // partitions have no range file.
        disk_object values = {{}, disk->device_number + r.number, r.number, r.start, r.count, 0, nullptr};
        // A failure leaves this slot null and the loop goes on, so one partition without a
        // directory does not cost the others theirs.
        f->parts[i] = object_make(&f->whole->obj, name, values, part_attrs);
        if (f->parts[i]) f->parts[i]->holders = kernel_object_create_and_add("holders", &f->parts[i]->obj);
    }
}

// The caller holds disk_files_mutex. Without a block directory, or when the disk already has its
// files, nothing happens. Failing to make the whole-disk directory leaves disk->files null; a
// missing holders, slaves or partition directory is tolerated.
void files_add_locked(block_disk* disk) {
    if (!block_dir || disk->files) return;
    // Zeroed, because parts_drop and device_dirs take a null slot to mean no directory.
    auto* f = static_cast<disk_files_record*>(sized_alloc(sizeof(disk_files_record), alloc_kernel | alloc_zero));
    if (!f) return;
    disk_object values = {{}, disk->device_number, 0, 0, disk->capacity, disk->minors, nullptr};
    f->whole = object_make(block_dir, disk->name, values, disk_attrs);
    if (!f->whole) {
        object_free(f);
        return;
    }
    f->holders = kernel_object_create_and_add("holders", &f->whole->obj);
    f->slaves = kernel_object_create_and_add("slaves", &f->whole->obj);
    parts_make(disk, f);
    disk->files = f;
}

// The directory of the disk's partition (0: the whole disk) and its holders directory, or false.
bool device_dirs(block_disk* disk, u32 partition, disk_object** dir, kernel_object** holders) {
    disk_files_record* f = disk ? disk->files : nullptr;
    if (!f) return false;
    if (partition == 0) {
        *dir = f->whole;
        *holders = f->holders;
    } else {
        *dir = nullptr;
        // Matched by number, since slots are packed: partitions 1 and 5 sit in slots 0 and 1.
        for (disk_object* p : f->parts)
            if (p && p->partition == partition) *dir = p;
        *holders = *dir ? (*dir)->holders : nullptr;
    }
    // A directory whose holders directory could not be made counts as unpublished.
    return *dir && *holders;
}

// Gives the same name the directory has, so a link is called what it points at: "hda" for
// partition 0, "hda3" for partition 3.
void device_name(block_disk* disk, u32 partition, char* out, u32 size) {
    if (partition) partition_name(disk->name, partition, out, size);
    else snprintf(out, size, "%s", disk->name);
}

}  // namespace

u32 block_disk_object_number(kernel_object* obj) { return of(obj)->device_number; }

int block_disk_holder_links_add(block_disk* disk, u32 partition, block_disk* holder) {
    mutex_acquire(&disk_files_mutex);
    disk_object* dir;
    kernel_object* holders;
    // Stays 1 unless both ends are published; after that it carries the result of the link calls.
    int r = 1;
    if (device_dirs(disk, partition, &dir, &holders) && holder->files && holder->files->slaves) {
        char name[40];
        device_name(disk, partition, name, sizeof name);
        kernel_object* slaves = holder->files->slaves;
        r = kofs_link_create(slaves, &dir->obj, name);
        if (r == 0) {
            r = kofs_link_create(holders, &holder->files->whole->obj, holder->name);
            if (r) kofs_link_remove(slaves, name);  // nothing half-made
        }
    }
    mutex_release(&disk_files_mutex);
    return r;
}

void block_disk_holder_links_remove(block_disk* disk, u32 partition, block_disk* holder) {
    mutex_acquire(&disk_files_mutex);
    // A directory that went (its disk, or a partition of an older table) took its link along.
    disk_object* dir;
    kernel_object* holders;
    if (device_dirs(disk, partition, &dir, &holders) && holders->dirent) kofs_link_remove(holders, holder->name);
    // Checked apart from the other end, so a directory missing on one side does not leave the link
    // on the other behind.
    if (holder->files && holder->files->slaves && holder->files->slaves->dirent) {
        char name[40];
        device_name(disk, partition, name, sizeof name);
        kofs_link_remove(holder->files->slaves, name);
    }
    mutex_release(&disk_files_mutex);
}

// The mutex is held throughout, so a concurrent block_disk_files_add waits and then finds the
// disk's files already made.
int block_disk_files_publish() {
    mutex_acquire(&disk_files_mutex);
    block_dir = kernel_object_create_and_add("block", nullptr);
    int err = block_dir ? 0 : -enomem;
    if (block_dir) {
        block_disk_ident disks[32];
        u32 n = block_disks_copy(disks, 32);
        for (u32 i = 0; i < n; i++) {
            block_disk* disk = block_disk_lookup(disks[i].device_number, nullptr);
            // The list is a copy, so a disk may have gone since it was taken.
            if (!disk) continue;
            // Needed because files_add_locked passes over a disk whose files pointer is set.
            disk->files = nullptr;  // made before this tree existed: nothing of it is left
            files_add_locked(disk);
        }
    }
    mutex_release(&disk_files_mutex);
    return err;
}

void block_disk_files_add(block_disk* disk) {
    mutex_acquire(&disk_files_mutex);
    files_add_locked(disk);
    mutex_release(&disk_files_mutex);
}

// Goes from the leaves up: partitions, then holders and slaves, then the disk's own directory, and
// last the record that holds the pointers to them. Clearing disk->files makes a second call do
// nothing.
void block_disk_files_remove(block_disk* disk) {
    mutex_acquire(&disk_files_mutex);
    if (disk_files_record* f = disk->files) {
        parts_drop(f);
        object_drop(f->holders);
        object_drop(f->slaves);
        object_drop(&f->whole->obj);
        object_free(f);
        disk->files = nullptr;
    }
    mutex_release(&disk_files_mutex);
}

void block_disk_partition_files_refresh(block_disk* disk) {
    mutex_acquire(&disk_files_mutex);
    if (disk_files_record* f = disk->files) {
        // The old directories go before the new ones are made, as both tables may name the same
        // partition. The new holders directories start empty; those of the whole disk are left
        // alone.
        parts_drop(f);
        parts_make(disk, f);
    }
    mutex_release(&disk_files_mutex);
}

// Takes no reference for the caller: the pointer is good only while the directory stays published.
kernel_object* block_disk_object(block_disk* disk) {
    mutex_acquire(&disk_files_mutex);
    kernel_object* o = disk->files ? &disk->files->whole->obj : nullptr;
    mutex_release(&disk_files_mutex);
    return o;
}

#if !KERN_IMAGE
// Deletes and puts nothing, it only clears the pointers, so that block_disk_files_publish can
// build a new tree.
void block_disk_files_forget() {
    mutex_acquire(&disk_files_mutex);
    block_dir = nullptr;
    block_disk_ident disks[32];
    u32 n = block_disks_copy(disks, 32);
    for (u32 i = 0; i < n; i++)
        if (block_disk* disk = block_disk_lookup(disks[i].device_number, nullptr)) disk->files = nullptr;
    mutex_release(&disk_files_mutex);
}
#endif

}  // namespace kern
