// Writes through a block-device node in the running image: bytes written to /dev/ram0 read
// back through the node and, once synced, sit in the RAM disk's memory; the device's end cuts
// and refuses writes. The RAM disk of the "test.ramdisk" boot is used (no file system on it);
// what was there is put back at the end.
#include "base/image/phys_window.h"
#include "base/image/ramdisk.h"
#include "base/image_test.h"
#include "base/lib/string.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"

namespace kern {
namespace {

struct piece {
    s64 at;
    u32 length;
};

KERN_IMAGE_TEST(ram_disk_written_through_its_node_reads_back) {
    ram_disk* rd = ramdisk_get();
    if (!rd || !image_booted_with("test.ramdisk"))
        return;
    open_file* f = open_by_kernel_path("/dev/ram0", 2, 0);
    image_expect_eq(is_err(f) ? ptr_err(f) : 0, 0l);
    if (is_err(f))
        return;
    s64 size = f->ops->seek(f, 0, 2);
    // One byte, a range across a page boundary, and the last bytes of the device.
    const piece pieces[] = {{7, 1}, {4096 - 300, 600}, {size - 8, 8}};
    static u8 saved[3][600], written[600], back[600], in_memory[600];
    for (u32 i = 0; i < 3; ++i)
        image_expect_eq(kernel_read(f, pieces[i].at, saved[i], pieces[i].length), long(pieces[i].length));
    for (u32 i = 0; i < 600; ++i)
        written[i] = u8(0xa5 ^ i);
    for (const piece& p : pieces) {
        s64 pos = p.at;
        image_expect_eq(kernel_write(f, written, p.length, &pos), long(p.length));
        image_expect_eq(pos, p.at + p.length);
    }
    // Past the end nothing is written; across it the write stops there.
    s64 pos = size;
    image_expect_eq(kernel_write(f, written, 1, &pos), long(-enospc));
    pos = size - 2;
    image_expect_eq(kernel_write(f, written, 8, &pos), 2l);
    image_expect_eq(f->ops->fsync(f, 0, size - 1, 0), 0);
    for (u32 i = 0; i < 3; ++i) {
        const piece& p = pieces[i];
        image_expect_eq(kernel_read(f, p.at, back, p.length), long(p.length));
        u32 tail = i == 2 ? 2 : 0;  // the cut write put its first two bytes last
        image_expect_eq(memcmp(back, written, p.length - tail) ? 100 + i : 0, 0u);
        image_expect_eq(phys_copy_from(in_memory, rd->phys + u64(p.at), p.length), 0);
        // Piece i differs from the RAM disk's memory from byte n on: 1000 x (i + 1) + n.
        u32 n = 0;
        while (n < p.length && in_memory[n] == back[n])
            ++n;
        image_expect_eq(n < p.length ? 1000 * (i + 1) + n : 0, 0u);
    }
    for (u32 i = 0; i < 3; ++i) {
        pos = pieces[i].at;
        image_expect_eq(kernel_write(f, saved[i], pieces[i].length, &pos), long(pieces[i].length));
    }
    image_expect_eq(f->ops->fsync(f, 0, size - 1, 0), 0);
    file_put(f);
}

}  // namespace
}  // namespace kern
