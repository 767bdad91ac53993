// Task statistics over generic netlink: requests for a task's or a thread group's figures,
// per-CPU listeners for exit notifications, and the group aggregate that collects the figures
// of threads that exited before the last one.
#include "services/task_stats.h"

#include "base/lib/range_list.h"
#include "base/lib/string.h"
#include "base/init_calls.h"
#include "base/percpu.h"
#include "core/identity/credentials.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/process/process_id.h"
#include "core/process/task_address_space.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "irq_time/time/timekeeping.h"
#include "memory/objects/sized_alloc.h"
#include "memory/space/address_space.h"
#include "sched/classes/nice.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/rwsem.h"
#include "services/delay_accounting.h"
#include "services/netlink/generic_netlink.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"

namespace kern {

namespace {

constexpr u32 task_flag_dumped_core = 0x200;
constexpr u32 status_core_dumped = 0x80;
constexpr u32 ticks_to_us = 10000;  // 100 ticks a second

static_assert(netlink_attr_size(0) + netlink_attr_size(4) + netlink_attr_size(sizeof(task_stats_record)) ==
              task_stats_one_payload);

struct listener_list {
    rw_semaphore_record sem;
    list_node list;
};

listener_list listeners[max_cpus];
u32 exit_sequence[max_cpus];
bool family_registered;

// Every command needs the administration capability: a listener sees every task that exits
// on its CPUs, and a request any task's figures.
constexpr genl_operation task_stats_ops[] = {
    {.command = task_stats_cmd_get, .needs_admin = 1, .handler = task_stats_command},
    {.command = group_stats_cmd_get, .needs_admin = 1, .handler = group_stats_command},
};
// Ids and descriptors are 32-bit; the CPU lists' lengths are checked by their parser.
constexpr u16 task_stats_min_lengths[] = {0, 4, 4, 0, 0};

u64 pack64(const u32 w[2]) { return u64(w[1]) << 32 | w[0]; }

netlink_message* task_stats_reply_prepare(u8 command, u32 size, u32 sequence) {
    netlink_message* msg = netlink_message_alloc(size);
    if (msg) genl_message_put(msg, task_stats_family.id, 0, sequence, command, task_stats_family.version);
    return msg;
}

// An aggregate of the kind `id_type` names (pid or tgid) holding the id and room for a record:
// the record's attribute, or null when the message has no room.
netlink_attr* task_stats_reply_attrs(netlink_message* msg, u16 id_type, u32 id) {
    u16 aggr = id_type == task_stats_attr_pid ? task_stats_attr_aggr_pid : task_stats_attr_aggr_tgid;
    netlink_attr* nest = netlink_nest_start(msg, aggr);
    if (!nest || netlink_attr_put_u32(msg, id_type, id)) return nullptr;
    netlink_attr* record = netlink_attr_reserve(msg, task_stats_attr_stats, sizeof(task_stats_record));
    if (!record) return nullptr;
    netlink_nest_end(msg, nest);
    return record;
}

// The message's records sit 4 bytes past 8-aligned offsets: they are filled aside and copied.
void record_store(netlink_attr* attr, const task_stats_record* r) { memcpy(netlink_attr_data(attr), r, sizeof *r); }

int task_stats_reply_send(netlink_message* msg, u32 port) {
    netlink_message_finish(msg);
    return netlink_unicast(msg, port);
}

task_record* task_find_get(s32 number) {
    id_namespace* ns = task_id_namespace(current_task());
    if (!ns) ns = &initial_id_namespace;
    rcu_reader_enter();
    task_record* t = nullptr;
    if (process_id_record* rec = id_record_lookup_ns(number, ns)) t = id_record_first_task(rec, id_link_task);
    if (t) task_record_get(t);
    rcu_reader_exit();
    return t;
}

// The running task's view of an id: its own namespace's number.
u32 number_seen(const task_record* t) {
    id_namespace* ns = task_id_namespace(current_task());
    return u32(task_number_ns(t, id_link_task, ns ? ns : &initial_id_namespace));
}

int pid_command(genl_info* info, s32 pid) {
    netlink_message* msg = task_stats_reply_prepare(task_stats_cmd_new, task_stats_one_payload, info->sequence);
    if (!msg) return -enomem;
    netlink_attr* attr = task_stats_reply_attrs(msg, task_stats_attr_pid, u32(pid));
    if (!attr) {
        netlink_message_free(msg);
        return -einval;
    }
    task_record* t = task_find_get(pid);
    if (!t) {
        netlink_message_free(msg);
        return -esrch;
    }
    task_stats_record r;
    task_stats_fill(t, &r);
    task_record_put(t);
    record_store(attr, &r);
    return task_stats_reply_send(msg, info->port);
}

int tgid_command(genl_info* info, s32 tgid) {
    netlink_message* msg = task_stats_reply_prepare(task_stats_cmd_new, task_stats_one_payload, info->sequence);
    if (!msg) return -enomem;
    netlink_attr* attr = task_stats_reply_attrs(msg, task_stats_attr_tgid, u32(tgid));
    if (!attr) {
        netlink_message_free(msg);
        return -einval;
    }
    task_record* first = task_find_get(tgid);
    u32 flags = 0;
    signal_handler_table* h = first ? task_handler_table_lock(first, &flags) : nullptr;
    if (!h) {
        if (first) task_record_put(first);
        netlink_message_free(msg);
        return -esrch;
    }
    task_stats_record r;
    memset(&r, 0, sizeof r);
    if (auto* aggregate = static_cast<task_stats_record*>(first->signal_record->task_stats)) r = *aggregate;
    task_record* t = first;
    do {
        // Exited threads are in the aggregate already.
        if (!t->exit_phase) {
            if (delay_accounting_on) delay_stats_add(&r, t);
            r.voluntary_switches += t->voluntary_switches;
            r.involuntary_switches += t->involuntary_switches;
        }
        t = thread_group_next(t);
    } while (t != first);
    task_handler_table_unlock(h, flags);
    task_record_put(first);
    r.version = task_stats_version;
    record_store(attr, &r);
    return task_stats_reply_send(msg, info->port);
}

void listeners_remove_invalid(listener_list* l) {
    rw_sem_write(&l->sem);
    list_for_each_entry_safe(s, n, &l->list, task_stats_listener, link) {
        if (__atomic_load_n(&s->valid, __ATOMIC_RELAXED)) continue;
        list_del(&s->link);
        object_free(s);
    }
    rw_sem_release_write(&l->sem);
}

// Sends msg to every listener of the CPU, the last one getting msg itself.
void listeners_send(netlink_message* msg, int cpu) {
    listener_list* l = &listeners[cpu];
    bool marked = false;
    rw_sem_read(&l->sem);
    list_for_each_entry(s, &l->list, task_stats_listener, link) {
        netlink_message* next = nullptr;
        if (!list_is_last(&s->link, &l->list)) {
            next = netlink_message_clone(msg);
            if (!next) break;
        }
        if (netlink_unicast(msg, s->port) == -econnrefused) {
            __atomic_store_n(&s->valid, 0, __ATOMIC_RELAXED);
            marked = true;
        }
        msg = next;
    }
    rw_sem_release_read(&l->sem);
    netlink_message_free(msg);
    if (marked) listeners_remove_invalid(l);
}

}  // namespace

genl_family task_stats_family = {
    .name = "task_stats",
    .version = 1,
    .max_attr = 4,
    .attr_min_lengths = task_stats_min_lengths,
    .ops = task_stats_ops,
    .op_count = KERN_ARRAY_SIZE(task_stats_ops),
};

int task_stats_cpulist_parse(const netlink_attr* attr, u32* mask) {
    if (attr->length > task_stats_cpulist_max) return -e2big;
    if (attr->length < sizeof(netlink_attr) + 1) return -einval;
    u32 n = netlink_attr_payload_length(attr);
    char* text = static_cast<char*>(sized_alloc(n + 1, alloc_kernel));
    if (!text) return -enomem;
    memcpy(text, netlink_attr_data(attr), n);
    text[n] = 0;
    int r = range_list_parse(text, mask);
    object_free(text);
    return r;
}

int task_stats_listener_update(u32 port, u32 mask, bool add) {
    if (mask & ~cpu_possible_word) return -einval;
    int result = 0;
    if (add) {
        for (int cpu = 0; cpu < max_cpus; cpu++) {
            if (!(mask & (1u << cpu))) continue;
            auto* s = static_cast<task_stats_listener*>(sized_alloc(sizeof(task_stats_listener), alloc_kernel));
            if (!s) {
                // What was added for this mask is taken back, and the caller told.
                result = -enomem;
                break;
            }
            s->port = port;
            s->valid = 1;
            listener_list* l = &listeners[cpu];
            rw_sem_write(&l->sem);
            bool present = false;
            list_for_each_entry(o, &l->list, task_stats_listener, link) if (o->port == port && o->valid) present = true;
            if (!present) list_add(&s->link, &l->list);
            rw_sem_release_write(&l->sem);
            if (present) object_free(s);
        }
        if (!result) return 0;
    }
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!(mask & (1u << cpu))) continue;
        listener_list* l = &listeners[cpu];
        rw_sem_write(&l->sem);
        list_for_each_entry_safe(s, n, &l->list, task_stats_listener, link) {
            if (s->port != port) continue;
            list_del(&s->link);
            object_free(s);
            break;
        }
        rw_sem_release_write(&l->sem);
    }
    return result;
}

int task_stats_command(netlink_message*, genl_info* info) {
    const netlink_attr** a = info->attrs;
    for (u16 type : {task_stats_attr_register_cpus, task_stats_attr_deregister_cpus}) {
        if (!a[type]) continue;
        u32 mask;
        if (int r = task_stats_cpulist_parse(a[type], &mask)) return r;
        return task_stats_listener_update(info->port, mask, type == task_stats_attr_register_cpus);
    }
    if (a[task_stats_attr_pid]) return pid_command(info, s32(netlink_attr_u32(a[task_stats_attr_pid])));
    if (a[task_stats_attr_tgid]) return tgid_command(info, s32(netlink_attr_u32(a[task_stats_attr_tgid])));
    return -einval;
}

int group_stats_command(netlink_message*, genl_info* info) {
    const netlink_attr* fd_attr = info->attrs[group_stats_attr_fd];
    if (!fd_attr) return -einval;
    // A kernel caller without a descriptor table has no descriptor open.
    if (!current_task()->files) return 0;
    open_file* file = file_from_descriptor(netlink_attr_u32(fd_attr));
    if (!file) return 0;
    int result = -enomem;
    netlink_message* msg =
        task_stats_reply_prepare(group_stats_cmd_new, netlink_attr_size(sizeof(group_stats_record)), info->sequence);
    netlink_attr* attr = msg ? netlink_attr_reserve(msg, group_stats_attr_stats, sizeof(group_stats_record)) : nullptr;
    if (attr) {
        group_stats_record counts;
        memset(&counts, 0, sizeof counts);
        result = group_stats_build(&counts, file->path.entry);
        memcpy(netlink_attr_data(attr), &counts, sizeof counts);
    }
    if (result) {
        netlink_message_free(msg);
    } else {
        result = task_stats_reply_send(msg, info->port);
    }
    file_put(file);
    return result;
}

void task_stats_basic_fill(task_record* t, task_stats_record* r) {
    s64 run = mono_time_ns() - s64(pack64(t->monotonic_start));
    u64 elapsed_us = run > 0 ? u64(run) / 1000 : 0;
    r->elapsed_us = elapsed_us;
    r->start_time_s = u32(wall_seconds() - s32(elapsed_us / 1000000));
    bool leader = !t->leader_task || t->leader_task == t;
    u32 flags = __atomic_load_n(&t->task_flags, __ATOMIC_RELAXED);
    if (leader) {
        r->exit_code = t->exit_status_word;
        if (flags & task_flag_forked_no_exec) r->flags |= task_stats_flag_forked;
    }
    if (flags & task_flag_used_privilege) r->flags |= task_stats_flag_superuser;
    if ((flags & task_flag_dumped_core) || (leader && (t->exit_status_word & status_core_dumped)))
        r->flags |= task_stats_flag_core_dump;
    if (flags & task_flag_signaled) r->flags |= task_stats_flag_killed;
    r->nice = s8(task_nice(t));
    r->sched_policy = u8(t->sched_policy);
    rcu_reader_enter();
    r->process_id = number_seen(t);
    if (const credentials* c = t->real_credentials) {
        r->real_user_id = c->real_uid;
        r->real_group_id = c->real_gid;
    }
    // A task already unhashed has no parent to speak of.
    task_record* parent = __atomic_load_n(&t->natural_parent, __ATOMIC_ACQUIRE);
    if (parent && task_id_record(t, id_link_task)) {
        id_namespace* ns = task_id_namespace(current_task());
        r->parent_group_id = u32(task_process_number_ns(parent, ns ? ns : &initial_id_namespace));
    }
    rcu_reader_exit();
    r->user_time_us = u64(t->user_time) * ticks_to_us;
    r->system_time_us = u64(t->system_time) * ticks_to_us;
    r->user_time_scaled_us = u64(t->user_time_scaled) * ticks_to_us;
    r->system_time_scaled_us = u64(t->system_time_scaled) * ticks_to_us;
    r->minor_faults = t->minor_faults;
    r->major_faults = t->major_faults;
    static_assert(sizeof t->command_name <= sizeof r->command_name);
    memcpy(r->command_name, t->command_name, sizeof t->command_name);
}

void task_stats_extended_fill(task_record* t, task_stats_record* r) {
    // Page-microseconds to megabyte-microseconds: x 4096 / 1048576.
    r->resident_integral = t->memory_integral_rss >> 8;
    r->virtual_integral = t->memory_integral_vm >> 8;
    if (address_space_record* space = t->own_address_space) {
        s32 now = space->resident[resident_file] + space->resident[resident_anon];
        u32 resident = now > 0 ? u32(now) : 0;
        if (space->hiwater_resident > resident) resident = space->hiwater_resident;
        u32 total = space->total_pages > space->hiwater_total ? space->total_pages : space->hiwater_total;
        r->resident_high_water_kb = u64(resident) * 4;
        r->virtual_high_water_kb = u64(total) * 4;
    }
    u64* io = &r->chars_read;
    for (int i = 0; i < 7; i++) io[i] = t->io_accounting[i] & ~u64(1023);
}

void task_stats_fill(task_record* t, task_stats_record* r) {
    memset(r, 0, sizeof *r);
    if (delay_accounting_on) delay_stats_add(r, t);
    r->version = task_stats_version;
    r->voluntary_switches = t->voluntary_switches;
    r->involuntary_switches = t->involuntary_switches;
    task_stats_basic_fill(t, r);
    task_stats_extended_fill(t, r);
}

void task_stats_exit_send(task_record* t, bool group_dead) {
    if (!__atomic_load_n(&family_registered, __ATOMIC_ACQUIRE)) return;
    process_signal_record* sig = t->signal_record;
    signal_handler_table* h = t->handler_table;
    u32 size = task_stats_one_payload;
    task_stats_record* aggregate = nullptr;
    if (sig && h) {
        aggregate = static_cast<task_stats_record*>(__atomic_load_n(&sig->task_stats, __ATOMIC_ACQUIRE));
        bool alone = thread_group_next(t) == t;
        if (!aggregate && !alone) {
            auto* fresh = static_cast<task_stats_record*>(sized_alloc(sizeof(task_stats_record), alloc_kernel | alloc_zero));
            {
                spinlock_irqsave_guard guard(h->lock);
                if (!sig->task_stats && fresh) {
                    sig->task_stats = fresh;
                    fresh = nullptr;
                }
                aggregate = static_cast<task_stats_record*>(sig->task_stats);
            }
            if (fresh) object_free(fresh);   // a racing thread installed one first
        }
        if (aggregate) {
            size = 2 * task_stats_one_payload;
            spinlock_irqsave_guard guard(h->lock);
            if (delay_accounting_on) delay_stats_add(aggregate, t);
        }
    }

    int cpu = this_cpu_id();
    if (list_empty(&listeners[cpu].list)) return;
    u32 sequence = __atomic_fetch_add(&exit_sequence[cpu], 1, __ATOMIC_RELAXED);
    netlink_message* msg = task_stats_reply_prepare(task_stats_cmd_new, size, sequence);
    if (!msg) return;
    netlink_attr* attr = task_stats_reply_attrs(msg, task_stats_attr_pid, number_seen(t));
    if (!attr) {
        netlink_message_free(msg);
        return;
    }
    task_stats_record r;
    task_stats_fill(t, &r);
    record_store(attr, &r);
    if (aggregate && group_dead) {
        u32 tgid = number_seen(t->leader_task ? t->leader_task : t);
        netlink_attr* group = task_stats_reply_attrs(msg, task_stats_attr_tgid, tgid);
        if (!group) {
            netlink_message_free(msg);
            return;
        }
        {
            spinlock_irqsave_guard guard(h->lock);
            r = *aggregate;
        }
        record_store(group, &r);
    }
    netlink_message_finish(msg);
    listeners_send(msg, cpu);
}

void task_stats_group_free(process_signal_record* sig) {
    if (sig->task_stats) object_free(sig->task_stats);
    sig->task_stats = nullptr;
}

int task_stats_init() {
    for (listener_list& l : listeners) {
        rw_sem_init(&l.sem);
        list_init(&l.list);
    }
    if (int r = genl_family_register(&task_stats_family)) return r;
    __atomic_store_n(&family_registered, true, __ATOMIC_RELEASE);
    return 0;
}
KERN_INIT_CALL(task_stats_init);

#if !KERN_IMAGE
u32 task_stats_listener_count(int cpu) {
    rw_sem_read(&listeners[cpu].sem);
    u32 n = u32(list_count(&listeners[cpu].list));
    rw_sem_release_read(&listeners[cpu].sem);
    return n;
}

void task_stats_forget() {
    for (listener_list& l : listeners) {
        list_for_each_entry_safe(s, n, &l.list, task_stats_listener, link) object_free(s);
        list_init(&l.list);
    }
}
#endif

}  // namespace kern
