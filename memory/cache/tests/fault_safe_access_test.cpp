// Fault-safe kernel access: a fault anywhere in the range is -14 (the bytes before it may be
// copied), a clean range is copied whole, and the address limit and preemption count are as
// before either way.
#include <gtest/gtest.h>

#include <cstring>

#include "base/host/testing/kernel_stack.h"
#include "base/host/user_fault.h"
#include "base/preempt.h"
#include "memory/cache/fault_safe_access.h"

namespace kern {
namespace {

alignas(4096) char area[2 * 4096];

bool second_page_faults(const void* addr) {
    uptr a = uptr(addr);
    return a >= uptr(area + 4096) && a < uptr(area + sizeof area);
}

TEST(fault_safe_access, a_fault_is_minus_14_and_leaves_the_limit_and_count_alone) {
    run_on_kernel_stack([] {
        host_user_fault = second_page_faults;
        char local[32];
        struct access {
            bool write;
            u32 at;  // offset in the area
            long want;
        } cases[] = {{false, 100, 0}, {false, 4096 - 16, -14}, {false, 4096 + 8, -14},
                     {true, 200, 0}, {true, 4096 - 8, -14}, {true, 5000, -14}};
        for (const access& c : cases) {
            memset(area, 'a', 4096);
            memset(local, 'l', sizeof local);
            long r = c.write ? fault_safe_kernel_write(area + c.at, local, sizeof local)
                             : fault_safe_kernel_read(local, area + c.at, sizeof local);
            EXPECT_EQ(r, c.want) << c.write << " " << c.at;
            if (!r) {
                EXPECT_EQ(c.write ? area[c.at + 31] : local[31], c.write ? 'l' : 'a');
            }
            EXPECT_EQ(preempt_count(), 0);
            EXPECT_EQ(current_thread()->user_address_limit, 0xbfffffffu);
        }
        host_user_fault = nullptr;
    });
}

}  // namespace
}  // namespace kern
