// Function tracing on the real machine: a client filtered to one kernel function gets exactly
// its calls, with the site as the address, while the other sites stay no-ops; a client of every
// function runs for a while (the scheduler and interrupts traced too) and leaves every site a
// no-op again.
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "base/sched_api.h"
#include "services/symbol_table.h"
#include "trace/function/fnhook.h"
#include "x86/cpu/code_patch.h"

namespace kern {

namespace {

u32 hits, other_hits;
uptr hit_ip;
uptr wanted_site;
u32 cpu_hits[4];

void one_function(uptr ip, uptr, fnhook_ops*) {
    if (ip == wanted_site) {
        __atomic_fetch_add(&hits, 1u, __ATOMIC_RELAXED);
        hit_ip = ip;
    } else {
        __atomic_fetch_add(&other_hits, 1u, __ATOMIC_RELAXED);
    }
}
void every_function(uptr, uptr, fnhook_ops*) { __atomic_fetch_add(&cpu_hits[this_cpu_id() & 3], 1u, __ATOMIC_RELAXED); }

fnhook_ops one_rec = {.function = one_function, .next = &fnhook_list_end};
fnhook_ops every_rec = {.function = every_function, .next = &fnhook_list_end};

// The recorded site inside a function: its first 5-byte call after the frame set-up.
uptr site_of(uptr function) {
    for (uptr a = function; a < function + 48; a++)
        if (fnhook_site_known(a)) return a;
    return 0;
}

bool all_nops() {
    fnhook_record_page* g;
    int i;
    for (fnhook_record* r = fnhook_record_iter_start(&g, &i); r; r = fnhook_record_iter_next(&g, &i))
        if (memcmp(reinterpret_cast<const void*>(r->site), best_nops_table_ptr[atomic_nop5_index], 5)) return false;
    return true;
}

}  // namespace

KERN_IMAGE_TEST(function_tracer_client_of_one_function_sees_its_calls_only) {
    image_expect(fnhook_pages_start != nullptr);
    image_expect(all_nops());
    uptr fn = uptr(symbol_is_kernel_address);
    wanted_site = site_of(fn);
    image_expect(wanted_site != 0);
    image_expect_eq(fnhook_set_filter(&one_rec, "symbol_is_kernel_address", 24, 1, 1), 0);
    image_expect_eq(fnhook_ops_register(&one_rec), 0);
    image_expect_eq(*reinterpret_cast<const u8*>(wanted_site), u8(0xe8));
    for (int i = 0; i < 5; i++) symbol_is_kernel_address(fn);
    image_expect_eq(__atomic_load_n(&hits, __ATOMIC_RELAXED), 5u);
    image_expect_eq(hit_ip, wanted_site);
    image_expect_eq(__atomic_load_n(&other_hits, __ATOMIC_RELAXED), 0u);
    image_expect_eq(fnhook_ops_unregister(&one_rec), 0);
    symbol_is_kernel_address(fn);
    image_expect_eq(__atomic_load_n(&hits, __ATOMIC_RELAXED), 5u);
    image_expect_eq(fnhook_set_filter(&one_rec, nullptr, 0, 1, 1), 0);
    image_expect(all_nops());
}

KERN_IMAGE_TEST(function_tracer_client_of_every_function_runs_everywhere_and_leaves) {
    image_expect_eq(fnhook_ops_register(&every_rec), 0);
    sleep_timeout_uninterruptible(20);
    image_expect_eq(fnhook_ops_unregister(&every_rec), 0);
    image_expect(__atomic_load_n(&cpu_hits[this_cpu_id() & 3], __ATOMIC_RELAXED) > 0);
    image_expect(all_nops());
    image_expect_eq(fnhook_is_dead(), 0);
}

}  // namespace kern
