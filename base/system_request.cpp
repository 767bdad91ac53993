// The system-request key table and its trigger file.
#include "base/system_request.h"

#include "base/init_calls.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "pseudofs/pifs.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

constexpr int first_key = 0x20, key_count = 0x5f;   // ' ' .. '~'
const system_request_handler* table[key_count];
spinlock table_lock = SPINLOCK_INIT("system_request_table");

bool key_valid(int key) { return key >= first_key && key < first_key + key_count; }

long trigger_write(open_file*, const char* user_buffer, u32 count, s64*) {
    return system_request_trigger_write(user_buffer, count);
}

const file_ops trigger_file_ops = {.write = trigger_write};

int trigger_file_create() {
    return pifs_entry_make_with_data("system_request", inode_mode_regular | 0200, nullptr, &trigger_file_ops,
                                     nullptr)
               ? 0
               : -enomem;
}
KERN_INIT_CALL(trigger_file_create);

}  // namespace

int system_request_register(int key, const system_request_handler* h) {
    if (!key_valid(key) || !h || !h->handler) return -einval;
    spinlock_irqsave_guard g(table_lock);
    if (table[key - first_key]) return -ebusy;
    table[key - first_key] = h;
    return 0;
}

int system_request_unregister(int key, const system_request_handler* h) {
    if (!key_valid(key)) return -einval;
    spinlock_irqsave_guard g(table_lock);
    if (table[key - first_key] != h) return -enoent;
    table[key - first_key] = nullptr;
    return 0;
}

void system_request_run(int key) {
    const system_request_handler* h = nullptr;
    {
        spinlock_irqsave_guard g(table_lock);
        if (key_valid(key)) h = table[key - first_key];
    }
    if (h) {
        log_printf(KERN_INFO "system request: %s\n", h->action);
        h->handler(key);
        return;
    }
    log_printf(KERN_INFO "system request: keys:");
    for (int k = 0; k < key_count; k++)
        if (const system_request_handler* e = __atomic_load_n(&table[k], __ATOMIC_ACQUIRE))
            log_printf(KERN_INFO " %s", e->help);
    log_printf(KERN_INFO "\n");
}

long system_request_trigger_write(const char* user_buffer, u32 count) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    if (count) {
        char key;
        if (copy_from_user_space(&key, user_buffer, 1)) return -efault;
        system_request_run(key);
    }
    return long(count);
}

}  // namespace kern
