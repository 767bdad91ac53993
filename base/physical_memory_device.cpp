// /dev/mem: physical memory for a holder of capability 17. Reads and writes go page by page
// through the memory device's own mappings, at 64-bit positions below the physical address
// width; mappings are raw-frame remaps whose remote access reads the frames. Every frame on
// every path must pass the device policy (firmware areas and device memory; not ordinary RAM,
// nor a range a driver holds exclusively): a transfer that touches one it refuses copies
// nothing (-1).
#include "base/memory_devices.h"

#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "memory/space/address_space.h"
#include "memory/space/raw_frames.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/paging/io_map.h"

namespace kern {

namespace {

// One past the highest physical address.
u64 physical_limit() {
    u32 w = boot_cpu_info.physical_address_bits;
    return u64(1) << (w ? w : 36);
}

// [start, start + count) below the limit, and every frame of it allowed: 0, -22 or -1.
int range_check(u64 start, u64 count) {
    u64 limit = physical_limit();
    if (start >= limit || count > limit - start) return -einval;
    if (!count) return 0;
    for (u64 f = start >> 12; f <= (start + count - 1) >> 12; f++)
        if (!memdev_frame_allowed(f)) return -eperm;
    return 0;
}

int mem_open(inode_record*, open_file* file) {
    if (!capability_check(capability_sys_rawio)) return -eperm;
    file->mode |= file_mode_unsigned_offset;
    return 0;
}

s64 mem_seek(open_file* file, s64 offset, int whence) {
    if (whence != seek_set && whence != seek_current) return -einval;
    return seek_with_size_limit(file, offset, whence, s64(physical_limit()));
}

// Copies [*position, + count) page by page; a fault after some bytes returns those.
template <bool write>
long transfer(char* user_buffer, u32 count, s64* position) {
    if (*position < 0) return -einval;
    u64 at = u64(*position);
    if (int err = range_check(at, count)) return err;
    u32 done = 0;
    while (done < count) {
        u32 in_page = 4096 - u32(at & 0xfff);
        u32 n = count - done < in_page ? count - done : in_page;
        void* mapped = memdev_map_address(at);
        if (!mapped) return done ? long(done) : -efault;
        // A write stops at a fault without filling the rest (the checked copy would zero it).
        u32 left = !write ? copy_to_user_space(user_buffer + done, mapped, n)
                   : user_range_ok(user_buffer + done, n) ? user_copy_raw(mapped, user_buffer + done, n)
                                                          : n;
        memdev_unmap_address(at, mapped);
        done += n - left;
        at += n - left;
        if (left) break;
        voluntary_resched();
    }
    *position = s64(at);
    return done ? long(done) : (count ? -efault : 0);
}

long mem_read(open_file*, char* user_buffer, u32 count, s64* position) {
    return transfer<false>(user_buffer, count, position);
}
long mem_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    return transfer<true>(const_cast<char*>(user_buffer), count, position);
}

const region_operation_table mem_region_ops = {.remote_access = physical_memory_access};

// The region's page offset is the first frame: the whole of physical memory is the device.
int mem_mmap(open_file* file, region_record* r) {
    u64 start = u64(r->page_offset) << 12, size = r->end - r->start;
    if (int err = range_check(start, size)) return err;
    u64 protection = r->protection;
    if (!memdev_mmap_prot_allowed(file, start >> 12, size, &protection)) return -eperm;
    r->protection = protection;
    r->ops = &mem_region_ops;
    return io_memory_map(r, 0, physical_limit());
}

}  // namespace

const file_ops physical_memory_ops = {
    .seek = mem_seek, .read = mem_read, .write = mem_write, .mmap = mem_mmap, .open = mem_open};

}  // namespace kern
