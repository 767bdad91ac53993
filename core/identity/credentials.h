#pragma once
// Credentials: a task's user and group ids, capability sets, key rings and supplementary
// groups. Installed records are never written: a change prepares a private copy, edits it
// and commits it. Records are freed after a read-copy-update grace period.
#include "base/spinlock.h"
#include "core/process/task_record.h"
#include "sched/rcu/rcu_head.h"

namespace kern {

struct key_record;
struct per_user_record;
struct user_namespace;
struct supplementary_group_list;
struct task_record;

// A 64-bit capability set in two words; bit n is capability n.
struct capability_set {
    u32 word[2];
};
inline bool capability_set_has(const capability_set& s, int cap) { return s.word[cap >> 5] & (1u << (cap & 31)); }
inline bool capability_subset(const capability_set& a, const capability_set& b) {
    return !(a.word[0] & ~b.word[0]) && !(a.word[1] & ~b.word[1]);
}

struct thread_group_credentials {
    s32 use_count;  // atomic
    s32 thread_group_id;
    spinlock lock;
    key_record* session_keyring;
    key_record* process_keyring;
    rcu_callback_head rcu;
};

struct credentials {
    s32 use_count;  // atomic
    // Threads share one record, and every open and close writes its count while every
    // permission check reads the ids: the count has a line of its own, whatever the alignment.
    u8 use_count_pad[60];
    u32 real_uid, real_gid;
    u32 saved_uid, saved_gid;
    u32 effective_uid, effective_gid;
    u32 fs_uid, fs_gid;
    u32 secure_bits;
    capability_set cap_inheritable, cap_permitted, cap_effective, cap_bounding;
    u8 default_keyring;
    key_record* thread_keyring;
    key_record* request_key_auth;
    thread_group_credentials* thread_group;
    void* security;
    per_user_record* user;
    user_namespace* user_ns;
    supplementary_group_list* groups;
    rcu_callback_head rcu;
};

// Secure bit: keep the permitted capabilities when every user id leaves 0.
constexpr u32 secure_keep_capabilities = 0x10;

extern credentials initial_credentials;
extern thread_group_credentials initial_thread_group_credentials;

// Start-up: the record caches and the boot task's root credentials. 0 or -12.
int credentials_init();

credentials* creds_prepare();
int creds_commit(credentials* c);
void creds_abort(credentials* c);
const credentials* creds_override(const credentials* c);
void creds_revert(const credentials* old);
credentials* creds_of_task(task_record* task);
void creds_release(credentials* c);
inline credentials* creds_get(credentials* c) {
    __atomic_fetch_add(&c->use_count, 1, __ATOMIC_RELAXED);
    return c;
}
// Drops a use; the last one releases the record.
void creds_put(credentials* c);
void creds_free_after_grace(rcu_callback_head* head);
void creds_group_put(thread_group_credentials* tg);
void creds_exit(task_record* task);
int creds_copy_for_fork(task_record* task, u32 clone_flags);
credentials* creds_prepare_for_exec();
credentials* creds_for_kernel_service(task_record* task);
credentials* creds_alloc_blank();
int creds_set_security_id(credentials* c, u32 security_id);
int creds_set_security_context(credentials* c, const char* context);

// What the running task acts as.
inline const credentials* current_creds() { return current_task()->active_credentials; }

}  // namespace kern
