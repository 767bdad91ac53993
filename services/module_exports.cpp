// The kernel symbols modules may import, in the image's kernel_exports section. Modules are
// C++ objects, so each name is the symbol's name in the object: extern "C" names as written,
// others in their mangled form.
#include "base/init_calls.h"
#include "base/lib/sort.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "core/kernel/params.h"
#include "services/module_internal.h"

extern "C" kern::export_symbol_entry __start_kernel_exports[] __attribute__((weak));
extern "C" kern::export_symbol_entry __stop_kernel_exports[] __attribute__((weak));

namespace kern {

KERN_EXPORT_SYMBOL_NAMED(log_printf, "_ZN4kern10log_printfEPKcz");
KERN_EXPORT_SYMBOL_NAMED(param_ops_int, "_ZN4kern13param_ops_intE");
KERN_EXPORT_SYMBOL_NAMED(param_ops_uint, "_ZN4kern14param_ops_uintE");
KERN_EXPORT_SYMBOL_NAMED(param_ops_bool, "_ZN4kern14param_ops_boolE");
KERN_EXPORT_SYMBOL_NAMED(param_ops_charp, "_ZN4kern15param_ops_charpE");
KERN_EXPORT_SYMBOL_NAMED(module_ref_get, "_ZN4kern14module_ref_getEPNS_13module_recordE");
KERN_EXPORT_SYMBOL_NAMED(module_ref_put, "_ZN4kern14module_ref_putEPNS_13module_recordE");

namespace {

int export_entry_compare(const void* a, const void* b) {
    return strcmp(static_cast<const export_symbol_entry*>(a)->name, static_cast<const export_symbol_entry*>(b)->name);
}

void export_entry_swap(void* a, void* b, size_t) {
    auto* x = static_cast<export_symbol_entry*>(a);
    auto* y = static_cast<export_symbol_entry*>(b);
    export_symbol_entry t = *x;
    *x = *y;
    *y = t;
}

spinlock kernel_exports_lock = SPINLOCK_INIT("kernel_exports_lock");
u8 kernel_exports_sorted;

// Start-up sorts the table before any module loads; the lock covers a lookup that comes first.
int kernel_exports_sort() {
    u32 count;
    kernel_export_table(&count);
    return 0;
}
KERN_INIT_CALL(kernel_exports_sort);

}  // namespace

void export_table_sort(export_symbol_entry* table, u32 count) {
    if (count > 1) sort_array(table, count, sizeof(export_symbol_entry), export_entry_compare, export_entry_swap);
}

const export_symbol_entry* kernel_export_table(u32* count) {
    *count = __start_kernel_exports ? u32(__stop_kernel_exports - __start_kernel_exports) : 0;
    if (!__atomic_load_n(&kernel_exports_sorted, __ATOMIC_ACQUIRE)) {
        spinlock_irqsave_guard guard(&kernel_exports_lock);
        if (!kernel_exports_sorted) {
            export_table_sort(__start_kernel_exports, *count);
            __atomic_store_n(&kernel_exports_sorted, 1, __ATOMIC_RELEASE);
        }
    }
    return __start_kernel_exports;
}

}  // namespace kern
