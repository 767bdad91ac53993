#pragma once
// The calls that read and change nice values and the caller's user and group ids, and their
// forms with 16-bit ids for old programs.
#include "base/types.h"

namespace kern {

struct task_record;
struct credentials;

constexpr u32 id_keep = 0xffffffff;  // "leave this id as it is"

// Reported in place of ids that do not fit in 16 bits.
extern u32 overflow_uid;
extern u32 overflow_gid;

constexpr int priority_which_process = 0;
constexpr int priority_which_group = 1;
constexpr int priority_which_user = 2;

int nice_value_set_one(task_record* task, int nice, int error);
int priority_set_call(int which, int who, int nice);
int priority_get_call(int which, int who);

// Moves the credentials to the record of their (new) real user; -11 when it cannot be had.
// *over_limit tells whether the user is at its process limit; the caller marks the task only
// once the change is committed.
int user_switch(credentials* c, bool* over_limit);

int setregid_call(u32 real, u32 effective);
int setgid_call(u32 gid);
int setreuid_call(u32 real, u32 effective);
int setuid_call(u32 uid);
int set_three_user_ids_call(u32 real, u32 effective, u32 saved);
int get_three_user_ids_call(u32* user_real, u32* user_effective, u32* user_saved);
int set_three_group_ids_call(u32 real, u32 effective, u32 saved);
int get_three_group_ids_call(u32* user_real, u32* user_effective, u32* user_saved);
long set_fs_user_id_call(u32 uid);
long set_fs_group_id_call(u32 gid);

// 16-bit forms: ids arrive in the low 16 bits of each argument, 0xffff meaning keep.
int narrow_setregid_call(u32 real, u32 effective);
int narrow_setgid_call(u32 gid);
int narrow_setreuid_call(u32 real, u32 effective);
int narrow_setuid_call(u32 uid);
int narrow_set_three_user_ids_call(u32 real, u32 effective, u32 saved);
int narrow_set_three_group_ids_call(u32 real, u32 effective, u32 saved);
int narrow_get_three_user_ids_call(u16* user_real, u16* user_effective, u16* user_saved);
int narrow_get_three_group_ids_call(u16* user_real, u16* user_effective, u16* user_saved);
long narrow_set_fs_user_id_call(u32 uid);
long narrow_set_fs_group_id_call(u32 gid);
long narrow_getuid_call();
long narrow_geteuid_call();
long narrow_getgid_call();
long narrow_getegid_call();
int narrow_getgroups_call(int size, u16* user_list);
int narrow_supplementary_groups_set_call(int count, const u16* user_list);

}  // namespace kern
