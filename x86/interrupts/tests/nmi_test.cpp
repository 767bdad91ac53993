// The NMI handler registry: order within a type, the unclaimed type's single handler, and
// removal (refused from NMI context, where waiting for readers would wait for itself).
#include <gtest/gtest.h>

#include <string>

#include "base/preempt.h"
#include "memory/host/testing/fake_node.h"
#include "x86/interrupts/nmi.h"
#include "x86/entry/irq_stat.h"

namespace kern {
namespace {

std::string order;
int h1(u32, register_frame*) { order += '1'; return 0; }
int h2(u32, register_frame*) { order += '2'; return 1; }
int h3(u32, register_frame*) { order += '3'; return 0; }
int h4(u32, register_frame*) { order += '4'; return 0; }

class NmiTest : public fake_slab_test {
protected:
    void SetUp() override {
        fake_slab_test::SetUp();
        order.clear();
    }
    void TearDown() override {
        for (u32 t = 0; t < nmi_type_count; t++)
            for (const char* n : {"a", "b", "c", "d", "long-name-of-more-than-16"})
                nmi_handler_unregister(t, n);
    }
};

TEST_F(NmiTest, first_flag_handlers_run_first_in_reverse_order) {
    ASSERT_EQ(nmi_handler_register(nmi_type_local, h1, 0, "a"), 0);
    ASSERT_EQ(nmi_handler_register(nmi_type_local, h2, nmi_flag_first, "b"), 0);
    ASSERT_EQ(nmi_handler_register(nmi_type_local, h3, nmi_flag_first, "c"), 0);
    ASSERT_EQ(nmi_handler_register(nmi_type_local, h4, 0, "d"), 0);
    register_frame f = {};
    EXPECT_EQ(nmi_handlers_run(nmi_type_local, &f), 1);
    EXPECT_EQ(order, "3214");
    order.clear();
    EXPECT_EQ(nmi_handlers_run(nmi_type_serr, &f), 0);  // types are separate
    EXPECT_EQ(order, "");
}

TEST_F(NmiTest, bad_arguments) {
    EXPECT_EQ(nmi_handler_register(nmi_type_local, nullptr, 0, "a"), -einval);
    EXPECT_EQ(nmi_handler_register(nmi_type_count, h1, 0, "a"), -einval);
    EXPECT_EQ(nmi_handler_unregister(nmi_type_count, "a"), -einval);
}

TEST_F(NmiTest, name_is_copied_and_cut) {
    char name[32] = "long-name-of-more-than-16";
    ASSERT_EQ(nmi_handler_register(nmi_type_local, h1, 0, name), 0);
    name[0] = 'X';
    auto* a = list_entry(nmi_type_table[nmi_type_local].handlers.next, nmi_action, link);
    EXPECT_STREQ(a->name, "long-name-of-mo");
    nmi_handler_unregister(nmi_type_local, "long-name-of-mo");
    EXPECT_TRUE(list_empty(&nmi_type_table[nmi_type_local].handlers));
}

TEST_F(NmiTest, second_unclaimed_handler_is_added_anyway) {
    ASSERT_EQ(nmi_handler_register(nmi_type_unknown, h1, 0, "a"), 0);
    ASSERT_EQ(nmi_handler_register(nmi_type_unknown, h2, 0, "b"), 0);  // warns once
    register_frame f = {};
    nmi_handlers_run(nmi_type_unknown, &f);
    EXPECT_EQ(order, "12");
}

TEST_F(NmiTest, removal) {
    ASSERT_EQ(nmi_handler_register(nmi_type_local, h1, 0, "a"), 0);
    ASSERT_EQ(nmi_handler_register(nmi_type_local, h2, 0, "b"), 0);
    EXPECT_EQ(nmi_handler_unregister(nmi_type_local, "zzz"), 0);  // no match: nothing changes
    preempt_add(nmi_unit);
    EXPECT_EQ(nmi_handler_unregister(nmi_type_local, "a"), -ebusy);
    preempt_sub(nmi_unit);
    register_frame f = {};
    nmi_handlers_run(nmi_type_local, &f);
    EXPECT_EQ(order, "12");
    EXPECT_EQ(nmi_handler_unregister(nmi_type_local, "a"), 0);
    order.clear();
    nmi_handlers_run(nmi_type_local, &f);
    EXPECT_EQ(order, "2");
}

TEST_F(NmiTest, entry_counts_and_honours_ignore) {
    ASSERT_EQ(nmi_handler_register(nmi_type_local, h2, 0, "b"), 0);
    register_frame f = {};
    f.ip = 0xc1234567;
    u32 before = this_cpu(irq_stat).nmi_count;
    nmi_entry(&f);
    EXPECT_EQ(order, "2");
    EXPECT_EQ(this_cpu(nmi_last_ip), 0xc1234567u);
    nmi_ignore_begin();
    nmi_entry(&f);
    nmi_ignore_end();
    EXPECT_EQ(order, "2");
    EXPECT_EQ(this_cpu(irq_stat).nmi_count, before + 2);
    nmi_last_ip_clear();
    EXPECT_EQ(this_cpu(nmi_last_ip), 0u);
    EXPECT_EQ(preempt_count(), 0);
}

}  // namespace
}  // namespace kern
