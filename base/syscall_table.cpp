// The system-call table, numbered as the published table numbers it, wired to every handler
// the kernel has; the other slots answer -38 until their handlers exist.
#include "base/syscall_table.h"

#include "base/lib/boot_option.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/identity/capability.h"
#include "core/process/task_record.h"
#include "core/identity/group_list.h"
#include "core/identity/host_identity.h"
#include "core/identity/identity_calls.h"
#include "core/log/kernel_log.h"
#include "core/identity/namespace_set.h"
#include "core/identity/personality.h"
#include "core/process/process_control.h"
#include "core/process/process_groups.h"
#include "core/process/resource_limits.h"
#include "core/signals/interval_timer.h"
#include "core/signals/signal.h"
#include "core/signals/trace.h"
#include "core/process/task_exit.h"
#include "core/process/time_calls.h"
#include "core/identity/unshare.h"
#include "core/kernel/reboot.h"
#include "core/kernel/setting.h"
#include "core/process/wait_child.h"
#include "irq_time/timers/id_calls.h"
#include "irq_time/timers/nanosleep.h"
#include "irq_time/timers/posix_timers.h"
#include "trace/perf/pmc.h"
#include "irq_time/time/system_info.h"
#include "memory/cache/access_advice.h"
#include "memory/cache/readahead.h"
#include "memory/space/mlock.h"
#include "memory/space/mmap.h"
#include "memory/space/mprotect.h"
#include "memory/space/remote_access.h"
#include "pseudofs/pathcookie.h"
#include "sched/balance/affinity.h"
#include "sched/classes/policy.h"
#include "sched/core/tick.h"
#include "sched/user_locks/user_lock.h"
#include "sched/user_locks/user_lock_pi.h"
#include "vfs/names/attr_calls.h"
#include "vfs/files/dir_read.h"
#include "vfs/exec/exec.h"
#include "vfs/pipes/fcntl.h"
#include "vfs/files/file_open.h"
#include "vfs/files/file_lock.h"
#include "vfs/files/file_status.h"
#include "vfs/pipes/ioctl.h"
#include "vfs/names/mount_calls.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_render.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/poll.h"
#include "vfs/names/xattr_calls.h"
#include "vfs/files/read_write.h"
#include "vfs/block/async_io.h"
#include "vfs/events/event_counter.h"
#include "vfs/events/event_poll.h"
#include "vfs/events/signal_fd.h"
#include "vfs/events/timer_fd.h"
#include "vfs/events/watch_notify.h"
#include "vfs/pipes/splice.h"
#include "vfs/events/access_notify.h"
#include "vfs/block/io_priority.h"
#include "vfs/writeback/sync_calls.h"
#include "x86/task/ioperm.h"
#include "x86/task/vm86.h"
#include "x86/task/ldt.h"
#include "x86/fpu/signal_frame.h"
#include "x86/task/thread_copy.h"
#include "x86/task/tls.h"
#include "x86/debug/trace_hooks.h"
#include "services/new_kernel_image.h"
#include "services/module.h"
#include "services/process_accounting.h"

namespace kern {
namespace {

// The caller's registers are bx, cx, dx, si, di: the TLS record travels in si, so the child's
// thread-id pointer comes from di.
long clone_from_registers(register_frame* f) {
    // The arguments are picked by hand because si is passed over; taking the registers in order
    // would put the TLS record where the thread-id pointer belongs. The whole frame goes along as
    // the last argument.
    return clone_call(f->bx, uptr(f->cx), f->dx, f->di, f);
}

// Evaluated at compile time, as constinit on syscall_table requires, so the table is complete
// before any code runs and an index beyond slots stops the build. A number assigned twice does
// compile, and the later line wins.
constexpr syscall_table_record table_build() {
    syscall_table_record t{};
    // Fills the whole table first, because the value-initialised slots are null and
    // syscall_dispatch calls what it finds without a null test. A number with no line below, such
    // as 17, therefore answers -enosys.
    for (auto& s : t.slots) s = syscall_entry<syscall_not_implemented>;
    auto& s = t.slots;
    // In the i386 numbering, 0 resumes an interrupted call, such as a sleep with time left. The
    // kernel puts it in the number register on the way back from a signal; programs do not
    // normally issue it.
    s[0] = syscall_entry<interrupted_call_restart>;
    // In the i386 numbering 1 ends one thread and 252 the whole thread group, so the two are not
    // interchangeable.
    s[1] = syscall_entry<exit_call>;
    s[2] = syscall_entry<fork_call>;
    s[3] = syscall_entry<read_call>;
    s[4] = syscall_entry<write_call>;
    s[5] = syscall_entry<open_call>;
    s[6] = syscall_entry<close_call>;
    // Three numbers collect a child: 7 here, 114, which can also report resource use, and 284,
    // which fills in a signal-information record.
    s[7] = syscall_entry<waitpid_call>;
    s[8] = syscall_entry<creat_call>;
    s[9] = syscall_entry<link_call>;
    s[10] = syscall_entry<unlink_call>;
    s[11] = syscall_entry<execve_call>;
    s[12] = syscall_entry<chdir_call>;
    s[13] = syscall_entry<time_call>;
    s[14] = syscall_entry<mknod_call>;
    s[15] = syscall_entry<chmod_call>;
    // The stat calls come in three generations of record layout: 18, 28 and 84, then 106 to 108,
    // then 195 to 197 with 64-bit sizes. A program is built against one of them, so a handler in
    // the wrong slot would fill the caller's buffer with the wrong layout.
    s[18] = syscall_entry<stat_old_call>;
    s[19] = syscall_entry<lseek_call>;
    s[20] = syscall_entry<getpid_call>;
    s[21] = syscall_entry<mount_call>;
    s[22] = syscall_entry<umount_old_call>;
    // The older user and group id calls pass 16-bit ids, and their 32-bit successors sit from 198
    // to 216, so setuid is both 23 and 213. Both stay wired because the width of the ids is fixed
    // by the number a program was built with.
    s[23] = syscall_entry<narrow_setuid_call>;
    s[24] = syscall_entry<narrow_getuid_call>;
    s[25] = syscall_entry<set_time_seconds_call>;
    s[26] = syscall_entry<trace_call>;
    s[27] = syscall_entry<alarm_call>;
    s[28] = syscall_entry<fstat_old_call>;
    s[29] = syscall_entry<pause_call>;
    s[30] = syscall_entry<utime_call>;
    s[33] = syscall_entry<access_call>;
    s[34] = syscall_entry<nice_call>;
    s[36] = syscall_entry<sync_call>;
    s[37] = syscall_entry<kill_call>;
    s[38] = syscall_entry<rename_call>;
    s[39] = syscall_entry<mkdir_call>;
    s[40] = syscall_entry<rmdir_call>;
    s[41] = syscall_entry<dup_call>;
    s[42] = syscall_entry<pipe_call>;
    s[43] = syscall_entry<times_call>;
    s[45] = syscall_entry<break_syscall>;
    s[46] = syscall_entry<narrow_setgid_call>;
    s[47] = syscall_entry<narrow_getgid_call>;
    s[48] = syscall_entry<signal_simple_call>;
    s[49] = syscall_entry<narrow_geteuid_call>;
    s[50] = syscall_entry<narrow_getegid_call>;
    s[51] = syscall_entry<accounting_syscall>;
    s[52] = syscall_entry<umount_call>;
    s[54] = syscall_entry<ioctl_call>;
    s[55] = syscall_entry<fcntl_call>;
    s[57] = syscall_entry<setpgid_call>;
    s[59] = syscall_entry<uname_oldest_call>;
    s[60] = syscall_entry<umask_call>;
    s[61] = syscall_entry<chroot_call>;
    s[62] = syscall_entry<device_statistics_old_call>;
    s[63] = syscall_entry<dup2_call>;
    s[64] = syscall_entry<getppid_call>;
    s[65] = syscall_entry<getpgrp_call>;
    s[66] = syscall_entry<setsid_call>;
    // The signal calls at 67 to 69, 72, 73 and 126 work with a one-word mask of 32 signals. The
    // group that starts at 173 exists for the 64-signal set.
    s[67] = syscall_entry<sigaction_old_call>;
    s[68] = syscall_entry<blocked_mask_get_word>;
    s[69] = syscall_entry<blocked_mask_set_word>;
    s[70] = syscall_entry<narrow_setreuid_call>;
    s[71] = syscall_entry<narrow_setregid_call>;
    s[72] = syscall_entry<sigsuspend_call>;
    s[73] = syscall_entry<sigpending_old_call>;
    s[74] = syscall_entry<set_host_name_call>;
    s[75] = syscall_entry<setrlimit_call>;
    // Limits in this old form top out at 0x7fffffff; 191 reports the full unsigned range.
    s[76] = syscall_entry<getrlimit_old_call>;
    s[77] = syscall_entry<getrusage_call>;
    s[78] = syscall_entry<gettimeofday_call>;
    s[79] = syscall_entry<set_time_of_day_call>;
    s[80] = syscall_entry<narrow_getgroups_call>;
    s[81] = syscall_entry<narrow_supplementary_groups_set_call>;
    // Slots 82 and 90 receive a single pointer to a block of arguments in user memory, whereas 142
    // and 192 get theirs in registers. Pointing 90 at the handler of 192 would make it read that
    // pointer as a mapping address.
    s[82] = syscall_entry<select_old_call>;
    s[83] = syscall_entry<symlink_call>;
    s[84] = syscall_entry<lstat_old_call>;
    s[85] = syscall_entry<readlink_call>;
    s[86] = syscall_entry<library_load_call>;
    s[88] = syscall_entry<reboot_call>;
    s[89] = syscall_entry<readdir_old_call>;
    s[90] = syscall_entry<map_syscall_block>;
    s[91] = syscall_entry<unmap_syscall>;
    s[92] = syscall_entry<truncate_call>;
    s[93] = syscall_entry<ftruncate_call>;
    s[94] = syscall_entry<fchmod_call>;
    s[96] = syscall_entry<priority_get_call>;
    s[97] = syscall_entry<priority_set_call>;
    s[99] = syscall_entry<statfs_call>;
    s[100] = syscall_entry<fstatfs_call>;
    s[101] = syscall_entry<port_permission_call>;
    s[103] = syscall_entry<log_action_call>;
    s[104] = syscall_entry<setitimer_call>;
    s[105] = syscall_entry<getitimer_call>;
    s[106] = syscall_entry<stat_call>;
    s[107] = syscall_entry<lstat_call>;
    s[108] = syscall_entry<fstat_call>;
    s[109] = syscall_entry<uname_old_call>;
    s[110] = syscall_entry<io_privilege_level_call>;
    s[111] = syscall_entry<terminal_hangup_call>;
    s[113] = syscall_entry<v86_mode_old_call>;
    s[114] = syscall_entry<wait4_call>;
    s[116] = syscall_entry<system_info_call>;
    s[118] = syscall_entry<fsync_call>;
    // 119 and 173 undo two different signal-frame layouts, and the number is issued by the code
    // that returns from the handler, so swapping them would restore registers from the wrong
    // places.
    s[119] = syscall_entry<sigreturn_call>;
    // Stored without syscall_entry: clone_from_registers already takes the frame and returns a
    // long, which is the shape a slot needs.
    s[120] = clone_from_registers;
    s[121] = syscall_entry<set_domain_name_call>;
    s[122] = syscall_entry<uname_call>;
    s[123] = syscall_entry<ldt_syscall>;
    s[124] = syscall_entry<time_adjust_call>;
    s[125] = syscall_entry<protection_syscall>;
    s[126] = syscall_entry<blocked_mask_old_call>;
    s[128] = syscall_entry<module_load_syscall>;
    s[129] = syscall_entry<module_unload_syscall>;
    s[132] = syscall_entry<getpgid_call>;
    s[133] = syscall_entry<fchdir_call>;
    s[135] = syscall_entry<fstype_query_call>;
    s[136] = syscall_entry<personality_call>;
    s[138] = syscall_entry<narrow_set_fs_user_id_call>;
    s[139] = syscall_entry<narrow_set_fs_group_id_call>;
    // The offset arrives as two 32-bit halves and the new position goes out through a pointer,
    // since one 32-bit register cannot return a 64-bit position.
    s[140] = syscall_entry<lseek_split_call>;
    s[141] = syscall_entry<dir_entries_read_call>;
    s[142] = syscall_entry<select_call>;
    s[143] = syscall_entry<whole_file_lock_call>;
    s[144] = syscall_entry<region_sync_syscall>;
    s[145] = syscall_entry<readv_call>;
    s[146] = syscall_entry<writev_call>;
    s[147] = syscall_entry<getsid_call>;
    s[148] = syscall_entry<fdatasync_call>;
    s[149] = syscall_entry<binary_setting_call>;
    s[150] = syscall_entry<lock_range_syscall>;
    s[151] = syscall_entry<unlock_range_syscall>;
    s[152] = syscall_entry<lock_all_syscall>;
    s[153] = syscall_entry<unlock_all_syscall>;
    s[154] = syscall_entry<sched_param_set_call>;
    s[155] = syscall_entry<sched_param_get_call>;
    s[156] = syscall_entry<sched_policy_set_call>;
    s[157] = syscall_entry<sched_policy_get_call>;
    s[158] = syscall_entry<sched_yield_call>;
    s[159] = syscall_entry<sched_priority_max_call>;
    s[160] = syscall_entry<sched_priority_min_call>;
    s[161] = syscall_entry<sched_rr_interval_call>;
    s[162] = syscall_entry<nanosleep_call>;
    s[163] = syscall_entry<move_resize_syscall>;
    s[164] = syscall_entry<narrow_set_three_user_ids_call>;
    s[165] = syscall_entry<narrow_get_three_user_ids_call>;
    s[166] = syscall_entry<v86_mode_call>;
    s[168] = syscall_entry<poll_call>;
    s[170] = syscall_entry<narrow_set_three_group_ids_call>;
    s[171] = syscall_entry<narrow_get_three_group_ids_call>;
    s[172] = syscall_entry<process_control_call>;
    s[173] = syscall_entry<signal_return_realtime_call>;
    s[174] = syscall_entry<sigaction_call>;
    s[175] = syscall_entry<blocked_mask_call>;
    s[176] = syscall_entry<sigpending_call>;
    s[177] = syscall_entry<signal_timed_wait_call>;
    s[178] = syscall_entry<signal_queue_info_call>;
    s[179] = syscall_entry<suspend_with_mask_call>;
    s[180] = syscall_entry<pread64_call>;
    s[181] = syscall_entry<pwrite64_call>;
    s[183] = syscall_entry<getcwd_call>;
    s[184] = syscall_entry<capability_get_call>;
    s[185] = syscall_entry<capability_set_call>;
    s[186] = syscall_entry<sigaltstack_call>;
    s[187] = syscall_entry<file_send_call>;
    s[190] = syscall_entry<vfork_call>;
    s[191] = syscall_entry<getrlimit_call>;
    s[192] = syscall_entry<map_syscall>;
    // The offset counts units of 4096 bytes rather than bytes, which lets a 32-bit register reach
    // 16 TiB into a file.
    s[193] = syscall_entry<truncate64_call>;
    s[194] = syscall_entry<ftruncate64_call>;
    s[195] = syscall_entry<stat64_call>;
    s[196] = syscall_entry<lstat64_call>;
    s[197] = syscall_entry<fstat64_call>;
    s[198] = syscall_entry<lchown_call>;
    s[199] = syscall_entry<getuid_call>;
    s[200] = syscall_entry<getgid_call>;
    s[201] = syscall_entry<geteuid_call>;
    s[202] = syscall_entry<getegid_call>;
    s[203] = syscall_entry<setreuid_call>;
    s[204] = syscall_entry<setregid_call>;
    s[205] = syscall_entry<getgroups_call>;
    s[206] = syscall_entry<supplementary_groups_set_call>;
    s[207] = syscall_entry<fchown_call>;
    s[208] = syscall_entry<set_three_user_ids_call>;
    s[209] = syscall_entry<get_three_user_ids_call>;
    s[210] = syscall_entry<set_three_group_ids_call>;
    s[211] = syscall_entry<get_three_group_ids_call>;
    s[212] = syscall_entry<chown_call>;
    s[213] = syscall_entry<setuid_call>;
    s[214] = syscall_entry<setgid_call>;
    s[215] = syscall_entry<set_fs_user_id_call>;
    s[216] = syscall_entry<set_fs_group_id_call>;
    s[217] = syscall_entry<root_pivot_call>;
    s[218] = syscall_entry<residency_syscall>;
    s[219] = syscall_entry<advice_syscall>;
    s[220] = syscall_entry<dir_entries_read64_call>;
    s[221] = syscall_entry<fcntl64_call>;
    s[224] = syscall_entry<thread_id_call>;
    s[225] = syscall_entry<readahead_call>;
    s[226] = syscall_entry<xattr_set_call>;
    s[227] = syscall_entry<xattr_set_nofollow_call>;
    s[228] = syscall_entry<xattr_set_fd_call>;
    s[229] = syscall_entry<xattr_get_call>;
    s[230] = syscall_entry<xattr_get_nofollow_call>;
    s[231] = syscall_entry<xattr_get_fd_call>;
    s[232] = syscall_entry<xattr_list_call>;
    s[233] = syscall_entry<xattr_list_nofollow_call>;
    s[234] = syscall_entry<xattr_list_fd_call>;
    s[235] = syscall_entry<xattr_remove_call>;
    s[236] = syscall_entry<xattr_remove_nofollow_call>;
    s[237] = syscall_entry<xattr_remove_fd_call>;
    // 238 names a thread alone. 270 also names its thread group, so an id reused by another
    // process is not hit by mistake.
    s[238] = syscall_entry<thread_kill_call>;
    s[239] = syscall_entry<file_send64_call>;
    s[240] = syscall_entry<user_lock_call>;
    s[241] = syscall_entry<sched_affinity_set_call>;
    s[242] = syscall_entry<sched_affinity_get_call>;
    s[243] = syscall_entry<thread_area_set_call>;
    s[244] = syscall_entry<thread_area_get_call>;
    s[245] = syscall_entry<async_io_setup_call>;
    s[246] = syscall_entry<async_io_destroy_call>;
    s[247] = syscall_entry<async_io_getevents_call>;
    s[248] = syscall_entry<async_io_submit_call>;
    s[249] = syscall_entry<async_io_cancel_call>;
    // Both 250 and 272 take a 64-bit offset, but the length is 32 bits here and 64 bits there, so
    // the arguments sit in different registers.
    s[250] = syscall_entry<access_advice_narrow_call>;
    s[252] = syscall_entry<group_exit_call>;
    s[253] = syscall_entry<pathcookie_lookup_call>;
    s[254] = syscall_entry<event_poll_create_call>;
    s[255] = syscall_entry<event_poll_control_call>;
    s[256] = syscall_entry<event_poll_wait_call>;
    s[257] = syscall_entry<nonlinear_remap_syscall>;
    s[258] = syscall_entry<tid_address_set_call>;
    s[259] = syscall_entry<posix_timer_create_call>;
    s[260] = syscall_entry<posix_timer_settime_call>;
    s[261] = syscall_entry<posix_timer_gettime_call>;
    s[262] = syscall_entry<posix_timer_overrun_call>;
    s[263] = syscall_entry<posix_timer_delete_call>;
    s[264] = syscall_entry<clock_settime_call>;
    s[265] = syscall_entry<clock_gettime_call>;
    s[266] = syscall_entry<clock_getres_call>;
    s[267] = syscall_entry<clock_nanosleep_call>;
    s[268] = syscall_entry<statfs_large_call>;
    s[269] = syscall_entry<fstatfs_large_call>;
    s[270] = syscall_entry<thread_kill_in_group_call>;
    s[271] = syscall_entry<utimes_call>;
    s[272] = syscall_entry<access_advice_call>;
    s[283] = syscall_entry<image_load_syscall>;
    s[284] = syscall_entry<waitid_call>;
    s[289] = syscall_entry<io_priority_set_call>;
    s[290] = syscall_entry<io_priority_get_call>;
    s[291] = syscall_entry<watch_notify_init_call>;
    s[292] = syscall_entry<watch_add_call>;
    s[293] = syscall_entry<watch_remove_call>;
    // The calls from 295 to 307 take a directory descriptor from which a relative path is
    // resolved, so another thread changing the working directory cannot redirect them.
    s[295] = syscall_entry<openat_call>;
    s[296] = syscall_entry<mkdirat_call>;
    s[297] = syscall_entry<mknodat_call>;
    s[298] = syscall_entry<fchownat_call>;
    s[299] = syscall_entry<utimes_at_call>;
    s[300] = syscall_entry<fstatat64_call>;
    s[301] = syscall_entry<unlinkat_call>;
    s[302] = syscall_entry<renameat_call>;
    s[303] = syscall_entry<linkat_call>;
    s[304] = syscall_entry<symlinkat_call>;
    s[305] = syscall_entry<readlinkat_call>;
    s[306] = syscall_entry<fchmodat_call>;
    s[307] = syscall_entry<faccessat_call>;
    // 308, 309 and 319 swap in a signal mask for the length of the wait. With a separate mask
    // call, a signal could arrive between the two and the wait would sleep on.
    s[308] = syscall_entry<pselect_call>;
    s[309] = syscall_entry<ppoll_call>;
    s[310] = syscall_entry<unshare_call>;
    // The list is registered per thread and walked when the thread exits, so a user lock whose
    // holder dies is marked and a waiter can go on.
    s[311] = syscall_entry<robust_list_set_call>;
    s[312] = syscall_entry<robust_list_get_call>;
    s[313] = syscall_entry<splice_call>;
    s[314] = syscall_entry<sync_range_call>;
    s[315] = syscall_entry<pipe_duplicate_call>;
    s[316] = syscall_entry<splice_user_pages_call>;
    s[318] = syscall_entry<current_cpu_call>;
    s[319] = syscall_entry<event_poll_wait_masked_call>;
    s[320] = syscall_entry<utimensat_call>;
    s[321] = syscall_entry<signal_fd_call>;
    s[322] = syscall_entry<timer_fd_create_call>;
    s[323] = syscall_entry<event_counter_fd_call>;
    s[324] = syscall_entry<space_allocate_call>;
    s[325] = syscall_entry<timer_fd_settime_call>;
    s[326] = syscall_entry<timer_fd_gettime_call>;
    // 327 to 332 add a flags argument to 321, 323, 254, 63, 42 and 291. With close-on-exec set at
    // creation, a fork and exec in another thread cannot carry the descriptor along in between.
    s[327] = syscall_entry<signal_fd_flags_call>;
    s[328] = syscall_entry<event_counter_fd_flags_call>;
    s[329] = syscall_entry<event_poll_create_flags_call>;
    s[330] = syscall_entry<dup3_call>;
    s[331] = syscall_entry<pipe_flags_call>;
    s[332] = syscall_entry<watch_notify_init_flags_call>;
    s[333] = syscall_entry<preadv_call>;
    s[334] = syscall_entry<pwritev_call>;
    s[335] = syscall_entry<signal_queue_info_thread_call>;
    s[336] = syscall_entry<event_open_syscall>;
    s[338] = syscall_entry<access_notify_init_call>;
    s[339] = syscall_entry<access_notify_mark_call>;
    // Reads and sets a limit in one call, for a chosen process and with 64-bit values, where 75
    // and 191 act on the caller.
    s[340] = syscall_entry<limit_any_process_call>;
    s[343] = syscall_entry<clock_adjust_call>;
    s[344] = syscall_entry<sync_fs_call>;
    s[346] = syscall_entry<namespace_join_call>;
    s[347] = syscall_entry<cross_process_read_syscall>;
    s[348] = syscall_entry<cross_process_write_syscall>;
    return t;
}

}  // namespace

constinit const syscall_table_record syscall_table = table_build();
// Serves numbers past the end of the table. It is the same handler as the default above, so a
// program sees no difference between the two cases.
const syscall_handler syscall_empty_slot = syscall_entry<syscall_not_implemented>;

syscall_handler syscall_handler_of(u32 number) {
    // The comparison is unsigned, so a register holding -1 counts as 0xffffffff and gets the empty
    // slot instead of indexing before the table.
    return number < syscall_count ? syscall_table.slots[number] : syscall_empty_slot;
}

// Zero at start, which means no tracing: syscall_dispatch tests for nonzero before it calls
// syscall_trace.
u32 syscall_trace_mode;
u32 syscall_trace_number;

void syscall_trace_options_parse(const char* line, size_t max) {
    u32 n = 0;
    // The value comes back as a start and a length, so the tests below check n first and then
    // compare that many bytes. Without the option, both variables keep their values.
    const char* v = boot_option_value(line, max, "syscall.trace", &n);
    if (!v) return;
    if (n == 5 && !memcmp(v, "nosys", 5)) syscall_trace_mode = syscall_trace_nosys;
    else if (n == 3 && !memcmp(v, "all", 3)) syscall_trace_mode = syscall_trace_all;
    else if (n > 0 && n <= 4) {
        // At most four digits get here, so the number stays at or below 9999 and cannot overflow.
        // It is not held to syscall_count, so a number beyond the table can be watched too.
        u32 number = 0;
        for (u32 i = 0; i < n; ++i) {
            // One character that is not a digit drops the option: 12a returns here with the mode
            // and number as they were.
            if (v[i] < '0' || v[i] > '9') return;
            // For 102 the value goes 1, 10, 102.
            number = number * 10 + u32(v[i] - '0');
        }
        syscall_trace_number = number;
        syscall_trace_mode = syscall_trace_one;
    }
}

namespace {

// A debugging aid for programs we did not write: which calls they make and what they get.
void syscall_trace(u32 number, const register_frame* frame, long result) {
    // A handler may return -enosys itself, so this mode can also show calls whose slot is filled.
    if (syscall_trace_mode == syscall_trace_nosys && result != -enosys) return;
    if (syscall_trace_mode == syscall_trace_one && number != syscall_trace_number) return;
    const task_record* t = current_task();
    // The registers are printed as the handler left them, because the call has already run. A call
    // that does not come back to syscall_dispatch prints nothing.
    log_printf(KERN_INFO "syscall: %d %s: %u (%#x, %#x, %#x) = %ld\n", t->id_number, t->command_name, number,
               frame->bx, frame->cx, frame->dx, result);
}

}  // namespace

// The frame is both input and output: the number and arguments are read from it and the result
// goes back into ax. Whoever enters here must have set orig_ax.
void syscall_dispatch(register_frame* frame) {
    u32 number = frame->orig_ax;  // a signal return rewrites the frame
    thread_record* th = current_thread();
    // Sampled once, so the exit stop at the end matches the entry stop even if the flags change
    // while the handler runs.
    bool traced = __atomic_load_n(&th->flag_word, __ATOMIC_ACQUIRE) & syscall_trace_work_mask;
    if (traced) [[unlikely]] {
        // The tracer may change any register: the return takes the full way back.
        thread_flag_set(th, tif_irq_return);
        // Preset as the result, so a call that is skipped without a result being filled in reports
        // -enosys.
        frame->ax = u32(-enosys);
        long n = syscall_entry_trace(frame);
        if (n == -1) {
            syscall_exit_trace(frame);   // skipped: the result is what the frame holds
            return;
        }
        // The entry stop may hand back another number, so the one read at the top is replaced
        // before the lookup.
        number = u32(n);
    }
    long r = syscall_handler_of(number)(frame);
    // Overwrites ax whatever the handler did to the frame, so a handler that restores saved
    // registers has to return the saved ax. The low 32 bits are kept: -38 becomes 0xffffffda.
    frame->ax = u32(r);
    if (syscall_trace_mode) [[unlikely]] syscall_trace(number, frame, r);
    // Comes after the store into ax, so the tracer finds the result in the frame.
    if (traced) [[unlikely]] syscall_exit_trace(frame);
}

}  // namespace kern
