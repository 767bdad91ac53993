/*
 * Installs small made-up tables, hooks and bounds in the kernel's globals, then checks what the
 * fixup search and the address classifiers answer for chosen addresses. The globals outlive a
 * test, so each test resets them at its end.
 */
#include <gtest/gtest.h>

#include "core/kernel/extable_search.h"
#include "core/kernel/init_runner.h"

namespace kern {
namespace {

const exception_table_entry module_entry = {0x9000, 0x9100};
const exception_table_entry* module_search(uptr addr) { return addr == 0x9000 ? &module_entry : nullptr; }
int module_text(uptr addr) { return addr >= 0x8000 && addr < 0x8100; }

TEST(extable_search, kernel_then_modules) {
    static const exception_table_entry table[] = {{0x100, 0x1100}, {0x200, 0x1200}, {0x300, 0x1300},
                                                  {0x400, 0x1400}, {0x500, 0x1500}};
    // The second argument points one past the last entry, and the entries ascend by `insn`.
    exception_table_set_kernel(table, table + 5);
    for (const auto& e : table) {
        const exception_table_entry* f = exception_fixup_find(e.insn);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->fixup, e.fixup);
    }
    // 0x250 lies between the entries 0x200 and 0x300: only an exact match counts, not the nearest
    // entry.
    EXPECT_EQ(exception_fixup_find(0x250), nullptr);
    EXPECT_EQ(exception_fixup_find(0x9000), nullptr);  // no module search installed
    module_exception_tables_search = module_search;
    EXPECT_EQ(exception_fixup_find(0x9000), &module_entry);
    // Below the first kernel entry and unknown to the module hook, so both lookups miss.
    EXPECT_EQ(exception_fixup_find(0x50), nullptr);
    module_exception_tables_search = nullptr;
    exception_table_set_kernel(nullptr, nullptr);
}

TEST(extable_search, text_and_data_bounds) {
    kernel_image_bounds saved = image_bounds;
    image_bounds = {0x1000, 0x1fff, 0x5000, 0x5fff, 0x3000, 0x4000};
    system_run_state = 0;
    EXPECT_EQ(address_in_core_code(0x1000), 1);
    EXPECT_EQ(address_in_core_code(0x1fff), 1);  // the end is inclusive
    EXPECT_EQ(address_in_core_code(0x2000), 0);
    EXPECT_EQ(address_in_core_code(0x5000), 1);  // boot-only code while booting
    EXPECT_EQ(address_in_core_data(0x3000), 1);
    EXPECT_EQ(address_in_core_data(0x4000), 0);  // the end is exclusive
    system_run_state = 1;
    EXPECT_EQ(address_in_core_code(0x5000), 0);
    // After boot, 0x5000 still counts here, though `address_in_core_code` and the `_b` variant now
    // reject it.
    EXPECT_EQ(address_in_any_code(0x5000), 1);
    EXPECT_EQ(address_in_any_code_b(0x5000), 0);
    EXPECT_EQ(address_in_any_code_c(0x8000), 0);
    address_in_module_text = module_text;
    EXPECT_EQ(address_in_any_code_b(0x8000), 1);
    // 0x80ff is the last address `module_text` accepts, as its bound 0x8100 is exclusive.
    EXPECT_EQ(address_in_any_code_c(0x80ff), 1);
    EXPECT_EQ(address_in_any_code(0x8000), 1);
    address_in_module_text = nullptr;
    system_run_state = 0;
    image_bounds = saved;
}

}  // namespace
}  // namespace kern
