// Process accounting: the switch call, the exit-time totals and record, the free-space pause and
// the automatic close when a file's mount, volume or namespace goes away.
#include "services/process_accounting.h"

#include "base/lib/string.h"
#include "base/log.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/kernel/setting.h"
#include "core/process/process_id.h"
#include "core/process/resource_limit.h"
#include "core/process/task_address_space.h"
#include "core/process/task_record.h"
#include "core/signals/signal_records.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/timekeeping.h"
#include "memory/objects/sized_alloc.h"
#include "memory/space/address_space.h"
#include "pseudofs/tunables.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/rwsem.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/fs_statistics.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"

namespace kern {

accounting_params_record accounting_params = {4, 2, 30};
spinlock accounting_lock = SPINLOCK_INIT("accounting_lock");
list_node accounting_active_list = KERN_LIST_HEAD_INIT(accounting_active_list);

namespace {

constexpr u32 ticks_per_second = 100;
constexpr u32 capability_sys_accounting = 20;
constexpr u32 accounting_open_flags = open_large_file | open_append | 0x1;   // 0x8401
constexpr u32 task_flag_dumped_core = 0x200;
constexpr u32 status_core_dumped = 0x80;
// Longest check interval the tunable takes: a day keeps interval x 100 well inside 32 bits.
constexpr s32 check_seconds_most = 86400;

u64 check_due() { return tick_count + u64(accounting_params.check_seconds) * ticks_per_second; }

u64 monotonic_start_ns(const task_record* t) { return u64(t->monotonic_start[1]) << 32 | t->monotonic_start[0]; }

}  // namespace

// Encoding 65535:  65535 > 8191: bit 2 is 1, 8191, exponent 1; the carry gives 8192, past 13
// bits, so 1024 with exponent 2 (1024 x 64 = 65536).
u16 accounting_compress(u32 value) {
    u32 exponent = 0, round = 0;
    while (value > 8191) {
        round = value & 4;
        value >>= 3;
        exponent++;
    }
    if (round) {
        value++;
        if (value > 8191) {
            value >>= 3;
            exponent++;
        }
    }
    // Values past 2^32 do not reach here; 32 bits need at most 7 base-8 digits above 13 bits.
    return u16((exponent << 13) | value);
}

u32 accounting_float_encode(u64 value) {
    if (!value) return 0;
    u32 exponent = 190;
    while (!(value >> 63)) {
        value <<= 1;
        exponent--;
    }
    return (exponent << 23) | u32((value >> 40) & 0x7fffff);
}

int accounting_space_action(u64 total_blocks, u64 available_blocks, const accounting_params_record* params) {
    u64 suspend_limit = total_blocks * u64(params->suspend_percent) / 100;
    u64 resume_limit = total_blocks * u64(params->resume_percent) / 100;
    if (available_blocks <= suspend_limit) return -1;
    if (available_blocks >= resume_limit) return 1;
    return 0;
}

bool accounting_free_space_check(accounting_state* state, open_file* file) {
    bool result;
    {
        spinlock_guard guard(accounting_lock);
        result = state->active;
        if (!file || tick_count < state->next_check) return result;
    }
    fs_stats_record stats{};
    if (fs_statistics_raw(file->path.entry, &stats)) return result;
    int action = accounting_space_action(stats.blocks, stats.available_blocks, &accounting_params);

    spinlock_guard guard(accounting_lock);
    if (file != state->file) return action ? action > 0 : result;
    if (state->active && action < 0) {
        state->active = 0;
        log_printf(KERN_INFO "process accounting paused: the volume is nearly full\n");
    } else if (!state->active && action > 0) {
        state->active = 1;
        log_printf(KERN_INFO "process accounting resumed\n");
    }
    state->next_check = check_due();
    return state->active;
}

void accounting_file_switch(accounting_state* state, open_file* file, id_namespace* ns) {
    open_file* old_file = state->file;
    id_namespace* old_ns = state->ns;
    if (old_file) {
        state->active = 0;
        state->file = nullptr;
        state->ns = nullptr;
        list_del_init(&state->active_link);
    }
    if (file) {
        state->file = file;
        state->ns = ns;
        state->next_check = check_due();
        state->active = 1;
        list_add(&state->active_link, &accounting_active_list);
    }
    if (old_file) {
        mount_unpin(old_file->path.mount);
        spinlock_release(&accounting_lock);
        // The switching process is accounted into the file it switches away from.
        accounting_record_write(state, old_ns, old_file);
        file_close(old_file, nullptr);
        spinlock_acquire(&accounting_lock);
    }
}

void accounting_record_write(accounting_state* state, id_namespace* ns, open_file* file) {
    task_record* t = current_task();
    const credentials* caller = creds_override(file->creds);
    if (!accounting_free_space_check(state, file)) {
        creds_revert(caller);
        return;
    }
    accounting_record r;
    memset(&r, 0, sizeof r);
    r.version = accounting_version;
    static_assert(sizeof r.command <= sizeof t->command_name);
    memcpy(r.command, t->command_name, sizeof r.command);
    r.command[sizeof r.command - 1] = 0;

    s64 run = mono_time_ns() - s64(monotonic_start_ns(t->leader_task ? t->leader_task : t));
    u64 elapsed = run > 0 ? u64(run) / 10000000 : 0;   // hundredths of a second
    r.elapsed_float = accounting_float_encode(elapsed);
    r.start_time = u32(wall_seconds() - s32(elapsed / 100));

    r.user_id = caller->real_uid;
    r.group_id = caller->real_gid;
    rcu_reader_enter();
    r.process_id = u32(task_process_number_ns(t, ns));
    task_record* parent = __atomic_load_n(&t->natural_parent, __ATOMIC_ACQUIRE);
    r.parent_process_id = parent ? u32(task_process_number_ns(parent, ns)) : 0;
    rcu_reader_exit();

    process_signal_record* sig = t->signal_record;
    if (sig && t->handler_table) {
        spinlock_irq_guard guard(t->handler_table->lock);
        // No terminal devices exist below the console, so no process has a numbered terminal.
        r.terminal = 0;
        r.flags = u8(sig->accounting[accounting_total_flags]);
        r.user_time = accounting_compress(sig->accounting[accounting_total_user_time]);
        r.system_time = accounting_compress(sig->accounting[accounting_total_system_time]);
        r.memory = accounting_compress(sig->accounting[accounting_total_memory]);
        r.minor_faults = accounting_compress(sig->accounting[accounting_total_minor_faults]);
        r.major_faults = accounting_compress(sig->accounting[accounting_total_major_faults]);
        r.exit_code = sig->accounting[accounting_total_exit_code];
    }

    u32 saved_size_limit = 0;
    if (sig) {
        saved_size_limit = sig->limits[limit_file_size].current;
        sig->limits[limit_file_size].current = limit_infinity;
    }
    if (file->ops && (file->ops->write || file->ops->aio_write)) {
        kernel_address_limit_guard kernel_range;
        file_write_routine(file, reinterpret_cast<const char*>(&r), sizeof r, &file->position);
    }
    if (sig) sig->limits[limit_file_size].current = saved_size_limit;
    creds_revert(caller);
}

long accounting_syscall(const char* user_path) {
    if (!capability_check(capability_sys_accounting)) return -eperm;
    id_namespace* ns = task_id_namespace(current_task());
    if (!ns) ns = &initial_id_namespace;
    if (!user_path) {
        spinlock_guard guard(accounting_lock);
        if (ns->accounting) accounting_file_switch(ns->accounting, nullptr, nullptr);
        return 0;
    }
    char* name = user_name_fetch(user_path);
    if (is_err(name)) return ptr_err(name);
    open_file* file = open_by_kernel_path(name, accounting_open_flags, 0);
    path_name_free(name);
    if (is_err(file)) return ptr_err(file);
    if (!file->path.entry || !file->path.entry->inode || !mode_is_regular(file->path.entry->inode->mode)) {
        file_close(file, nullptr);
        return -eacces;
    }
    // A file system writes through its plain or its asynchronous routine (the synchronous
    // adapter runs the latter).
    if (!file->ops || (!file->ops->write && !file->ops->aio_write)) {
        file_close(file, nullptr);
        return -eio;
    }
    accounting_state* fresh = nullptr;
    if (!__atomic_load_n(&ns->accounting, __ATOMIC_ACQUIRE)) {
        fresh = static_cast<accounting_state*>(sized_alloc(sizeof(accounting_state), alloc_kernel | alloc_zero));
        if (!fresh) {
            file_close(file, nullptr);
            return -enomem;
        }
        list_init(&fresh->active_link);
    }
    {
        spinlock_guard guard(accounting_lock);
        if (!ns->accounting) {
            ns->accounting = fresh;
            fresh = nullptr;
        }
        // The file's own mount reference becomes the pin: an unmount that finds only pins left
        // closes the file instead of waiting for ever.
        mount_pin(file->path.mount);
        accounting_file_switch(ns->accounting, file, ns);
    }
    if (fresh) object_free(fresh);   // a racing caller installed its state first
    return 0;
}

void accounting_collect_exit(u32 exit_code, bool group_dead) {
    task_record* t = current_task();
    process_signal_record* sig = t->signal_record;
    if (!sig || !t->handler_table) return;
    u32 memory = 0;
    address_space_record* space = t->own_address_space;
    if (group_dead && space) {
        rw_sem_read(&space->region_sem);
        u64 bytes = 0;
        for (region_record* r = space->first_region; r; r = r->next) bytes += r->end - r->start;
        rw_sem_release_read(&space->region_sem);
        memory = u32(bytes / 1024);
    }
    u32 flags = __atomic_load_n(&t->task_flags, __ATOMIC_RELAXED);
    spinlock_irq_guard guard(t->handler_table->lock);
    u32* total = sig->accounting;
    if (group_dead) total[accounting_total_memory] = memory;
    if (t == t->leader_task || !t->leader_task) {
        total[accounting_total_exit_code] = exit_code;
        if (flags & task_flag_forked_no_exec) total[accounting_total_flags] |= accounting_flag_forked;
    }
    if (flags & task_flag_used_privilege) total[accounting_total_flags] |= accounting_flag_superuser;
    // The dump clears its task flag once written, and marks the status word instead.
    if ((flags & task_flag_dumped_core) || (exit_code & status_core_dumped))
        total[accounting_total_flags] |= accounting_flag_core_dump;
    if (flags & task_flag_signaled) total[accounting_total_flags] |= accounting_flag_killed;
    total[accounting_total_user_time] += t->user_time;
    total[accounting_total_system_time] += t->system_time;
    total[accounting_total_minor_faults] += t->minor_faults;
    total[accounting_total_major_faults] += t->major_faults;
}

void accounting_write_exit_record() {
    for (id_namespace* ns = task_id_namespace(current_task()); ns; ns = ns->parent) {
        accounting_state* state = __atomic_load_n(&ns->accounting, __ATOMIC_ACQUIRE);
        if (!state) continue;
        open_file* file;
        {
            spinlock_guard guard(accounting_lock);
            file = state->file;
            if (file) file_get(file);
        }
        if (!file) continue;
        accounting_record_write(state, ns, file);
        file_put(file);
    }
}

namespace {

template <typename Match>
void close_matching(Match match) {
    spinlock_guard guard(accounting_lock);
    for (;;) {
        accounting_state* found = nullptr;
        list_for_each_entry(s, &accounting_active_list, accounting_state, active_link) {
            if (s->file && match(s->file)) {
                found = s;
                break;
            }
        }
        if (!found) return;
        accounting_file_switch(found, nullptr, nullptr);
    }
}

}  // namespace

void accounting_close_for_mount(mount_public* mount) {
    close_matching([mount](open_file* f) { return f->path.mount == mount; });
}

void accounting_close_for_superblock(superblock_record* sb) {
    close_matching([sb](open_file* f) { return f->path.mount && f->path.mount->sb == sb; });
}

void accounting_close_for_namespace(id_namespace* ns) {
    accounting_state* state;
    {
        spinlock_guard guard(accounting_lock);
        state = ns->accounting;
        if (!state) return;
        if (state->file) accounting_file_switch(state, nullptr, nullptr);
        ns->accounting = nullptr;
    }
    object_free(state);
}

// Three numbers: resume and suspend percentages (0 to 100, resume not below suspend) and the
// check interval in seconds (1 to a day). A bad triple changes nothing.
int accounting_params_setting(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    accounting_params_record value = accounting_params;
    tunable_entry local = *e;
    local.data = &value;
    local.max_length = sizeof value;
    local.bound_min = nullptr;
    local.bound_max = nullptr;
    if (write && !capability_check(capability_sys_admin)) return -eperm;
    int r = setting_int_vector(&local, write, buffer, length, position);
    if (r || !write) return r;
    if (value.resume_percent < 0 || value.resume_percent > 100 || value.suspend_percent < 0 ||
        value.suspend_percent > 100 || value.resume_percent < value.suspend_percent || value.check_seconds < 1 ||
        value.check_seconds > check_seconds_most)
        return -einval;
    spinlock_guard guard(accounting_lock);
    accounting_params = value;
    return 0;
}

}  // namespace kern
