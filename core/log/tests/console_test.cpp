#include "core/tests/log_fixture.h"

namespace kern::testing {
namespace {

class console_test : public log_test {};

terminal_driver* fake_device(console_driver*, int* index) {
    *index = 0;
    return reinterpret_cast<terminal_driver*>(0x1234);
}

TEST_F(console_test, registration_order) {
    capture_console a("a"), b("b"), d("d");
    d.con.device = fake_device;
    console_driver_add(&a.con);
    console_driver_add(&b.con);
    ASSERT_EQ(console_driver_list, &a.con);
    EXPECT_EQ(a.con.next, &b.con);
    EXPECT_TRUE(a.con.flags & con_enabled);
    EXPECT_EQ(a.con.index, 0);  // "any" became 0
    console_driver_add(&d.con);  // no preferred console: the first with a device routine leads
    EXPECT_EQ(console_driver_list, &d.con);
    EXPECT_TRUE(d.con.flags & con_console_device);
    EXPECT_FALSE(a.con.flags & con_console_device);
    int idx = -1;
    EXPECT_EQ(console_terminal_driver(&idx), reinterpret_cast<terminal_driver*>(0x1234));
    EXPECT_EQ(console_driver_remove(&d.con), 0);
    EXPECT_EQ(console_driver_remove(&d.con), 1);
    EXPECT_EQ(console_driver_list, &a.con);
}

TEST_F(console_test, level_filter) {
    capture_console c("c"), all("all", con_all_levels);
    console_driver_add(&c.con);
    console_driver_add(&all.con);
    c.text.clear();
    all.text.clear();
    console_level = 5;
    log_core_printf(KERN_NOTICE "five\n");
    log_core_printf(KERN_WARNING "four\n");
    EXPECT_EQ(c.text, "four\n");
    EXPECT_EQ(all.text, "five\nfour\n");
    console_ignore_level = 1;
    log_core_printf(KERN_DEBUG "seven\n");
    EXPECT_EQ(c.text, "four\nseven\n");
}

TEST_F(console_test, open_line_keeps_its_level_across_messages) {
    capture_console c("c");
    console_driver_add(&c.con);
    c.text.clear();
    console_level = 4;
    log_core_printf(KERN_DEBUG "dbg ");
    log_core_printf("more\n");  // no prefix: continues the open debug line
    log_core_printf(KERN_ERR "err\n");
    EXPECT_EQ(c.text, "err\n");
}

TEST_F(console_test, replay_console_gets_the_stored_text_alone) {
    capture_console first("first");
    console_driver_add(&first.con);
    log_core_printf(KERN_INFO "old text\n");
    first.text.clear();
    capture_console late("late", con_replay);
    console_driver_add(&late.con);
    EXPECT_NE(late.text.find("old text\n"), std::string::npos);
    EXPECT_EQ(first.text.find("old text"), std::string::npos);  // not shown twice
    log_core_printf(KERN_INFO "new\n");
    EXPECT_NE(first.text.find("new\n"), std::string::npos);
    EXPECT_NE(late.text.find("new\n"), std::string::npos);
}

TEST_F(console_test, boot_console_hand_over) {
    capture_console boot("boot", con_boot | con_replay), real("real", con_replay);
    real.con.device = fake_device;
    console_driver_add(&boot.con);
    ASSERT_EQ(console_driver_list, &boot.con);
    log_core_printf(KERN_INFO "early\n");
    EXPECT_NE(boot.text.find("early\n"), std::string::npos);
    console_driver_add(&real.con);
    EXPECT_EQ(console_driver_list, &real.con);
    EXPECT_EQ(real.con.next, nullptr);  // the boot console left
    EXPECT_EQ(real.text.find("early"), std::string::npos);  // no replay: the boot console showed it
    capture_console late_boot("lateboot", con_boot);
    console_driver_add(&late_boot.con);
    EXPECT_EQ(real.con.next, nullptr);  // refused
    EXPECT_NE(real.text.find("boot console refused"), std::string::npos);
}

TEST_F(console_test, boot_consoles_kept_on_request) {
    keep_boot_consoles = 1;
    capture_console boot("boot", con_boot), real("real");
    real.con.device = fake_device;
    console_driver_add(&boot.con);
    console_driver_add(&real.con);
    EXPECT_EQ(console_driver_list, &real.con);
    EXPECT_EQ(real.con.next, &boot.con);
}

int setup_calls;
const char* setup_options;
int record_setup(console_driver*, const char* options) {
    setup_calls++;
    setup_options = options;
    return 0;
}

TEST_F(console_test, preferred_table) {
    for (int i = 0; i < 8; i++) {
        char name[8] = {'n', char('0' + i), 0};
        EXPECT_EQ(console_choice_add(name, i, nullptr), 0);
    }
    EXPECT_EQ(console_choice_add("ninth", 0, nullptr), -7);
    EXPECT_EQ(console_choice_add("n3", 3, nullptr), 0);  // already there
    EXPECT_EQ(selected_console_index, 3);
    EXPECT_EQ(console_choice_update("n5", 5, "renamedlong", 9, "opt"), 5);
    EXPECT_STREQ(preferred_console_table[5].name, "renamed");
    EXPECT_EQ(console_choice_update("nope", 0, "x", 0, nullptr), -1);
}

TEST_F(console_test, command_line_choice_enables_the_matching_console) {
    char opt[] = "ser1,115200n8";
    EXPECT_EQ(console_choice_boot_option(opt), 1);
    EXPECT_STREQ(preferred_console_table[0].name, "ser");
    EXPECT_EQ(preferred_console_table[0].index, 1);
    capture_console other("vga"), ser("ser");
    ser.con.setup = record_setup;
    console_driver_add(&other.con);
    EXPECT_FALSE(other.con.flags & con_enabled);  // a preferred console exists: not chosen
    console_driver_add(&ser.con);
    EXPECT_EQ(ser.con.index, 1);
    EXPECT_STREQ(setup_options, "115200n8");
    EXPECT_TRUE(ser.con.flags & con_console_device);
    EXPECT_EQ(console_driver_list, &ser.con);
    EXPECT_EQ(preferred_console_index, 0);
}

// Indexes a console record cannot hold are refused with a line in the log, however long the
// number; the largest one is taken.
TEST_F(console_test, command_line_index_out_of_range_is_ignored) {
    for (const char* text : {"ser32768", "ser99999999999999999999", "ser4294967297"}) {
        console_state_reset();
        std::string option = text;
        EXPECT_EQ(console_choice_boot_option(option.data()), 1);
        EXPECT_EQ(preferred_console_table[0].name[0], 0) << text;
        EXPECT_EQ(selected_console_index, -1) << text;
        EXPECT_NE(logged().find(std::string("console=") + text), std::string::npos) << text;
    }
    char max[] = "ser32767,opts";
    EXPECT_EQ(console_choice_boot_option(max), 1);
    EXPECT_STREQ(preferred_console_table[0].name, "ser");
    EXPECT_EQ(preferred_console_table[0].index, 32767);
    EXPECT_STREQ(preferred_console_table[0].options, "opts");
}

// A choice keeps 7 characters of a name: a console with a longer name matches on those.
TEST_F(console_test, long_names_match_their_stored_part) {
    char opt[] = "longname2";
    EXPECT_EQ(console_choice_boot_option(opt), 1);
    EXPECT_STREQ(preferred_console_table[0].name, "longnam");
    EXPECT_EQ(console_choice_add("longname", 2, nullptr), 0);
    EXPECT_EQ(preferred_console_table[1].name[0], 0);  // the same entry, not a second one
    capture_console c("longname");
    console_driver_add(&c.con);
    EXPECT_TRUE(c.con.flags & con_enabled);
    EXPECT_EQ(c.con.index, 2);
    EXPECT_EQ(console_choice_update("longname", 2, "other", 1, nullptr), 0);
}

TEST_F(console_test, suspend_and_resume) {
    capture_console c("c");
    console_driver_add(&c.con);
    console_output_suspend_all();
    c.text.clear();
    log_core_printf(KERN_INFO "asleep\n");
    EXPECT_EQ(c.text, "");
    EXPECT_EQ(log_owner_cpu, -1);
    console_output_resume_all();
    EXPECT_EQ(c.text, "asleep\n");
    console_output_off(&c.con);
    log_core_printf(KERN_INFO "off\n");
    EXPECT_EQ(c.text, "asleep\n");
    console_output_on(&c.con);
    log_core_printf(KERN_INFO "on\n");
    EXPECT_EQ(c.text, "asleep\non\n");  // what came while it was off is not held for it
}

int unblanks;
void count_unblank() { unblanks++; }

TEST_F(console_test, unblank_and_lock_held_path) {
    capture_console c("c");
    c.con.unblank = count_unblank;
    console_driver_add(&c.con);
    console_unblank_all();
    EXPECT_EQ(unblanks, 1);
    console_take();
    EXPECT_EQ(console_lock_held(), 1u);
    c.text.clear();
    log_core_printf(KERN_INFO "waits\n");  // the holder prints it when it lets go
    EXPECT_EQ(c.text, "");
    console_release_and_flush();
    EXPECT_EQ(c.text, "waits\n");
    EXPECT_EQ(console_lock_held(), 0u);
}

TEST_F(console_test, full_ring_range_reaches_the_console_whole) {
    capture_console c("c", con_replay);
    std::string text;
    for (u32 i = 0; i < ring_size; i++) text += char('a' + i % 26);
    log_core_printf("%s", text.c_str());  // exactly fills the ring with its head: wraps
    std::string before = logged();
    ASSERT_EQ(before.size(), ring_size);
    console_driver_add(&c.con);
    // The console got everything the ring held, from the oldest surviving character on.
    EXPECT_EQ(c.text.substr(0, ring_size), before);
}

}  // namespace
}  // namespace kern::testing
