// The arm switch. Disarming takes every breakpoint out of the code and arming puts back those
// of probes neither gone nor disabled; a probe the machinery exempts is left as it is both
// ways. Lock order: probe_mutex, then (inside probe_text_begin) text_patch_mutex.
#include "trace/probe_switch.h"

#include "base/log.h"
#include "base/probes/probe.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "pseudofs/debug_fs.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/simple_fs.h"

namespace kern {

namespace {

bool switchable(const probe_record* p) {
    return !(p->flags & (probe_flag_gone | probe_flag_disabled)) && !probe_is_exempt(p);
}

// Under text_patch_mutex (probe_text_begin takes it).
void each_switchable(void (*op)(probe_record*)) {
    probe_text_begin();
    for (probe_record* head : probe_table)
        for (probe_record* p = head; p; p = p->hash_next)
            if (switchable(p)) op(p);
    probe_text_end();
}

}  // namespace

void probes_arm_all() {
    mutex_acquire(&probe_mutex);
    if (probes_disarmed) {
        each_switchable(probe_arm);
        probes_disarmed = 0;
        log_printf(KERN_INFO "dynamic probes armed\n");
    }
    mutex_release(&probe_mutex);
}

void probes_disarm_all() {
    mutex_acquire(&probe_mutex);
    if (!probes_disarmed) {
        probes_disarmed = 1;
        log_printf(KERN_INFO "dynamic probes disarmed\n");
        each_switchable(probe_disarm);
    }
    mutex_release(&probe_mutex);
}

long probes_enable_read(open_file*, char* user_buffer, u32 count, s64* position) {
    const char text[2] = {probes_disarmed ? '0' : '1', '\n'};
    return buffer_copy_to_user(user_buffer, count, position, text, 2);
}

long probes_enable_write(open_file*, const char* user_buffer, u32 count, s64*) {
    // Nothing written leaves no first byte to look at.
    if (!count) return -22;
    char text[32];
    u32 n = count < 31 ? count : 31;
    if (copy_from_user_space(text, user_buffer, n)) return -14;
    switch (text[0]) {
    case 'y': case 'Y': case '1': probes_arm_all(); break;
    case 'n': case 'N': case '0': probes_disarm_all(); break;
    default: break;
    }
    return long(count);
}

namespace {

const file_ops probes_enable_fops = {.read = probes_enable_read, .write = probes_enable_write};
u32 switch_made;

}  // namespace

void probe_switch_files_create() {
    if (!debug_fs_ready() || __atomic_exchange_n(&switch_made, 1u, __ATOMIC_ACQ_REL)) return;
    direntry* dir = debug_fs_dir_create("probes", nullptr);
    if (is_err_or_null(dir) || is_err_or_null(debug_fs_file_create("enabled", 0644, dir, nullptr, &probes_enable_fops)))
        log_printf(KERN_WARNING "probes: could not create the arm switch\n");
}

}  // namespace kern
