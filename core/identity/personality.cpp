// Execution domains: registration, switching a task's personality, the default call gate.
#include "core/identity/personality.h"

#include "base/lib/format.h"
#include "base/rwlock.h"
#include "core/signals/signal.h"
#include "core/process/task_record.h"
#include "services/module.h"

namespace kern {

execution_domain_record default_execution_domain = {
    .name = "base", .handler = personality_default_call_handler, .lowest = 0, .highest = 0,
    .translation = nullptr, .owner = nullptr, .next = nullptr};

namespace {

execution_domain_record* execution_domain_list = &default_execution_domain;
rwlock execution_domain_lock = RWLOCK_INIT("execution_domain_lock");

// The first record covering the byte whose owner could be pinned.
execution_domain_record* domain_find(u8 byte) {
    execution_domain_record* found = nullptr;
    rwlock_read_acquire(&execution_domain_lock);
    for (execution_domain_record* ep = execution_domain_list; ep; ep = ep->next)
        if (byte >= ep->lowest && byte <= ep->highest && module_ref_try_get(ep->owner)) {
            found = ep;
            break;
        }
    rwlock_read_release(&execution_domain_lock);
    return found;
}

}  // namespace

int personality_stub_zero() { return 0; }

int personality_set(u32 word) {
    u8 byte = u8(word & 0xff);
    execution_domain_record* ep = domain_find(byte);
    if (!ep) {
        // Named from the number alone: nothing the caller passes reaches the name otherwise.
        char name[24];
        snprintf(name, sizeof name, "personality-%u", unsigned(byte));
        module_load_request(name);
        ep = domain_find(byte);
    }
    if (!ep) ep = &default_execution_domain;
    thread_record* thread = current_thread();
    auto* previous = static_cast<execution_domain_record*>(thread->execution_domain);
    thread->execution_domain = ep;
    current_task()->personality = word;
    if (previous) module_ref_put(previous->owner);
    return 0;
}

u32 personality_call(u32 word) {
    u32 old = current_task()->personality;
    if (word != personality_query && word != old) personality_set(word);
    return old;
}

int personality_handler_add(execution_domain_record* record) {
    if (!record) return -einval;
    if (record->next) return -ebusy;
    int r = 0;
    rwlock_write_acquire(&execution_domain_lock);
    for (execution_domain_record* ep = execution_domain_list; ep; ep = ep->next)
        if (ep == record) r = -ebusy;
    if (!r) {
        record->next = execution_domain_list;
        execution_domain_list = record;
    }
    rwlock_write_release(&execution_domain_lock);
    return r;
}

int personality_handler_remove(execution_domain_record* record) {
    int r = -einval;
    rwlock_write_acquire(&execution_domain_lock);
    for (execution_domain_record** pp = &execution_domain_list; *pp; pp = &(*pp)->next)
        if (*pp == record) {
            *pp = record->next;
            record->next = nullptr;
            r = 0;
            break;
        }
    rwlock_write_release(&execution_domain_lock);
    return r;
}

void personality_default_call_handler(u32 segment, register_frame* frame) {
    if (current_task()->personality != 0) personality_set(0);
    auto* ep = static_cast<execution_domain_record*>(current_thread()->execution_domain);
    execution_domain_handler handler = ep ? ep->handler : personality_default_call_handler;
    if (handler == personality_default_call_handler) signal_send_private(sig_segv, current_task());
    else handler(segment, frame);
}

u32 personality_handler_list_show(char* buffer, u32 size) {
    u32 used = 0;
    rwlock_read_acquire(&execution_domain_lock);
    for (execution_domain_record* ep = execution_domain_list; ep; ep = ep->next) {
        char line[96];
        int n = snprintf(line, sizeof line, "%u-%u\t%s\t[%s]\n", unsigned(ep->lowest), unsigned(ep->highest),
                         ep->name, ep->owner ? module_name(ep->owner) : "kernel");
        u32 len = n < int(sizeof line) ? u32(n) : u32(sizeof line - 1);
        for (u32 i = 0; i < len; i++, used++)
            if (used + 1 < size) buffer[used] = line[i];
    }
    rwlock_read_release(&execution_domain_lock);
    if (size) buffer[used < size ? used : size - 1] = 0;
    return used;
}

}  // namespace kern
