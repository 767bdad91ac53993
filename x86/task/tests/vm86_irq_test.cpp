// Interrupt lines claimed for real-mode programs: who may claim which line with which signal,
// freeing and collecting by owner, the pending bit set once per firing with the line held
// disabled until collected, and the release of a dead owner's lines.
#include "irq_time/irq/tests/irq_fixture.h"

#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "x86/task/vm86.h"

namespace kern::testing {
namespace {

class Vm86IrqTest : public IrqTest {
protected:
    task_record self{}, other{};
    credentials plain{};  // root's, less the administration capability
    void SetUp() override {
        IrqTest::SetUp();
        chip(&fake_chip, irq_flow_level);
        self.real_credentials = self.active_credentials = &initial_credentials;
        other.real_credentials = other.active_credentials = &initial_credentials;
        plain = initial_credentials;
        plain.cap_effective.word[0] &= ~(1u << capability_sys_admin);
        this_cpu(running_task) = &self;
    }
    void TearDown() override {
        vm86_irq_release_task(&self);
        vm86_irq_release_task(&other);
        this_cpu(running_task) = nullptr;
        IrqTest::TearDown();
    }
    static u32 arg(u32 irq, int sig) { return u32(sig << 8) | irq; }
};

TEST_F(Vm86IrqTest, claims) {
    struct claim_case {
        const char* name;
        u32 argument;
        bool capable;
        bool taken;  // the line already has an owner
        long result;
    };
    const claim_case cases[] = {
        {"line 5, signal 10", arg(5, 10), true, false, 5},
        {"signal 0", arg(5, 0), true, false, 5},
        {"signal 12", arg(5, 12), true, false, 5},
        {"signal 31", arg(5, 31), true, false, 5},
        {"without the capability", arg(5, 10), false, false, -eperm},
        {"signal 9 not allowed", arg(5, 9), true, false, -eperm},
        {"negative signal", arg(5, -10), true, false, -eperm},
        {"line 2", arg(2, 10), true, false, -eperm},
        {"line 16", arg(16, 10), true, false, -eperm},
        {"owned line", arg(5, 10), true, true, -eperm},
        {"a line the interrupt layer cannot give", arg(6, 10), true, false, -einval},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.taken) {
            this_cpu(running_task) = &other;
            ASSERT_EQ(vm86_irq_call(3, arg(5, 0)), 5);
        }
        this_cpu(running_task) = &self;
        self.active_credentials = c.capable ? &initial_credentials : &plain;
        EXPECT_EQ(vm86_irq_call(3, c.argument), c.result);
        if (c.result == 5) {
            EXPECT_EQ(vm86_irq_owners[5].owner, &self);
            EXPECT_EQ(vm86_irq_owners[5].signal, int(c.argument >> 8));
        }
        self.active_credentials = &initial_credentials;
        vm86_irq_release_task(&self);
        vm86_irq_release_task(&other);
        EXPECT_EQ(vm86_irq_owners[5].owner, nullptr);
        EXPECT_EQ(d->actions, nullptr);
    }
}

TEST_F(Vm86IrqTest, free_and_collect_by_owner) {
    ASSERT_EQ(vm86_irq_call(3, arg(5, 0)), 5);
    fire();
    EXPECT_EQ(vm86_irq_call(5, 0), 1 << 5);
    EXPECT_TRUE(d->depth > 0);  // held disabled until collected
    fire();                     // a second firing before collection changes nothing
    EXPECT_EQ(vm86_irq_call(5, 0), 1 << 5);

    this_cpu(running_task) = &other;
    EXPECT_EQ(vm86_irq_call(6, 5), 0);    // another task's line: nothing to collect
    EXPECT_EQ(vm86_irq_call(4, 5), -eperm);
    EXPECT_EQ(vm86_irq_call(4, 7), 0);    // an unowned line
    EXPECT_EQ(vm86_irq_call(4, 2), -eperm);
    EXPECT_EQ(vm86_irq_call(6, 16), 0);
    EXPECT_EQ(vm86_irq_call(5, 0), 1 << 5);

    this_cpu(running_task) = &self;
    EXPECT_EQ(vm86_irq_call(6, 5), 1);
    EXPECT_EQ(d->depth, 0u);
    EXPECT_EQ(vm86_irq_call(6, 5), 0);  // collected once
    EXPECT_EQ(vm86_irq_call(5, 0), 0);

    fire();
    EXPECT_EQ(vm86_irq_call(4, 5), 0);  // freeing clears the pending bit too
    EXPECT_EQ(vm86_irq_call(5, 0), 0);
    EXPECT_EQ(d->actions, nullptr);
    EXPECT_EQ(vm86_irq_owners[5].owner, nullptr);
}

TEST_F(Vm86IrqTest, a_released_task_gives_back_every_line) {
    ASSERT_EQ(vm86_irq_call(3, arg(5, 0)), 5);
    fire();
    vm86_irq_release_task(&self);
    EXPECT_EQ(vm86_irq_owners[5].owner, nullptr);
    EXPECT_EQ(vm86_irq_call(5, 0), 0);
    EXPECT_EQ(d->actions, nullptr);
    EXPECT_EQ(vm86_irq_handler(5, nullptr), irq_none);  // no owner: not handled
}

}  // namespace
}  // namespace kern::testing
