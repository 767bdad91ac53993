// The table against the published numbering: the header below is generated from it at build
// time, listing every handler a kernel header declares.
#include <gtest/gtest.h>

#include <set>

#include "base/syscall_table.h"

#if __has_include("syscall_abi_handlers.h")
#include "syscall_abi_handlers.h"

namespace kern {
namespace {

// Handlers whose slot holds a thunk of its own (clone reads its fourth argument from di).
bool own_thunk(const char* name) { return std::string(name) == "clone_call"; }

TEST(syscall_abi, every_declared_handler_sits_in_its_slot) {
    for (const auto& d : syscall_abi::declared) {
        SCOPED_TRACE(testing::Message() << d.number << " " << d.name);
        ASSERT_LT(d.number, syscall_count);
        if (own_thunk(d.name) || !d.entry)
            EXPECT_NE(syscall_table.slots[d.number], syscall_empty_slot) << "handler missing from the table";
        else
            EXPECT_EQ(syscall_table.slots[d.number], d.entry) << "handler missing from the table";
    }
    for (const char* const* u = syscall_abi::undeclared; *u; u++)
        ADD_FAILURE() << "handler defined in no header, so not in the table: " << *u;
}

TEST(syscall_abi, numbers_the_table_leaves_out_answer_minus_38) {
    std::set<u32> listed(std::begin(syscall_abi::listed), std::end(syscall_abi::listed));
    for (u32 n = 0; n < syscall_count; n++) {
        if (listed.count(n)) continue;
        SCOPED_TRACE(n);
        EXPECT_EQ(syscall_table.slots[n], syscall_empty_slot);
    }
}

}  // namespace
}  // namespace kern
#else
TEST(syscall_abi, every_declared_handler_sits_in_its_slot) {
    GTEST_SKIP() << "the published system-call table was not found at configure time (KERN_SYSCALL_TABLE)";
}
#endif
