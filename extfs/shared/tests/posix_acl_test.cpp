// Access-control lists: the well-formedness rules, the mapping to and from the permission
// bits (equivalence, inheritance from a default list, a mode change), the access check for an
// owner, a named user and a task in two groups under a mask, and the version-2 wire form.
#include <vector>

#include "core/identity/group_list.h"
#include "core/tests/identity_fixture.h"
#include "extfs/shared/posix_acl.h"
#include "vfs/objects/inode.h"

namespace kern {
namespace {

constexpr u32 u = pacl_undefined_id;

pacl_record* make(std::vector<pacl_entry> es) {
    pacl_record* a = pacl_record_alloc(u32(es.size()), alloc_kernel);
    for (size_t i = 0; i < es.size(); ++i)
        a->entries[i] = es[i];
    return a;
}

using pacl_test = identity_test;

TEST_F(pacl_test, lists_are_well_formed_only_in_tag_and_id_order_with_a_mask_for_named_entries) {
    struct row {
        const char* what;
        std::vector<pacl_entry> es;
        int want;
    } rows[] = {
        {"minimal", {{1, 6, u}, {4, 4, u}, {0x20, 4, u}}, 0},
        {"mask without named", {{1, 6, u}, {4, 4, u}, {0x10, 4, u}, {0x20, 4, u}}, 0},
        {"named users and groups", {{1, 7, u}, {2, 5, 10}, {2, 4, 11}, {4, 5, u}, {8, 1, 3}, {0x10, 7, u}, {0x20, 0, u}}, 0},
        {"equal user ids", {{1, 7, u}, {2, 5, 10}, {2, 4, 10}, {4, 5, u}, {0x10, 7, u}, {0x20, 0, u}}, -22},
        {"user ids out of order", {{1, 7, u}, {2, 5, 11}, {2, 4, 10}, {4, 5, u}, {0x10, 7, u}, {0x20, 0, u}}, -22},
        {"named without mask", {{1, 7, u}, {2, 5, 10}, {4, 5, u}, {0x20, 0, u}}, -22},
        {"undefined named id", {{1, 7, u}, {2, 5, u}, {4, 5, u}, {0x10, 7, u}, {0x20, 0, u}}, -22},
        {"perm above 7", {{1, 8, u}, {4, 4, u}, {0x20, 4, u}}, -22},
        {"unknown tag", {{1, 6, u}, {4, 4, u}, {0x40, 4, u}, {0x20, 4, u}}, -22},
        {"no others", {{1, 6, u}, {4, 4, u}}, -22},
        {"entry after others", {{1, 6, u}, {4, 4, u}, {0x20, 4, u}, {0x20, 4, u}}, -22},
        {"group before owner", {{4, 4, u}, {1, 6, u}, {0x20, 4, u}}, -22},
    };
    for (const row& r : rows) {
        pacl_record* a = make(r.es);
        EXPECT_EQ(pacl_well_formed(a), r.want) << r.what;
        pacl_release(a);
    }
    pacl_record* empty = pacl_record_alloc(0, alloc_kernel);
    EXPECT_EQ(pacl_well_formed(empty), -22);
    pacl_release(empty);
}

TEST_F(pacl_test, equivalence_inheritance_and_mode_changes_follow_the_mask) {
    pacl_record* plain = pacl_from_permission_bits(0754, alloc_kernel);
    u16 mode = 0100000;
    EXPECT_EQ(pacl_mode_equivalent(plain, &mode), 0);
    EXPECT_EQ(mode, 0100754);
    pacl_record* masked = make({{1, 7, u}, {2, 6, 10}, {4, 5, u}, {0x10, 1, u}, {0x20, 4, u}});
    EXPECT_EQ(pacl_mode_equivalent(masked, &mode), 1);
    EXPECT_EQ(mode, 0100714);  // group bits from the mask
    // Inheriting a default list under creation mode 0640: owner rw-, mask limited to r--.
    pacl_record* inh = pacl_record_dup(masked, alloc_kernel);
    mode = 0100640;
    EXPECT_EQ(pacl_inherit(&inh, alloc_kernel, &mode), 1);
    ASSERT_NE(inh, nullptr);
    EXPECT_EQ(mode, 0100600);  // mask 1 & 4 = 0 gives group bits 0; others 4 & 0 = 0
    EXPECT_EQ(inh->entries[0].perm, 6);
    EXPECT_EQ(inh->entries[1].perm, 6);  // named entries keep their bits
    EXPECT_EQ(inh->entries[3].perm, 0);
    EXPECT_EQ(inh->entries[4].perm, 0);
    pacl_release(inh);
    pacl_record* p2 = pacl_record_dup(plain, alloc_kernel);
    mode = 0100751;
    EXPECT_EQ(pacl_inherit(&p2, alloc_kernel, &mode), 0);
    EXPECT_EQ(mode, 0100750);
    pacl_release(p2);
    // A mode change sets owner, mask (not the owning group) and others.
    pacl_record* ch = pacl_record_dup(masked, alloc_kernel);
    ASSERT_EQ(pacl_mode_apply(&ch, alloc_kernel, 0741), 0);
    EXPECT_EQ(ch->entries[0].perm, 7);
    EXPECT_EQ(ch->entries[2].perm, 5);
    EXPECT_EQ(ch->entries[3].perm, 4);
    EXPECT_EQ(ch->entries[4].perm, 1);
    pacl_release(ch);
    // Without a mask or an owning group the list is damaged.
    pacl_record* broken = make({{1, 7, u}, {0x20, 4, u}});
    EXPECT_EQ(pacl_mode_apply(&broken, alloc_kernel, 0700), -5);
    EXPECT_EQ(broken, nullptr);
    broken = make({{1, 7, u}, {0x20, 4, u}});
    mode = 0700;
    EXPECT_EQ(pacl_inherit(&broken, alloc_kernel, &mode), -5);
    EXPECT_EQ(broken, nullptr);
    pacl_release(plain);
    pacl_release(masked);
}

// The running task as uid with the groups (the first also its own group), or group 9999 alone.
void caller_is(u32 uid, const std::vector<u32>& groups) {
    credentials* c = creds_prepare();
    c->fs_uid = uid;
    c->fs_gid = groups.empty() ? 9999 : groups[0];
    creds_commit(c);
    supplementary_group_list* g = group_list_alloc(s32(groups.size()));
    for (size_t i = 0; i < groups.size(); ++i)
        group_at(g, s32(i)) = groups[i];
    group_list_sort(g);
    ASSERT_EQ(group_list_set_current(g), 0);
    group_list_put(g);
}

// The same answers from the walk of the tags (a record as built) and from the summary a record
// gets when an inode publishes it.
TEST_F(pacl_test, the_check_limits_named_entries_and_groups_by_the_mask_but_not_the_owner) {
    inode_record node{};
    node.owner = 100;
    node.group = 200;
    struct row {
        u32 uid;
        std::vector<u32> groups;
        int want;
        int result;
    };
    struct list_case {
        const char* what;
        std::vector<pacl_entry> es;
        std::vector<row> rows;
    } lists[] = {
        {"owner rw-, user 300 rwx, owning group r--, group 400 rw-, mask r-x, others --x",
         {{1, 6, u}, {2, 7, 300}, {4, 4, u}, {8, 6, 400}, {0x10, 5, u}, {0x20, 1, u}},
         {
             {100, {}, 2, 0},            // the owner writes although the mask lacks w
             {100, {}, 1, -13},
             {300, {}, 5, 0},            // named user: rwx & r-x
             {300, {}, 2, -13},
             {300, {400}, 2, -13},       // a named user is not asked about its groups
             {500, {200, 400}, 4, 0},    // two groups, both grant read
             {500, {200, 400}, 2, -13},  // group 400 grants w, the mask takes it away
             {500, {200}, 1, -13},       // the owning group denies: others are not asked
             {500, {}, 1, 0},            // others
             {500, {}, 4, -13},
             {500, {}, 0x81, -13},       // a bit no entry holds is never granted
         }},
        {"owner r--, users 10 and 20, owning group ---, groups 30 and 40, mask rw-, others rwx",
         {{1, 4, u}, {2, 1, 10}, {2, 6, 20}, {4, 0, u}, {8, 2, 30}, {8, 4, 40}, {0x10, 6, u}, {0x20, 7, u}},
         {
             {20, {}, 6, 0},           // the second named user
             {10, {}, 1, -13},         // x named, masked away
             {50, {200, 40}, 4, 0},    // the owning group denies, a later group grants
             {50, {30, 40}, 6, -13},   // no single group grants rw
             {50, {9, 200}, 4, -13},   // only the owning group matches
             {50, {5, 6, 7, 8}, 7, 0}, // in none: others rwx
         }},
        {"no mask: owner rw-, owning group r-x, others ---",
         {{1, 6, u}, {4, 5, u}, {0x20, 0, u}},
         {
             {100, {}, 4, 0},
             {7, {200}, 5, 0},  // without a mask the owning group is not limited
             {7, {200}, 2, -13},
             {7, {}, 4, -13},
         }},
    };
    for (const list_case& l : lists) {
        pacl_record* walked = make(l.es);
        pacl_record* sealed = make(l.es);
        pacl_seal(sealed);
        EXPECT_NE(sealed->summary, 0u) << l.what;
        for (const row& r : l.rows) {
            caller_is(r.uid, r.groups);
            EXPECT_EQ(pacl_check_access(&node, walked, r.want), r.result) << l.what << ": " << r.uid << " want "
                                                                           << r.want;
            EXPECT_EQ(pacl_check_access(&node, sealed, r.want), r.result) << l.what << ": " << r.uid << " want "
                                                                           << r.want << " (sealed)";
        }
        pacl_record* copy = pacl_record_dup(sealed, alloc_kernel);
        EXPECT_EQ(copy->summary, 0u);  // a copy is edited before it is published again
        pacl_release(copy);
        pacl_release(walked);
        pacl_release(sealed);
    }
    // A malformed list stays unsealed and answers as the walk finds it, sealed or not.
    caller_is(500, {});
    for (std::vector<pacl_entry> es : {std::vector<pacl_entry>{{1, 6, u}, {0x40, 6, u}},
                                       std::vector<pacl_entry>{{1, 6, u}, {4, 4, u}}}) {
        pacl_record* bad = make(es);
        pacl_seal(bad);
        EXPECT_EQ(bad->summary, 0u);
        EXPECT_EQ(pacl_check_access(&node, bad, 4), -5);  // an unknown tag; running off the end
        pacl_release(bad);
    }
    pacl_record* disordered = make({{1, 6, u}, {4, 4, u}, {2, 7, 500}, {0x10, 7, u}, {0x20, 0, u}});
    pacl_seal(disordered);
    EXPECT_EQ(disordered->summary, 0u);
    caller_is(500, {200});
    EXPECT_EQ(pacl_check_access(&node, disordered, 2), 0);  // entries taken in their order
    pacl_release(disordered);
}

// Lists of every shape (0-3 named users and groups from a small pool of ids, any permissions,
// a mask or none) against callers drawn from the same pool: the summary answers as the walk.
TEST_F(pacl_test, a_sealed_list_answers_as_its_walk) {
    inode_record node{};
    node.owner = 1;
    node.group = 2;
    u32 seed = 12345;
    auto next = [&](u32 n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<pacl_entry> es{{1, u16(next(8)), u}};
        u32 users = next(4), groups = next(4);
        for (u32 i = 0, id = 0; i < users; ++i)
            es.push_back({2, u16(next(8)), id += 1 + next(2)});
        es.push_back({4, u16(next(8)), u});
        for (u32 i = 0, id = 0; i < groups; ++i)
            es.push_back({8, u16(next(8)), id += 1 + next(2)});
        if (users || groups || next(2))
            es.push_back({0x10, u16(next(8)), u});
        es.push_back({0x20, u16(next(8)), u});
        pacl_record* walked = make(es);
        ASSERT_EQ(pacl_well_formed(walked), 0);
        pacl_record* sealed = make(es);
        pacl_seal(sealed);
        for (int caller = 0; caller < 4; ++caller) {
            u32 uid = next(5);
            std::vector<u32> in;
            for (u32 g = 0; g < 6; ++g)
                if (next(3) == 0)
                    in.push_back(g);
            caller_is(uid, in);
            for (int want = 0; want < 8; ++want)
                ASSERT_EQ(pacl_check_access(&node, sealed, want), pacl_check_access(&node, walked, want))
                    << "round " << round << " uid " << uid << " want " << want;
        }
        pacl_release(walked);
        pacl_release(sealed);
    }
}

TEST_F(pacl_test, the_wire_form_round_trips_and_refuses_bad_values) {
    pacl_record* a = make({{1, 6, u}, {2, 7, 300}, {4, 4, u}, {0x10, 5, u}, {0x20, 1, u}});
    EXPECT_EQ(pacl_wire_encode(a, nullptr, 0), 44);
    u8 buf[64];
    EXPECT_EQ(pacl_wire_encode(a, buf, 43), -34);
    ASSERT_EQ(pacl_wire_encode(a, buf, sizeof buf), 44);
    const u8 head[] = {2, 0, 0, 0, 1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff, 2, 0, 7, 0, 0x2c, 1, 0, 0};
    EXPECT_EQ(memcmp(buf, head, sizeof head), 0);
    // Ids of tags that carry none read back undefined whatever the value holds.
    buf[8] = 0;
    pacl_record* b = pacl_wire_decode(buf, 44);
    ASSERT_FALSE(is_err(b));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->count, 5u);
    EXPECT_EQ(b->entries[0].id, u);
    EXPECT_EQ(b->entries[1].id, 300u);
    EXPECT_EQ(pacl_well_formed(b), 0);
    pacl_release(b);
    EXPECT_EQ(pacl_wire_decode(buf, 4), nullptr);
    EXPECT_EQ(pacl_wire_decode(nullptr, 44), nullptr);
    EXPECT_EQ(ptr_err(pacl_wire_decode(buf, 3)), -22);
    EXPECT_EQ(ptr_err(pacl_wire_decode(buf, 43)), -22);
    buf[0] = 1;
    EXPECT_EQ(ptr_err(pacl_wire_decode(buf, 44)), -95);
    buf[0] = 2;
    buf[4] = 0x40;
    EXPECT_EQ(ptr_err(pacl_wire_decode(buf, 44)), -22);
    pacl_release(a);
}

}  // namespace
}  // namespace kern
