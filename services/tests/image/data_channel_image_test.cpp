// Data channels on the real machine: a buffer per online CPU in kernel virtual memory, written
// on each CPU through a cross-CPU call, read back whole through the buffer file's read.
#include "base/image_test.h"
#include "base/lib/string.h"
#include "sched/core/run_queue.h"
#include "sched/waits/mutex.h"
#include "sched/work/cross_call.h"
#include "services/data_channel.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

struct tagged {
    u32 cpu, sequence;
};
constexpr u32 records_each = 700;   // 5600 bytes: two sub-buffers finished, a third begun

// Stand-in files: the read path needs an entry with an inode and nothing of a file system.
struct stand_in {
    inode_record inode;
    direntry entry;
    open_file file;
} files[max_cpus];
u32 files_made;

// Files are made in CPU order, before the buffer knows its CPU.
direntry* create_file(const char*, direntry*, u16, data_channel_buffer* buf, int*) {
    if (files_made >= max_cpus) return nullptr;
    stand_in& s = files[files_made++];
    memset(&s, 0, sizeof s);
    mutex_init(&s.inode.mutex);
    s.inode.private_data = buf;
    s.entry.inode = &s.inode;
    return &s.entry;
}
int remove_file(direntry*) { return 0; }
const datachan_callbacks callbacks = {.create_buf_file = create_file, .remove_buf_file = remove_file};

void write_here(void* arg) {
    auto* chan = static_cast<data_channel*>(arg);
    for (u32 i = 0; i < records_each; i++) {
        tagged t = {u32(this_cpu_id()), i};
        datachan_write(chan, &t, sizeof t);
    }
}

tagged got[records_each + 8];

}  // namespace

KERN_IMAGE_TEST(data_channel_written_on_every_cpu_reads_back_whole) {
    if (!image_booted_with("test.variant=default")) return;
    // Four CPUs' buffers of 4 x 2048 bytes.
    files_made = 0;
    data_channel* chan = datachan_open("chan", nullptr, 2048, 4, &callbacks, nullptr);
    image_expect(chan != nullptr);
    if (!chan) return;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        image_expect(chan->buffers[cpu] != nullptr);
        image_expect_eq(cross_call_one_cpu(cpu, write_here, chan, true), 0);
    }
    datachan_flush(chan);
    u32 saved_limit = current_thread()->user_address_limit;
    current_thread()->user_address_limit = ~0u;   // the read copies into kernel memory
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        data_channel_buffer* buf = chan->buffers[cpu];
        if (!cpu_is_online(cpu) || !buf) continue;
        stand_in* found = nullptr;
        for (stand_in& f : files)
            if (f.inode.private_data == buf) found = &f;
        image_expect(found != nullptr);
        if (!found) continue;
        stand_in& s = *found;
        s.file.path.entry = &s.entry;
        s.file.mode = file_mode_read;
        image_expect_eq(datachan_file_ops.open(&s.inode, &s.file), 0);
        // 2048-byte sub-buffers hold 256 records: the third, flushed, has 188.
        image_expect_eq(inode_size_read(&s.inode), s64(records_each * sizeof(tagged)));
        long n = 0, r;
        do {
            r = datachan_file_ops.read(&s.file, reinterpret_cast<char*>(got) + n, 1000, &s.file.position);
            if (r > 0) n += r;
        } while (r > 0 && n < long(sizeof got));
        image_expect_eq(n, long(records_each * sizeof(tagged)));
        bool whole = true;
        for (u32 i = 0; i < records_each; i++) whole &= got[i].cpu == u32(cpu) && got[i].sequence == i;
        image_expect(whole);
        datachan_file_ops.release(&s.inode, &s.file);
    }
    current_thread()->user_address_limit = saved_limit;
    datachan_close(chan);
}

}  // namespace kern
