#include <gtest/gtest.h>

#include "memory/space/address_space.h"
#include "x86/vdso/vdso.h"

namespace kern {
namespace {

TEST(gate_area, only_a_space_at_the_fixed_address_has_one) {
    static address_space_record space;
    space = {};
    EXPECT_EQ(gate_area_region(nullptr), nullptr);
    EXPECT_EQ(gate_area_region(&space), nullptr);  // no shared object
    space.vdso_base = 0x40001000;                  // placed like any mapping
    EXPECT_EQ(gate_area_region(&space), nullptr);
    EXPECT_EQ(gate_area_contains(&space, 0x40001000), 0);
    EXPECT_EQ(gate_area_contains(&space, vdso_compat_base), 0);
    space.vdso_base = vdso_compat_base;
    EXPECT_EQ(gate_area_region(&space), &gate_area_record);
    struct {
        uptr address;
        int inside;
    } cases[] = {{vdso_compat_base - 1, 0}, {vdso_compat_base, 1}, {vdso_compat_base + 0xfff, 1},
                 {vdso_compat_base + 0x1000, 0}};
    for (auto& c : cases) EXPECT_EQ(gate_area_contains(&space, c.address), c.inside) << std::hex << c.address;
    EXPECT_EQ(gate_area_contains_no_mm(vdso_compat_base), 0);
}

TEST(vdso_region_name, names_only_the_region_at_the_spaces_base) {
    static address_space_record space;
    space = {};
    space.vdso_base = 0x40001000;
    region_record r{};
    r.owner = &space;
    r.start = 0x40001000;
    EXPECT_NE(vdso_region_name(&r), nullptr);
    r.start = 0x40002000;
    EXPECT_EQ(vdso_region_name(&r), nullptr);
    space.vdso_base = 0;
    r.start = 0;
    EXPECT_EQ(vdso_region_name(&r), nullptr);
}

}  // namespace
}  // namespace kern
