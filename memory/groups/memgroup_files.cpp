// The control files of a memory group: the counter's members, the statistics, and the
// settings (hierarchy, swap weight, charge moving, out-of-memory control). A file's private
// value holds the counter in its high half (0 memory, 2 out-of-memory control) and the member
// in its low half.
#include "base/assertion.h"
#include "base/lib/format.h"
#include "memory/groups/memgroup.h"
#include "memory/pages/page_record.h"
#include "memory/reclaim/lru.h"
#include "vfs/events/event_counter.h"

namespace kern {

namespace {

// Serves the control files of a memory group by mapping each file name to handlers that work on
// the group's record. The table near the end binds names to handlers, and memgroup_files_populate
// hands it to the group core for a control group. A handler finds the record through mg, and the
// counter files also take from the private value which member they show. Writes to the shared
// settings hold the group tree lock across check and store, while limit text goes to
// memgroup_limit_text_write, which relies on the counter's own lock.
enum file_member : u32 { fm_usage = 0, fm_max_usage = 1, fm_limit = 2, fm_failcnt = 3, fm_soft_limit = 4 };
constexpr u32 kind_memory = 0, kind_oom = 2;
// The two halves must not overlap, so a member has to stay below 65536: private_of(kind_oom, 0) is
// 0x20000, while private_of(kind_memory, fm_soft_limit) is just 4.
constexpr uptr private_of(u32 kind, u32 member) { return (uptr(kind) << 16) | member; }
u32 kind_of(const group_control_file* f) { return u32(f->private_value >> 16); }
u32 member_of(const group_control_file* f) { return u32(f->private_value & 0xffff); }

// Any number without a case of its own reads as the soft limit, so a new member needs a case here.
int counter_member(u32 member) {
    switch (member) {
    case fm_usage: return resource_usage;
    case fm_max_usage: return resource_max_usage;
    case fm_limit: return resource_limit;
    case fm_failcnt: return resource_failcnt;
    default: return resource_soft_limit;
    }
}

memgroup_record* mg(control_group* cg) { return memgroup_of_group(cg); }

u64 counter_read(control_group* cg, const group_control_file* f) {
    memgroup_record* g = mg(cg);
    // Usage takes a detour because the root's counter is never charged; memgroup_usage_read adds
    // up page statistics for the root instead.
    if (member_of(f) == fm_usage) return memgroup_usage_read(g);
    return resource_counter_read(&g->usage, counter_member(member_of(f)));
}

int counter_reset(control_group* cg, u32 event) {
    memgroup_record* g = mg(cg);
    spinlock_irqsave_guard guard(&g->usage.lock);
    // The peak restarts from the current usage, not from zero, since a peak below the usage would
    // be false. The lock keeps the usage from changing between the read and the store.
    if ((event & 0xffff) == fm_max_usage)
        g->usage.max_usage = g->usage.usage;
    else
        g->usage.failcnt = 0;
    return 0;
}

int limit_write(control_group* cg, const group_control_file* f, const char* text) {
    return memgroup_limit_text_write(mg(cg), int(member_of(f)), text);
}

// A setting that the subtree shares: refused under a hierarchical parent and, for a
// hierarchical group, once it has children.
bool shared_setting_locked(control_group* cg) {
    memgroup_record* g = mg(cg);
    if (cg->parent && mg(cg->parent)->hierarchical) return true;
    // A group that is not hierarchical passes here even with children, because their counters are
    // not linked to its own.
    return g->hierarchical && !list_empty(&cg->children);
}

u64 hierarchical_read(control_group* cg, const group_control_file*) { return mg(cg)->hierarchical; }

// Children link their counters to the parent's when their records are made, so the flag may change
// only while there are none; a later switch would leave existing children unlinked. Writing the
// value already set is refused under the same conditions.
int hierarchical_write(control_group* cg, const group_control_file*, u64 v) {
    if (v > 1) return -einval;
    if (!group_tree_lock_live(cg)) return -enodev;
    int err = 0;
    memgroup_record* g = mg(cg);
    if (cg->parent && mg(cg->parent)->hierarchical)
        err = -einval;
    else if (!list_empty(&cg->children))
        err = -ebusy;
    else
        g->hierarchical = u8(v);
    group_tree_unlock();
    return err;
}

u64 swap_weight_read(control_group* cg, const group_control_file*) {
    memgroup_record* g = mg(cg);
    // The root shows the global weight, not the copy its record got at creation.
    return g == memgroup_root ? u64(reclaim_swap_weight) : g->swap_weight;
}

int swap_weight_write(control_group* cg, const group_control_file*, u64 v) {
    // The top group is refused because its weight is read from the global, so a stored value would
    // have no effect on what swap_weight_read shows.
    if (v > 100 || !cg->parent) return -einval;
    if (!group_tree_lock_live(cg)) return -enodev;
    int err = shared_setting_locked(cg) ? -einval : 0;
    if (!err) mg(cg)->swap_weight = u32(v);
    group_tree_unlock();
    return err;
}

u64 move_charge_read(control_group* cg, const group_control_file*) { return mg(cg)->move_charge; }

// No check of parent or children is needed: record_make starts a child at 0 instead of copying
// this value.
int move_charge_write(control_group* cg, const group_control_file*, u64 v) {
    if (v > 3) return -einval;
    if (!group_tree_lock_live(cg)) return -enodev;
    mg(cg)->move_charge = u32(v);
    group_tree_unlock();
    return 0;
}

int oom_control_read(control_group* cg, const group_control_file*, void* printer, group_map_line_fn line) {
    memgroup_record* g = mg(cg);
    if (int err = line(printer, "kill_disabled", __atomic_load_n(&g->oom_kill_disabled, __ATOMIC_ACQUIRE))) return err;
    return line(printer, "under_oom", memgroup_under_oom(g) ? 1 : 0);
}

int oom_control_write(control_group* cg, const group_control_file*, u64 v) {
    if (v > 1 || !cg->parent) return -einval;
    if (!group_tree_lock_live(cg)) return -enodev;
    int err = shared_setting_locked(cg) ? -einval : 0;
    memgroup_record* g = mg(cg);
    if (!err) {
        // The flag is stored before memgroup_oom_recover runs, so that whatever the call sets
        // going already finds the killer enabled. Writing 1 needs no recovery. The release store
        // pairs with the acquire load in oom_control_read.
        __atomic_store_n(&g->oom_kill_disabled, u32(v), __ATOMIC_RELEASE);
        if (!v) memgroup_oom_recover(g);
    }
    group_tree_unlock();
    return err;
}

// The order must match the indexes memgroup_stat_collect fills. Slot 5 has no name and is skipped
// when printing; from slot 8 on, the names follow the numbers of the LRU lists.
const char* const stat_names[memgroup_stat_totals] = {
    "cached_bytes",      "anonymous_bytes",     "mapped_file_bytes", "charge_events",
    "uncharge_events",   nullptr,               "page_faults",       "major_page_faults",
    "inactive_anonymous_bytes", "active_anonymous_bytes", "inactive_file_bytes", "active_file_bytes",
    "unevictable_bytes",
};

int stat_show(control_group* cg, const group_control_file*, void* printer, group_map_line_fn line) {
    memgroup_record* g = mg(cg);
    u64 own[memgroup_stat_totals] = {};
    memgroup_stat_collect(g, own);
    for (int i = 0; i < memgroup_stat_totals; i++)
        if (stat_names[i])
            if (int err = line(printer, stat_names[i], own[i])) return err;
    // The limit that really bounds the group: the lowest on the way up while groups share it.
    u64 limit = resource_counter_read(&g->usage, resource_limit);
    // The climb ends at the first group that is not hierarchical or whose counter has no parent. A
    // group limited to 300 MB under a hierarchical parent limited to 200 MB reports 200 MB.
    for (memgroup_record* m = g; m->hierarchical && memgroup_parent(m);) {
        m = memgroup_parent(m);
        u64 l = resource_counter_read(&m->usage, resource_limit);
        if (l < limit) limit = l;
    }
    if (int err = line(printer, "subtree_limit", limit)) return err;
    u64 all[memgroup_stat_totals] = {};
    // Each call drops the reference on the group passed in, so the walk must run to its end or be
    // closed with memgroup_iter_break. Summing everything before printing lets a failing line
    // return without a reference left behind. A non-root group that is not hierarchical yields
    // just itself.
    for (memgroup_record* m = memgroup_iter(g, nullptr, nullptr); m; m = memgroup_iter(g, m, nullptr))
        memgroup_stat_collect(m, all);
    // The longest result, subtree_inactive_anonymous_bytes, takes 32 characters and the
    // terminator.
    char name[48];
    for (int i = 0; i < memgroup_stat_totals; i++) {
        if (!stat_names[i]) continue;
        snprintf(name, sizeof name, "subtree_%s", stat_names[i]);
        if (int err = line(printer, name, all[i])) return err;
    }
    return 0;
}

int usage_event_register(control_group* cg, const group_control_file*, void* counter, const char* args) {
    return memgroup_threshold_register(mg(cg), false, static_cast<event_counter_context*>(counter), args);
}
void usage_event_unregister(control_group* cg, const group_control_file*, void* counter) {
    memgroup_threshold_unregister(mg(cg), false, static_cast<event_counter_context*>(counter));
}
int oom_event_register(control_group* cg, const group_control_file* f, void* counter, const char*) {
    KERN_ASSERT(kind_of(f) == kind_oom);
    return memgroup_oom_event_register(mg(cg), static_cast<event_counter_context*>(counter));
}
void oom_event_unregister(control_group* cg, const group_control_file* f, void* counter) {
    KERN_ASSERT(kind_of(f) == kind_oom);
    memgroup_oom_event_unregister(mg(cg), static_cast<event_counter_context*>(counter));
}

constexpr u32 limit_text_max = 32;

// An entry without a private value holds 0, which equals the usage member, so its handlers must
// not consult it. The peak and failures entries share counter_reset, which tells them apart by the
// low half, 1 or 3.
const group_control_file memgroup_files[] = {
    {.name = "usage", .private_value = private_of(kind_memory, fm_usage), .read_u64 = counter_read,
     .register_event = usage_event_register, .unregister_event = usage_event_unregister},
    {.name = "peak", .private_value = private_of(kind_memory, fm_max_usage), .read_u64 = counter_read,
     .trigger = counter_reset},
    {.name = "limit", .private_value = private_of(kind_memory, fm_limit), .read_u64 = counter_read,
     .write_string = limit_write, .max_write_length = limit_text_max},
    {.name = "soft_limit", .private_value = private_of(kind_memory, fm_soft_limit), .read_u64 = counter_read,
     .write_string = limit_write, .max_write_length = limit_text_max},
    {.name = "failures", .private_value = private_of(kind_memory, fm_failcnt), .read_u64 = counter_read,
     .trigger = counter_reset},
    {.name = "statistics", .read_map = stat_show},
    {.name = "empty", .trigger = memgroup_empty_trigger},
    {.name = "hierarchical", .read_u64 = hierarchical_read, .write_u64 = hierarchical_write},
    {.name = "swap_weight", .read_u64 = swap_weight_read, .write_u64 = swap_weight_write},
    {.name = "move_charges", .read_u64 = move_charge_read, .write_u64 = move_charge_write},
    {.name = "oom_control", .private_value = private_of(kind_oom, 0), .read_map = oom_control_read,
     .write_u64 = oom_control_write, .register_event = oom_event_register, .unregister_event = oom_event_unregister},
};

}  // namespace

int memgroup_limit_text_write(memgroup_record* g, int member, const char* text) {
    if (g == memgroup_root) return -einval;
    u64 value;
    if (member == fm_limit) {
        if (resource_limit_parse(text, &value)) return -einval;
        // This may sleep on a mutex and reclaim pages, so no spinlock may be held here. It can
        // fail with -ebusy or -eintr.
        return memgroup_limit_set(g, value);
    }
    if (member == fm_soft_limit) {
        if (resource_limit_parse(text, &value)) return -einval;
        // A soft limit below the current usage is accepted: this path stores the value and
        // reclaims nothing.
        spinlock_irqsave_guard guard(&g->usage.lock);
        g->usage.soft_limit = s64(value);
        return 0;
    }
    return -einval;
}

// Adds to totals and does not clear them, so one array can gather a whole subtree; the caller must
// zero it first.
void memgroup_stat_collect(memgroup_record* g, u64* totals) {
    // A negative page count would turn into a huge unsigned number, so it counts as 0. With 4 KB
    // pages, -3 gives 0 and 5 gives 20480 bytes.
    auto clamp = [](s64 v) { return v > 0 ? u64(v) : 0; };
    totals[0] += clamp(memgroup_stat_read(g, mgs_cache)) << page_shift;
    totals[1] += clamp(memgroup_stat_read(g, mgs_anon)) << page_shift;
    totals[2] += clamp(memgroup_stat_read(g, mgs_file_mapped)) << page_shift;
    totals[3] += memgroup_event_read(g, mge_charge);
    totals[4] += memgroup_event_read(g, mge_uncharge);
    totals[6] += memgroup_event_read(g, mge_fault);
    totals[7] += memgroup_event_read(g, mge_major_fault);
    for (int l = 0; l < lru_list_count; l++) totals[8 + l] += memgroup_lru_count(g, 1u << l) << page_shift;
}

int memgroup_files_populate(group_subsystem_ops* ss, control_group* cg) {
    return group_control_files_add(cg, ss, memgroup_files, int(KERN_ARRAY_SIZE(memgroup_files)));
}

}  // namespace kern
