// Devices in the running image: the registered character devices answer their numbers, a
// second exclusive holder of the RAM disk is refused, and the RAM disk read through its node
// under /dev gives the module's bytes.
#include "base/block/block_layer.h"
#include "base/console_device.h"
#include "base/device_numbers.h"
#include "base/image/phys_window.h"
#include "base/image/ramdisk.h"
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/memory_devices.h"
#include "memory/pages/page_alloc.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_device_file.h"
#include "vfs/block/block_request.h"
#include "vfs/files/char_device.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"

namespace kern {
namespace {

KERN_IMAGE_TEST(character_devices_are_registered_at_start_up) {
    struct {
        u32 major, minor;
        const file_ops* ops;
    } nodes[] = {
        {devnum::terminal_major, devnum::console_minor, &console_file_ops},
        {devnum::terminal_major, devnum::tty_minor, &console_file_ops},
        {devnum::memory_major, devnum::null_minor, memory_device_ops(devnum::null_minor)},
        {devnum::memory_major, devnum::urandom_minor, memory_device_ops(devnum::urandom_minor)},
    };
    for (auto& n : nodes) {
        int index = -1;
        device_object* obj = device_map_lookup(&chardev_devnum_map, device_number_of(n.major, n.minor), &index);
        image_expect(obj != nullptr);
        if (!obj)
            continue;
        auto* cd = reinterpret_cast<chardev_object*>(obj);
        image_expect(cd->ops == n.ops);
        chardev_object_put(cd);
    }
}

KERN_IMAGE_TEST(ram_disk_second_exclusive_holder_is_refused) {
    if (!block_disk_find_by_name("ram0"))
        return;  // booted without a RAM disk
    int first, second;
    block_device_record* a = block_device_open_by_path("/dev/ram0", 0x81, &first);
    if (ptr_err(a) == -ebusy)
        return;  // a mounted root holds it
    image_expect(!is_err(a));
    if (is_err(a))
        return;
    image_expect_eq(ptr_err(block_device_open_by_path("/dev/ram0", 0x81, &second)), long(-ebusy));
    block_device_record* again = block_device_open_by_path("/dev/ram0", 0x81, &first);
    image_expect(again == a);
    if (!is_err(again))
        block_device_close(again, 0x81);
    block_device_close(a, 0x81);
    block_device_record* b = block_device_open_by_path("/dev/ram0", 0x81, &second);
    image_expect(!is_err(b));
    if (!is_err(b))
        block_device_close(b, 0x81);
}

// The first `bytes` of the device read by one block request of its own (not through the
// device's page cache) into `out`: the request's error.
int read_by_request(block_device_record* dev, u8* out, u32 bytes) {
    char* mem = static_cast<char*>(pages_get_free_address(alloc_kernel, 1));
    if (!mem)
        return -enomem;
    block_request* r = blockreq_alloc(alloc_kernel, 2);
    int err = r ? 0 : -enomem;
    for (u32 i = 0; !err && i * 4096 < bytes; i++)
        if (blockreq_add_page(r, virt_to_page(mem + i * 4096), 4096, 0) != 4096)
            err = -e2big;
    if (!err) {
        r->device = dev;
        r->sector = 0;
        block_sync_wait w{1, 0};
        r->completion = block_sync_wait_done;
        r->private_data = &w;
        blockreq_get(r);
        submit_block_io(0, r);
        err = block_sync_wait_for(&w);
        blockreq_put(r);
    }
    if (r)
        blockreq_put(r);
    if (!err)
        memcpy(out, mem, bytes);
    pages_free_by_address(mem, 1);
    return err;
}

KERN_IMAGE_TEST(ram_disk_read_through_its_node_matches_the_module) {
    ram_disk* rd = ramdisk_get();
    if (!rd)
        return;  // booted without a RAM disk
    constexpr u32 head = 8192;
    static u8 by_file[head + 16], by_request[head], module[head];
    open_file* f = open_by_kernel_path("/dev/ram0", 0, 0);
    image_expect_eq(is_err(f) ? ptr_err(f) : 0, 0l);
    if (is_err(f))
        return;
    block_device_record* dev = f->mapping->owner->block_device;
    image_expect(dev != nullptr);
    memset(by_file, 0xee, sizeof by_file);
    image_expect_eq(kernel_read(f, 0, by_file, head), long(head));
    image_expect_eq(by_file[head], 0xeeu);
    image_expect_eq(read_by_request(dev, by_request, head), 0);
    image_expect_eq(phys_copy_from(module, rd->phys, head), 0);
    image_expect_eq(memcmp(by_file, by_request, head), 0);
    image_expect_eq(memcmp(by_file, module, head), 0);
    // A piece that starts and ends inside blocks.
    image_expect_eq(kernel_read(f, 1000, by_file, 3000), 3000l);
    image_expect_eq(memcmp(by_file, module + 1000, 3000), 0);
    if (image_booted_with("test.rootmount")) {
        // The root image: its superblock's magic.
        image_expect_eq(u32(module[1080] | module[1081] << 8), 0xef53u);
        image_expect_eq(u32(by_file[1080 - 1000] | by_file[1081 - 1000] << 8), 0xef53u);
    }
    // The end: the size is the module's whole sectors, a seek past it is refused, a read at or
    // past it gives nothing, and one across it stops there.
    s64 size = f->ops->seek(f, 0, 2);
    image_expect_eq(size, s64(rd->bytes & ~511u));
    image_expect_eq(f->ops->seek(f, size + 1, 0), s64(-einval));
    image_expect_eq(f->position, size);
    image_expect_eq(kernel_read(f, size, by_file, 512), 0l);
    image_expect_eq(kernel_read(f, size + 4096, by_file, 512), 0l);
    image_expect_eq(kernel_read(f, size - 100, by_file, 512), 100l);
    static u8 last[100];
    image_expect_eq(phys_copy_from(last, rd->phys + u64(size) - 100, 100), 0);
    image_expect_eq(memcmp(by_file, last, 100), 0);
    file_put(f);
}

}  // namespace
}  // namespace kern
