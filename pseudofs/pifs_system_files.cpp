// The system-wide texts of the process-information file system: memory summary, system
// statistics, uptime, load averages, version banner, boot command line, processor
// information and the file-system type listing, plus the link to the caller's mount table.
#include "memory/huge/huge_pages.h"
#include "base/lib/batched_counter.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "core/identity/host_identity.h"
#include "core/identity/namespace_set.h"
#include "core/process/process_id.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "irq_time/irq/irq_descriptor.h"
#include "irq_time/time/system_info.h"
#include "irq_time/time/timekeeping.h"
#include "memory/objects/sized_alloc.h"
#include "memory/objects/slab.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/commit.h"
#include "core/kernel/soft_interrupt.h"
#include "pseudofs/pifs_net.h"
#include "pseudofs/pifs_system.h"
#include "pseudofs/pifs_task.h"
#include "sched/core/cpu_time.h"
#include "sched/core/run_queue.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/text_iterator.h"
#include "x86/cpu/boot_params.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/paging/page_attr.h"

namespace kern {

namespace {

u32 counter(int n) {
    long v = global_stat_read(n);
    return v < 0 ? 0 : u32(v);
}

void kb_line(text_iterator* it, const char* label, u64 pages) {
    text_printf(it, "%-16s%8llu kB\n", label, (unsigned long long)(pages * 4));
}

// The memory summary, in kB.
int pifs_memory_summary_show(text_iterator* it, void*) {
    system_info_record info{};
    memory_info_fill(&info);
    u32 file = counter(9);
    u32 cached = file > info.buffer_ram ? file - info.buffer_ram : 0;
    kb_line(it, "MemTotal:", info.total_ram);
    kb_line(it, "MemFree:", info.free_ram);
    kb_line(it, "Buffers:", info.buffer_ram);
    kb_line(it, "Cached:", cached);
    kb_line(it, "SwapCached:", 0);
    kb_line(it, "Active:", u64(counter(2)) + counter(4));
    kb_line(it, "Inactive:", u64(counter(1)) + counter(3));
    kb_line(it, "Active(anon):", counter(2));
    kb_line(it, "Inactive(anon):", counter(1));
    kb_line(it, "Active(file):", counter(4));
    kb_line(it, "Inactive(file):", counter(3));
    kb_line(it, "Unevictable:", counter(5));
    kb_line(it, "Mlocked:", counter(stat_mlocked));
    kb_line(it, "HighTotal:", info.total_high);
    kb_line(it, "HighFree:", info.free_high);
    kb_line(it, "LowTotal:", info.total_ram - info.total_high);
    kb_line(it, "LowFree:", info.free_ram > info.free_high ? info.free_ram - info.free_high : 0);
    kb_line(it, "SwapTotal:", 0);
    kb_line(it, "SwapFree:", 0);
    kb_line(it, "Dirty:", counter(10));
    kb_line(it, "Writeback:", counter(11));
    kb_line(it, "AnonPages:", counter(7));
    kb_line(it, "Mapped:", counter(8));
    kb_line(it, "Shmem:", counter(23));
    kb_line(it, "Slab:", u64(counter(stat_slab_reclaimable)) + counter(stat_slab_unreclaimable));
    kb_line(it, "SReclaimable:", counter(stat_slab_reclaimable));
    kb_line(it, "SUnreclaim:", counter(stat_slab_unreclaimable));
    text_printf(it, "%-16s%8llu kB\n", "KernelStack:", (unsigned long long)counter(stat_kernel_stacks) * 8);
    kb_line(it, "PageTables:", counter(14));
    kb_line(it, "NFS_Unstable:", counter(16));
    kb_line(it, "Bounce:", counter(17));
    kb_line(it, "WritebackTmp:", 0);
    kb_line(it, "CommitLimit:", pifs_commit_limit_pages(info.total_ram, huge_pages_total(), overcommit_ratio_percent));
    s64 committed = batched_counter_read(&committed_pages_counter);
    kb_line(it, "Committed_AS:", committed > 0 ? u64(committed) : 0);
    pifs_kvirt_info kvirt{};
    pifs_kvirt_stats(&kvirt);
    text_printf(it, "%-16s%8u kB\n%-16s%8u kB\n%-16s%8u kB\n", "VmallocTotal:", u32(kvirt.total >> 10),
                "VmallocUsed:", u32(kvirt.used >> 10), "VmallocChunk:", u32(kvirt.largest >> 10));
    huge_pages_summary_print(it);
    direct_map_summary_show(it);
    return 0;
}

u64 sum_bucket(int cpu, int bucket) { return per_cpu(cpu_time_stats, cpu).ticks[bucket]; }

void time_line(text_iterator* it, const u64* v) {
    static const int order[10] = {cpu_time_user,  cpu_time_nice,    cpu_time_system, cpu_time_idle,
                                  cpu_time_iowait, cpu_time_irq,    cpu_time_softirq, cpu_time_steal,
                                  cpu_time_guest, cpu_time_guest_nice};
    for (int i = 0; i < 10; i++)
        text_printf(it, " %llu", (unsigned long long)v[order[i]]);
    text_putc(it, '\n');
}

int pifs_system_counters_show(text_iterator* it, void*) {
    u64 total[cpu_time_bucket_count] = {};
    for (int cpu = 0; cpu < int(max_cpus); cpu++)
        for (int b = 0; b < cpu_time_bucket_count; b++)
            total[b] += sum_bucket(cpu, b);
    text_puts(it, "cpu ");
    time_line(it, total);
    for (int cpu = 0; cpu < int(max_cpus); cpu++) {
        if (!cpu_is_online(cpu))
            continue;
        u64 v[cpu_time_bucket_count];
        for (int b = 0; b < cpu_time_bucket_count; b++)
            v[b] = sum_bucket(cpu, b);
        text_printf(it, "cpu%d", cpu);
        time_line(it, v);
    }
    u64 irq_total = 0;
    for (u32 irq = 0; irq < irq_number_count; irq++)
        irq_total += irq_count_total(irq);
    text_printf(it, "intr %llu", (unsigned long long)irq_total);
    for (u32 irq = 0; irq < irq_number_count; irq++)
        text_printf(it, " %u", irq_count_total(irq));
    time_spec boot{};
    boot_time_get(&boot);  // wall time of the boot
    text_printf(it, "\nctxt %llu\nbtime %lld\nprocesses %u\nprocs_running %u\nprocs_blocked %u\n",
                (unsigned long long)context_switch_total(), (long long)boot.seconds, fork_count_total,
                runnable_task_count(), io_wait_task_total());
    u64 soft[deferred_vector_count] = {};
    u64 soft_total = 0;
    for (int cpu = 0; cpu < int(max_cpus); cpu++)
        for (u32 v = 0; v < deferred_vector_count; v++)
            soft[v] += per_cpu(cpu_interrupt_stats, cpu).deferred_calls[v];
    for (u64 v : soft)
        soft_total += v;
    text_printf(it, "softirq %llu", (unsigned long long)soft_total);
    for (u64 v : soft)
        text_printf(it, " %llu", (unsigned long long)v);
    text_putc(it, '\n');
    return 0;
}

int pifs_uptime_show(text_iterator* it, void*) {
    s64 up = boot_time_ns();
    u64 idle = 0;
    for (int cpu = 0; cpu < int(max_cpus); cpu++)
        idle += sum_bucket(cpu, cpu_time_idle);
    u64 idle_cs = idle;  // ticks of 10 ms are hundredths
    text_printf(it, "%lld.%02lld %llu.%02llu\n", (long long)(up / 1000000000), (long long)(up / 10000000 % 100),
                (unsigned long long)(idle_cs / 100), (unsigned long long)(idle_cs % 100));
    return 0;
}

int pifs_load_average_show(text_iterator* it, void*) {
    u32 v[3];
    load_averages_get(v, 10, 0);
    id_namespace* ns = task_id_namespace(current_task());
    text_printf(it, "%u.%02u %u.%02u %u.%02u %u/%d %d\n", v[0] >> 11, ((v[0] & 2047) * 100) >> 11, v[1] >> 11,
                ((v[1] & 2047) * 100) >> 11, v[2] >> 11, ((v[2] & 2047) * 100) >> 11, runnable_task_count(),
                thread_count, ns ? ns->last : 0);
    return 0;
}

int pifs_version_show(text_iterator* it, void*) {
    task_record* t = current_task();
    const host_identity_namespace* h =
        t->namespaces && t->namespaces->host_ns ? t->namespaces->host_ns : &initial_host_identity;
    text_printf(it, "%s version %s %s\n", h->name.system_name, h->name.release, h->name.version);
    return 0;
}

int pifs_boot_arguments_show(text_iterator* it, void*) {
#if KERN_IMAGE
    u32 n = u32(strnlen(command_line_copy, command_line_copy_size));
    text_write_bytes(it, command_line_copy, n);
#endif
    text_putc(it, '\n');
    return 0;
}

void* cpu_start(text_iterator* it, u64* pos) { return const_cast<cpu_descriptor*>(cpu_info_start(it, pos)); }
void* cpu_next(text_iterator* it, void* r, u64* pos) {
    return const_cast<cpu_descriptor*>(cpu_info_next(it, static_cast<const cpu_descriptor*>(r), pos));
}
void cpu_stop(text_iterator* it, void* r) { cpu_info_stop(it, static_cast<const cpu_descriptor*>(r)); }
int cpu_show(text_iterator* it, void* r) { return cpu_info_show(it, static_cast<const cpu_descriptor*>(r)); }
const text_iterator_ops cpu_info_ops = {.start = cpu_start, .stop = cpu_stop, .next = cpu_next, .show = cpu_show};

int pifs_cpu_info_open(inode_record*, open_file* file) { return text_open(file, &cpu_info_ops); }

template <int (*Show)(text_iterator*, void*)>
int single_open(inode_record*, open_file* file) {
    return text_single_open(file, Show, nullptr);
}

template <int (*Show)(text_iterator*, void*)>
constexpr file_ops single_ops = {.seek = text_seek, .read = text_read, .open = single_open<Show>,
                                 .release = text_single_release};

// The statistics text grows with the processors and interrupts: its buffer is sized up front
// so that one rendering normally fits (a larger text still doubles it), never above 4 MiB.
u32 pifs_system_counters_buffer_size() {
    u32 size = 128 * (max_cpus + 8) + 2 * irq_number_count;
    return size > 0x400000 ? 0x400000 : size;
}

int pifs_system_counters_open(inode_record*, open_file* file) {
    u32 size = pifs_system_counters_buffer_size();
    char* buffer = static_cast<char*>(sized_alloc(size, alloc_kernel));
    if (!buffer)
        return -enomem;
    if (int err = text_single_open(file, pifs_system_counters_show, nullptr)) {
        object_free(buffer);
        return err;
    }
    auto* it = static_cast<text_iterator*>(file->private_data);
    it->buffer = buffer;
    it->size = u32(allocation_usable_size(buffer));
    return 0;
}

const file_ops system_counters_ops = {
    .seek = text_seek, .read = text_read, .open = pifs_system_counters_open, .release = text_single_release};
const file_ops cpu_info_file_ops = {
    .seek = text_seek, .read = text_read, .open = pifs_cpu_info_open, .release = text_release};

struct system_file {
    const char* name;
    const file_ops* ops;
};

const system_file system_files[] = {
    {"meminfo", &single_ops<pifs_memory_summary_show>},
    {"stat", &system_counters_ops},
    {"uptime", &single_ops<pifs_uptime_show>},
    {"loadavg", &single_ops<pifs_load_average_show>},
    {"version", &single_ops<pifs_version_show>},
    {"cmdline", &single_ops<pifs_boot_arguments_show>},
    {"cpuinfo", &cpu_info_file_ops},
    {"filesystems", &single_ops<fstype_list_show>},
};

}  // namespace

// In 64 bits: pages x ratio passes 32 bits on a large machine.
u64 pifs_commit_limit_pages(u32 total_pages, u32 huge_pages, u32 ratio) {
    return u64(total_pages - huge_pages) * ratio / 100;
}

int pifs_system_files_init() {
    for (const system_file& f : system_files)
        if (!pifs_entry_make_with_data(f.name, 0, nullptr, f.ops, nullptr))
            return -enomem;
    // Frame numbers are the kernel's business: owner-read only, opened with capability 21.
    if (!pifs_entry_make_with_data("kpagecount", inode_mode_regular | 0400, nullptr, &pifs_page_counts_file_ops, nullptr) ||
        !pifs_entry_make_with_data("kpageflags", inode_mode_regular | 0400, nullptr, &pifs_page_flags_file_ops, nullptr))
        return -enomem;
    if (!pifs_symlink_create("mounts", nullptr, "self/mounts"))
        return -enomem;
    if (int r = pifs_net_files_init())
        return r;
    return pifs_system_texts_init();
}

}  // namespace kern
