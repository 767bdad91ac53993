// An event-poll wait beside a poll call over the same 1000 pipes, one of them readable: the
// wait looks at the ready item only, the poll call at every descriptor.
//
//   event_poll_wait/1000  a wait with a zero time-out on an instance watching every read end
//   poll_pipes/1000       a poll call with a zero time-out over the same read ends
#include <benchmark/benchmark.h>

#include <vector>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "core/identity/credentials.h"
#include "core/identity/per_user.h"
#include "core/process/resource_limits.h"
#include "core/signals/signal_records.h"
#include "core/process/task_record.h"
#include "vfs/bench/bench_node.h"
#include "vfs/events/anon_inode.h"
#include "vfs/events/event_poll.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/poll.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

constexpr u32 pipes = 1000;
constexpr u32 slots_total = pipes + 64;

struct bench_pipe {
    inode_record inode{};
    direntry entry{};
    open_file r{};
    pipe_record* pipe = nullptr;
    void build() {
        inode_init_once_fields(&inode);
        inode_init_fields(nullptr, &inode);
        inode.mode = inode_mode_fifo | 0600;
        inode.flags |= inode_flag_no_cmtime;
        entry.inode = &inode;
        pipe = pipe_record_alloc(&inode);
        pipe->readers = pipe->writers = 1;
        inode.special = pipe;
        r.inode = &inode;
        r.path.entry = &entry;
        r.status_flags = file_status_no_atime;
        r.mode = file_mode_read;
        r.ops = &pipe_read_end_ops;
        // A use never given back: the bench's files are never freed.
        r.use_count = 1;
        spinlock_init(&r.lock, "bench.pipe");
        list_init(&r.event_poll_links);
        list_init(&r.event_poll_check_link);
    }
};

struct event_world {
    task_record task{};
    thread_record thread{};
    process_signal_record signals{};
    credentials creds{};
    descriptor_table files{};
    descriptor_array array{};
    std::vector<open_file*> slots = std::vector<open_file*>(slots_total);
    std::vector<u32> open_bits = std::vector<u32>(slots_total / 32 + 1), close_on_exec = std::vector<u32>(slots_total / 32 + 1);
    std::vector<bench_pipe> ends = std::vector<bench_pipe>(pipes);
    std::vector<user_poll_entry> entries = std::vector<user_poll_entry>(pipes);
    std::vector<event_poll_event> events = std::vector<event_poll_event>(16);
    int instance = -1;
    bool ready = false;
    task_record* saved_task = nullptr;
    thread_record* saved_thread = nullptr;

    void enter() {
        host_set_current_cpu(0);
        saved_task = this_cpu(running_task);
        saved_thread = host_current_thread;
        this_cpu(running_task) = &task;
        host_current_thread = &thread;
    }
    void leave() {
        this_cpu(running_task) = saved_task;
        host_current_thread = saved_thread;
    }

    bool build() {
        task.stack = &thread;
        task.priority = 120;
        thread.owner_task = &task;
        thread.user_address_limit = ~0u;
        task.signal_record = &signals;
        root_user_record.ref_count = 1 << 20;
        creds.user = &root_user_record;
        task.active_credentials = task.real_credentials = &creds;
        signals.limits[resource_limit_open_files] = {slots_total, slots_total};
        if (open_files_max < slots_total) open_files_max = slots_total;
        fd_table_init(&files);
        array.size = slots_total;
        array.files = slots.data();
        array.open_bits = open_bits.data();
        array.close_on_exec = close_on_exec.data();
        files.current = &array;
        task.files = &files;
        for (u32 i = 0; i < pipes; i++) {
            ends[i].build();
            slots[i] = &ends[i].r;
            open_bits[i / 32] |= 1u << (i % 32);
            entries[i] = {s32(i), u16(poll_in), 0};
        }
        enter();
        anonymous_devices_init();
        mount_tables_init();
        list_init(&superblock_list);
        anon_inode_fs_init();
        pipe_fs_init();
        instance = int(event_poll_create_flags_call(0));
        bool ok = instance >= 0;
        for (u32 i = 0; ok && i < pipes; i++) {
            event_poll_event ev{poll_in, i};
            ok = event_poll_control_call(instance, event_poll_add, int(i), &ev) == 0;
        }
        leave();
        return ok;
    }
};

event_world* world() {
    static event_world* w = [] {
        if (!bench_node_ready()) return static_cast<event_world*>(nullptr);
        auto* p = new event_world;
        p->ready = p->build();
        return p;
    }();
    return w && w->ready ? w : nullptr;
}

// Makes one pipe readable through its write path, as a writer would.
bool one_readable(event_world* w) {
    static bool done = false;
    if (done) return true;
    open_file wend{};
    wend.ops = &pipe_write_end_ops;
    wend.inode = &w->ends[pipes / 2].inode;
    wend.path.entry = &w->ends[pipes / 2].entry;
    wend.mode = file_mode_write;
    char byte = 'x';
    done = wend.ops->write(&wend, &byte, 1, nullptr) == 1;
    return done;
}

void event_poll_wait_bench(benchmark::State& state) {
    event_world* w = world();
    if (!w) {
        state.SkipWithError("no memory node or no instance");
        return;
    }
    w->enter();
    if (!one_readable(w)) state.SkipWithError("the pipe write failed");
    for (auto _ : state)
        if (event_poll_wait_call(w->instance, w->events.data(), 16, 0) != 1) {
            state.SkipWithError("the wait found another ready count");
            break;
        }
    w->leave();
}
BENCHMARK(event_poll_wait_bench)->Name("event_poll_wait")->Arg(1000);

void poll_pipes_bench(benchmark::State& state) {
    event_world* w = world();
    if (!w) {
        state.SkipWithError("no memory node or no instance");
        return;
    }
    w->enter();
    if (!one_readable(w)) state.SkipWithError("the pipe write failed");
    for (auto _ : state)
        if (poll_call(w->entries.data(), pipes, 0) != 1) {
            state.SkipWithError("poll found another ready count");
            break;
        }
    w->leave();
}
BENCHMARK(poll_pipes_bench)->Name("poll_pipes")->Arg(1000);

}  // namespace
}  // namespace kern
