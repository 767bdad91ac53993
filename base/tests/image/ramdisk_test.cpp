// The RAM disk over the boot module: read through the buffers its blocks are the module's bytes;
// requests that cross a 2 MB physical boundary and requests past the end; a clean absence when
// the machine booted without a module. The ramdisk variant boots with "test.ramdisk" and a
// module of 16-byte records, each holding its own offset as 15 hex digits and a newline.
#include "base/block/block_layer.h"
#include "base/image/phys_window.h"
#include "base/image/ramdisk.h"
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/linear_map.h"
#include "memory/pages/page_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_request.h"
#include "x86/cpu/boot_params.h"

namespace kern {
namespace {

constexpr u32 pattern_bytes = 2162688;  // the variant's module (tools/image_tests.cmake)

u8 pattern_byte(u32 off) {
    u32 i = off & 15;
    if (i == 15)
        return '\n';
    u32 shift = (14 - i) * 4;  // digit i of 15, the most significant first
    u32 digit = shift >= 32 ? 0 : ((off & ~15u) >> shift) & 15;
    return u8("0123456789abcdef"[digit]);
}

// Bytes of p that differ from the module's pattern at offset `off`.
u32 pattern_mismatches(const void* p, u32 off, u32 len) {
    const u8* b = static_cast<const u8*>(p);
    u32 bad = 0;
    for (u32 i = 0; i < len; i++)
        bad += b[i] != pattern_byte(off + i);
    return bad;
}

bool module_expected() { return boot_command_line_has("test.ramdisk"); }

struct piece {
    page_record* page;
    u32 length, offset;
};

// One request of the given pieces from `sector` on, waited for: its error.
int run_request(block_device_record* dev, u32 mode, u64 sector, const piece* v, u32 n) {
    block_request* r = blockreq_alloc(alloc_kernel, n);
    if (!r)
        return -enomem;
    r->device = dev;
    r->sector = sector;
    for (u32 i = 0; i < n; i++)
        if (blockreq_add_page(r, v[i].page, v[i].length, v[i].offset) != v[i].length) {
            blockreq_put(r);
            return -e2big;
        }
    block_sync_wait w{1, 0};
    r->completion = block_sync_wait_done;
    r->private_data = &w;
    blockreq_get(r);
    submit_block_io(mode, r);
    int err = block_sync_wait_for(&w);
    blockreq_put(r);
    blockreq_put(r);
    return err;
}

KERN_IMAGE_TEST(ramdisk_registered_with_module_absent_without) {
    u32 size = boot_block_copy.ramdisk_size;
    if (module_expected())
        image_expect_eq(size, pattern_bytes);
    block_disk* disk = block_disk_lookup(ramdisk_device_number, nullptr);
    if (size) {
        image_expect(disk != nullptr);
        image_expect(ramdisk_get() != nullptr);
        if (!disk)
            return;
        image_expect_eq(disk->capacity, u64(size / 512));
        image_expect_eq(strcmp(disk->name, "ram0"), 0);
        char name[32];
        block_device_record* dev = block_device_get_by_number(ramdisk_device_number);
        image_expect(dev != nullptr);
        if (!dev)
            return;
        image_expect(dev->disk == disk);
        image_expect_eq(strcmp(block_device_name(dev, name), "ram0"), 0);
        block_device_put(dev);
        return;
    }
    // No module: no disk, and every way in fails cleanly with an error, not a fault.
    image_expect(disk == nullptr);
    image_expect(ramdisk_get() == nullptr);
    block_device_record* dev = block_device_get_by_number(ramdisk_device_number);
    image_expect(dev != nullptr);
    if (!dev)
        return;
    image_expect(dev->disk == nullptr);
    image_expect(buffer_read_block(dev, 0, 1024) == nullptr);
    page_record* page = virt_to_page(page_get_zeroed(alloc_kernel));
    piece p = {page, 1024, 0};
    image_expect_eq(run_request(dev, 0, 0, &p, 1), -eio);
    page_ref_drop(page);
    block_device_put(dev);
    image_expect_eq(block_device_evict(dev), 0);
}

KERN_IMAGE_TEST(ramdisk_blocks_through_buffers_match_module) {
    ram_disk* rd = ramdisk_get();
    if (!rd)
        return;
    block_device_record* dev = block_device_get_by_number(ramdisk_device_number);
    image_expect(dev != nullptr);
    if (!dev)
        return;
    static u8 direct[4096];
    u32 size = dev->block_size;
    u64 blocks = block_device_max_block(dev);
    image_expect_eq(blocks, u64(rd->bytes / size));
    u32 missing = 0, differ = 0, off_pattern = 0, first_bad = ~0u;
    for (u64 blk = 0; blk < blocks; blk++) {
        block_buffer* b = buffer_read_block(dev, blk, size);
        if (!b) {
            missing++;
            continue;
        }
        u32 off = u32(blk * size);
        // Against the module's bytes read straight through the window, and against the
        // rule the build wrote them by.
        image_expect_eq(phys_copy_from(direct, rd->phys + off, size), 0);
        bool bad = memcmp(buffer_address(b), direct, size) != 0;
        differ += bad;
        if (rd->bytes == pattern_bytes && pattern_mismatches(buffer_address(b), off, size)) {
            off_pattern++;
            bad = true;
        }
        if (bad && first_bad == ~0u)
            first_bad = u32(blk);
        buffer_release(b);
    }
    image_expect_eq(missing, 0u);
    image_expect_eq(differ, 0u);
    image_expect_eq(off_pattern, 0u);
    image_expect_eq(first_bad, ~0u);
    // The last block: past it nothing is mapped.
    image_expect(buffer_read_block(dev, blocks, size) == nullptr);
    mapping_drop_clean_pages(dev->inode->mapping);
    block_device_put(dev);
}

// Two pieces, 5 KB in all, from 1.5 KB below a 2 MB physical boundary inside the module: read,
// then written over and put back, checked through the window each time.
KERN_IMAGE_TEST(ramdisk_request_across_2mb_boundary) {
    ram_disk* rd = ramdisk_get();
    if (!rd)
        return;
    u64 boundary = (rd->phys & ~u64(phys_window_chunk - 1)) + phys_window_chunk;
    if (boundary + 4096 > rd->phys + rd->disk.capacity * 512) {
        image_expect(!module_expected());  // the variant's module is long enough to straddle one
        return;
    }
    block_device_record* dev = block_device_get_by_number(ramdisk_device_number);
    image_expect(dev != nullptr);
    if (!dev)
        return;
    u32 off = u32(boundary - rd->phys) - 1536;
    char* mem = static_cast<char*>(pages_get_free_address(alloc_kernel, 1));
    image_expect(mem != nullptr);
    if (!mem) {
        block_device_put(dev);
        return;
    }
    page_record* p0 = virt_to_page(mem);
    page_record* p1 = virt_to_page(mem + 4096);
    const piece v[2] = {{p0, 4096, 0}, {p1, 1024, 512}};
    static u8 saved[5120], direct[5120];

    memset(mem, 0xee, 8192);
    image_expect_eq(run_request(dev, 0, off / 512, v, 2), 0);
    image_expect_eq(phys_copy_from(direct, rd->phys + off, 5120), 0);
    image_expect_eq(memcmp(mem, direct, 4096), 0);
    image_expect_eq(memcmp(mem + 4096 + 512, direct + 4096, 1024), 0);
    image_expect_eq(u8(mem[4096 + 511]), 0xeeu);  // untouched around the second piece
    image_expect_eq(u8(mem[4096 + 1536]), 0xeeu);
    if (rd->bytes == pattern_bytes)
        image_expect_eq(pattern_mismatches(direct, off, 5120), 0u);
    memcpy(saved, direct, 5120);

    for (u32 i = 0; i < 8192; i++)
        mem[i] = char(i * 7 + 3);
    image_expect_eq(run_request(dev, blk_mode_write, off / 512, v, 2), 0);
    image_expect_eq(phys_copy_from(direct, rd->phys + off, 5120), 0);
    image_expect_eq(memcmp(direct, mem, 4096), 0);
    image_expect_eq(memcmp(direct + 4096, mem + 4096 + 512, 1024), 0);

    memcpy(mem, saved, 4096);
    memcpy(mem + 4096 + 512, saved + 4096, 1024);
    image_expect_eq(run_request(dev, blk_mode_write, off / 512, v, 2), 0);
    image_expect_eq(phys_copy_from(direct, rd->phys + off, 5120), 0);
    image_expect_eq(memcmp(direct, saved, 5120), 0);

    pages_free_by_address(mem, 1);
    block_device_put(dev);
}

KERN_IMAGE_TEST(ramdisk_refuses_requests_past_end) {
    ram_disk* rd = ramdisk_get();
    if (!rd)
        return;
    block_device_record* dev = block_device_get_by_number(ramdisk_device_number);
    image_expect(dev != nullptr);
    if (!dev)
        return;
    char* mem = static_cast<char*>(page_get_zeroed(alloc_kernel));
    image_expect(mem != nullptr);
    if (!mem) {
        block_device_put(dev);
        return;
    }
    page_record* page = virt_to_page(mem);
    u64 cap = rd->disk.capacity;
    struct {
        u64 sector;
        u32 bytes;
        int result;
    } const cases[] = {
        {cap - 1, 512, 0},          // the last sector
        {cap - 1, 1024, -eio},      // runs one sector past the end
        {cap, 512, -eio},           // starts at the end
        {cap + 100000, 512, -eio},  // far past it
    };
    for (const auto& c : cases) {
        memset(mem, 0xee, 4096);
        piece p = {page, c.bytes, 0};
        image_expect_eq(run_request(dev, 0, c.sector, &p, 1), c.result);
        if (c.result)
            image_expect_eq(u8(mem[0]), 0xeeu);  // refused before any byte moved
        else if (rd->bytes == pattern_bytes)
            image_expect_eq(pattern_mismatches(mem, u32(c.sector * 512), c.bytes), 0u);
    }
    pages_free_by_address(mem, 0);
    block_device_put(dev);
}

KERN_IMAGE_TEST(ramdisk_setup_refuses_bad_ranges) {
    static ram_disk spare;
    struct {
        u64 phys;
        u32 bytes;
    } const bad[] = {
        {0, 4096},            // no address
        {0x1000000, 0},       // empty
        {0x1000000, 511},     // less than a sector
        {0xfffff000, 8192},   // wraps past 4 GB
    };
    for (const auto& c : bad)
        image_expect_eq(ramdisk_setup(&spare, c.phys, c.bytes), -einval);
    if (ram_disk* rd = ramdisk_get()) {
        image_expect_eq(ramdisk_setup(&spare, rd->phys, rd->bytes), -eexist);  // the number is taken
        u64 cap = rd->disk.capacity;
        image_expect_eq(ramdisk_setup(rd, rd->phys + 4096, rd->bytes - 4096), -eexist);
        image_expect_eq(rd->disk.capacity, cap);  // the live disk was left alone
        image_expect(ramdisk_get() == rd);
    }
}

// The window itself, in every variant: physical 2 MB read through it (one piece on each side
// of the chunk boundary) matches the early linear mapping there, and a write across a page
// boundary of pages of our own lands on both sides and nowhere else. (Writes across a chunk
// boundary are checked on the module in the ramdisk variant.)
KERN_IMAGE_TEST(phys_window_copies_across_boundaries) {
    static u8 through[256];
    constexpr u32 at = 0x200000 - 128;
    image_expect(at + 256 <= mapped_pfn_limit * 4096u);
    image_expect_eq(phys_copy_from(through, at, 256), 0);
    image_expect_eq(memcmp(through, phys_to_virt(at), 256), 0);
    image_expect_eq(initial_pmd[phys_window_slot], 0ull);  // unmapped again

    char* block = static_cast<char*>(pages_get_free_address(alloc_kernel, 1));
    image_expect(block != nullptr);
    if (!block)
        return;
    u64 phys = virt_to_phys(block);
    memset(block, 0, 8192);
    u8 src[300];
    for (u32 i = 0; i < sizeof src; i++)
        src[i] = u8(i * 13 + 1);
    u32 mid = 4096 - 150;
    image_expect_eq(phys_copy_to(phys + mid, src, sizeof src), 0);
    image_expect_eq(memcmp(block + mid, src, sizeof src), 0);
    image_expect_eq(u8(block[mid - 1]), 0u);
    image_expect_eq(u8(block[mid + sizeof src]), 0u);
    u8 back[300];
    image_expect_eq(phys_copy_from(back, phys + mid, sizeof back), 0);
    image_expect_eq(memcmp(back, src, sizeof back), 0);
    pages_free_by_address(block, 1);

    image_expect_eq(phys_copy_from(through, (1ull << 36) - 16, 32), -einval);  // past the limit
}

}  // namespace
}  // namespace kern
