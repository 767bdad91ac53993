// The kernel's own tunables, published in the tree at start-up under kernel/, vm/ and fs/.
// The owners keep their entries; the tables here are copies made once those exist.
#include "memory/huge/huge_pages.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/kernel/name_change_poll.h"
#include "core/kernel/reboot.h"
#include "core/kernel/user_helper.h"
#include "core/log/taint.h"
#include "core/process/process_id.h"
#include "memory/cache/dirty_limits.h"
#include "memory/pages/zone_setup.h"
#include "memory/reclaim/reclaim.h"
#include "pseudofs/tunables.h"
#include "sched/classes/fair.h"
#include "sched/rcu/rcu.h"
#include "services/module_signature.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/pipes/pipe.h"
#include "vfs/writeback/sync_calls.h"
#include "services/process_accounting.h"

namespace kern {

namespace {

// A process id is at least past the ones start-up takes and at most the map's size.
constexpr s32 id_max_least = 301;
constexpr s32 id_max_most = id_max_limit;
// Room for the standard streams at least; the table's largest size at most.
constexpr u32 open_files_least = 64;
constexpr u32 open_files_most = 1024 * 1024;

// The scheduler's scaled settings keep their own bounds and dependents: a value outside them
// is refused with -22.
int fair_setting_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    auto* f = static_cast<const fair_setting_entry*>(e->data);
    u32 value = 0;
    fair_tunables_setting_handler(f, 0, &value);
    tunable_entry local = *e;
    local.data = &value;
    local.bound_min = local.bound_max = nullptr;  // the scheduler checks its own bounds
    int r = setting_ulong_vector_minmax(&local, write, buffer, length, position);
    if (write && !r) r = fair_tunables_setting_handler(f, 1, &value);
    return r;
}

tunable_entry kernel_table[6];
tunable_entry user_helper_table[3];
tunable_entry vm_table[13];
tunable_entry fs_table[3];

void fill(tunable_entry* table, const tunable_entry* const* entries, u32 n) {
    for (u32 i = 0; i < n; i++) table[i] = *entries[i];
    table[n] = {};
}

}  // namespace

namespace {
s32 magic_key_word = 1;
}  // namespace

int tunables_kernel_register() {
    static tunable_entry id_max_entry = {.name = "id_max", .data = &id_max, .max_length = 4, .mode = 0644,
                                         .handler = setting_int_vector_minmax, .bound_min = &id_max_least,
                                         .bound_max = &id_max_most};
    static tunable_entry fair_entries[3];
    static char fair_names[3][32];
    for (u32 i = 0; i < 3; i++) {
        const fair_setting_entry& f = fair_setting_entries[i];
        memcpy(fair_names[i], "sched_", 6);
        strlcpy(fair_names[i] + 6, f.name, sizeof fair_names[i] - 6);
        fair_entries[i] = {.name = fair_names[i], .data = const_cast<fair_setting_entry*>(&f), .max_length = 4,
                           .mode = 0644, .handler = fair_setting_handler};
    }
    const tunable_entry* kernel[] = {&rcu_stall_timeout_setting, &id_max_entry, &fair_entries[0], &fair_entries[1],
                                     &fair_entries[2]};
    fill(kernel_table, kernel, 5);

    static tunable_entry bounding = {.name = "bounding", .data = reinterpret_cast<void*>(user_helper_caps_bounding),
                                     .max_length = 8, .mode = 0600, .handler = user_helper_caps_setting};
    static tunable_entry inheritable = {.name = "inheritable",
                                        .data = reinterpret_cast<void*>(user_helper_caps_inheritable),
                                        .max_length = 8, .mode = 0600, .handler = user_helper_caps_setting};
    const tunable_entry* helper[] = {&bounding, &inheritable};
    fill(user_helper_table, helper, 2);

    const tunable_entry* vm[] = {&free_floor_kb_setting, &lower_zone_ratio_setting, &cpu_list_fraction_setting,
                                 &dirty_setting_entries[0], &dirty_setting_entries[1], &dirty_setting_entries[2],
                                 &dirty_setting_entries[3], &drop_caches_setting, &unevictable_scan_setting_entry,
                                 &huge_total_setting_entry, &huge_overcommit_setting_entry, &huge_movable_setting_entry};
    fill(vm_table, vm, 12);

    static tunable_entry open_files = {.name = "open_files_max", .data = &open_files_max, .max_length = 4,
                                       .mode = 0644, .handler = setting_ulong_vector_minmax,
                                       .bound_min = &open_files_least, .bound_max = &open_files_most};
    const tunable_entry* fs[] = {&pipe_size_limit_setting, &open_files};
    fill(fs_table, fs, 2);

    if (!tunables_register_path("kernel", kernel_table) ||
        !tunables_register_path("kernel/user_helper", user_helper_table) ||
        !tunables_register_path("vm", vm_table) || !tunables_register_path("fs", fs_table))
        return -enomem;
    // Taint only grows and the keyboard's signal target is the administrator's to choose.
    static tunable_entry specials[] = {
        {.name = "tainted", .data = &taint_bits, .max_length = 4, .mode = 0644, .handler = setting_taint_write},
        {.name = "keyboard_signal_pid", .data = &keyboard_signal_target, .max_length = 4, .mode = 0600,
         .handler = setting_kill_target_pid},
        {.name = "magic_key", .data = &magic_key_word, .max_length = 4, .mode = 0644,
         .handler = setting_int_vector_reapply},
        // Module loading can be switched off, and unsigned modules refused, but neither undone.
        {.name = "modules_disabled", .data = &modules_disabled, .max_length = 4, .mode = 0644,
         .handler = modules_disabled_setting},
        {.name = "signature_enforce", .data = &signature_enforce, .max_length = 4, .mode = 0644,
         .handler = signature_enforce_setting},
        // Resume and suspend percentages and the free-space check interval, checked as a triple.
        {.name = "accounting", .data = &accounting_params, .max_length = 12, .mode = 0644,
         .handler = accounting_params_setting},
        {},
    };
    if (!tunables_register_path("kernel", specials)) return -enomem;
    return host_identity_settings_register();
}

}  // namespace kern
