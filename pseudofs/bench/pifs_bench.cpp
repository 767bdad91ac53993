// Open, read and close of a process's stat record beside the same of an in-memory file
// holding the same bytes at the same depth, and a registered one-record text's read through
// the forwarding layer beside the publisher's read alone, in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "core/identity/namespace_set.h"
#include "core/process/process_id.h"
#include "core/process/task_list.h"
#include "memory/ramstore/ramstore.h"
#include "pseudofs/pifs.h"
#include "sched/rcu/rcu.h"
#include "vfs/bench/bench_task.h"
#include "vfs/files/file_open.h"
#include "vfs/files/read_write.h"
#include "vfs/names/name_ops.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

mount_public* proc_mount;
std::string stat_path;
std::string copy_path;
u32 stat_bytes;
open_file* registered;

// The publisher: a one-record text, as most registered files are.
int publisher_show(text_iterator* it, void*) {
    text_printf(it, "%u %u %u %u %u %u %u %u\n", 1u, 22u, 333u, 4444u, 55555u, 666666u, 7777777u, 88888888u);
    return 0;
}
int publisher_open(inode_record*, open_file* file) { return text_single_open(file, publisher_show, nullptr); }
const file_ops publisher_ops = {
    .seek = text_seek, .read = text_read, .open = publisher_open, .release = text_single_release};

// The bench task as a process of the first id namespace.
bool give_task_an_id() {
    task_record& self = bench_task.task;
    self.leader_task = &self;
    list_init(&self.thread_group_link);
    list_init(&all_tasks);
    self.namespaces = nsset_get(&initial_namespace_set);
    self.static_priority = 120;
    process_id_record* rec = id_record_create(&initial_id_namespace);
    if (!rec)
        return false;
    rwlock_write_acquire_irq(&task_list_lock);
    task_id_link(&self, id_link_task, rec);
    task_id_link(&self, id_link_group, rec);
    task_id_link(&self, id_link_session, rec);
    list_add_tail(&self.all_tasks_link, &all_tasks);
    rwlock_write_release_irq(&task_list_lock);
    std::string pid = std::to_string(task_number_ns(&self, id_link_task, &initial_id_namespace));
    stat_path = pid + "/stat";
    copy_path = "copy/stat";  // as deep as the record's path
    return true;
}

bool ready() {
    static bool ok = [] {
        if (!bench_task_ready(0xfffffffe) || !give_task_an_id())
            return false;
        // Another benchmark of the program may have registered them already.
        for (fs_type_record* t : {&pifs_fs_type, &ramstore_type})
            if (!fstype_find(t->name) && fstype_register(t))
                return false;
        if (!pifs_entry_make_with_data("bench_read", 0, nullptr, &publisher_ops, nullptr))
            return false;
        proc_mount = fstype_mount_into(&pifs_fs_type, 0, "proc", nullptr);
        static char options[] = "";
        mount_public* ram = fstype_mount_into(&ramstore_type, 0, "ram", options);
        if (is_err(proc_mount) || is_err(ram))
            return false;
        bench_task_root(ram);
        // The in-memory file gets the record's bytes.
        static char text[1024];
        open_file* f = open_from_root(proc_mount->root, proc_mount, stat_path.c_str(), 0);
        if (is_err(f))
            return false;
        long n = kernel_read(f, 0, text, sizeof(text));
        file_put(f);
        if (n <= 0)
            return false;
        stat_bytes = u32(n);
        if (mkdir_call("copy", 0755))
            return false;
        open_file* copy = open_by_kernel_path(copy_path.c_str(), open_create | 1, 0644);
        if (is_err(copy))
            return false;
        s64 pos = 0;
        long w = kernel_write(copy, text, stat_bytes, &pos);
        file_put(copy);
        if (w != long(stat_bytes))
            return false;
        registered = open_from_root(proc_mount->root, proc_mount, "bench_read", 0);
        return !is_err(registered);
    }();
    return ok;
}

template <bool Proc>
void open_read_close(benchmark::State& state) {
    if (!ready()) {
        state.SkipWithError("no world");
        return;
    }
    static char buffer[1024];
    u32 n = 0;
    for (auto _ : state) {
        open_file* f = Proc ? open_from_root(proc_mount->root, proc_mount, stat_path.c_str(), 0)
                            : open_by_kernel_path(copy_path.c_str(), 0, 0);
        long r = kernel_read(f, 0, buffer, sizeof(buffer));
        benchmark::DoNotOptimize(r);
        file_put(f);
        // Closed files are freed after a grace period: let them go as the kernel would.
        if (++n % 256 == 0)
            rcu_callbacks_run();
    }
    rcu_callbacks_run();
    state.counters["bytes"] = stat_bytes;
}
BENCHMARK(open_read_close<true>)->Name("pifs_stat_open_read_close");
BENCHMARK(open_read_close<false>)->Name("memory_file_open_read_close");

template <bool Forwarded>
void registered_read(benchmark::State& state) {
    if (!ready()) {
        state.SkipWithError("no world");
        return;
    }
    static char buffer[64];
    for (auto _ : state) {
        s64 pos = 0;
        long r = Forwarded ? registered->ops->read(registered, buffer, sizeof(buffer), &pos)
                           : text_read(registered, buffer, sizeof(buffer), &pos);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(registered_read<true>)->Name("pifs_forwarded_read");
BENCHMARK(registered_read<false>)->Name("pifs_direct_read");

}  // namespace

}  // namespace kern
