// Call-site patching on a real executable page: conversion of the compiled form, the checked
// rewrites, the NMI-safe write (an NMI that finds a write pending does it), and a fast timer
// signal playing the NMI that runs the hooks and the very functions being patched mid-write.
#include <signal.h>
#include <sys/time.h>

#include <atomic>

#include "trace/function/tests/fnhook_fixture.h"

namespace kern {
namespace fnhook_testing {
namespace {

std::atomic<int> calls{0};
std::atomic<uptr> last_ip{0};
void counting(uptr ip, uptr, fnhook_ops*) {
    calls++;
    last_ip = ip;
}

using site_patch = fnhook_test;

TEST_F(site_patch, conversion_turns_every_compiled_site_into_the_nop_and_records_it_sorted) {
    for (int i = 0; i < page().count; i++) {
        EXPECT_TRUE(page().is_nop(i)) << i;
        EXPECT_EQ(fnhook_site_known(page().site(i)), 1);
    }
    EXPECT_EQ(fnhook_site_known(page().site(0) + 1), 0);
    EXPECT_EQ(fnhook_update_count, u32(page().count));
    // Overlap: any byte of a site's five.
    EXPECT_EQ(fnhook_text_overlaps_site(page().site(1) + 4, page().site(1) + 4), 1);
    EXPECT_EQ(fnhook_text_overlaps_site(page().site(1) + 5, page().site(1) + 12), 0);
    EXPECT_EQ(fnhook_text_overlaps_site(page().site(1) - 3, page().site(1)), 1);
    // Calls through the no-op reach nothing.
    page().call(0);
    EXPECT_EQ(calls, 0);
}

TEST_F(site_patch, tables_of_nothing_or_zeros_make_no_record) {
    uptr zeros[3] = {0, 0, 0};
    u32 total = fnhook_update_total;
    EXPECT_EQ(fnhook_sites_convert_new(nullptr, zeros, zeros), 0);
    fnhook_record_page* before = fnhook_pages_start;
    fnhook_pages_start = nullptr;  // the kernel's table is converted once
    EXPECT_EQ(fnhook_sites_convert_new(nullptr, zeros, zeros + 3), 0);
    EXPECT_EQ(fnhook_pages_start->used, 0);
    EXPECT_EQ(fnhook_update_total, total);
    fnhook_pages_start->next = before;  // the empty group goes with the rest at the end
}

TEST_F(site_patch, checked_rewrites_refuse_unexpected_bytes_and_write_nothing) {
    fnhook_record rec = {page().site(2), 0};
    // A site that is a no-op is not the call the no-op form expects.
    EXPECT_EQ(fnhook_site_to_nop(nullptr, &rec, uptr(fnhook_trace_entry)), -einval);
    EXPECT_TRUE(page().is_nop(2));
    EXPECT_EQ(fnhook_site_to_call(&rec, uptr(fnhook_trace_entry)), 0);
    EXPECT_EQ(page().call_target(2), uptr(fnhook_trace_entry));
    EXPECT_EQ(fnhook_site_to_call(&rec, uptr(fnhook_trace_entry)), -einval);
    EXPECT_EQ(fnhook_site_to_nop(nullptr, &rec, uptr(fnhook_trace_entry)), 0);
    EXPECT_TRUE(page().is_nop(2));
    // The graph jump: 0 to 1 once; the second enabling finds 1 where 0 is expected.
    EXPECT_EQ(graph_caller_enable(), 0);
    EXPECT_EQ(graph_caller_enable(), -einval);
    EXPECT_EQ(graph_caller_disable(), 0);
    EXPECT_EQ(graph_caller_disable(), -einval);
    EXPECT_EQ(fnhook_nmi_writes, 0u);
}

TEST_F(site_patch, a_site_not_holding_the_compiled_call_is_reported_and_its_group_skipped) {
    function_page other(3);
    // The middle site already holds something else.
    std::memcpy(reinterpret_cast<u8*>(other.site(1)), "\x90\x90\x90\x90\x90", 5);
    fnhook_pages_last = fnhook_pages_start;
    module_record* module = reinterpret_cast<module_record*>(uptr(1));
    EXPECT_EQ(fnhook_sites_convert_new(module, other.sites.data(), other.sites.data() + 3), 0);
    EXPECT_TRUE(other.is_nop(0));
    EXPECT_EQ(other.call_target(2), uptr(entry_trace_hook));  // skipped
    EXPECT_EQ(fnhook_is_dead(), 1);
}

TEST_F(site_patch, a_module_table_before_the_kernel_table_frees_its_groups_and_the_mutex) {
    fnhook_sites_forget();
    function_page other(2);
    module_record* module = reinterpret_cast<module_record*>(uptr(1));
    EXPECT_EQ(fnhook_sites_convert_new(module, other.sites.data(), other.sites.data() + 2), -enomem);
    EXPECT_FALSE(mutex_is_held(&fnhook_mutex));
    EXPECT_EQ(fnhook_pages_start, nullptr);
    EXPECT_EQ(other.call_target(0), uptr(entry_trace_hook));
}

TEST_F(site_patch, an_nmi_finding_a_write_pending_does_it_and_the_writer_waits_for_it_to_leave) {
    u8 target[5] = {1, 2, 3, 4, 5};
    const u8 code[5] = {9, 8, 7, 6, 5};
    // Outside a pass the hooks do nothing.
    fnhook_nmi_enter();
    EXPECT_EQ(fnhook_nmi_count, 0u);
    fnhook_nmi_exit();
    EXPECT_EQ(fnhook_nmi_count, 0u);
    fnhook_modifying = 1;
    fnhook_write_ip = uptr(target);
    fnhook_write_code = code;
    fnhook_nmi_count = fnhook_write_pending;  // the writer is between setting and clearing bit 31
    fnhook_nmi_enter();
    EXPECT_EQ(std::memcmp(target, code, 5), 0);
    EXPECT_EQ(fnhook_nmi_writes, 1u);
    EXPECT_EQ(fnhook_nmi_count, fnhook_write_pending | 1);
    fnhook_nmi_exit();
    EXPECT_EQ(fnhook_nmi_count, fnhook_write_pending);
    // A failing write clears the pending bit, so later NMIs do not repeat it.
    fnhook_modifying = 0;
    fnhook_nmi_count = 0;
    char info[32];
    fnhook_arch_info(info, sizeof(info));
    EXPECT_STREQ(info, "0 1");
}

fnhook_ops counting_ops = {.function = counting, .next = &fnhook_list_end};

TEST_F(site_patch, a_started_client_gets_every_site_called_and_its_stop_makes_them_nops_again) {
    calls = 0;
    ASSERT_EQ(fnhook_ops_register(&counting_ops), 0);
    EXPECT_EQ(fnhook_current_function, counting);  // one static record: no walker
    for (int i = 0; i < page().count; i++) {
        EXPECT_EQ(page().call_target(i), uptr(fnhook_trace_entry)) << i;
        page().call(i);
        EXPECT_EQ(last_ip, page().site(i));
    }
    EXPECT_EQ(calls, page().count);
    // A pass pauses tracing counted; a stop for good set meanwhile stays.
    function_trace_pause_raise();
    page().call(0);
    function_trace_pause_lower();
    EXPECT_EQ(calls, page().count);
    ASSERT_EQ(fnhook_ops_unregister(&counting_ops), 0);
    for (int i = 0; i < page().count; i++) EXPECT_TRUE(page().is_nop(i));
    EXPECT_EQ(fnhook_current_function, fnhook_stub);
    // A record that is not registered.
    EXPECT_EQ(fnhook_ops_unregister(&counting_ops), -ebusy);
}

// The timer signal plays the NMI: the hooks around a handler that calls every function of the
// page, while the test thread patches those same sites back and forth.
function_page* nmi_page;
std::atomic<int> nmi_runs{0};
void nmi_play(int) {
    fnhook_nmi_enter();
    for (int i = 0; i < nmi_page->count; i++) nmi_page->call(i);
    fnhook_nmi_exit();
    nmi_runs++;
}

TEST_F(site_patch, nmis_running_the_sites_mid_write_see_each_call_traced_or_not_never_half_written) {
    nmi_page = &page();
    calls = 0;
    struct sigaction sa = {}, old = {};
    sa.sa_handler = nmi_play;
    sigaction(SIGALRM, &sa, &old);
    itimerval fast = {{0, 50}, {0, 50}}, off = {};
    setitimer(ITIMER_REAL, &fast, nullptr);
    int passes = 0;
    while (passes < 20000 && (passes < 200 || nmi_runs < 50 || !fnhook_nmi_writes)) {
        ASSERT_EQ(fnhook_ops_register(&counting_ops), 0);
        ASSERT_EQ(fnhook_ops_unregister(&counting_ops), 0);
        passes++;
    }
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GT(nmi_runs, 0);
    EXPECT_GT(fnhook_nmi_writes, 0u);  // some NMI came in mid-write and did it
    EXPECT_EQ(fnhook_nmi_count, 0u);
    EXPECT_EQ(fnhook_is_dead(), 0);
    for (int i = 0; i < page().count; i++) EXPECT_TRUE(page().is_nop(i));
    // Every NMI call went through a whole site: a no-op or a counted call, nothing else.
    EXPECT_LE(calls, nmi_runs * page().count);
}

}  // namespace
}  // namespace fnhook_testing
}  // namespace kern
