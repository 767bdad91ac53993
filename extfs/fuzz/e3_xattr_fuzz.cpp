// Fuzz target for ext3 attributes as the volume holds them: the in-inode area of file "f" and
// the attribute block that "f" and "g" share (reference count 2) are taken from the input and
// laid over a volume mke2fs and debugfs made (1 KB blocks, 256-byte inodes). Through the
// attribute calls both files' names are listed (also into a buffer too small), every listed
// name and a few fixed ones are read, f's access list is fetched as the path walk does; then
// f gets a new small value, a large one that must go to a copy of the shared block, its small
// value removed and an access list set; after the unmount a read-only mount lists again.
//
// Byte 0: bit 0 keeps the inode area's magic, bit 1 the block's header (magic, one block,
// reference count 2, or 1 with bit 2); then up to the area's size of in-inode bytes, then up
// to 1024 bytes of the block. Any error return is fine; a crash, a hang, a sanitizer report
// or a kernel warning is a finding.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extfs/fuzz/e3_template.h"
#include "extfs/shared/posix_acl.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"

namespace {

using namespace kern;

constexpr char options[] = "errors=continue,user_xattr,acl";

e3_template tpl;
u64 area_at;    // byte offset of f's in-inode area (after the magic's place)
u32 area_size;  // from the magic to the inode's end
u64 block_at;   // byte offset of the shared block

const std::string big(300, 'b');

bool make_template() {
    std::string script =
        "mke2fs -q -F -t ext3 -b 1024 -I 256 -N 64 -O dir_index $IMG 2048; "
        "printf \"write /dev/null f\\nwrite /dev/null g\\nea_set f user.small abc\\n"
        "ea_set f user.big " + big + "\\nea_set g user.big " + big + "\\n\" > cmds; "
        "debugfs -w -f cmds $IMG";
    if (!e3_template_make(&tpl, script.c_str()))
        return false;
    u64 block = e3_template_number_after(e3_template_debugfs(&tpl, "stat f"), "File ACL: ");
    u64 fi = e3_template_inode_offset(&tpl, 12), gi = e3_template_inode_offset(&tpl, 13);
    e3_template_discard(&tpl);
    if (!block || !fi || !gi || block * 1024 + 1024 > tpl.image.size())
        return false;
    // g shares f's block, as two inodes with equal attributes do.
    u8* g = tpl.image.data() + gi;
    u32 old = g[104] | g[105] << 8 | g[106] << 16 | u32(g[107]) << 24;
    std::memcpy(g + 104, tpl.image.data() + fi + 104, 4);  // the attribute block field
    if (old && old != block)
        std::memset(tpl.image.data() + old * 1024, 0, 1024);
    u8* b = tpl.image.data() + block * 1024;
    b[4] = 2;  // reference count 2
    u16 extra = u16(tpl.image[fi + 128] | tpl.image[fi + 129] << 8);
    if (128 + extra + 4 > 256)
        return false;
    area_at = fi + 128 + extra;
    area_size = 256 - 128 - extra;
    block_at = block * 1024;
    return true;
}

direntry* with_inode(direntry* e) { return e && e->inode ? e : nullptr; }

void read_all(direntry* e) {
    char names[2048];
    (void)e->inode->ops->list_xattr(e, names, 1);
    (void)e->inode->ops->list_xattr(e, nullptr, 0);
    long n = e->inode->ops->list_xattr(e, names, sizeof names);
    char value[1200];
    for (long at = 0; n > 0 && at < n;) {
        const char* name = names + at;
        size_t len = strnlen(name, size_t(n - at));
        if (len == size_t(n - at))
            break;
        (void)e->inode->ops->get_xattr(e, name, value, sizeof value);
        (void)e->inode->ops->get_xattr(e, name, value, 1);
        at += long(len) + 1;
    }
    for (const char* name : {"user.small", "user.big", "trusted.x", "system.posix_acl_access"})
        (void)e->inode->ops->get_xattr(e, name, value, sizeof value);
    if (e->inode->ops->get_access_list) {
        void* acl = e->inode->ops->get_access_list(e->inode, 0x8000);
        if (acl && !is_err(acl))
            pacl_release(acl);
    }
}

void change(direntry* e) {
    inode_record* i = e->inode;
    (void)i->ops->set_xattr(e, "user.new", "xyz", 3, 0);
    std::string other(500, 'c');
    (void)i->ops->set_xattr(e, "user.big", other.data(), u32(other.size()), 0);
    (void)i->ops->remove_xattr(e, "user.small");
    // owner rw, user 1234 r, group r, mask r, others none
    pacl_record* a = pacl_record_alloc(5, alloc_kernel);
    if (!a)
        return;
    a->entries[0] = {pacl_user_obj, 6, pacl_undefined_id};
    a->entries[1] = {pacl_user, 4, 1234};
    a->entries[2] = {pacl_group_obj, 4, pacl_undefined_id};
    a->entries[3] = {pacl_mask, 4, pacl_undefined_id};
    a->entries[4] = {pacl_other, 0, pacl_undefined_id};
    u8 wire[64];
    int n = pacl_wire_encode(a, wire, sizeof wire);
    pacl_release(a);
    if (n > 0)
        (void)i->ops->set_xattr(e, "system.posix_acl_access", wire, u32(n), 0);
}

void run(const std::vector<u8>& image) {
    mount_public* m = e3_template_mount(image, options);
    if (!m)
        return;
    bool writable = !(m->sb->flags & sb_read_only);
    {
        e3_template_held h;
        direntry* f = with_inode(h.child(m->root, "f"));
        direntry* g = with_inode(h.child(m->root, "g"));
        for (direntry* e : {f, g})
            if (e)
                read_all(e);
        if (f && writable) {
            change(f);
            read_all(f);
        }
        if (g)
            read_all(g);
    }
    e3_template_unmount(m);
    if (!writable)
        return;
    m = e3_template_remount_read_only(options);
    if (m) {
        e3_template_held h;
        for (const char* name : {"f", "g"})
            if (direntry* e = with_inode(h.child(m->root, name)))
                read_all(e);
    }
    e3_template_unmount(m);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!e3_template_init("E3_XATTR_VERBOSE") || !make_template())
        __builtin_trap();
    // E3_XATTR_SEED=file writes the template's own area and block as an input (a seed).
    if (const char* out = getenv("E3_XATTR_SEED")) {
        FILE* f = std::fopen(out, "wb");
        std::fputc(0, f);
        std::fwrite(tpl.image.data() + area_at, 1, area_size, f);
        std::fwrite(tpl.image.data() + block_at, 1, 1024, f);
        std::fclose(f);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 + area_size + 1024)
        return 0;
    std::vector<u8> image = tpl.image;
    u8 mode = data[0];
    size_t n = size - 1;
    size_t in_area = n < area_size ? n : area_size;
    std::memcpy(image.data() + area_at, data + 1, in_area);
    std::memcpy(image.data() + block_at, data + 1 + in_area, n - in_area);
    if (mode & 1) {
        static const u8 magic[4] = {0x00, 0x00, 0x02, 0xea};
        std::memcpy(image.data() + area_at, magic, 4);
    }
    if (mode & 2) {
        u8* b = image.data() + block_at;
        static const u8 magic[4] = {0x00, 0x00, 0x02, 0xea};
        std::memcpy(b, magic, 4);
        const u8 header[8] = {u8((mode & 4) ? 1 : 2), 0, 0, 0, 1, 0, 0, 0};
        std::memcpy(b + 4, header, 8);
    }
    e3_template_input(image, run, "attribute");
    return 0;
}
