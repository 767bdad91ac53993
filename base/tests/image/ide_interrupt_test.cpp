// The IDE disk's interrupt-driven transfers on QEMU's drive model: one read request of 256
// sectors is moved by IRQ 14's handler (on whichever CPU takes it, so it may even be done
// before the submit returns: the line's count shows the interrupts, not the timing), completes,
// and holds what the device node reads back through the page cache. Run in the boot with
// the second IDE disk ("test.watchdisk"), where interrupts are on by default.
#include "base/block/block_layer.h"
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "irq_time/irq/irq_descriptor.h"
#include "memory/pages/page_alloc.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_request.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/inode.h"
#include "x86/paging/fixmap.h"

namespace kern {
namespace {

constexpr u32 pages = 32;  // 128 KB: 256 sectors, one command
u32 completed;
s32 completion_error;
void record_completion(block_request*, int error) {
    completion_error = error;
    __atomic_store_n(&completed, 1, __ATOMIC_RELEASE);
}

alignas(4096) u8 through_cache[pages * 4096];

KERN_IMAGE_TEST(ide_read_of_256_sectors_completes_from_the_interrupt) {
    if (!image_booted_with("test.watchdisk") || image_booted_with("ide.poll"))
        return;
    open_file* f = open_by_kernel_path("/dev/hdb", 0, 0);
    image_expect_eq(is_err(f) ? ptr_err(f) : 0, 0l);
    if (is_err(f))
        return;
    block_device_record* dev = f->mapping->owner->block_device;
    block_request* r = blockreq_alloc(alloc_kernel, pages);
    page_record* in[pages];
    for (u32 i = 0; i < pages; ++i) {
        in[i] = pages_alloc(alloc_kernel | alloc_highmem, 0);
        image_expect_eq(blockreq_add_page(r, in[i], 4096, 0), 4096u);
    }
    r->device = dev;
    r->sector = 0;
    r->completion = record_completion;
    completed = 0;
    u32 interrupts_before = irq_count_total(14);
    submit_block_io(0, r);
    for (u32 spins = 0; !__atomic_load_n(&completed, __ATOMIC_ACQUIRE) && spins < 100000; ++spins)
        if (!block_completions_run())
            yield_cpu();
    image_expect_eq(completed, 1u);
    image_expect(irq_count_total(14) > interrupts_before);
    image_expect_eq(completion_error, 0);
    image_expect_eq(kernel_read(f, 0, through_cache, sizeof through_cache), long(sizeof through_cache));
    u32 differing = 0;
    for (u32 i = 0; i < pages; ++i) {
        u8* a = static_cast<u8*>(temp_map_atomic(in[i]));
        if (memcmp(a, through_cache + i * 4096, 4096))
            differing++;
        temp_map_atomic_release(a);
    }
    image_expect_eq(differing, 0u);
    blockreq_put(r);
    for (page_record* p : in)
        page_ref_drop(p);
    file_put(f);
}

}  // namespace
}  // namespace kern
