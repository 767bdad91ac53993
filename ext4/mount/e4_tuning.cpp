// The tuning attributes of a mounted volume, the features directory and the options text.
// Attribute writes come from user space: a value is parsed whole and range-checked before the
// field changes, so a rejected write leaves everything as it was.
#include "ext4/mount/e4_tuning.h"

#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/alloc/e4_mb.h"
#include "ext4/mount/e4_mount.h"
#include "pseudofs/pifs.h"
#include "sched/waits/mutex.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// Turns volume settings into small text files and back. A read or write arrives at e4_tuning_show
// or e4_tuning_store, which find the volume from the directory object and the handler from the
// attribute record; the generic handlers then reach the field through a member pointer. Publishing
// first makes the directories shared by all volumes, under publish_mutex, and then the volume's
// own. Withdrawing undoes the volume's part and waits until its object is released, so the
// volume's record can be freed afterwards.
constexpr u32 show_limit = 4096;

// The field must be a u32 of e4_fs_info, because field_of hands out a u32 pointer. The full 32-bit
// range is accepted, so a field with a narrower range needs its own store function, as the
// readahead one has.
#define E4_UINT_ATTR(var, name, field)                                                                     \
    e4_tuning_attr var = {{name, 0644}, e4_attr_uint_show, e4_attr_uint_store, &e4_fs_info::field}

// A null store goes with mode 0444, and the null field is never followed, since this show function
// computes its value itself.
e4_tuning_attr delalloc_attr = {{"delayed_allocation_blocks", 0444}, e4_attr_delalloc_show, nullptr, nullptr};
e4_tuning_attr session_kb_attr = {{"session_write_kbytes", 0444}, e4_attr_written_kb_mount_show, nullptr, nullptr};
e4_tuning_attr lifetime_kb_attr = {{"lifetime_write_kbytes", 0444}, e4_attr_written_kb_total_show, nullptr,
                                   nullptr};
e4_tuning_attr readahead_attr = {{"inode_readahead_blks", 0644}, e4_attr_uint_show, e4_attr_readahead_store,
                                 &e4_fs_info::inode_readahead_blocks};
E4_UINT_ATTR(inode_goal_attr, "inode_goal", inode_goal);
E4_UINT_ATTR(bump_attr, "max_writeback_mb_bump", bump_limit);
E4_UINT_ATTR(stripe_attr, "stripe", stripe);

// The allocator's tunables live in its own state.
#define E4_MB_ATTR(var, name, field)                                                                       \
    e4_tuning_attr var = {{name, 0644}, e4_attr_mb_show, e4_attr_mb_store, nullptr, &e4_mb_state::field}
E4_MB_ATTR(mb_stats_attr, "mb_stats", stats);
E4_MB_ATTR(mb_max_scan_attr, "mb_max_to_scan", max_to_scan);
E4_MB_ATTR(mb_min_scan_attr, "mb_min_to_scan", min_to_scan);
E4_MB_ATTR(mb_order2_attr, "mb_order2_req", order2_reqs);
E4_MB_ATTR(mb_stream_attr, "mb_stream_req", stream_request);
E4_MB_ATTR(mb_group_prealloc_attr, "mb_group_prealloc", group_prealloc);

// The list ends at the null pointer. An attribute defined above gets a file only if it is listed
// here.
kofs_attribute* volume_attrs[] = {&delalloc_attr.attr,     &readahead_attr.attr,    &inode_goal_attr.attr,
                                  &bump_attr.attr,         &stripe_attr.attr,       &mb_stats_attr.attr,
                                  &mb_max_scan_attr.attr,  &mb_min_scan_attr.attr,  &mb_order2_attr.attr,
                                  &mb_stream_attr.attr,    &mb_group_prealloc_attr.attr, &session_kb_attr.attr,
                                  &lifetime_kb_attr.attr,  nullptr};

const kobj_attr_ops volume_attr_ops = {.show = e4_tuning_show, .store = e4_tuning_store, .ns = nullptr};
const kernel_object_type volume_type = {.release = e4_attr_dir_release, .attr_ops = &volume_attr_ops};

// The features directory: one read-only file per optional capability.
long feature_show(kernel_object*, kofs_attribute*, char* page) { return snprintf(page, show_limit, "supported\n"); }
long feature_store(kernel_object*, kofs_attribute*, const char*, size_t) { return 0; }
const kobj_attr_ops feature_attr_ops = {.show = feature_show, .store = feature_store, .ns = nullptr};
const kernel_object_type feature_type = {.release = e4_feature_dir_release, .attr_ops = &feature_attr_ops};
kofs_attribute lazy_itable_feature = {"lazy_itable_init", 0444};
kofs_attribute* feature_attrs[] = {&lazy_itable_feature, nullptr};

// The shared directories are made by the first mount and stay.
sleeping_mutex publish_mutex = SLEEPING_MUTEX_INIT(publish_mutex);
kernel_object* fs_object;
kernel_object* ext4_object;
// This object is static, so its release function frees nothing and only signals the completion
// below.
kernel_object feature_object;
completion_record feature_released = COMPLETION_INIT(feature_released);
bool features_ready;
pifs_entry* pifs_ext4;

// The caller holds publish_mutex, which keeps two first mounts from both making the directories.
// The top objects are kept once made, so a call after a failure reuses them and goes on with what
// is still absent.
int shared_dirs_get() {
    if (!fs_object && !(fs_object = kernel_object_create_and_add("fs", nullptr)))
        return -enomem;
    if (!ext4_object && !(ext4_object = kernel_object_create_and_add("ext4", fs_object)))
        return -enomem;
    if (!features_ready) {
        kernel_object_init(&feature_object, &feature_type);
        if (int err = kernel_object_add(&feature_object, ext4_object, "features"))
            return err;
        if (int err = kofs_attr_files_create(&feature_object, feature_attrs)) {
            // Takes the directory out again, as features_ready is still false and the next call
            // will add it afresh.
            kernel_object_del(&feature_object);
            return err;
        }
        features_ready = true;
    }
    if (!pifs_ext4) {
        pifs_entry* top = pifs_dir_create("fs", nullptr);
        if (!top)
            return -enomem;
        pifs_ext4 = pifs_dir_create("ext4", top);
        if (!pifs_ext4)
            return -enomem;
    }
    return 0;
}

u32* field_of(e4_tuning_attr* a, e4_fs_info* fs) { return &(fs->*(a->field)); }
// Works only for the object embedded in an e4_tuning_dir, whose fs pointer is set before the
// object is added.
e4_fs_info* fs_of(kernel_object* obj) { return container_of(obj, e4_tuning_dir, kobject)->fs; }

const char* volume_name(superblock_record* sb) { return sb->id; }

}  // namespace

long e4_tuning_show(kernel_object* obj, kofs_attribute* attr, char* buf) {
    e4_fs_info* fs = fs_of(obj);
    auto* a = container_of(attr, e4_tuning_attr, attr);
    return a->show ? a->show(a, fs, buf) : 0;
}

long e4_tuning_store(kernel_object* obj, kofs_attribute* attr, const char* buf, size_t len) {
    e4_fs_info* fs = fs_of(obj);
    auto* a = container_of(attr, e4_tuning_attr, attr);
    return a->store ? a->store(a, fs, buf, len) : 0;
}

// Accepts one number with blanks around it and writes *value only on success. Base 0 lets the
// prefix choose the base: "16", "0x10" and "020" all give 16. "-1" fails on its sign, "12k" on the
// leftover letter, and an empty text on the digit test.
int e4_attr_parse_number(const char* text, u64 max, u64* value) {
    const char* p = skip_blanks(text);
    // Only digits may start the number: a sign is not part of an unsigned value.
    if (*p < '0' || *p > '9')
        return -einval;
    char* end = nullptr;
    // 64-bit parsing: an overflow saturates far above any 32-bit maximum.
    unsigned long long v = strtoull(p, &end, 0);
    end = skip_blanks(end);
    // Anything left after the trailing blanks means that the text was not a single number, so it
    // is refused whole instead of being cut short.
    if (*end || v > max)
        return -einval;
    *value = v;
    return 0;
}

long e4_attr_uint_show(e4_tuning_attr* a, e4_fs_info* fs, char* buf) {
    return snprintf(buf, show_limit, "%u\n", *field_of(a, fs));
}

long e4_attr_uint_store(e4_tuning_attr* a, e4_fs_info* fs, const char* buf, size_t len) {
    u64 v;
    if (int err = e4_attr_parse_number(buf, 0xFFFFFFFFu, &v))
        return err;
    // The atomic store lets code that reads the field without a lock see either the old or the new
    // value, never a mixture. Relaxed order suffices as long as no other field has to change
    // together with this one.
    __atomic_store_n(field_of(a, fs), u32(v), __ATOMIC_RELAXED);
    // Returning the full length tells the writer that all of its text was consumed.
    return long(len);
}

long e4_attr_readahead_store(e4_tuning_attr*, e4_fs_info* fs, const char* buf, size_t len) {
    u64 v;
    if (int err = e4_attr_parse_number(buf, e4_max_readahead, &v))
        return err;
    // Passes powers of two and zero. For 32, 32 & 31 is 0 and the value is stored; for 48, 48 & 47
    // is 32 and the write fails.
    if (v & (v - 1))
        return -einval;
    __atomic_store_n(&fs->inode_readahead_blocks, u32(v), __ATOMIC_RELAXED);
    return long(len);
}

long e4_attr_mb_show(e4_tuning_attr* a, e4_fs_info* fs, char* buf) {
    return snprintf(buf, show_limit, "%u\n", __atomic_load_n(&(fs->mb->*(a->mb_field)), __ATOMIC_RELAXED));
}

// Follows fs->mb without a test, so the allocator's state must exist for as long as the files do.
// Unmount keeps to this by withdrawing the files before it calls e4_allocator_release.
long e4_attr_mb_store(e4_tuning_attr* a, e4_fs_info* fs, const char* buf, size_t len) {
    u64 v;
    if (int err = e4_attr_parse_number(buf, 0xFFFFFFFFu, &v))
        return err;
    __atomic_store_n(&(fs->mb->*(a->mb_field)), u32(v), __ATOMIC_RELAXED);
    return long(len);
}

long e4_attr_delalloc_show(e4_tuning_attr*, e4_fs_info* fs, char* buf) {
    s64 clusters = batched_counter_sum(&fs->dirty_clusters);
    // A sum below zero is shown as 0, since shifting it as unsigned would give a huge number. With
    // cluster_bits 4, 3 clusters are shown as 48 blocks.
    u64 blocks = clusters > 0 ? u64(clusters) << fs->cluster_bits : 0;
    return snprintf(buf, show_limit, "%llu\n", static_cast<unsigned long long>(blocks));
}

// Runs when the last reference to the directory object is dropped. The object is part of the
// volume's record, so nothing is freed here; the signal wakes e4_volume_files_withdraw.
void e4_attr_dir_release(kernel_object* obj) {
    completion_signal(&container_of(obj, e4_tuning_dir, kobject)->released);
}

void e4_feature_dir_release(kernel_object*) { completion_signal(&feature_released); }

int e4_options_file_show(text_iterator* it, void*) {
    // A single-record file: the superblock is the file's private data.
    auto* sb = static_cast<superblock_record*>(it->private_data);
    char text[512];
    e4_options_format(e4_sb(sb), text, sizeof text, 1);
    // The options text brings its own leading separator, so it follows "ro" or "rw" directly.
    return text_printf(it, "%s%s\n", (sb->flags & sb_read_only) ? "ro" : "rw", text);
}

int e4_options_file_open(inode_record* inode, open_file* file) {
    // The entry's data is the superblock given at publishing, which the show function gets back as
    // its private data.
    return text_single_open(file, e4_options_file_show, pifs_inode_of(inode)->entry->data);
}

namespace {
const file_ops options_file_ops = {
    .seek = text_seek, .read = text_read, .open = e4_options_file_open, .release = text_single_release};
}  // namespace

// A failure in the shared directories returns before the volume's own object is touched. A later
// one goes through e4_volume_files_withdraw, which removes whatever was made, so the caller finds
// either the full set or nothing.
int e4_volume_files_publish(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    mutex_acquire(&publish_mutex);
    int shared = shared_dirs_get();
    mutex_release(&publish_mutex);
    if (shared)
        return shared;
    e4_tuning_dir* dir = &fs->tuning;
    dir->fs = fs;
    completion_init(&dir->released);
    kernel_object_init(&dir->kobject, &volume_type);
    int err = kernel_object_add(&dir->kobject, ext4_object, volume_name(sb));
    if (!err)
        err = kofs_attr_files_create(&dir->kobject, volume_attrs);
    if (!err) {
        // Each entry is made only if the one before it exists, so a null pifs_mb_groups stands for
        // a failure at any of the three steps and one test covers them all.
        fs->pifs_dir = pifs_dir_create(volume_name(sb), pifs_ext4);
        fs->pifs_options = fs->pifs_dir ? pifs_entry_make_with_data("options", inode_mode_regular | 0444,
                                                                    fs->pifs_dir, &options_file_ops, sb)
                                        : nullptr;
        fs->pifs_mb_groups = fs->pifs_options ? pifs_entry_make_with_data("mb_groups", inode_mode_regular | 0444,
                                                                          fs->pifs_dir, &e4_mb_groups_file_ops, sb)
                                              : nullptr;
        if (!fs->pifs_mb_groups)
            err = -enomem;
    }
    if (err)
        e4_volume_files_withdraw(sb);
    return err;
}

// Removes entries in the reverse of their creation, the directory last. Each is tested first, so a
// half-finished publish can be undone and a second call does nothing. It must not be called from
// an attribute's own show or store: that reader holds the object, and the wait would not end.
void e4_volume_files_withdraw(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    if (fs->pifs_mb_groups)
        pifs_entry_remove("mb_groups", fs->pifs_dir);
    if (fs->pifs_options)
        pifs_entry_remove("options", fs->pifs_dir);
    if (fs->pifs_dir)
        pifs_entry_remove(volume_name(sb), pifs_ext4);
    fs->pifs_mb_groups = fs->pifs_options = fs->pifs_dir = nullptr;
    e4_tuning_dir* dir = &fs->tuning;
    // The type is set when the object is initialized and cleared at the end of this function, so a
    // null here means there is no object to take down.
    if (!dir->kobject.type)
        return;
    // Readers of an attribute hold the object: the record outlives the last of them.
    kernel_object_del(&dir->kobject);
    kernel_object_put(&dir->kobject);
    // Dropping our reference may not be the last drop. Without this wait, the caller could free
    // the volume's record while a reader still uses it.
    completion_wait(&dir->released);
    dir->kobject.type = nullptr;
}

#if !KERN_IMAGE
// Host tests start every case with fresh memory and emptied registries.
void e4_volume_files_reset() {
    // Forgets the shared directories without releasing them, so the next publish builds them anew.
    fs_object = ext4_object = nullptr;
    features_ready = false;
    pifs_ext4 = nullptr;
}
#endif

}  // namespace kern
