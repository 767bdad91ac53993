// Devices in the running image: the registered character devices answer their numbers, and a
// second exclusive holder of the RAM disk is refused.
#include "base/block/block_layer.h"
#include "base/console_device.h"
#include "base/device_numbers.h"
#include "base/image_test.h"
#include "base/memory_devices.h"
#include "vfs/block_device.h"
#include "vfs/block_device_file.h"
#include "vfs/char_device.h"

namespace kern {
namespace {

// Checks device numbers and exclusive opens against the tables of the running image. The first
// test looks each number up in chardev_devnum_map and compares the operations table found there;
// the second opens the RAM disk by path under two different holder addresses and follows the claim
// from the first open to the last close. When the disk is absent or already busy, the second test
// returns early without failing.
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
    // Neither int is given a value: only their addresses matter, as the identities of two holders.
    int first, second;
    block_device_record* a = block_device_open_by_path("/dev/ram0", 0x81, &first);
    if (ptr_err(a) == -ebusy)
        return;  // a mounted root holds it
    image_expect(!is_err(a));
    if (is_err(a))
        return;
    image_expect_eq(ptr_err(block_device_open_by_path("/dev/ram0", 0x81, &second)), long(-ebusy));
    // The same holder may open again and gets the same record; the test then closes it twice
    // before trying the other holder.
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

}  // namespace
}  // namespace kern
