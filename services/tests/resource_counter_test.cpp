// Resource counters on a three-level chain: a refusal anywhere undoes only what the charge
// added below it and counts at the refusing level, nofail charges every level, uncharges clamp
// with a warning, the maximum stays, the limit and member texts (overflow refused, values past
// the signed limit held at resource_max), and host threads charging at once keep exact sums.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/hw.h"
#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "core/log/taint.h"
#include "services/resource_counter.h"

namespace kern {
namespace {

constexpr u64 page = 4096;
constexpr u64 max = u64(resource_max);

class resource_chain : public ::testing::Test {
protected:
    resource_counter root{}, mid{}, leaf{};
    resource_counter* failing = &root;  // not null: the calls must clear it
    void SetUp() override {
        resource_counter_init(&root, nullptr);
        resource_counter_init(&mid, &root);
        resource_counter_init(&leaf, &mid);
        taint_bits = 0;
    }
    bool warned() { return taint_flag_test(taint_warning) != 0; }
};

TEST_F(resource_chain, init_leaves_limits_unlimited_and_the_rest_zero) {
    EXPECT_EQ(leaf.parent, &mid);
    EXPECT_EQ(root.parent, nullptr);
    EXPECT_EQ(resource_counter_read(&leaf, resource_limit), max);
    EXPECT_EQ(resource_counter_read(&leaf, resource_soft_limit), max);
    for (int m : {resource_usage, resource_max_usage, resource_failcnt}) EXPECT_EQ(resource_counter_read(&leaf, m), 0u);
}

TEST_F(resource_chain, a_parent_refusal_undoes_the_child_and_counts_at_the_parent) {
    mid.limit = 2 * page;
    ASSERT_EQ(resource_counter_charge(&leaf, page, &failing), 0);
    EXPECT_EQ(failing, nullptr);
    // Fits the leaf, not mid: nothing stays charged anywhere.
    EXPECT_EQ(resource_counter_charge(&leaf, 2 * page, &failing), -12);
    EXPECT_EQ(failing, &mid);
    for (resource_counter* c : {&leaf, &mid, &root}) EXPECT_EQ(c->usage, page);
    EXPECT_EQ(leaf.failcnt, 0u);
    EXPECT_EQ(mid.failcnt, 1u);
    EXPECT_EQ(root.failcnt, 0u);
    EXPECT_EQ(leaf.max_usage, 3 * page) << "the maximum stays where the undone charge took it";
    // The top refusing undoes both levels below it.
    root.limit = 2 * page;
    mid.limit = resource_max;
    EXPECT_EQ(resource_counter_charge(&leaf, 2 * page, &failing), -12);
    EXPECT_EQ(failing, &root);
    for (resource_counter* c : {&leaf, &mid, &root}) EXPECT_EQ(c->usage, page);
    // Exactly up to the limit fits; a limit below the usage refuses even a zero charge.
    EXPECT_EQ(resource_counter_charge(&leaf, page, &failing), 0);
    EXPECT_EQ(root.usage, 2 * page);
    leaf.limit = 0;
    EXPECT_EQ(resource_counter_charge(&leaf, 0, &failing), -12);
    EXPECT_EQ(failing, &leaf);
    EXPECT_FALSE(warned()) << "undoing took more than the charge had added";
    EXPECT_TRUE(irqs_enabled());
}

TEST_F(resource_chain, a_walk_keeps_interrupts_as_the_caller_had_them) {
    irq_disable();
    EXPECT_EQ(resource_counter_charge(&leaf, page, &failing), 0);
    EXPECT_FALSE(irqs_enabled());
    resource_counter_uncharge(&leaf, page);
    EXPECT_FALSE(irqs_enabled());
    irq_enable();
    EXPECT_EQ(root.usage, 0u);
}

TEST_F(resource_chain, nofail_charges_every_level_and_names_the_first_refusal) {
    mid.limit = page;
    root.limit = page;
    EXPECT_EQ(resource_counter_charge_nofail(&leaf, 2 * page, &failing), -12);
    EXPECT_EQ(failing, &mid);
    for (resource_counter* c : {&leaf, &mid, &root}) EXPECT_EQ(c->usage, 2 * page);
    EXPECT_EQ(leaf.failcnt, 0u);
    EXPECT_EQ(mid.failcnt, 1u);
    EXPECT_EQ(root.failcnt, 1u);
    EXPECT_EQ(leaf.max_usage, 2 * page);
    EXPECT_EQ(mid.max_usage, 0u) << "a forced charge does not raise the maximum";
    EXPECT_EQ(resource_counter_charge_nofail(&leaf, 0, &failing), -12) << "still over at mid";
    mid.limit = root.limit = resource_max;
    EXPECT_EQ(resource_counter_charge_nofail(&leaf, page, &failing), 0);
    EXPECT_EQ(failing, nullptr);
    EXPECT_EQ(root.usage, 3 * page);
}

TEST_F(resource_chain, over_uncharge_clamps_to_zero_with_a_warning_and_the_maximum_stays) {
    ASSERT_EQ(resource_counter_charge(&leaf, 3 * page, &failing), 0);
    ASSERT_EQ(resource_counter_charge(&mid, page, &failing), 0);
    resource_counter_uncharge(&leaf, page);
    EXPECT_FALSE(warned());
    EXPECT_EQ(mid.max_usage, 4 * page);
    resource_counter_uncharge(&leaf, 3 * page);  // the leaf holds only 2 pages
    EXPECT_TRUE(warned());
    EXPECT_EQ(leaf.usage, 0u);
    EXPECT_EQ(mid.usage, 0u);
    EXPECT_EQ(root.usage, 0u);
    EXPECT_EQ(leaf.max_usage, 3 * page);
    EXPECT_EQ(mid.max_usage, 4 * page);
    EXPECT_EQ(root.max_usage, 4 * page);
}

TEST(resource_limit_parse, texts) {
    struct {
        const char* text;
        int result;
        u64 value;
    } cases[] = {
        {"-1", 0, max},
        {"-01", 0, max},
        {"-2", -22, 0},
        {"-", -22, 0},
        {"-1k", -22, 0},
        {"--1", -22, 0},
        {"0", 0, 0},
        {"1", 0, page},
        {"4096", 0, page},
        {"4097", 0, 2 * page},
        {"12k", 0, 12 * 1024},
        {"3m", 0, 3ull << 20},
        {"1g", 0, 1ull << 30},
        {"1G", 0, 1ull << 30},
        {"0x1000", 0, page},
        {"", -22, 0},
        {"k", -22, 0},
        {"4096x", -22, 0},
        {"12kb", -22, 0},
        {"1 ", -22, 0},
        {" 1", -22, 0},
        {"4096\n", -22, 0},
        // Largest below resource_max that is a multiple of 4096, and the first that rounds past.
        {"9223372036854771712", 0, max - 4095},
        {"9223372036854771713", 0, max},
        // Above resource_max without overflow: held at resource_max.
        {"9223372036854775808", 0, max},
        {"8589934592g", 0, max},
        {"18446744073709547520", 0, max},
        // The round-up would wrap past 64 bits.
        {"18446744073709547521", -22, 0},
        {"18446744073709551615", -22, 0},
        // The suffix multiply would wrap, and the number alone does.
        {"17179869184g", -22, 0},
        {"18014398509481984k", -22, 0},
        {"18446744073709551616", -22, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        u64 v = 0x5a5a;
        EXPECT_EQ(resource_limit_parse(c.text, &v), c.result);
        EXPECT_EQ(v, c.result ? 0x5a5a : c.value);
    }
}

TEST_F(resource_chain, writes_through_the_parser_or_as_decimal) {
    struct {
        int member;
        const char* text;
        resource_parse_fn parse;
        int result;
        u64 value;  // the member afterwards
    } cases[] = {
        {resource_limit, "1", resource_limit_parse, 0, page},
        {resource_limit, "-1", resource_limit_parse, 0, max},
        {resource_soft_limit, "3m", resource_limit_parse, 0, 3ull << 20},
        {resource_limit, "-2", resource_limit_parse, -22, max},
        // Without a parser: a whole unsigned decimal number; limits hold resource_max at most.
        {resource_limit, "12288", nullptr, 0, 12288},
        {resource_limit, "9223372036854775807", nullptr, 0, max},
        {resource_limit, "9223372036854775808", nullptr, 0, max},
        {resource_soft_limit, "18446744073709551615", nullptr, 0, max},
        {resource_soft_limit, "18446744073709551616", nullptr, -22, max},
        {resource_limit, "12k", nullptr, -22, max},
        {resource_limit, "-1", nullptr, -22, max},
        {resource_limit, "", nullptr, -22, max},
        {resource_limit, "1x", nullptr, -22, max},
        {resource_failcnt, "0", nullptr, 0, 0},
        {resource_max_usage, "18446744073709551615", nullptr, 0, ~0ull},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        leaf.limit = leaf.soft_limit = resource_max;
        leaf.failcnt = 7;
        EXPECT_EQ(resource_counter_write(&leaf, c.member, c.text, c.parse), c.result);
        EXPECT_EQ(resource_counter_read(&leaf, c.member), c.value);
        EXPECT_GE(leaf.limit, 0);
        EXPECT_GE(leaf.soft_limit, 0);
    }
}

int as_pages(u64 value, char* buffer) { return snprintf(buffer, 64, "%llu pages\n", value / page); }
int too_long(u64, char* buffer) {
    memset(buffer, 'x', 64);
    return 1000;
}

TEST_F(resource_chain, reads_print_the_member_from_the_position) {
    ASSERT_EQ(resource_counter_charge(&leaf, 3 * page, &failing), 0);
    static char out[80];  // user memory: the data segment, below the user limit
    s64 pos = 0;
    long n = resource_counter_read_u64(&leaf, resource_usage, out, sizeof out, &pos, nullptr);
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::string(out, 6), "12288\n");
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(resource_counter_read_u64(&leaf, resource_usage, out, sizeof out, &pos, nullptr), 0);

    pos = 0;
    n = resource_counter_read_u64(&leaf, resource_limit, out, 10, &pos, nullptr);
    ASSERT_EQ(n, 10);
    n = resource_counter_read_u64(&leaf, resource_limit, out + 10, sizeof out - 10, &pos, nullptr);
    ASSERT_EQ(n, 10);
    EXPECT_EQ(std::string(out, 20), "9223372036854775807\n");

    pos = 0;
    n = resource_counter_read_u64(&leaf, resource_usage, out, sizeof out, &pos, as_pages);
    EXPECT_EQ(std::string(out, size_t(n)), "3 pages\n");
    // A formatter claiming more than the buffer is held to the buffer.
    pos = 0;
    EXPECT_EQ(resource_counter_read_u64(&leaf, resource_usage, out, sizeof out, &pos, too_long), 64);
    pos = -1;
    EXPECT_EQ(resource_counter_read_u64(&leaf, resource_usage, out, sizeof out, &pos, nullptr), -22);
}

TEST_F(resource_chain, a_member_index_past_four_stops) {
    EXPECT_DEATH(resource_counter_read(&leaf, 5), "assertion");
    EXPECT_DEATH(resource_counter_write(&leaf, 5, "1", nullptr), "assertion");
}

// Four host threads, one per CPU, charge and uncharge two leaves and their parent at once
// against a parent limit that refuses often. Each thread knows what it holds and how often it
// was refused where: the counters must come out at exactly those sums.
TEST_F(resource_chain, concurrent_charges_keep_exact_sums) {
    resource_counter leaf2{};
    resource_counter_init(&leaf2, &mid);
    mid.limit = 24 * page;
    constexpr int rounds = 20000;
    struct tally {
        u64 held[3];  // pages held on leaf, leaf2, mid
        u64 refused_mid, refused_root, refused_other;
    };
    tally tallies[max_cpus] = {};
    resource_counter* targets[3] = {&leaf, &leaf2, &mid};
    std::atomic<bool> over_limit{false};
    std::vector<std::thread> threads;
    for (int cpu = 0; cpu < max_cpus; cpu++)
        threads.emplace_back([&, cpu] {
            host_set_current_cpu(cpu);
            tally& t = tallies[cpu];
            u32 x = 0x9e3779b9u * u32(cpu + 1);
            for (int i = 0; i < rounds; i++) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                int k = int(x % 3);
                u64 amount = page * (1 + (x >> 8) % 3);
                if (t.held[k] < 12 * page && (x & 0x40)) {
                    resource_counter* f = nullptr;
                    if (resource_counter_charge(targets[k], amount, &f) == 0) t.held[k] += amount;
                    else if (f == &mid) t.refused_mid++;
                    else if (f == &root) t.refused_root++;
                    else t.refused_other++;
                } else if (t.held[k]) {
                    u64 back = t.held[k] < amount ? t.held[k] : amount;
                    resource_counter_uncharge(targets[k], back);
                    t.held[k] -= back;
                }
                if (resource_counter_read(&mid, resource_usage) > 24 * page) over_limit = true;
                if (!irqs_enabled()) over_limit = true;
            }
        });
    for (auto& th : threads) th.join();
    host_set_current_cpu(0);
    u64 held[3] = {}, refused_mid = 0, refused_other = 0;
    for (auto& t : tallies) {
        for (int k = 0; k < 3; k++) held[k] += t.held[k];
        refused_mid += t.refused_mid;
        refused_other += t.refused_root + t.refused_other;
    }
    EXPECT_FALSE(over_limit.load());
    EXPECT_EQ(leaf.usage, held[0]);
    EXPECT_EQ(leaf2.usage, held[1]);
    EXPECT_EQ(mid.usage, held[0] + held[1] + held[2]);
    EXPECT_EQ(root.usage, mid.usage);
    EXPECT_GT(refused_mid, 0u) << "the limit never refused: the case tests nothing";
    EXPECT_EQ(refused_other, 0u);
    EXPECT_EQ(mid.failcnt, refused_mid);
    EXPECT_EQ(leaf.failcnt + leaf2.failcnt + root.failcnt, 0u);
    EXPECT_LE(mid.max_usage, 24 * page);
    EXPECT_FALSE(warned());
}

}  // namespace
}  // namespace kern
