// Fuzz target for what ext2 reads from a disk before trusting it. The input is a superblock
// (1024 bytes) followed by bytes read both as group descriptors and as a directory page.
// Whatever the bytes, the checks must not read outside them, and a page that passes the
// check must still pass it after the in-page name operations changed it.
#include <cstdio>
#include <cstring>

#include "extfs/ext2/e2_dir_page.h"
#include "extfs/ext2/e2_disk_check.h"

namespace {

using namespace kern;

void exercise_page(u8* page, u32 limit, u32 chunk, u32 inodes, const u8* name_bytes, u32 name_len) {
    e2_dir_defect d;
    if (!e2_dir_page_check(page, limit, chunk, inodes, &d) || limit == 0)
        return;
    const char* name = reinterpret_cast<const char*>(name_bytes);
    if (name_len == 0 || name_len > ext_name_max)
        name_len = 1, name = "x";
    u32 off = 0, rec = 0;
    int r = e2_dir_page_find(page, limit, name, name_len, &off);
    if (r < 0)
        __builtin_trap();  // a checked page has no zero record length
    (void)e2_dir_page_only_dots(page, limit, 2);
    (void)e2_dir_offset_revalidate(page, name_len % limit, chunk);
    if (r == 1) {
        u32 from = 0, to = 0;
        if (e2_dir_delete_range(page, chunk, off, &from, &to) != 0)
            __builtin_trap();
        e2_dir_entry_remove(page, from, off, to);
    } else if (e2_dir_page_add_slot(page, 4096, limit, chunk, name, name_len, &off, &rec) == 0) {
        e2_dir_entry_place(page, off, name, name_len, inodes ? 1 : 0, ext_ft_regular);
    }
    u32 end = limit;
    if (off >= limit && off < 4096)
        end = off + chunk;  // a new chunk started at the directory's end
    if (!e2_dir_page_check(page, end, chunk, inodes, &d)) {
        fprintf(stderr, "page broken by %s: defect %d at %u (limit %u, end %u, chunk %u, slot %u)\n",
                r == 1 ? "delete" : "add", int(d.kind), d.offset, limit, end, chunk, off);
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < ext_superblock_size)
        return 0;
    e4_disk_superblock sb;
    std::memcpy(&sb, data, sizeof sb);
    const u8* rest = data + ext_superblock_size;
    size_t rest_len = size - ext_superblock_size;
    e2_geometry g{};
    u32 bits = 0;
    bool read_only = sb.state & 0x100;
    u32 chunk = 1024;
    if (e2_superblock_check(&sb, read_only, &g, &bits) == e2_sb_ok) {
        chunk = g.block_size;
        for (u32 grp = 0; grp < g.groups && (grp + 1) * ext_desc_size <= rest_len; ++grp) {
            e4_disk_group_desc d;
            std::memcpy(&d, rest + grp * ext_desc_size, sizeof d);
            (void)e2_group_desc_check(&sb, &g, grp, &d);
        }
    }
    // The page: the rest, as far as it goes, in a page-sized buffer like the page cache's.
    alignas(8) static u8 page[4096];
    std::memset(page, 0, sizeof page);
    size_t n = rest_len < sizeof page ? rest_len : sizeof page;
    std::memcpy(page, rest, n);
    u32 limit = u32(n) & ~(chunk - 1);
    exercise_page(page, limit, chunk, sb.inodes_count, reinterpret_cast<const u8*>(sb.volume_name), u32(strnlen(reinterpret_cast<const char*>(sb.volume_name), 16)));
    return 0;
}
