// Installing events in the debug file system: an event's directory and files under its
// system's, the system's files, and removal taking the system with its last event. A failed
// installation at each step leaves no file behind and the system's count where it was.
#include <string>

#include "pseudofs/debug_fs.h"
#include "trace/events/event_class.h"
#include "trace/ring_buffer.h"
#include "trace/tests/ring_fixture.h"
#include "trace/trace_core.h"
#include "trace/trace_files.h"
#include "trace/trace_output.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

// Installs and deletes events on a mounted debug file system, then checks the outcome by walking
// paths from the mount's root and by searching the global event and system lists. SetUp resets the
// global trace and file system state, starts the trace core and mounts the file system before a
// test installs anything. The families differ in which callback is replaced or missing, so each
// bad descriptor stops installation for its own reason. TearDown forgets the events first, then
// releases the mount and resets the rest.
struct one_field_layout {
    static constexpr event_field fields[] = {{"u32", "value", 12, 4}};
    // The one field ends at 12 + 4 = 16.
    static constexpr u32 fixed_size = 16;
};
using one_field_class = event_class<one_field_layout, u32>;

// -12 is ENOMEM, and the installation is expected to hand this value back unchanged.
int fields_fail(trace_event_desc*) { return -12; }
// -38 is ENOSYS, passed through the same way.
int raw_init_absent(trace_event_desc*) { return -38; }

class event_install_test : public vfs_test {
protected:
    mount_public* mnt = nullptr;
    const ring_environment* saved_env = nullptr;
    // Being members, the families are new for each test, so no field list carries over. Three of
    // them share the system name "sys", which makes their failures act on the very count that
    // event a holds.
    trace_event_family good = one_field_class::family("sys");
    trace_event_family failing = one_field_class::family("sys");
    trace_event_family absent = one_field_class::family("sys");
    trace_event_family silent = one_field_class::family("quiet");
    trace_event_desc a{}, b{}, dup{}, bad_fields{}, no_output{}, unnamed{}, no_class{}, no_reg{};

    void SetUp() override {
        vfs_test::SetUp();
        saved_env = ring_env;
        // Must be in place before trace_core_start, which builds its rings through this
        // environment.
        ring_env = &ring_testing::malloc_environment;
        trace_core_forget();
        trace_event_types_forget();
        ASSERT_EQ(trace_output_core_register(), 0);
        ASSERT_EQ(trace_core_start(4 * ring_data_size), 0);
        trace_files_forget();
        trace_events_forget();
        debug_fs_forget();
        // The file system type is a global that outlives the test, so its superblock list is
        // started afresh. Its registration can also persist, hence the lookup before registering.
        list_init(&debug_fs_type.superblocks);
        if (!fstype_find("debugfs")) {
            ASSERT_EQ(fstype_register(&debug_fs_type), 0);
        }
        // No built-in events: only the test's own are installed.
        static trace_event_desc* const none[1] = {nullptr};
        // Start and end are the same pointer, which makes the range empty; the null element is
        // never part of it.
        trace_events_builtin_set(none, none);
        mnt = fstype_mount_into(&debug_fs_type, 0, "none", nullptr);
        ASSERT_FALSE(is_err(mnt));
        failing.fields_declare = fields_fail;
        absent.raw_init = raw_init_absent;
        silent.registration = nullptr;
        a = {.family = &good, .name = "a"};
        b = {.family = &good, .name = "b"};
        // Same family and same name as a, so both want the directory sys/a.
        dup = {.family = &good, .name = "a"};
        bad_fields = {.family = &failing, .name = "c"};
        no_output = {.family = &absent, .name = "d"};
        unnamed = {.family = &good};
        no_class = {.name = "e"};
        no_reg = {.family = &silent, .name = "f"};
    }
    void TearDown() override {
        trace_events_forget();
        trace_events_builtin_set(nullptr, nullptr);
        if (mnt) mount_release(mnt);
        debug_fs_forget();
        trace_files_forget();
        trace_core_forget();
        trace_event_types_forget();
        ring_env = saved_env;
        vfs_test::TearDown();
    }
    // Walks the path one name at a time and holds one entry reference between steps: the child is
    // obtained first, then the parent is put. "tracing/events/enable" takes three rounds.
    bool exists(const std::string& path) {
        direntry* d = direntry_hold(mnt->root);
        for (size_t at = 0; d && at < path.size();) {
            size_t slash = path.find('/', at);
            std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            // The parent's inode mutex covers the lookup. It is released before the parent is put,
            // because the unlock still reaches the mutex through d.
            mutex_acquire(&d->inode->mutex);
            direntry* next = lookup_single_name(part.c_str(), d, int(part.size()));
            mutex_release(&d->inode->mutex);
            direntry_put(d);
            d = is_err_or_null(next) ? nullptr : next;
            // A lookup can succeed with an entry that has no inode, meaning the name does not
            // exist; it is put and counted as missing.
            if (d && !d->inode) {
                direntry_put(d);
                d = nullptr;
            }
            at = slash == std::string::npos ? path.size() : slash + 1;
        }
        if (d) direntry_put(d);
        // After the put, d is only compared with null and no longer followed.
        return d != nullptr;
    }
    // Names appear in the order of this array, not of the directory, so the result can be compared
    // with a fixed string.
    std::string files(const std::string& dir) {
        std::string out;
        for (const char* f : {"enable", "id", "filter", "format"})
            if (exists(dir + "/" + f)) out += std::string(out.empty() ? "" : " ") + f;
        return out;
    }
    int install(trace_event_desc* d) { return trace_event_add(d); }
    static bool listed(trace_event_desc* d) {
        // Compares addresses rather than names; dup has the same name as a and would otherwise
        // seem to be listed.
        list_for_each_entry(e, &trace_event_list, trace_event_desc, link) if (e == d) return true;
        return false;
    }
    static event_system_record* system(const char* name) {
        list_for_each_entry(s, &event_system_list, event_system_record, link) if (!strcmp(s->name, name)) return s;
        return nullptr;
    }
};

TEST_F(event_install_test, events_get_their_files_under_their_system) {
    EXPECT_TRUE(exists("tracing/events/enable") && exists("tracing/events/enabled_events") &&
                exists("tracing/events/all_events"));
    ASSERT_EQ(install(&a), 0);
    ASSERT_EQ(install(&b), 0);
    EXPECT_EQ(files("tracing/events/sys/a"), "enable id filter format");
    EXPECT_TRUE(exists("tracing/events/sys/enable") && exists("tracing/events/sys/filter"));
    ASSERT_NE(system("sys"), nullptr);
    // Both events share one system record, which counts them; deleting a lowers it to 1, and
    // deleting b removes the record and its directory.
    EXPECT_EQ(system("sys")->event_count, 2);
    // A class without a registration callback: no enable and no id file.
    ASSERT_EQ(install(&no_reg), 0);
    EXPECT_EQ(files("tracing/events/quiet/f"), "filter format");
    trace_event_delete(&a);
    EXPECT_FALSE(exists("tracing/events/sys/a"));
    EXPECT_EQ(system("sys")->event_count, 1);
    trace_event_delete(&b);
    EXPECT_FALSE(exists("tracing/events/sys/b") || exists("tracing/events/sys"));
    EXPECT_EQ(system("sys"), nullptr);
}

TEST_F(event_install_test, a_failed_installation_leaves_nothing_behind) {
    // Gives "sys" a count of 1, the value each failed row below has to leave untouched.
    ASSERT_EQ(install(&a), 0);
    // dir is null where there is no path to test: unnamed has no name, and dup's path exists
    // because it belongs to a.
    struct row {
        trace_event_desc* desc;
        int result;
        const char* dir;
    } rows[] = {
        {&unnamed, -22, nullptr},
        {&no_class, -22, "tracing/events/e"},
        {&no_output, -38, "tracing/events/sys/d"},
        {&bad_fields, -12, "tracing/events/sys/c"},
        {&dup, -1, nullptr},   // its directory's name is taken
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.desc->name ? r.desc->name : "(unnamed)");
        EXPECT_EQ(install(r.desc), r.result);
        EXPECT_FALSE(listed(r.desc));
        if (r.dir) {
            EXPECT_FALSE(exists(r.dir));
        }
        EXPECT_EQ(system("sys")->event_count, 1);
        EXPECT_EQ(r.desc->directory, nullptr);
    }
    // The event that was there keeps its files.
    EXPECT_EQ(files("tracing/events/sys/a"), "enable id filter format");
    // A class-less event has no field list to declare into.
    EXPECT_EQ(event_field_declare(&no_class, "int", "x", 12, 4, 1, 0), -22);
    // Alone in its system, the failed event takes the system's directory with it.
    trace_event_delete(&a);
    // The same descriptor can be tried again because its first failure left it unlisted and
    // without a directory. This time "sys" has no other event to keep it alive.
    EXPECT_EQ(install(&bad_fields), -12);
    EXPECT_FALSE(exists("tracing/events/sys"));
    EXPECT_EQ(system("sys"), nullptr);
}

}  // namespace
}  // namespace kern
