// The load call: checks the request, builds the image and swaps it in for the installed one of
// its kind; and the restart into the loaded new kernel.
#include "base/log.h"
#include "base/sched_api.h"
#include "core/identity/capability.h"
#include "core/kernel/reboot.h"
#include "memory/pages/page_record.h"
#include "sched/waits/mutex.h"
#include "services/module_signature.h"
#include "services/new_kernel_image.h"
#include "x86/cpu/replacement_kernel.h"

namespace kern {

namespace {

// A normal image is carried in pages of the running kernel until the jump: one asking for more
// than half of memory is refused before it takes any, not left to exhaust memory first.
bool image_fits_in_memory(const kernel_image_record* image) {
    u64 pages = 0, present = 0;
    for (u32 i = 0; i < image->segment_count; i++) pages += image->segments[i].mem_size >> 12;
    for (const zone_record& z : memory_node.zones) present += z.present_pages;
    return pages <= present / 2;
}

struct image_mutex_try {
    bool held;
    image_mutex_try() : held(mutex_try_acquire(&image_mutex) == 1) {}
    ~image_mutex_try() {
        if (held) mutex_release(&image_mutex);
    }
};

// Everything after the checks that are made before anything installed changes.
int image_build(kernel_image_record* image, u8 type) {
    if (int err = image_prepare(image, type)) return err;
    if (int err = replacement_kernel_prepare(image)) return err;
    for (u32 i = 0; i < image->segment_count; i++)
        if (int err = image_segment_load(image, &image->segments[i])) return err;
    return image_entry_add(image, image_entry_done);
}

}  // namespace

long image_load_syscall(u32 entry, u32 count, const image_segment* user_segments, u32 flags) {
    if (!capability_check(capability_sys_boot)) return -eperm;
    // An image entered here runs with the whole machine: while module signatures are enforced,
    // unchecked code must not come in this way either.
    if (__atomic_load_n(&signature_enforce, __ATOMIC_RELAXED)) return -eperm;
    u32 arch = flags >> image_arch_shift;
    if ((flags & image_flag_bits_reserved) || (arch != 0 && arch != image_arch_i386) || count > image_segments_max)
        return -einval;
    image_mutex_try lock;
    if (!lock.held) return -ebusy;
    bool crash = flags & image_flag_crash;
    kernel_image_record** target = crash ? &loaded_crash_kernel : &loaded_new_kernel;
    if (!count) {
        image_free(__atomic_exchange_n(target, nullptr, __ATOMIC_ACQ_REL));
        return 0;
    }
    kernel_image_record* image = nullptr;
    int err = image_segments_copy(&image, entry, count, user_segments);
    if (!err && !crash && !image_fits_in_memory(image)) err = -enomem;
    if (!err && crash) {
        err = image_crash_checks(image);
        // The new image is copied over the reserved memory the old one occupies: only a request
        // that passed every check may take it away.
        if (!err) image_free(__atomic_exchange_n(&loaded_crash_kernel, nullptr, __ATOMIC_ACQ_REL));
    }
    if (!err) err = image_build(image, crash ? image_type_crash : image_type_normal);
    if (err) {
        image_free(image);
        return err;
    }
    image_free(__atomic_exchange_n(target, image, __ATOMIC_ACQ_REL));
    return 0;
}

int reboot_into_loaded_image() {
    if (mutex_try_acquire(&image_mutex) != 1) return -ebusy;
    kernel_image_record* image = __atomic_load_n(&loaded_new_kernel, __ATOMIC_ACQUIRE);
    if (!image) {
        mutex_release(&image_mutex);
        return -einval;
    }
    system_restart_prepare(nullptr);
    log_printf(KERN_EMERG "Starting new kernel\n");
    system_shutdown_arch();
    replacement_kernel_jump(image);
    // Only an image that preserves the context comes back.
    mutex_release(&image_mutex);
    return 0;
}

}  // namespace kern
