// Dynamic probes on the real machine: a breakpoint on every instruction of a small function in
// turn, each stepped out of line (the relative branches and the call fixed up), the function's
// result unchanged and every call counted; a return probe's handler sees the result; the arm
// switch takes the breakpoints out and puts them back; and every removal leaves the text as it was.
#include "base/image_test.h"
#include "base/lib/insn_decode.h"
#include "base/lib/string.h"
#include "base/probes/probe.h"
#include "services/symbol_table.h"
#include "trace/function/fnhook.h"
#include "trace/probe_switch.h"
#include "x86/entry/register_frame.h"

namespace kern {

namespace {

__attribute__((noinline)) u32 kp_helper(u32 x) {
    asm volatile("" ::: "memory");
    return x * 3 + 1;
}

// Branches both ways and a call: what the fix-ups must get right.
__attribute__((noinline)) u32 kp_target(u32 a, u32 b) {
    u32 r = a;
    if (a > b) r = kp_helper(a - b);
    else r += b;
    for (u32 i = 0; i < (a & 3); i++) r ^= i << 3;
    return r;
}

u32 expected(u32 a, u32 b) {
    u32 r = a > b ? (a - b) * 3 + 1 : a + b;
    for (u32 i = 0; i < (a & 3); i++) r ^= i << 3;
    return r;
}

u32 pre_hits, post_hits;
u32 seen_ax, seen_dx;
int count_pre(probe_record*, register_frame* f) {
    pre_hits++;
    seen_ax = f->ax;
    seen_dx = f->dx;
    return 0;
}
void count_post(probe_record*, register_frame*) { post_hits++; }

u32 return_hits, returned;
int on_return(return_instance*, register_frame* f) {
    return_hits++;
    returned = f->ax;
    return 0;
}

u32 (*volatile call_target)(u32, u32) = kp_target;

}  // namespace

KERN_IMAGE_TEST(probe_on_each_instruction_of_a_function_keeps_its_result) {
    uptr fn = uptr(kp_target);
    u32 size = 0, offset = 0;
    image_expect_eq(symbol_size_offset(fn, &size, &offset), 1);
    image_expect(size > 8 && size < 512);
    u8 before[512];
    memcpy(before, reinterpret_cast<const void*>(fn), size);
    u32 probed = 0, refused = 0;
    for (uptr at = fn; at < fn + size;) {
        insn_info i;
        int n = insn_decode(reinterpret_cast<const u8*>(at), insn_max_length, &i);
        if (n <= 0) break;
        probe_record p{};
        p.address = at;
        p.pre_handler = count_pre;
        p.post_handler = count_post;
        int r = probe_register(&p);
        if (r) {
            refused++;
            image_expect_eq(r, -22);
        } else {
            probed++;
            image_expect_eq(*reinterpret_cast<const u8*>(at), u8(0xcc));
            pre_hits = post_hits = 0;
            bool right = true;
            for (u32 a = 0; a < 6; a++)
                for (u32 b = 0; b < 6; b++) right &= call_target(a * 5, b * 4) == expected(a * 5, b * 4);
            image_expect(right);
            image_expect_eq(pre_hits, post_hits);
            probe_unregister(&p);
            if (at == fn) {
                image_expect_eq(pre_hits, 36u);
                image_expect_eq(seen_ax, 25u);   // the last call's arguments, in eax and edx
                image_expect_eq(seen_dx, 20u);
            }
        }
        at += uptr(n);
    }
    image_expect(probed >= 8);
    image_expect_eq(refused, 0u);
    image_expect_eq(memcmp(before, reinterpret_cast<const void*>(fn), size), 0);
    // Not an instruction boundary.
    probe_record inside{};
    inside.address = fn + 1;
    image_expect_eq(probe_register(&inside), -22);
    // A function-entry call site the function tracer rewrites.
    uptr site = 0;
    for (uptr a = uptr(symbol_is_kernel_address); a < uptr(symbol_is_kernel_address) + 48 && !site; a++)
        if (fnhook_site_known(a)) site = a;
    image_expect(site != 0);
    probe_record on_site{};
    on_site.address = site;
    image_expect_eq(probe_register(&on_site), -22);
    probe_record in_probe_code{};
    in_probe_code.address = uptr(probe_breakpoint_hit);
    image_expect_eq(probe_register(&in_probe_code), -22);
}

KERN_IMAGE_TEST(probe_return_handler_sees_the_result_and_the_switch_disarms) {
    uptr fn = uptr(kp_target);
    u8 before[16];
    memcpy(before, reinterpret_cast<const void*>(fn), 16);
    return_probe rp{};
    rp.probe.symbol = "kp_target";
    rp.handler = on_return;
    image_expect_eq(return_probe_register(&rp), 0);
    image_expect_eq(rp.probe.address, fn);
    return_hits = 0;
    image_expect_eq(call_target(9, 2), expected(9, 2));
    image_expect_eq(return_hits, 1u);
    image_expect_eq(returned, expected(9, 2));
    probes_disarm_all();
    image_expect_eq(memcmp(before, reinterpret_cast<const void*>(fn), 16), 0);
    image_expect_eq(call_target(9, 2), expected(9, 2));
    image_expect_eq(return_hits, 1u);
    probes_arm_all();
    image_expect_eq(*reinterpret_cast<const u8*>(fn), u8(0xcc));
    image_expect_eq(call_target(1, 7), expected(1, 7));
    image_expect_eq(return_hits, 2u);
    image_expect_eq(returned, 8u);
    image_expect_eq(rp.missed, 0u);
    return_probe_unregister(&rp);
    image_expect_eq(memcmp(before, reinterpret_cast<const void*>(fn), 16), 0);
}

}  // namespace kern
