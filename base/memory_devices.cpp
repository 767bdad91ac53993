// The memory devices: /dev/null (swallows writes, reads end at once), /dev/zero (reads zeros,
// maps as anonymous memory, shared through an unlinked in-memory file), /dev/full (reads zeros, writes find no space), and
// /dev/random and /dev/urandom (read from the kernel's generator; writes are accepted). /dev/mem's
// operations have a file of their own.
#include "base/memory_devices.h"

#include "base/device_numbers.h"
#include "base/init_calls.h"
#include "base/lib/random.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "memory/space/address_space.h"
#include "memory/ramstore/ramstore.h"
#include "vfs/files/char_device.h"
#include "vfs/files/open_file.h"

namespace kern {

namespace {

s64 seek_to_start(open_file* file, s64, int) {
    file->position = 0;
    return 0;
}

long read_nothing(open_file*, char*, u32, s64*) { return 0; }
long write_all(open_file*, const char*, u32 count, s64*) { return long(count); }
long write_no_space(open_file*, const char*, u32, s64*) { return -enospc; }

// Fills the user buffer from fill(chunk, n) a page at a time; a fault after some bytes returns
// what was written.
template <typename Fill>
long read_generated(char* user_buffer, u32 count, Fill fill) {
    u8 chunk[512];
    u32 done = 0;
    while (done < count) {
        u32 n = count - done < sizeof chunk ? count - done : u32(sizeof chunk);
        fill(chunk, n);
        if (copy_to_user_space(user_buffer + done, chunk, n))
            return done ? long(done) : -efault;
        done += n;
        voluntary_resched();
    }
    return long(done);
}

long read_zeros(open_file*, char* user_buffer, u32 count, s64*) {
    return read_generated(user_buffer, count, [](u8* c, u32 n) { memset(c, 0, n); });
}
long read_random(open_file*, char* user_buffer, u32 count, s64*) {
    return read_generated(user_buffer, count, [](u8* c, u32 n) { random_bytes_fill(c, n); });
}

int map_zero(open_file*, region_record* region) {
    // Shared mappings need one object the sharers' faults agree on: an unlinked in-memory file.
    if (region->flags & rf_shared)
        return ramstore_shared_anon_setup(region);
    region->ops = nullptr;  // private: plain anonymous memory
    return 0;
}

const file_ops null_ops = {.seek = seek_to_start, .read = read_nothing, .write = write_all};
const file_ops zero_ops = {.seek = seek_to_start, .read = read_zeros, .write = write_all, .mmap = map_zero};
const file_ops full_ops = {.seek = seek_to_start, .read = read_zeros, .write = write_no_space};
const file_ops random_ops = {.read = read_random, .write = write_all};

struct memory_device {
    u32 minor;
    const char* name;
    const file_ops* ops;
};
constexpr memory_device memory_devices[] = {
    {devnum::mem_minor, "mem", &physical_memory_ops},
    {devnum::null_minor, "null", &null_ops},       {devnum::zero_minor, "zero", &zero_ops},
    {devnum::full_minor, "full", &full_ops},       {devnum::random_minor, "random", &random_ops},
    {devnum::urandom_minor, "urandom", &random_ops},
};

int memory_devices_init() {
    for (const memory_device& d : memory_devices) {
        int r = chardev_register_whole(devnum::memory_major, d.minor, 1, d.name, d.ops);
        if (r < 0)
            return r;
    }
    return 0;
}
KERN_INIT_CALL(memory_devices_init);

}  // namespace

const file_ops* memory_device_ops(u32 minor) {
    for (const memory_device& d : memory_devices)
        if (d.minor == minor)
            return d.ops;
    return nullptr;
}

}  // namespace kern
