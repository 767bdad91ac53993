// Fuzz target for a whole ext2 volume. The input is the image (1 KB blocks, a few hundred KB at
// most) behind a memory-backed block device: it is mounted (read-write, else read-only), every
// directory is walked by name lookups, every inode is stated, every regular file is read through
// its block map (head and tail pages), every link is read back, then a file is created and
// written, files are truncated, moved and removed, the volume is unmounted and what was written
// is walked again by a read-only mount. Any error return is fine; a crash, a hang or a
// sanitizer report is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/host/file_block_device.h"
#include "base/host/hw_fake.h"
#include "base/host/testing/linear_window.h"
#include "base/log.h"
#include "core/identity/credentials.h"
#include "core/identity/identity_init.h"
#include "core/identity/namespace_set.h"
#include "core/identity/per_user.h"
#include "core/log/taint.h"
#include "core/process/process_id.h"
#include "core/process/task_list.h"
#include "extfs/ext2/e2_dir.h"
#include "extfs/ext2/e2_inode.h"
#include "extfs/ext2/e2_ops.h"
#include "extfs/fuzz/e2_volume_device.h"
#include "extfs/shared/tests/ext_child_lookup.h"
#include "memory/cache/page_cache.h"
#include "memory/host/testing/fake_node.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_flags.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/file_status.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"

namespace {

using namespace kern;

int image_fd = -1;
char image_path[64];
u32 next_minor = 0;
alignas(8) char user_buffer[4096];
// E2_VOLUME_VERBOSE=1 reports each run's mount result and what the walk reached, and lets the
// kernel log through.
bool verbose;

// Bounds that keep one run short whatever the image claims: loops of directories, huge
// sparse sizes and wide trees all stop here.
constexpr u32 max_depth = 8;
constexpr u32 max_entries = 400;
constexpr u32 head_pages = 16;
constexpr u32 max_image = 1u << 20;

struct walker {
    std::vector<direntry*> held;
    u32 entries = 0, files = 0, links = 0;
    int create_result = 1, truncate_result = 1;
    direntry* some_file = nullptr;
    direntry* some_file_parent = nullptr;

    ~walker() {
        for (direntry* e : held)
            direntry_put(e);
    }

    // The entry of the name under `parent`, looked up; null on error.
    direntry* child(direntry* parent, const char* name, u32 len) {
        char buf[ext_name_max + 1];
        std::memcpy(buf, name, len);
        buf[len] = 0;
        direntry* e = direntry_alloc_named(parent, buf);
        if (!e)
            return nullptr;
        e = ext_child_lookup(parent, e);
        if (e)
            held.push_back(e);
        return e;
    }

    void read_page(inode_record* inode, u32 index) {
        file_mapping_record* mp = &inode->data;
        page_record* p = page_cache_lookup_or_add(mp, index, alloc_kernel);
        if (!p)
            return;
        if (!page_flag_test(p, pg_uptodate)) {
            if (mp->ops->read_page(nullptr, p) == 0)
                page_bit_clear_wait(p, pg_locked);
        } else {
            page_unlock_and_wake(p);
        }
        page_ref_drop(p);
    }

    // The head of the file and its last page, where the deepest map blocks are.
    void read_file(inode_record* inode) {
        s64 size = inode_size_read(inode);
        if (size <= 0)
            return;
        u64 last = u64(size - 1) / page_size;
        for (u64 n = 0; n <= last && n < head_pages; ++n)
            read_page(inode, u32(n));
        if (last >= head_pages && last <= 0xffffffffull)
            read_page(inode, u32(last));
    }

    void visit(direntry* e, direntry* parent, u32 depth) {
        inode_record* inode = e->inode;
        kernel_stat_record st{};
        (void)attr_get(nullptr, e, &st);
        switch (inode->mode & inode_mode_type_mask) {
        case inode_mode_directory:
            if (depth < max_depth)
                walk(e, depth + 1);
            break;
        case inode_mode_regular:
            read_file(inode);
            files++;
            if (!some_file && parent)
                some_file = e, some_file_parent = parent;
            break;
        case inode_mode_link:
            if (inode->ops->read_link && inode->ops->read_link(e, user_buffer, sizeof user_buffer) >= 0)
                links++;
            break;
        default:
            break;
        }
    }

    void walk(direntry* dir, u32 depth) {
        struct name {
            char text[ext_name_max];
            u32 len;
        };
        std::vector<name> names;
        open_file f{};
        f.inode = dir->inode;
        f.version = dir->inode->version;
        auto fill = [](void* ctx, const char* text, int len, s64, u64, u32) {
            auto* v = static_cast<std::vector<name>*>(ctx);
            if (v->size() >= max_entries || len <= 0 || len > int(ext_name_max))
                return -1;
            name n;
            std::memcpy(n.text, text, size_t(len));
            n.len = u32(len);
            v->push_back(n);
            return 0;
        };
        (void)e2_dir_entries_read(&f, &names, fill);
        for (const name& n : names) {
            if ((n.len == 1 && n.text[0] == '.') || (n.len == 2 && n.text[0] == '.' && n.text[1] == '.'))
                continue;
            if (++entries > max_entries)
                return;
            direntry* e = child(dir, n.text, n.len);
            if (e && e->inode)
                visit(e, dir, depth);
        }
    }

    int write(inode_record* inode, s64 pos, const u8* data, u32 size) {
        file_mapping_record* mp = &inode->data;
        u32 done = 0;
        while (done < size) {
            s64 at = pos + done;
            u32 off = u32(at % page_size);
            u32 len = page_size - off < size - done ? page_size - off : size - done;
            page_record* page = nullptr;
            void* priv = nullptr;
            int r = mp->ops->write_begin(nullptr, mp, at, len, 0, &page, &priv);
            if (r != 0)
                return r;
            std::memcpy(static_cast<u8*>(page_address(page)) + off, data + done, len);
            r = mp->ops->write_end(nullptr, mp, at, len, len, page, priv);
            if (r < 0)
                return r;
            done += len;
        }
        return 0;
    }

    int truncate(direntry* e, s64 size) {
        attr_change_request r{};
        r.valid = attr_size;
        r.size = size;
        return e->inode->ops->setattr(e, &r);
    }

    // A new file in the root: written across a page boundary, then cut back; a new directory
    // with a page-backed link in it, into which the file moves; the link removed and the
    // directory's removal refused (it still holds the file). Then the first file found is cut
    // to half its size and its name removed, so that its blocks are freed through its map.
    void change(direntry* root) {
        inode_record* dir = root->inode;
        direntry* e = child(root, "fuzz-new", 8);
        if (e && !e->inode && (create_result = dir->ops->create(dir, e, 0100644, nullptr)) == 0 && e->inode) {
            static u8 data[6000];
            for (u32 i = 0; i < sizeof data; ++i)
                data[i] = u8(i * 7);
            if ((create_result = write(e->inode, 1000, data, sizeof data)) == 0)
                create_result = truncate(e, 3000);
        }
        direntry* d = child(root, "fuzz-dir", 8);
        if (d && !d->inode && dir->ops->mkdir(dir, d, 0755) == 0 && d->inode) {
            inode_record* sub = d->inode;
            direntry* l = child(d, "link", 4);
            static char target[100];
            std::memset(target, 't', sizeof target - 1);
            if (l && !l->inode && sub->ops->symlink(sub, l, target) == 0 && l->inode) {
                if (l->inode->ops->read_link)
                    (void)l->inode->ops->read_link(l, user_buffer, sizeof user_buffer);
                (void)sub->ops->unlink(sub, l);
            }
            direntry* moved = child(d, "moved", 5);
            if (e && e->inode && moved && !moved->inode)
                (void)dir->ops->rename(dir, e, sub, moved);
            (void)dir->ops->rmdir(dir, d);
        }
        if (some_file) {
            truncate_result = truncate(some_file, inode_size_read(some_file->inode) / 2);
            inode_record* parent = some_file_parent->inode;
            (void)parent->ops->unlink(parent, some_file);
        }
    }
};

// The boot block (the first kilobyte) is no part of a 1 KB-block volume: its first byte picks
// the error policy, so that a volume asking to halt on errors still goes on being exercised.
void run(u8 policy) {
    static char options[32];
    snprintf(options, sizeof options, "%s", policy & 1 ? "errors=remount-ro" : "errors=continue");
    file_block_device* disk = e2_volume_device_open(image_path, 50 + next_minor++ % 200);
    if (!disk)
        __builtin_trap();  // the harness's own fault, not the volume's
    mount_public* m = fstype_mount_into(&e2_fs_type, 0, disk->disk.name, options);
    if (is_err(m))
        m = fstype_mount_into(&e2_fs_type, sb_read_only, disk->disk.name, options);
    if (verbose && is_err(m))
        fprintf(stderr, "mount refused: %ld\n", ptr_err(m));
    if (is_err(m)) {
        e2_volume_device_close(disk);
        return;
    }
    bool changed = false;
    {
        walker w;
        w.visit(m->root, nullptr, 0);
        if (!(m->sb->flags & sb_read_only)) {
            w.change(m->root);
            changed = true;
        }
        if (verbose)
            fprintf(stderr, "mounted %s: %u entries, %u read, %u links, changes %d %d\n",
                    changed ? "read-write" : "read-only", w.entries, w.files, w.links, w.create_result,
                    w.truncate_result);
    }
    mount_release(m);
    rcu_callbacks_run();
    // What the changes wrote is read back by a second, read-only mount.
    if (changed) {
        e2_volume_device_close(disk);
        disk = e2_volume_device_open(image_path, 50 + next_minor++ % 200);
        if (!disk)
            __builtin_trap();
        m = fstype_mount_into(&e2_fs_type, sb_read_only, disk->disk.name, options);
        if (verbose)
            fprintf(stderr, "read back: %ld\n", is_err(m) ? ptr_err(m) : 0);
        if (!is_err(m)) {
            {
                walker w;
                w.visit(m->root, nullptr, 0);
            }
            mount_release(m);
            rcu_callbacks_run();
        }
    }
    e2_volume_device_close(disk);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    image_fd = memfd_create("e2-volume", 0);
    if (image_fd < 0)
        __builtin_trap();
    snprintf(image_path, sizeof image_path, "/proc/self/fd/%d", image_fd);
    verbose = getenv("E2_VOLUME_VERBOSE") != nullptr;
    log_set_sink(verbose ? ext_fuzz_log_to_stderr : ext_fuzz_log_drop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 * ext_superblock_size || size > max_image)
        return 0;
    // The device is whole 1 KB blocks: the tail past the last one is dropped.
    size_t bytes = size & ~size_t(1023);
    if (ftruncate(image_fd, 0) != 0 || ftruncate(image_fd, off_t(ext_fuzz_device_bytes(data, bytes, max_image))) != 0 ||
        pwrite(image_fd, data, bytes, 0) != ssize_t(bytes))
        __builtin_trap();
    if (!ext_fuzz_world_build(&e2_fs_type, "ext2"))
        __builtin_trap();
    // Bad volumes get error returns and error reports, never a kernel warning: one is a finding
    // (E2_VOLUME_VERBOSE=1 shows its call stack).
    taint_bits = 0;
    run(data[0]);
    if (taint_flag_test(taint_warning)) {
        fprintf(stderr, "the volume raised a kernel warning\n");
        __builtin_trap();
    }
    this_cpu(running_task) = nullptr;
    host_current_thread = nullptr;
    return 0;
}
