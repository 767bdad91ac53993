#pragma once
// The security layer the kernel calls at each privileged decision, and the key-ring and
// process-event services it notifies. This system has one policy: capabilities held in the
// credentials, with the usual arithmetic on sets and id changes. The key-ring and
// process-event services keep nothing.
#include "base/types.h"

namespace kern {

struct credentials;
struct capability_set;
struct task_record;
struct user_namespace;
struct key_record;

// Kinds of user-id change the id-change hook is told about.
constexpr int id_change_setuid = 1;
constexpr int id_change_setreuid = 2;
constexpr int id_change_setresuid = 4;
constexpr int id_change_setfsuid = 8;

// The capabilities a file-system id of 0 carries (owner, access and device-node rights).
constexpr u32 fs_capability_word0 = 0x1f | (1u << 9) | (1u << 27);
constexpr u32 fs_capability_word1 = 0x1;  // capability 32, the access-control override

// 0 when the credentials hold the capability in the namespace, else -1.
int security_capable(const credentials* c, const user_namespace* ns, int cap, bool audit);
int security_capget(task_record* task, capability_set* effective, capability_set* inheritable,
                    capability_set* permitted);
// Checks the new sets against the old credentials and stores them in the new; 0 or -1.
int security_capset(credentials* fresh, const credentials* old, const capability_set* effective,
                    const capability_set* inheritable, const capability_set* permitted);
// Adjusts the capability sets of `fresh` for a change of user ids; 0 or a negative error.
int security_id_change(credentials* fresh, const credentials* old, int kind);

int security_task_nice(task_record* task, int nice);
// Setting, and reading, a task's I/O priority; 0 allows.
inline int sechook_task_set_io_priority(task_record*, u32) { return 0; }
inline int sechook_task_get_io_priority(task_record*) { return 0; }
// A task's security attributes by name (current, prev, exec, ...). No module keeps any: a read
// or a write gives -22. A read that succeeds returns the length and an allocated value.
inline int sechook_task_attr_get(task_record*, const char*, char** value) {
    *value = nullptr;
    return -22;
}
inline int sechook_task_attr_set(task_record*, const char*, const void*, u32) { return -22; }
// Changing, and reading, another task's scheduling settings.
int security_task_setscheduler(task_record* task);
int security_task_getscheduler(task_record* task);
// Process life: creating a task (clone flags), changing a limit, process control (-38: not
// answered here), collecting a child; 0 allows.
int security_task_create(u32 clone_flags);
int security_task_setrlimit(task_record* task, u32 resource, u32 current, u32 maximum);
int security_task_prctl(int option, u32 a2, u32 a3, u32 a4, u32 a5);
int security_task_wait(task_record* child);
// Before a signal reaches the task: 0 or a negative error passed back unchanged.
struct signal_info_record;
int security_task_kill(task_record* task, signal_info_record* info, int sig, u32 security_id);
void security_task_free(task_record* task);
int security_setpgid(task_record* task, s32 pgid);
int security_getpgid(task_record* task);
int security_getsid(task_record* task);
// Before the module loader is asked for a module by name: 0 allows.
int security_module_request(const char* name);

int security_cred_prepare(credentials* fresh, const credentials* old, u32 alloc_flags);
void security_cred_free(credentials* c);
int security_cred_alloc_blank(credentials* c, u32 alloc_flags);
int security_kernel_act_as(credentials* c, u32 security_id);
int security_context_to_id(const char* context, u32* security_id);

// Key rings (references are base/crypto/keyring.cpp's).
void key_put(key_record* key);
key_record* key_get(key_record* key);
void key_fs_uid_changed(task_record* task);
void key_fs_gid_changed(task_record* task);
int key_thread_keyring_install(credentials* c);

// Process events for the event connector.
constexpr u32 process_event_uid = 4;
constexpr u32 process_event_gid = 0x40;
constexpr u32 process_event_session = 0x80;
void process_event_id(task_record* task, u32 which);
void process_event_session_new(task_record* task);
// Tracing: whether the running task may inspect (mode 1) or attach to (mode 2) the task, and
// whether it may make its parent its tracer; 0 allows. The process-event connector is told of
// attaches (16) and detaches (17).
int security_trace_access_check(task_record* task, u32 mode);
int security_trace_me(task_record* parent);
void process_event_trace(task_record* task, int request);

// Terminal: the running process gives up its controlling terminal.
void terminal_detach_current();

}  // namespace kern
