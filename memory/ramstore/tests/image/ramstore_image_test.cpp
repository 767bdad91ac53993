// An in-memory instance under all CPUs at once: each creates and writes files in a shared
// directory and in one of its own, renames them across the two, links and removes some, and
// all of them keep replacing one shared name. Afterwards every name that should be there reads
// back its own bytes, link counts, sizes and directory sizes agree with what was done, and the
// instance's page and inode counts match its files and return to their start once all is
// removed.
//
// The names are driven through the object-level name routines with the directory mutexes
// taken as the name-space calls take them.
#include "base/image_test.h"
#include "base/lib/string.h"
#include "core/identity/credentials.h"
#include "memory/ramstore/ramstore.h"
#include "vfs/objects/direntry.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/names/name_ops.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/files/read_write.h"
#include "vfs/tests/image/cpu_jobs.h"

namespace kern {
namespace {

constexpr u32 rounds = 24;
constexpr u32 max_inodes = 2048;
constexpr u32 buffer_size = 3 * 4096 + 16;

mount_public* mnt;
direntry* shared_dir;
direntry* own_dir[max_cpus];
u32 failures[max_cpus];
alignas(4) u8 buffers[max_cpus][buffer_size];

// A file's bytes follow from (cpu, id): the first two say whose they are, the length and the
// rest follow from those.
u32 pattern_length(u32 cpu, u32 id) { return 2 + (cpu * 7919 + id * 4099) % (3 * 4096); }
u8 pattern_byte(u32 cpu, u32 id, u32 i) {
    if (i == 0)
        return u8(cpu);
    if (i == 1)
        return u8(id);
    return u8((cpu * 31 + id * 7 + i) ^ (i >> 8));
}

void name_of(char* out, char kind, u32 cpu, u32 k) {
    // kind, then "<cpu>_<k>" with k below 100.
    out[0] = kind;
    out[1] = char('0' + cpu);
    out[2] = '_';
    out[3] = char('0' + k / 10);
    out[4] = char('0' + k % 10);
    out[5] = 0;
}

// The caller holds dir's mutex: the referenced entry of the name (positive or negative).
direntry* look(direntry* dir, const char* name) { return lookup_single_name(name, dir, int(strlen(name))); }

int create_and_write(direntry* dir, const char* name, u32 cpu, u32 id) {
    mutex_acquire(&dir->inode->mutex);
    direntry* e = look(dir, name);
    int r = is_err(e) ? int(ptr_err(e)) : e->inode ? -eexist : obj_create(dir->inode, e, 0644, nullptr);
    mutex_release(&dir->inode->mutex);
    if (is_err(e))
        return r;
    if (r) {
        direntry_put(e);
        return r;
    }
    open_file* f = file_open_dentry(e, mount_hold(mnt), 2, current_creds());
    if (is_err(f))
        return int(ptr_err(f));
    u8* b = buffers[cpu];
    u32 len = pattern_length(cpu, id);
    for (u32 i = 0; i < len; i++)
        b[i] = pattern_byte(cpu, id, i);
    s64 pos = 0;
    long n = kernel_write(f, b, len, &pos);
    file_put(f);
    return n == long(len) ? 0 : -5;
}

int rename_name(direntry* from_dir, const char* from, direntry* to_dir, const char* to) {
    rename_lock_pair(to_dir, from_dir);
    int r;
    direntry* oe = look(from_dir, from);
    direntry* ne = is_err(oe) ? oe : look(to_dir, to);
    if (is_err(oe))
        r = int(ptr_err(oe));
    else if (is_err(ne))
        r = int(ptr_err(ne));
    else
        r = oe->inode ? obj_rename(from_dir->inode, oe, to_dir->inode, ne) : -enoent;
    if (!is_err(ne) && ne != oe)
        direntry_put(ne);
    if (!is_err(oe))
        direntry_put(oe);
    rename_unlock_pair(to_dir, from_dir);
    return r;
}

int link_name(direntry* dir, const char* from, const char* to) {
    mutex_acquire(&dir->inode->mutex);
    int r;
    direntry* oe = look(dir, from);
    direntry* ne = is_err(oe) ? oe : look(dir, to);
    if (is_err(oe) || is_err(ne))
        r = int(ptr_err(is_err(oe) ? oe : ne));
    else
        r = oe->inode ? obj_link(oe, dir->inode, ne) : -enoent;
    if (!is_err(ne) && ne != oe)
        direntry_put(ne);
    if (!is_err(oe))
        direntry_put(oe);
    mutex_release(&dir->inode->mutex);
    return r;
}

int remove_name(direntry* dir, const char* name, bool is_dir = false) {
    mutex_acquire(&dir->inode->mutex);
    direntry* e = look(dir, name);
    if (is_err(e)) {
        mutex_release(&dir->inode->mutex);
        return int(ptr_err(e));
    }
    inode_record* inode = e->inode;
    int r = -enoent;
    if (inode) {
        // The last reference of a removed file goes after the directory's mutex.
        inode_hold(inode);
        r = is_dir ? obj_rmdir(dir->inode, e) : obj_unlink(dir->inode, e);
    }
    direntry_put(e);
    mutex_release(&dir->inode->mutex);
    if (inode)
        inode_put(inode);
    return r;
}

int make_dir(direntry* dir, const char* name, direntry** out) {
    mutex_acquire(&dir->inode->mutex);
    direntry* e = look(dir, name);
    int r = is_err(e) ? int(ptr_err(e)) : obj_mkdir(dir->inode, e, 0755);
    mutex_release(&dir->inode->mutex);
    if (!is_err(e))
        *out = e;  // kept: the job's directories stay referenced while it runs
    return r;
}

// The inode behind a name (held by the instance's extra entry reference), or null.
inode_record* inode_at(direntry* dir, const char* name) {
    mutex_acquire(&dir->inode->mutex);
    direntry* e = look(dir, name);
    mutex_release(&dir->inode->mutex);
    if (is_err(e))
        return nullptr;
    inode_record* i = e->inode;
    direntry_put(e);
    return i;
}

// Reads the file back: 0 when its bytes are those of (cpu, id) (either given or, with
// cpu = -1, taken from its first bytes); the id found goes to id_out.
int check_file(direntry* dir, const char* name, int cpu, u32 id, u32* id_out = nullptr) {
    mutex_acquire(&dir->inode->mutex);
    direntry* e = look(dir, name);
    mutex_release(&dir->inode->mutex);
    if (is_err(e) || !e->inode) {
        if (!is_err(e))
            direntry_put(e);
        return -enoent;
    }
    open_file* f = file_open_dentry(e, mount_hold(mnt), 0, current_creds());
    if (is_err(f))
        return int(ptr_err(f));
    u8* b = buffers[0];
    long n = kernel_read(f, 0, b, buffer_size);
    s64 size = inode_size_read(f->inode);
    file_put(f);
    if (n < 2)
        return -5;
    if (cpu < 0) {
        cpu = b[0];
        id = b[1];
    }
    if (id_out)
        *id_out = id;
    u32 len = pattern_length(u32(cpu), id);
    if (n != long(len) || size != s64(len))
        return -5;
    for (u32 i = 0; i < len; i++)
        if (b[i] != pattern_byte(u32(cpu), id, i))
            return -5;
    return 0;
}

// Ids: 0.. shared-born files, 64.. own-directory-born ones, 128.. the replacements of "hot".
void names_under_all_cpus(int cpu) {
    u32 c = u32(cpu);
    cpu_jobs::announce_start();
    cpu_jobs::wait_for(&cpu_jobs::started, cpu_jobs::others() + 1);
    direntry* own = own_dir[cpu];
    char a[8], b[8], prev[8];
    u32& fails = failures[cpu];
    for (u32 k = 0; k < rounds; k++) {
        name_of(a, 'c', c, k);
        fails += create_and_write(shared_dir, a, c, k) != 0;
        name_of(b, 'f', c, k);
        fails += create_and_write(own, b, c, 64 + k) != 0;
        // Own directory to the shared one and back, under new names.
        char r[8], g[8], l[8];
        name_of(r, 'r', c, k);
        fails += rename_name(own, b, shared_dir, r) != 0;
        name_of(g, 'g', c, k);
        fails += rename_name(shared_dir, a, own, g) != 0;
        if (k % 3 == 0) {
            name_of(l, 'l', c, k);
            fails += link_name(shared_dir, r, l) != 0;
        }
        // Every CPU replaces the one shared name.
        char h[8];
        name_of(h, 'h', c, k);
        fails += create_and_write(own, h, c, 128 + k) != 0;
        fails += rename_name(own, h, shared_dir, "hot") != 0;
        if (k % 2 == 1) {
            name_of(prev, 'r', c, k - 1);
            fails += remove_name(shared_dir, prev) != 0;
            fails += remove_name(own, g) != 0;
        }
    }
}

KERN_IMAGE_TEST(ramstore_names_under_all_cpus_stay_consistent) {
    char options[] = "pages=4096,inodes=2048";
    mnt = fstype_mount_into(&ramstore_type, 0, "ramstore", options);
    image_expect(!is_err(mnt));
    if (is_err(mnt))
        return;
    ramstore_instance* in = ramstore_instance_of(mnt->sb);
    direntry* root = mnt->root;
    image_expect_eq(in->free_inodes, max_inodes - 1);
    u32 cpus = cpu_jobs::others() + 1;
    int r = make_dir(root, "s", &shared_dir);
    image_expect_eq(r, 0);
    for (u32 c = 0; c < max_cpus; c++) {
        char n[3] = {'p', char('0' + c), 0};
        own_dir[c] = nullptr;
        failures[c] = 0;
        image_expect_eq(make_dir(root, n, &own_dir[c]), 0);
    }
    if (r == 0)
        image_expect(cpu_jobs::run_everywhere(names_under_all_cpus));
    for (u32 c = 0; c < max_cpus; c++)
        image_expect_eq(failures[c], 0u);

    // What must be there, and nothing else: the directory sizes count the names.
    u32 shared_names = 1, slots = 1 + 1 + max_cpus, pages = 0, bad = 0;
    auto pages_of = [](u32 cpu, u32 id) { return (pattern_length(cpu, id) + 4095) / 4096; };
    for (u32 c = 0; c < cpus; c++) {
        u32 own_names = 0;
        for (u32 k = 0; k < rounds; k++) {
            char n[8];
            bool kept_r = k % 2 == 1, linked = k % 3 == 0;
            name_of(n, 'c', c, k);
            bad += inode_at(shared_dir, n) != nullptr;
            name_of(n, 'f', c, k);
            bad += inode_at(own_dir[c], n) != nullptr;
            name_of(n, 'h', c, k);
            bad += inode_at(own_dir[c], n) != nullptr;
            name_of(n, 'g', c, k);
            if (k % 2 == 0) {
                bad += check_file(own_dir[c], n, int(c), k) != 0;
                inode_record* i = inode_at(own_dir[c], n);
                bad += !i || i->link_count != 1;
                own_names++;
                pages += pages_of(c, k);
            } else {
                bad += inode_at(own_dir[c], n) != nullptr;
            }
            name_of(n, 'r', c, k);
            if (kept_r) {
                bad += check_file(shared_dir, n, int(c), 64 + k) != 0;
                shared_names++;
            } else {
                bad += inode_at(shared_dir, n) != nullptr;
            }
            if (linked) {
                name_of(n, 'l', c, k);
                bad += check_file(shared_dir, n, int(c), 64 + k) != 0;
                inode_record* i = inode_at(shared_dir, n);
                bad += !i || i->link_count != (kept_r ? 2u : 1u);
                shared_names++;
            }
            if (kept_r || linked)
                pages += pages_of(c, 64 + k);
        }
        slots += own_names;
        image_expect_eq(inode_size_read(own_dir[c]->inode), s64(40 + 20 * own_names));
        image_expect_eq(own_dir[c]->inode->link_count, 2u);
    }
    u32 hot_id = 0;
    image_expect_eq(check_file(shared_dir, "hot", -1, 0, &hot_id), 0);
    inode_record* hot = inode_at(shared_dir, "hot");
    if (hot) {
        image_expect_eq(hot->link_count, 1u);
        image_expect(hot_id >= 128 && hot_id < 128 + rounds);
        pages += u32((inode_size_read(hot) + 4095) / 4096);
    }
    slots += shared_names;
    image_expect_eq(bad, 0u);
    image_expect_eq(inode_size_read(shared_dir->inode), s64(40 + 20 * shared_names));
    image_expect_eq(shared_dir->inode->link_count, 2u);
    image_expect_eq(root->inode->link_count, 2u + 1 + max_cpus);
    image_expect_eq(in->free_inodes, max_inodes - slots);
    image_expect_eq(batched_counter_sum(&in->used_pages), s64(pages));

    // Everything removed: the instance is back where it started.
    for (u32 c = 0; c < cpus; c++)
        for (u32 k = 0; k < rounds; k++) {
            char n[8];
            name_of(n, 'g', c, k);
            remove_name(own_dir[c], n);
            name_of(n, 'r', c, k);
            remove_name(shared_dir, n);
            name_of(n, 'l', c, k);
            remove_name(shared_dir, n);
        }
    image_expect_eq(remove_name(shared_dir, "hot"), 0);
    image_expect_eq(inode_size_read(shared_dir->inode), s64(40));
    direntry_put(shared_dir);
    image_expect_eq(remove_name(root, "s", true), 0);
    for (u32 c = 0; c < max_cpus; c++) {
        char n[3] = {'p', char('0' + c), 0};
        if (own_dir[c])
            direntry_put(own_dir[c]);
        image_expect_eq(remove_name(root, n, true), 0);
    }
    image_expect_eq(inode_size_read(root->inode), s64(40));
    image_expect_eq(root->inode->link_count, 2u);
    image_expect_eq(in->free_inodes, max_inodes - 1);
    image_expect_eq(batched_counter_sum(&in->used_pages), s64(0));
    mount_release(mnt);
    mnt = nullptr;
}

}  // namespace
}  // namespace kern
