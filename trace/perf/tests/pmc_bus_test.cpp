// The unit bus: units registered before it starts are published when it does, a unit
// registered while it runs at once, with a type file reading its number and its attribute
// groups; a dynamic unit that cannot be published gives its number back, and unregistering
// takes the device and its link away.
#include <gtest/gtest.h>

#include <string>

#include "pseudofs/kofs.h"
#include "trace/perf/tests/pmc_fixture.h"

namespace kern {
namespace {

int refuse_all(pmc_event*) { return -2; }

long probe_format_show(kernel_object*, kobj_attribute*, char* page) { return snprintf(page, 4096, "config:0-3\n"); }
kobj_attribute probe_format = {{"field", 0444}, probe_format_show, nullptr};
kofs_attribute* probe_format_attrs[] = {&probe_format.attr, nullptr};
const kofs_group probe_format_group = {.name = "format", .is_visible = nullptr, .attrs = probe_format_attrs};
const kofs_group* probe_groups[] = {&probe_format_group, nullptr};

class pmc_bus_test : public pmc_test {
protected:
    pmc_unit_ops units[3]{};

    void SetUp() override {
        pmc_test::SetUp();
        kofs_reset();
        ASSERT_EQ(kofs_init(), 0);
        for (auto& u : units) u = {.context_kind = context_kind_software, .event_init = refuse_all};
    }
    void TearDown() override {
        for (auto& u : units)
            if (u.disable_nesting) event_pmu_unregister(&u);
        unit_bus_stop();
        kofs_reset();
        pmc_test::TearDown();
    }

    // The entry at the path below the top, links followed; null when there is none.
    kofs_dirent* entry(const std::string& path) {
        kofs_dirent* e = &kofs_root;
        for (size_t at = 0; e && at <= path.size();) {
            size_t slash = path.find('/', at);
            if (slash == std::string::npos) slash = path.size();
            if (kofs_type(e) != kofs_type_dir) return nullptr;
            mutex_acquire(&kofs_mutex);
            e = kofs_find(e, nullptr, path.substr(at, slash - at).c_str());
            mutex_release(&kofs_mutex);
            if (e && kofs_type(e) == kofs_type_link) e = e->link.target;
            at = slash + 1;
        }
        return e;
    }
    // The text of the attribute file at the path, or "(none)".
    std::string read(const std::string& path) {
        kofs_dirent* e = entry(path);
        if (!e || kofs_type(e) != kofs_type_attr) return "(none)";
        kofs_dirent* dir = e->parent;
        while (!dir->dir.object) dir = dir->parent;  // a group's directory has no object
        kernel_object* obj = dir->dir.object;
        std::string page(4096, '\0');
        long n = obj->type->attr_ops->show(obj, e->attr.attr, page.data());
        return n < 0 ? "(error)" : page.substr(0, size_t(n));
    }
    std::string type_of(const char* unit) { return read(std::string("bus/event_units/devices/") + unit + "/type"); }
};

TEST_F(pmc_bus_test, units_registered_before_the_bus_are_published_when_it_starts) {
    // The fixture registered the software units (and an unnamed fake unit) already.
    ASSERT_EQ(event_pmu_register(&units[0], "early", -1), 0);
    EXPECT_EQ(entry("bus/event_units"), nullptr);
    EXPECT_EQ(units[0].device, nullptr);
    ASSERT_EQ(unit_bus_start(), 0);
    EXPECT_EQ(type_of("software"), "1\n");
    EXPECT_EQ(type_of("tracepoint"), "2\n");
    EXPECT_EQ(type_of("early"), std::to_string(units[0].type) + "\n");
    EXPECT_GE(units[0].type, int(pmc_kind_first_dynamic));
    // The bus's entries are links to the devices' own directories.
    EXPECT_EQ(entry("bus/event_units/devices/software"), entry("devices/software"));
    EXPECT_NE(entry("devices/software"), nullptr);
    // Units without a name have no type and no device.
    EXPECT_EQ(fake_unit.device, nullptr);
    EXPECT_EQ(fake_unit.type, -1);
    // A second start publishes nothing twice.
    EXPECT_EQ(unit_bus_start(), 0);
}

TEST_F(pmc_bus_test, a_unit_registered_with_the_bus_running_is_published_and_unregistering_removes_it) {
    ASSERT_EQ(unit_bus_start(), 0);
    units[0].attribute_groups = probe_groups;
    ASSERT_EQ(event_pmu_register(&units[0], "probe", -1), 0);
    ASSERT_NE(units[0].device, nullptr);
    EXPECT_EQ(type_of("probe"), std::to_string(units[0].type) + "\n");
    EXPECT_EQ(read("bus/event_units/devices/probe/format/field"), "config:0-3\n");
    // A fixed type is shown as it was given.
    ASSERT_EQ(event_pmu_register(&units[1], "fixed", int(pmc_kind_breakpoint)), 0);
    EXPECT_EQ(type_of("fixed"), "5\n");

    event_pmu_unregister(&units[0]);
    EXPECT_EQ(units[0].device, nullptr);
    EXPECT_EQ(entry("bus/event_units/devices/probe"), nullptr);
    EXPECT_EQ(entry("devices/probe"), nullptr);
    EXPECT_EQ(type_of("fixed"), "5\n");
    // The name is free again.
    ASSERT_EQ(event_pmu_register(&units[0], "probe", -1), 0);
    EXPECT_EQ(type_of("probe"), std::to_string(units[0].type) + "\n");
}

TEST_F(pmc_bus_test, a_dynamic_unit_that_cannot_be_published_gives_its_type_back) {
    ASSERT_EQ(unit_bus_start(), 0);
    ASSERT_EQ(event_pmu_register(&units[0], "probe", -1), 0);
    int first = units[0].type;
    // The same name again: its device cannot be added.
    EXPECT_LT(event_pmu_register(&units[1], "probe", -1), 0);
    EXPECT_EQ(units[1].type, -1);
    EXPECT_EQ(units[1].device, nullptr);
    EXPECT_EQ(units[1].disable_nesting, nullptr);
    bool listed = false;
    list_for_each(n, &pmc_units) listed |= n == &units[1].link;
    EXPECT_FALSE(listed);
    // Its number went back: the next dynamic unit gets it.
    ASSERT_EQ(event_pmu_register(&units[2], "other", -1), 0);
    EXPECT_EQ(units[2].type, first + 1);
    EXPECT_EQ(type_of("other"), std::to_string(first + 1) + "\n");
    EXPECT_EQ(type_of("probe"), std::to_string(first) + "\n");
}

}  // namespace
}  // namespace kern
