// Buffered reads racing truncations under all four CPUs: three CPUs read a file whose bytes are
// never zero while the fourth shrinks it and writes it back to its full length. A zero byte in
// what a read returned would be a byte past a new size (truncation zeroes the tail of the page
// it ends in), so every returned byte must be non-zero.
#include "base/delay.h"
#include "base/image_test.h"
#include "base/lib/string.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "base/percpu.h"
#include "memory/cache/file_io.h"
#include "memory/pages/page_alloc.h"
#include "sched/core/run_queue.h"
#include "x86/interrupts/apic.h"
#include "memory/objects/sized_alloc.h"
#include "memory/cache/truncate.h"
#include "memory/cache/tests/pattern_file.h"
#include "sched/rcu/rcu.h"
#include "vfs/block/async_request.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/superblock.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// Mounts a small file system without a device, creates one 64 KiB file on it and sets readers
// against a truncator. The test body prepares the globals file, inode and source, pins a
// job_thread to each other online CPU, wakes them together and runs truncator itself. stop tells
// the readers to leave and done_flags reports that they have; reads and bad have one slot per CPU,
// so readers do not share counters. The globals are released only after the wait for the threads.
constexpr u32 file_size = 64u << 10;
constexpr u32 last_page = file_size - 4096;

u8 pattern(u64 off) { return pattern_byte(off); }

// Sets up just the root directory; 12 block bits and the 4096-byte block size must agree. The
// file's contents come from pattern_ops, attached to its inode later.
int fill(superblock_record* sb, void*, int) {
    sb->block_bits = 12;
    sb->block_size = 4096;
    sb->max_file_size = s64(1) << 40;
    inode_record* root = inode_new(sb);
    if (!root)
        return -enomem;
    root->number = 1;
    root->mode = inode_mode_directory | 0755;
    sb->root = direntry_make_root(root);
    return sb->root ? 0 : -enomem;
}
direntry* mount_it(fs_type_record* type, u32 flags, const char*, void* data) {
    return sb_mount_without_device(type, flags, data, fill);
}
fs_type_record race_type = {.name = "readracefs", .flags = 0, .mount = mount_it, .kill_sb = sb_kill_anonymous,
                            .owner = nullptr, .next = nullptr,
                            .superblocks = KERN_LIST_HEAD_INIT(race_type.superblocks)};

open_file* file;
inode_record* inode;
volatile u32 stop;
volatile u32 done_flags[max_cpus];
u32 reads[max_cpus], bad[max_cpus];
u8* source;

// Runs one synchronous request on the shared file, with a single segment pointing at a kernel
// buffer. The calling thread must have raised its user_address_limit first.
long io(bool write, void* buf, u32 len, s64 pos) {
    async_request r;
    async_request_init_sync(&r, file, pos, len);
    io_segment s = {u32(uptr(buf)), len};
    return write ? file_write_locked(&r, &s, 1, pos) : file_read_through_cache(&r, &s, 1, pos);
}

void reader(int cpu) {
    u8* buf = static_cast<u8*>(sized_alloc(file_size, alloc_kernel));
    if (!buf)
        return;
    // The acquire load pairs with the truncator's release store after its last round.
    while (!__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) {
        // The last page, where every truncation ends: the window between a reader's size check
        // and its copy meets the truncator's size change and zeroing there.
        long n = io(false, buf, page_size, last_page);
        reads[cpu]++;
        // A short read is fine, as the file may have just shrunk, and only the n bytes returned
        // are compared. An error or more than a page counts as bad.
        if (n < 0 || u32(n) > page_size) {
            bad[cpu]++;
            continue;
        }
        for (u32 i = 0; i < u32(n); ++i)
            if (buf[i] != pattern(last_page + i)) {
                bad[cpu]++;
                break;
            }
    }
    object_free(buf);
}

void truncator() {
    for (u32 k = 0; k < 3000; ++k) {
        // Mostly inside the last page, now and then further down.
        s64 size = (k % 8) ? last_page + 1 + (k * 7919) % (page_size - 1) : 1 + (k * 7919) % (file_size - 1);
        mutex_acquire(&inode->mutex);
        inode_set_size_and_truncate(inode, size);
        mutex_release(&inode->mutex);
        // Writing the tail from source restores the full length, so each round starts from the
        // same file.
        io(true, source + size, u32(file_size - size), size);
    }
    __atomic_store_n(&stop, 1u, __ATOMIC_RELEASE);
}

int job_thread(void* arg) {
    int cpu = int(reinterpret_cast<uptr>(arg));
    // The limit belongs to the thread, so each job raises its own before passing kernel buffers to
    // the read path.
    current_thread()->user_address_limit = 0xffffffffu;
    reader(cpu);
    __atomic_store_n(&done_flags[cpu], 1u, __ATOMIC_RELEASE);
    return 0;
}

}  // namespace

KERN_IMAGE_TEST(reads_racing_truncation_never_return_bytes_past_the_new_size) {
    image_expect_eq(fstype_register(&race_type), 0);
    mount_public* m = fstype_mount_into(&race_type, 0, "race", nullptr);
    image_expect(!is_err(m));
    if (is_err(m))
        return;
    direntry* e = direntry_alloc_named(m->root, "data");
    inode = inode_new(m->sb);
    inode->mode = inode_mode_regular | 0644;
    inode->data.ops = &pattern_ops;
    inode->block_bits = 12;
    direntry_instantiate(e, inode);
    direntry_rehash(e);
    inode_size_write(inode, file_size);
    // These references are for the open file; the ones the test already has on the mount and the
    // entry are dropped at the end.
    path_pair p = {mount_hold(m), direntry_hold(e)};
    file = file_alloc_for_path(&p, file_mode_read | file_mode_write, nullptr);
    image_expect(file != nullptr);
    file->status_flags |= file_status_no_atime;
    source = static_cast<u8*>(sized_alloc(file_size, alloc_kernel));
    for (u32 i = 0; i < file_size; ++i)
        source[i] = pattern(i);
    u32 saved_limit = current_thread()->user_address_limit;
    current_thread()->user_address_limit = 0xffffffffu;

    int self = this_cpu_id();
    cpu_bits online = cpu_online_mask();
    task_record* threads[max_cpus] = {};
    stop = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        done_flags[cpu] = 0;
        reads[cpu] = bad[cpu] = 0;
        if (cpu == self || !(online & (1u << cpu)))
            continue;
        task_record* t = system_thread_spawn(job_thread, reinterpret_cast<void*>(uptr(cpu)), -1, "%s", "read race");
        if (is_err(t))
            continue;
        system_thread_pin_cpu(t, cpu);
        // job_thread returns by itself once stop is set, so this reference keeps the task record
        // valid until the halt and put below.
        task_record_get(t);
        threads[cpu] = t;
    }
    for (task_record* t : threads)
        if (t)
            task_wake(t);
    truncator();
    u32 total = 0, wrong = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!threads[cpu])
            continue;
        // Up to 20000 waits of 500 us, about ten seconds per CPU.
        for (int i = 0; i < 20000 && !__atomic_load_n(&done_flags[cpu], __ATOMIC_ACQUIRE); i++)
            delay_us(500);
        image_expect(done_flags[cpu] != 0);
        // Halting waits for the thread to end, so one that never reported is left alone instead of
        // hanging the test.
        if (done_flags[cpu])
            system_thread_halt(threads[cpu]);
        task_record_put(threads[cpu]);
        total += reads[cpu];
        wrong += bad[cpu];
    }
    // Without a single read, the zero count of wrong bytes would prove nothing.
    image_expect(total > 0);
    image_expect_eq(wrong, 0u);
    current_thread()->user_address_limit = saved_limit;
    file_put(file);
    object_free(source);
    // Drops the cached pages while the entry still holds the inode.
    mapping_truncate_from(&inode->data, 0);
    direntry_put(e);
    mount_release(m);
}

}  // namespace kern
