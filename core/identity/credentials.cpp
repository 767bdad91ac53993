// Copy-on-write credentials: prepare, commit, override, fork and exec copies, release.
#include "core/identity/credentials.h"

#include "base/log.h"
#include "base/security_hooks.h"
#include "base/lib/string.h"
#include "core/process/clone_flags.h"
#include "core/identity/group_list.h"
#include "core/identity/per_user.h"
#include "memory/objects/slab.h"
#include "sched/rcu/rcu.h"
#include "vfs/exec/dumpable.h"

namespace kern {

// Capabilities 0..36.
constexpr capability_set all_capabilities = {{0xffffffffu, 0x1fu}};

thread_group_credentials initial_thread_group_credentials = {
    .use_count = 1, .thread_group_id = 0, .lock = SPINLOCK_INIT("initial_thread_group_credentials.lock"),
    .session_keyring = nullptr, .process_keyring = nullptr, .rcu = {}};

// The boot task's root with every capability. Its own use keeps it from ever being freed.
credentials initial_credentials = {
    .use_count = 1,
    .real_uid = 0, .real_gid = 0, .saved_uid = 0, .saved_gid = 0,
    .effective_uid = 0, .effective_gid = 0, .fs_uid = 0, .fs_gid = 0,
    .secure_bits = 0,
    .cap_inheritable = {},
    .cap_permitted = all_capabilities,
    .cap_effective = all_capabilities,
    .cap_bounding = all_capabilities,
    .default_keyring = 0,
    .thread_keyring = nullptr,
    .request_key_auth = nullptr,
    .thread_group = &initial_thread_group_credentials,
    .security = nullptr,
    .user = &root_user_record,
    .user_ns = &initial_user_namespace,
    .groups = &initial_group_list,
    .rcu = {},
};

namespace {

slab_cache_record* credentials_cache;

// A broken invariant of the credential records: stop here, before a record is corrupted.
[[noreturn]] void creds_trap(const char* what) {
    log_printf(KERN_ERR "credentials: %s\n", what);
    __builtin_trap();
}

void creds_group_free_callback(rcu_callback_head* head) {
    auto* tg = container_of(head, thread_group_credentials, rcu);
    if (__atomic_load_n(&tg->use_count, __ATOMIC_ACQUIRE) != 0) creds_trap("thread-group part freed while in use");
    key_put(tg->session_keyring);
    key_put(tg->process_keyring);
    object_free(tg);
}

thread_group_credentials* creds_group_alloc() {
    auto* tg = static_cast<thread_group_credentials*>(sized_alloc(sizeof(thread_group_credentials), alloc_kernel | alloc_zero));
    if (!tg) return nullptr;
    tg->use_count = 1;
    spinlock_init(&tg->lock, "thread_group_credentials.lock");
    return tg;
}

// A private copy of `old` with count 1 and references on everything it points at.
credentials* creds_copy(const credentials* old) {
    auto* c = static_cast<credentials*>(slab_cache_alloc_plain(credentials_cache, alloc_kernel));
    if (!c) return nullptr;
    memcpy(c, old, sizeof *c);
    c->use_count = 1;
    group_list_get(c->groups);
    user_record_get(c->user);
    key_get(c->thread_keyring);
    key_get(c->request_key_auth);
    __atomic_fetch_add(&c->thread_group->use_count, 1, __ATOMIC_RELAXED);
    c->security = nullptr;
    if (security_cred_prepare(c, old, alloc_kernel) < 0) {
        creds_abort(c);
        return nullptr;
    }
    return c;
}

bool ids_or_caps_changed(const credentials* fresh, const credentials* old) {
    return fresh->effective_uid != old->effective_uid || fresh->effective_gid != old->effective_gid ||
           fresh->fs_uid != old->fs_uid || fresh->fs_gid != old->fs_gid ||
           !capability_subset(fresh->cap_permitted, old->cap_permitted);
}

}  // namespace

int credentials_init() {
    credentials_cache = slab_cache_create("credentials", sizeof(credentials), 0, slab_hwcache_align, nullptr);
    return credentials_cache ? 0 : -enomem;
}

void creds_put(credentials* c) {
    if (__atomic_sub_fetch(&c->use_count, 1, __ATOMIC_ACQ_REL) == 0) creds_release(c);
}

credentials* creds_prepare() { return creds_copy(current_task()->active_credentials); }

int creds_commit(credentials* fresh) {
    task_record* task = current_task();
    credentials* old = task->real_credentials;
    if (task->active_credentials != old) creds_trap("commit under an override");
    if (__atomic_load_n(&fresh->use_count, __ATOMIC_ACQUIRE) < 1) creds_trap("commit of a released record");
    creds_get(fresh);  // the two task pointers each hold one

    if (ids_or_caps_changed(fresh, old)) {
        if (task->own_address_space) mm_dumpable_set(task->own_address_space, setuid_dump_mode);
        task->parent_death_signal = 0;
        __atomic_thread_fence(__ATOMIC_RELEASE);
    }
    if (fresh->fs_uid != old->fs_uid) key_fs_uid_changed(task);
    if (fresh->fs_gid != old->fs_gid) key_fs_gid_changed(task);
    if (fresh->user != old->user) __atomic_fetch_add(&fresh->user->process_count, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&task->real_credentials, fresh, __ATOMIC_RELEASE);
    __atomic_store_n(&task->active_credentials, fresh, __ATOMIC_RELEASE);
    if (fresh->user != old->user) __atomic_fetch_sub(&old->user->process_count, 1, __ATOMIC_RELAXED);
    if (fresh->real_uid != old->real_uid || fresh->effective_uid != old->effective_uid ||
        fresh->saved_uid != old->saved_uid || fresh->fs_uid != old->fs_uid)
        process_event_id(task, process_event_uid);
    if (fresh->real_gid != old->real_gid || fresh->effective_gid != old->effective_gid ||
        fresh->saved_gid != old->saved_gid || fresh->fs_gid != old->fs_gid)
        process_event_id(task, process_event_gid);
    creds_put(old);
    creds_put(old);
    return 0;
}

void creds_abort(credentials* c) {
    if (__atomic_load_n(&c->use_count, __ATOMIC_ACQUIRE) < 1) creds_trap("abort of a released record");
    creds_put(c);
}

const credentials* creds_override(const credentials* c) {
    task_record* task = current_task();
    const credentials* old = task->active_credentials;
    __atomic_store_n(&task->active_credentials, creds_get(const_cast<credentials*>(c)), __ATOMIC_RELEASE);
    return old;
}

void creds_revert(const credentials* old) {
    task_record* task = current_task();
    credentials* overriding = task->active_credentials;
    __atomic_store_n(&task->active_credentials, const_cast<credentials*>(old), __ATOMIC_RELEASE);
    creds_put(overriding);
}

credentials* creds_of_task(task_record* task) {
    rcu_reader_enter();
    for (;;) {
        credentials* c = __atomic_load_n(&task->real_credentials, __ATOMIC_ACQUIRE);
        if (!c) creds_trap("task without credentials");
        // A count of 0 means the record is being replaced: read the pointer again.
        s32 n = __atomic_load_n(&c->use_count, __ATOMIC_ACQUIRE);
        while (n != 0)
            if (__atomic_compare_exchange_n(&c->use_count, &n, n + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                rcu_reader_exit();
                return c;
            }
    }
}

void creds_release(credentials* c) {
    task_record* task = current_task();
    if (__atomic_load_n(&c->use_count, __ATOMIC_ACQUIRE) != 0) creds_trap("release of a record in use");
    if (task && (c == task->real_credentials || c == task->active_credentials))
        creds_trap("release of the running task's own record");
    rcu_defer_call(&c->rcu, creds_free_after_grace);
}

void creds_free_after_grace(rcu_callback_head* head) {
    auto* c = container_of(head, credentials, rcu);
    s32 n = __atomic_load_n(&c->use_count, __ATOMIC_ACQUIRE);
    if (n != 0) panic_halt("credentials %p freed with use count %d", static_cast<void*>(c), n);
    security_cred_free(c);
    key_put(c->thread_keyring);
    key_put(c->request_key_auth);
    creds_group_put(c->thread_group);
    if (c->groups) group_list_put(c->groups);
    user_record_put(c->user);
    cache_object_free(credentials_cache, c);
}

void creds_group_put(thread_group_credentials* tg) {
    if (tg && __atomic_sub_fetch(&tg->use_count, 1, __ATOMIC_ACQ_REL) == 0)
        rcu_defer_call(&tg->rcu, creds_group_free_callback);
}

void creds_exit(task_record* task) {
    credentials* c = task->real_credentials;
    task->real_credentials = nullptr;
    creds_put(c);
    c = task->active_credentials;
    task->active_credentials = nullptr;
    creds_put(c);
    if ((c = task->replacement_session_keys)) {
        task->replacement_session_keys = nullptr;
        creds_put(c);
    }
}

int creds_copy_for_fork(task_record* task, u32 flags) {
    // The parent's real identity: a thread forked while the parent acts under an override
    // must not keep the override as its own identity.
    credentials* parent = current_task()->real_credentials;
    task->replacement_session_keys = nullptr;
    if (!parent->thread_keyring && (flags & clone_thread)) {
        task->real_credentials = task->active_credentials = creds_get(creds_get(parent));
        __atomic_fetch_add(&parent->user->process_count, 1, __ATOMIC_RELAXED);
        return 0;
    }
    credentials* c = creds_copy(parent);
    if (!c) return -enomem;
    if (flags & clone_new_user_ns) {
        creds_abort(c);
        return -einval;
    }
    c->user_ns = c->user->user_ns;
    if (c->thread_keyring) {
        key_put(c->thread_keyring);
        c->thread_keyring = nullptr;
        if (flags & clone_thread) key_thread_keyring_install(c);
    }
    if (!(flags & clone_thread)) {
        thread_group_credentials* tg = creds_group_alloc();
        if (!tg) {
            creds_abort(c);
            return -enomem;
        }
        tg->session_keyring = key_get(c->thread_group->session_keyring);
        creds_group_put(c->thread_group);
        c->thread_group = tg;
    }
    __atomic_fetch_add(&c->user->process_count, 1, __ATOMIC_RELAXED);
    task->real_credentials = task->active_credentials = creds_get(c);
    return 0;
}

credentials* creds_prepare_for_exec() {
    thread_group_credentials* tg = creds_group_alloc();
    if (!tg) return nullptr;
    credentials* c = creds_prepare();
    if (!c) {
        object_free(tg);
        return nullptr;
    }
    key_put(c->thread_keyring);
    c->thread_keyring = nullptr;
    tg->thread_group_id = c->thread_group->thread_group_id;
    tg->session_keyring = key_get(c->thread_group->session_keyring);
    creds_group_put(c->thread_group);
    c->thread_group = tg;
    return c;
}

credentials* creds_for_kernel_service(task_record* task) {
    auto* c = static_cast<credentials*>(slab_cache_alloc_plain(credentials_cache, alloc_kernel));
    if (!c) return nullptr;
    thread_group_credentials* tg = creds_group_alloc();
    if (!tg) {
        cache_object_free(credentials_cache, c);
        return nullptr;
    }
    credentials* old = task ? creds_of_task(task) : creds_get(&initial_credentials);
    memcpy(c, old, sizeof *c);
    c->use_count = 1;
    user_record_get(c->user);
    group_list_get(c->groups);
    c->thread_group = tg;
    c->request_key_auth = nullptr;
    c->thread_keyring = nullptr;
    c->default_keyring = 1;
    c->security = nullptr;
    if (security_cred_prepare(c, old, alloc_kernel) < 0) {
        creds_put(old);
        creds_abort(c);
        return nullptr;
    }
    creds_put(old);
    return c;
}

credentials* creds_alloc_blank() {
    auto* c = static_cast<credentials*>(slab_cache_alloc_plain(credentials_cache, alloc_kernel | alloc_zero));
    if (!c) return nullptr;
    c->use_count = 1;
    c->thread_group = creds_group_alloc();
    if (!c->thread_group || security_cred_alloc_blank(c, alloc_kernel) < 0) {
        creds_abort(c);
        return nullptr;
    }
    return c;
}

int creds_set_security_id(credentials* c, u32 security_id) { return security_kernel_act_as(c, security_id); }

int creds_set_security_context(credentials* c, const char* context) {
    u32 id = 0;
    int r = security_context_to_id(context, &id);
    return r < 0 ? r : security_kernel_act_as(c, id);
}

}  // namespace kern
