// Fuzz target for ext3 directory blocks and index blocks as the volume holds them: directory
// "d" (400 names, hashed by e2fsck -D: a root and leaves on 1 KB blocks) of a volume mke2fs
// made has two consecutive blocks replaced by the input. Through the directory operations
// names are looked up (present, absent, ".."), the directory is listed in calls of several
// sizes with byte and hash positions and after seeks, names are added (growing leaves and the
// index), one removed, a subdirectory made and removed, and "d" itself refused as not empty;
// after the unmount a read-only mount lists and looks up again.
//
// Byte 0 picks the first replaced block (its low 4 bits, modulo the directory's blocks); the
// rest is up to 2048 bytes laid over that block and the next. Any error return is fine; a
// crash, a hang, a sanitizer report or a kernel warning is a finding.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "extfs/shared/ext_dir.h"
#include "extfs/fuzz/e3_template.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"

namespace {

using namespace kern;

constexpr char options[] = "errors=continue";
constexpr u32 names = 400;

e3_template tpl;
std::vector<u64> blocks;  // d's blocks on the volume, in directory order

bool make_template() {
    const char* script =
        "mkdir -p root/d; i=0; while [ $i -lt 400 ]; do : > root/d/name-$i-of-the-directory; i=$((i+1)); done; "
        "mke2fs -q -F -t ext3 -b 1024 -I 128 -N 512 -O dir_index -d root $IMG 4096; "
        "e2fsck -fyD $IMG || true; e2fsck -fn $IMG";
    if (!e3_template_make(&tpl, script))
        return false;
    std::istringstream in(e3_template_debugfs(&tpl, "blocks d"));
    for (u64 b; in >> b;)
        blocks.push_back(b);
    e3_template_discard(&tpl);
    return blocks.size() >= 4 && blocks.back() * 1024 + 1024 <= tpl.image.size();
}

int count_fill(void* c, const char*, int, s64, u64, u32) {
    int* left = static_cast<int*>(c);
    if (*left <= 0)
        return 1;
    --*left;
    return 0;
}

void list(direntry* dir, int chunk, u32 mode) {
    const file_ops* ops = dir->inode->default_file_ops;
    open_file f{};
    f.inode = dir->inode;
    f.mode = mode;
    for (int calls = 0; calls < 2 * int(names) + 64; ++calls) {
        int left = chunk;
        s64 before = f.position;
        if (ops->readdir(&f, &left, count_fill) < 0 || (left == chunk && f.position == before))
            break;
    }
    // Back to the start and a little way in, then to the end.
    if (ops->seek && ops->seek(&f, 0, seek_set) >= 0) {
        int left = 5;
        (void)ops->readdir(&f, &left, count_fill);
        s64 mid = f.position;
        (void)ops->seek(&f, mid, seek_set);
        left = 5;
        (void)ops->readdir(&f, &left, count_fill);
        (void)ops->seek(&f, 0, seek_end);
    }
    ops->release(dir->inode, &f);
}

void look(e3_template_held& h, direntry* d) {
    char name[64];
    for (u32 i : {0u, 1u, 199u, 398u, 399u, 400u}) {
        std::snprintf(name, sizeof name, "name-%u-of-the-directory", i);
        (void)h.child(d, name);
    }
    (void)h.child(d, "..");
    (void)h.child(d, "absent");
}

void change(e3_template_held& h, direntry* root, direntry* d) {
    inode_record* dir = d->inode;
    char name[256];
    for (int i = 0; i < 24; ++i) {
        std::snprintf(name, sizeof name, "added-%d-%0*d", i, 40 + i * 8, i);
        direntry* e = h.child(d, name);
        if (e && !e->inode)
            (void)dir->ops->create(dir, e, inode_mode_regular | 0644, nullptr);
    }
    direntry* gone = h.child(d, "name-7-of-the-directory");
    if (gone && gone->inode && dir->ops->unlink(dir, gone) == 0)
        direntry_delete(gone);
    direntry* sub = h.child(d, "sub");
    if (sub && !sub->inode && dir->ops->mkdir(dir, sub, 0755) == 0 && sub->inode)
        (void)dir->ops->rmdir(dir, sub);
    (void)root->inode->ops->rmdir(root->inode, d);  // not empty
}

void run(const std::vector<u8>& image) {
    mount_public* m = e3_template_mount(image, options);
    if (!m)
        return;
    bool writable = !(m->sb->flags & sb_read_only);
    {
        e3_template_held h;
        direntry* d = h.child(m->root, "d");
        if (d && d->inode && mode_is_dir(d->inode->mode)) {
            look(h, d);
            list(d, 1, 0);
            list(d, 7, ext_dir_open_hash64);
            list(d, 1000, ext_dir_open_hash32);
            if (writable) {
                change(h, m->root, d);
                look(h, d);
                list(d, 3, 0);
            }
        }
    }
    e3_template_unmount(m);
    if (!writable)
        return;
    m = e3_template_remount_read_only(options);
    if (m) {
        e3_template_held h;
        direntry* d = h.child(m->root, "d");
        if (d && d->inode && mode_is_dir(d->inode->mode)) {
            look(h, d);
            list(d, 1000, 0);
        }
    }
    e3_template_unmount(m);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!e3_template_init("E3_DIR_VERBOSE") || !make_template())
        __builtin_trap();
    // E3_DIR_SEED=prefix writes the template's root block and a leaf pair as inputs (seeds).
    if (const char* out = getenv("E3_DIR_SEED")) {
        for (u32 k : {0u, 1u, u32(blocks.size() - 2)}) {
            std::string path = std::string(out) + "-" + std::to_string(k);
            FILE* f = std::fopen(path.c_str(), "wb");
            std::fputc(int(k), f);
            std::fwrite(tpl.image.data() + blocks[k] * 1024, 1, 1024, f);
            std::fwrite(tpl.image.data() + blocks[k + 1] * 1024, 1, 1024, f);
            std::fclose(f);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 + 2048)
        return 0;
    std::vector<u8> image = tpl.image;
    u32 first = (data[0] & 15) % u32(blocks.size() - 1);
    size_t n = size - 1;
    size_t in_first = n < 1024 ? n : 1024;
    std::memcpy(image.data() + blocks[first] * 1024, data + 1, in_first);
    std::memcpy(image.data() + blocks[first + 1] * 1024, data + 1 + in_first, n - in_first);
    e3_template_input(image, run, "directory");
    return 0;
}
