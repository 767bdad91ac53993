// Process groups and sessions over a small process tree, and the system identity: names,
// the three identity records byte for byte, and the older release text.
#include <cstring>

#include "base/lib/string.h"
#include "core/identity/host_identity.h"
#include "core/process/process_groups.h"
#include "core/process/task_exit.h"
#include "core/tests/identity_fixture.h"

namespace kern {
namespace {

using pgrp_test = identity_test;

// The fixture's current task leads session 1 and group 1, so each refusal row breaks one condition
// while the target is otherwise chosen to reach that check.
TEST_F(pgrp_test, setpgid_moves_children_within_the_session_and_refuses_the_rest) {
    task_record* child = make_task(self, 0, 0);
    task_record* execed = make_task(self, 0, 0);
    // The bit alone marks this child as having run a program, which turns an allowed move into
    // -eacces.
    execed->task_bits |= task_bit_has_execed;
    task_record* elsewhere = make_task(nullptr, 0, 0);  // a session of its own
    // Being a child gets this task past the parentage check, so the session check is what refuses
    // it with -eperm. The stranger below lacks this link and ends in -esrch instead.
    elsewhere->natural_parent = self;
    task_record* stranger = make_task(nullptr, 0, 0);
    task_record* thread = make_thread(child);
    s32 c = pid_of(child);
    // In these rows pid 0 means the caller and pgid 0 means a group numbered after the target
    // itself, so the first row puts child c into group c.
    struct {
        const char* what;
        s32 pid, pgid;
        int result;
        s32 child_group_after;
    } cases[] = {
        {"child into a group of its own", c, 0, 0, c},
        {"child back into our group", c, 1, 0, 1},
        {"negative group", c, -1, -einval, 1},
        {"no such process", 9999, 0, -esrch, 1},
        {"a thread that leads nothing", pid_of(thread), 0, -einval, 1},
        {"a child that executed a program", pid_of(execed), 0, -eacces, 1},
        {"a child in another session", pid_of(elsewhere), 0, -eperm, 1},
        {"neither child nor self", pid_of(stranger), 0, -esrch, 1},
        {"a session leader", 0, 0, -eperm, 1},
        {"a group with nobody in it", c, 4000, -eperm, 1},
        {"a group of another session", c, pid_of(stranger), -eperm, 1},
    };
    // The rows run in order on the same child. The first moves it out and the second brings it
    // back to group 1, so every refusal after that must leave it at 1.
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(setpgid_call(k.pid, k.pgid), k.result);
        EXPECT_EQ(pgid_of(child), k.child_group_after);
    }
    EXPECT_EQ(pgid_of(thread), 1);  // threads follow their leader's group
    EXPECT_EQ(getpgid_call(0), 1);
    EXPECT_EQ(getpgrp_call(), 1);
    EXPECT_EQ(getpgid_call(pid_of(stranger)), pid_of(stranger));
    EXPECT_EQ(getsid_call(c), 1);
    EXPECT_EQ(getsid_call(9999), -esrch);
    EXPECT_EQ(getpgid_call(9999), -esrch);
}

TEST_F(pgrp_test, setsid_only_for_a_process_that_leads_no_group) {
    EXPECT_EQ(setsid_call(), -eperm);  // already a session leader
    task_record* fresh = make_task(self, 0, 0);
    task_record* group_leader = make_task(self, 0, 0);
    // With pgid 0 the task becomes leader of a group bearing its own number. A new session would
    // reuse that number for its group, so setsid must refuse.
    ASSERT_EQ(setpgid_call(pid_of(group_leader), 0), 0);
    run_as(group_leader);
    EXPECT_EQ(setsid_call(), -eperm);
    run_as(fresh);
    s32 id = pid_of(fresh);
    // The fresh child sits in its parent's group without leading it, so it may start a session.
    // Its own number then becomes session and group at once, and a second call fails because it
    // now leads both.
    EXPECT_EQ(setsid_call(), id);
    EXPECT_EQ(sid_of(fresh), id);
    EXPECT_EQ(pgid_of(fresh), id);
    EXPECT_EQ(getsid_call(0), id);
    EXPECT_EQ(setsid_call(), -eperm);
    run_as(self);
    EXPECT_EQ(setpgid_call(id, 0), -eperm);  // no longer in our session
}

TEST_F(pgrp_test, a_groups_session_and_whether_the_own_group_is_orphaned) {
    task_record* child = make_task(self, 0, 0);
    process_id_record* session = task_id_record(self, id_link_session);
    // This is the record of the child's own number. The same record identifies the group when the
    // child leads one, so it can be looked up as a group both with and without members.
    process_id_record* own = task_id_record(child, id_link_task);
    // In the parent's group, whose other members have no parent: orphaned.
    run_as(child);
    EXPECT_TRUE(process_group_orphaned_locked());
    run_as(self);
    EXPECT_EQ(process_group_session(task_id_record(self, id_link_group)), session);
    // A group of its own with the parent outside it in the session: not orphaned.
    ASSERT_EQ(setpgid_call(pid_of(child), 0), 0);
    run_as(child);
    EXPECT_FALSE(process_group_orphaned_locked());
    run_as(self);
    EXPECT_EQ(process_group_session(own), session);
    // Back in the parent's group: the record has no members, but names the child.
    ASSERT_EQ(setpgid_call(pid_of(child), 1), 0);
    EXPECT_EQ(process_group_session(own), session);
    EXPECT_EQ(process_group_session(nullptr), nullptr);
    // A new record has neither group members nor a task bearing its number, so there is nothing to
    // take a session from. No task holds it, hence the explicit destroy.
    process_id_record* nobody = id_record_create(&initial_id_namespace);
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(process_group_session(nobody), nullptr);
    id_record_destroy(nobody);
    // Moving into a session and group, as a kernel thread set adrift does (only what differs).
    task_record* other = make_task(nullptr, 0, 0);
    process_id_record* theirs = task_id_record(other, id_link_task);
    // The ids are set on the current task, so the child has to be the one running, and the task
    // list lock is held for writing while its links change. The second identical call finds both
    // ids already in place and must leave them intact.
    run_as(child);
    rwlock_write_acquire_irq(&task_list_lock);
    task_set_special_ids(theirs, theirs);
    task_set_special_ids(theirs, theirs);
    rwlock_write_release_irq(&task_list_lock);
    run_as(self);
    EXPECT_EQ(sid_of(child), pid_of(other));
    EXPECT_EQ(pgid_of(child), pid_of(other));
    EXPECT_EQ(process_group_session(theirs), theirs);
}

using host_name_test = identity_test;

TEST_F(host_name_test, names_are_bounded_copied_first_and_cut_on_read) {
    char* text = reinterpret_cast<char*>(user_good);
    memset(text, 'h', 65);
    // 64 letters is the longest accepted name, leaving one byte of the 65-byte field for the
    // terminator.
    EXPECT_EQ(set_host_name_call(text, 64), 0);
    EXPECT_EQ(strlen(initial_host_identity.name.node_name), 64u);
    struct {
        const char* user;
        int length, result;
    } refused[] = {{text, 65, -einval}, {text, -1, -einval}, {reinterpret_cast<char*>(user_bad), 4, -efault}};
    // The old 64-letter name must survive every refusal. For the unreadable pointer this means the
    // copy from the caller fails before the stored name is touched.
    for (auto& r : refused) {
        SCOPED_TRACE(r.length);
        EXPECT_EQ(set_host_name_call(r.user, r.length), r.result);
        EXPECT_EQ(strlen(initial_host_identity.name.node_name), 64u);
    }
    // The buffer still holds 'h' right after these six letters, and the stored name is still 64
    // long. Reading back exactly "abcdef" shows that the length is obeyed and the terminator is
    // added by the call.
    memcpy(text, "abcdef", 6);
    ASSERT_EQ(set_host_name_call(text, 6), 0);
    EXPECT_STREQ(initial_host_identity.name.node_name, "abcdef");

    char* out = reinterpret_cast<char*>(user_good + 128);
    memset(out, '#', 16);
    ASSERT_EQ(get_host_name_call(out, 3), 0);
    EXPECT_EQ(std::string(out, 4), "abc#");  // three bytes, no terminator
    ASSERT_EQ(get_host_name_call(out, 100), 0);
    EXPECT_STREQ(out, "abcdef");
    EXPECT_EQ(get_host_name_call(out, -1), -einval);
    EXPECT_EQ(get_host_name_call(reinterpret_cast<char*>(user_bad), 10), -efault);

    memcpy(text, "example", 7);
    ASSERT_EQ(set_domain_name_call(text, 7), 0);
    EXPECT_STREQ(initial_host_identity.name.domain_name, "example");
    // Pointer and length stay valid here, so only the missing privilege can cause the refusals.
    become(1000, 1000, false);
    EXPECT_EQ(set_host_name_call(text, 3), -eperm);
    EXPECT_EQ(set_domain_name_call(text, 3), -eperm);
    EXPECT_STREQ(initial_host_identity.name.node_name, "abcdef");
}

// The fields of the identity record at their offsets, each filled with a letter up to its
// width less one.
void fill_identity() {
    char* fields[] = {initial_host_identity.name.system_name, initial_host_identity.name.node_name,
                      initial_host_identity.name.release, initial_host_identity.name.version,
                      initial_host_identity.name.machine, initial_host_identity.name.domain_name};
    for (int i = 0; i < 6; i++) {
        memset(fields[i], 0, host_identity_field);
        // Field i gets 10 + i letters, from ten A's to fifteen F's, so a swapped or shifted field
        // shows in the comparison.
        memset(fields[i], 'A' + i, 10 + i);
    }
}

TEST_F(host_name_test, identity_records_match_their_layouts_byte_for_byte) {
    fill_identity();
    u8 want[390] = {};
    for (int i = 0; i < 6; i++) memset(want + 65 * i, 'A' + i, 10 + i);
    u8* out = user_good;
    memset(out, 0xee, 400);
    ASSERT_EQ(uname_call(reinterpret_cast<host_identity_record*>(out)), 0);
    EXPECT_EQ(memcmp(out, want, 390), 0);
    // The byte past the record keeps its 0xee fill, proving that six fields of 65 bytes, 390 in
    // all, were written and no more.
    EXPECT_EQ(out[390], 0xee);

    memset(out, 0xee, 400);
    // This older layout drops the domain name: five fields of 65 bytes end at 325.
    ASSERT_EQ(uname_old_call(out), 0);
    EXPECT_EQ(memcmp(out, want, 325), 0);
    EXPECT_EQ(out[325], 0xee);

    // The oldest layout has five fields of 9 bytes. Every source name has at least ten letters, so
    // each is cut to eight plus a terminator.
    u8 oldest[45] = {};
    for (int i = 0; i < 5; i++) memset(oldest + 9 * i, 'A' + i, 8);
    memset(out, 0xee, 400);
    ASSERT_EQ(uname_oldest_call(reinterpret_cast<host_identity_oldest_record*>(out)), 0);
    EXPECT_EQ(memcmp(out, oldest, 45), 0);
    EXPECT_EQ(out[45], 0xee);

    EXPECT_EQ(uname_call(reinterpret_cast<host_identity_record*>(user_bad)), -efault);
    EXPECT_EQ(uname_oldest_call(reinterpret_cast<host_identity_oldest_record*>(user_bad)), -efault);
}

TEST_F(host_name_test, an_older_release_for_tasks_that_ask_for_it) {
    char* out = reinterpret_cast<char*>(user_good);
    struct {
        const char* release;
        u32 length;
        const char* want;
    } cases[] = {{"3.7.1-rc2.x", 65, "0.9.44-rc2.x"}, {"1.2.3.4", 65, "0.9.44.4"}, {"5", 65, "0.9.44"},
                 {"3.7.1-rc2", 4, "0.9"}, {"3.7.1", 0, ""}, {"3.7.1-rc2", 200, "0.9.44-rc2"}};
    self->personality = personality_older_release;
    for (auto& c : cases) {
        SCOPED_TRACE(c.release);
        strlcpy(initial_host_identity.name.release, c.release, host_identity_field);
        memset(out, '#', 80);
        ASSERT_EQ(release_override_text(out, c.length), 0);
        EXPECT_STREQ(out, c.want);
        // The byte after the terminator must still be '#', even when the given length is far
        // larger than the text.
        EXPECT_EQ(out[strlen(c.want) + 1], '#');
    }
    strlcpy(initial_host_identity.name.release, "3.7.1-rc2", host_identity_field);
    ASSERT_EQ(uname_call(reinterpret_cast<host_identity_record*>(out)), 0);
    // The release is the third field, at 2 * 65 = 130 here and at 2 * 9 = 18 in the oldest record,
    // where eight characters of it fit.
    EXPECT_STREQ(out + 130, "0.9.44-rc2");
    ASSERT_EQ(uname_oldest_call(reinterpret_cast<host_identity_oldest_record*>(out)), 0);
    EXPECT_STREQ(out + 18, "0.9.44-r");
    EXPECT_EQ(release_override_text(reinterpret_cast<char*>(user_bad), 65), -efault);
    self->personality = 0;
    memset(out, '#', 80);
    // Without the personality bit the call succeeds and writes nothing.
    EXPECT_EQ(release_override_text(out, 65), 0);
    EXPECT_EQ(out[0], '#');  // other tasks see the real release
}

}  // namespace
}  // namespace kern
