// Call-chain lines: the address and the name of the function it returns into.
#include "core/log/call_chain.h"

#include "base/log.h"
#include "core/log/warn.h"
#include "services/symbol_table.h"

namespace kern {

void stack_trace_print(const stack_trace_record* r, int indent) {
    if (!r->entries) {
        KERN_WARN_ONCE_IF(true);
        return;
    }
    // The count may say more than the array holds, and the last entry may be the end marker.
    u32 n = r->count < r->capacity ? r->count : r->capacity;
    if (indent < 0) indent = 0;
    if (indent > 32) indent = 32;
    for (u32 i = 0; i < n; i++) {
        u32 a = r->entries[i];
        if (a == stack_trace_end) break;
        char name[symbol_format_size];
        symbol_format_backtrace(name, a);
        log_printf(KERN_WARNING "%*s[<%08x>] %s\n", indent + 1, "", a, name);
    }
}

void stack_trace_task_missing(task_record*, stack_trace_record*) { KERN_WARN_ONCE_IF(true); }
void stack_trace_regs_missing(register_frame*, stack_trace_record*) { KERN_WARN_ONCE_IF(true); }

}  // namespace kern
