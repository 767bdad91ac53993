// The probe core on a page of host memory standing for kernel text: registration and its
// refusals, the breakpoint byte in and out, a hit stepped through its slot with the fix-up of
// each instruction kind, re-entry, and return probes through the dispatcher the trampoline calls.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/percpu.h"
#include "base/probes/probe.h"
#include "core/process/task_record.h"
#include "memory/host/testing/fake_node.h"
#include "x86/entry/register_frame.h"

namespace kern {
namespace {

constexpr u32 flag_tf = 0x100, flag_if = 0x200;

class probe_core_test : public fake_slab_test {
protected:
    alignas(16) u8 text[64] = {};
    task_record task{};
    task_record* saved_task = nullptr;
    std::vector<probe_record*> made;
    probe_record pool[8] = {};
    u32 pool_used = 0;
    return_probe rp{};
    probe_record& fresh() { return pool[pool_used++]; }
    int pre_calls = 0, post_calls = 0;

    void SetUp() override {
        fake_slab_test::SetUp();
        saved_task = per_cpu(running_task, 0);
        per_cpu(running_task, 0) = &task;
        memset(text, 0x90, sizeof text);
    }
    void TearDown() override {
        for (probe_record* p : made) probe_unregister(p);
        if (rp.probe.hash_pprev) return_probe_unregister(&rp);
        per_cpu(running_task, 0) = saved_task;
        fake_slab_test::TearDown();
    }
    uptr at(u32 offset) { return uptr(text + offset); }
    int place(probe_record* p, u32 offset, const std::vector<u8>& insn) {
        if (!insn.empty()) memcpy(text + offset, insn.data(), insn.size());
        *p = {};
        p->address = at(offset);
        int r = probe_register(p);
        if (!r) made.push_back(p);
        return r;
    }
    // A kernel-mode frame as the breakpoint trap leaves it: ip past the breakpoint byte.
    static register_frame frame_at(uptr ip) {
        register_frame f{};
        f.ip = u32(ip) + 1;
        f.cs = 0x60;
        f.flags = flag_if | 0x2;
        return f;
    }
};

TEST_F(probe_core_test, a_probe_puts_a_breakpoint_and_takes_it_back) {
    probe_record& p = fresh();
    ASSERT_EQ(place(&p, 0, {0x89, 0xe5}), 0);
    EXPECT_EQ(text[0], 0xcc);
    EXPECT_EQ(p.length, 2);
    EXPECT_EQ(probe_lookup(at(0)), &p);
    EXPECT_EQ(probe_lookup(at(1)), nullptr);
    EXPECT_EQ(memcmp(p.slot, "\x89\xe5", 2), 0);
    // A second probe at the address copies the byte the breakpoint hides; the breakpoint stays
    // while either is armed.
    probe_record& twice = fresh();
    ASSERT_EQ(place(&twice, 0, {}), 0);
    EXPECT_EQ(memcmp(twice.slot, "\x89\xe5", 2), 0);
    EXPECT_EQ(probe_disable(&p), 0);
    EXPECT_EQ(text[0], 0xcc);
    EXPECT_EQ(probe_disable(&twice), 0);
    EXPECT_EQ(text[0], 0x89);
    EXPECT_EQ(probe_enable(&p), 0);
    EXPECT_EQ(text[0], 0xcc);
    probe_unregister(&twice);
    EXPECT_EQ(text[0], 0xcc);
    probe_unregister(&p);
    made.clear();
    EXPECT_EQ(text[0], 0x89);
    EXPECT_EQ(probe_lookup(at(0)), nullptr);
    // Registered disabled: entered, but the text is untouched.
    probe_record& d = fresh();
    d.address = at(0);
    d.flags = probe_flag_disabled;
    ASSERT_EQ(probe_register(&d), 0);
    made.push_back(&d);
    EXPECT_EQ(text[0], 0x89);
    EXPECT_EQ(probe_lookup(at(0)), &d);
}

TEST_F(probe_core_test, instructions_that_cannot_be_stepped_out_of_line_are_refused) {
    const std::vector<u8> refused[] = {
        {0x9c},             // pushf: would save the step's flags
        {0x9d},             // popf
        {0xfa},             // cli
        {0xfb},             // sti
        {0xcc},             // int3
        {0xcd, 0x80},       // int
        {0xcf},             // iret
        {0xf4},             // hlt
        {0xf3, 0xa4},       // rep movsb: one round per step
        {0x9a, 1, 2, 3, 4, 5, 6},   // far call
        {0xff, 0x18},       // far indirect call
        {0x8e, 0xd0},       // mov to ss
        {0x0f, 0x01, 0x10}, // lgdt
        {0x0f, 0x0b},       // ud2
        {0x0f, 0x04},       // no such instruction
    };
    for (const auto& insn : refused) {
        probe_record& p = pool[0];
        memset(text, 0x90, sizeof text);
        EXPECT_EQ(place(&p, 8, insn), -22) << int(insn[0]);
        EXPECT_EQ(text[8], insn[0]);
    }
    probe_record& none = pool[1];
    none = {};
    EXPECT_EQ(probe_register(&none), -22);
}

struct step_case {
    std::vector<u8> insn;
    u32 ip_after;      // the slot's ip after the step, as an offset from the slot
    bool pushes;       // the step pushed slot + length
    u32 want_ip;       // offset from the probed address afterwards (~0u: absolute, unchanged)
    u32 want_pushed;   // offset from the probed address of the pushed return
};

TEST_F(probe_core_test, each_instruction_kind_is_fixed_up_after_its_step) {
    const u32 absolute = 0xc0001234;
    const step_case cases[] = {
        {{0x89, 0xe5}, 2, false, 2, 0},                          // mov: on after the copy
        {{0xeb, 0x10}, 0x12, false, 0x12, 0},                    // jmp rel8: target from the original
        {{0x74, 0x10}, 2, false, 2, 0},                          // je not taken
        {{0xe8, 0x00, 0x01, 0x00, 0x00}, 0x105, true, 0x105, 5}, // call rel32: target and return
        {{0xff, 0xd0}, absolute, true, ~0u, 2},                  // call *%eax: return only
        {{0xc3}, absolute, false, ~0u, 0},                       // ret: absolute
    };
    for (const step_case& c : cases) {
        probe_record& p = pool[0];
        ASSERT_EQ(place(&p, 16, c.insn), 0);
        register_frame f = frame_at(at(16));
        ASSERT_EQ(probe_breakpoint_hit(&f), 1);
        ASSERT_EQ(f.ip, u32(uptr(p.slot)));
        EXPECT_EQ(f.flags & (flag_tf | flag_if), flag_tf);
        // The step: the frame's sp word is the top of the interrupted kernel stack.
        f.ip = c.ip_after == absolute ? absolute : u32(uptr(p.slot)) + c.ip_after;
        if (c.pushes) f.sp = u32(uptr(p.slot)) + u32(c.insn.size());
        ASSERT_EQ(probe_step_done(&f), 1);
        EXPECT_EQ(f.ip, c.want_ip == ~0u ? absolute : u32(at(16)) + c.want_ip) << int(c.insn[0]);
        if (c.pushes) {
            EXPECT_EQ(f.sp, u32(at(16)) + c.want_pushed) << int(c.insn[0]);
        }
        EXPECT_EQ(f.flags & (flag_tf | flag_if), flag_if);
        EXPECT_EQ(probe_step_done(&f), 0);   // nothing stepping any more
        probe_unregister(&p);
        made.clear();
    }
}

int count_pre(probe_record*, register_frame*);
int count_pre_calls;
probe_record* nested;
register_frame nested_frame;
int nested_result;

int count_pre(probe_record*, register_frame*) {
    count_pre_calls++;
    if (nested) {
        // A probe hit from inside a handler: stepped, counted as missed, no handler.
        nested_frame = {};
        nested_frame.ip = u32(nested->address) + 1;
        nested_frame.flags = flag_if;
        nested_result = probe_breakpoint_hit(&nested_frame);
        nested_frame.ip = u32(uptr(nested->slot)) + 1;
        probe_step_done(&nested_frame);
    }
    return 0;
}
void count_post(probe_record*, register_frame*) { count_pre_calls += 100; }

TEST_F(probe_core_test, handlers_run_around_the_step_and_a_nested_hit_is_a_miss) {
    probe_record& outer = fresh();
    probe_record& inner = fresh();
    ASSERT_EQ(place(&inner, 40, {0x90}), 0);
    memcpy(text, "\x89\xe5", 2);
    outer = {};
    outer.address = at(0);
    outer.pre_handler = count_pre;
    outer.post_handler = count_post;
    inner.pre_handler = count_pre;
    ASSERT_EQ(probe_register(&outer), 0);
    made.push_back(&outer);
    count_pre_calls = 0;
    nested = &inner;
    register_frame f = frame_at(at(0));
    ASSERT_EQ(probe_breakpoint_hit(&f), 1);
    nested = nullptr;
    EXPECT_EQ(nested_result, 1);
    EXPECT_EQ(inner.missed, 1u);
    EXPECT_EQ(nested_frame.ip, u32(at(41)));
    EXPECT_EQ(count_pre_calls, 1);   // the inner probe's handler did not run
    f.ip = u32(uptr(outer.slot)) + 2;
    ASSERT_EQ(probe_step_done(&f), 1);
    EXPECT_EQ(count_pre_calls, 101);
    EXPECT_EQ(f.ip, u32(at(2)));
    EXPECT_EQ(outer.missed, 0u);
}

TEST_F(probe_core_test, a_breakpoint_removed_before_its_trap_runs_the_restored_instruction) {
    text[4] = 0x90;
    register_frame f = frame_at(at(4));
    EXPECT_EQ(probe_breakpoint_hit(&f), 1);
    EXPECT_EQ(f.ip, u32(at(4)));
    // Somebody else's breakpoint is not ours.
    text[4] = 0xcc;
    f = frame_at(at(4));
    EXPECT_EQ(probe_breakpoint_hit(&f), 0);
}

TEST_F(probe_core_test, a_fault_in_the_slot_moves_ip_back_to_the_probed_instruction) {
    probe_record& p = fresh();
    ASSERT_EQ(place(&p, 0, {0x8b, 0x00}), 0);   // mov (%eax),%eax
    register_frame f = frame_at(at(0));
    ASSERT_EQ(probe_breakpoint_hit(&f), 1);
    f.flags &= ~flag_tf;   // the fault's own entry
    f.ip = u32(uptr(p.slot));
    probe_fault_reset(&f);
    EXPECT_EQ(f.ip, u32(at(0)));
    EXPECT_EQ(f.flags & flag_if, flag_if);
    EXPECT_EQ(probe_step_done(&f), 0);
}

TEST_F(probe_core_test, probes_in_code_that_goes_leave_without_a_write) {
    probe_record& in = fresh();
    probe_record& out = fresh();
    ASSERT_EQ(place(&in, 8, {0x89, 0xe5}), 0);
    ASSERT_EQ(place(&out, 32, {0x89, 0xe5}), 0);
    probe_code_gone(at(0), at(16));
    EXPECT_EQ(text[8], 0xcc);   // the memory is no longer the module's: left as it is
    EXPECT_EQ(probe_lookup(at(8)), nullptr);
    EXPECT_EQ(probe_lookup(at(32)), &out);
    register_frame f = frame_at(at(8));
    EXPECT_EQ(probe_breakpoint_hit(&f), 0);
    EXPECT_EQ(probe_enable(&in), -22);
    probe_unregister(&in);
    EXPECT_EQ(in.slot, nullptr);
    EXPECT_EQ(text[8], 0xcc);
}

int return_calls;
u32 return_seen_ax, return_seen_ip;
int on_return(return_instance*, register_frame* f) {
    return_calls++;
    return_seen_ax = f->ax;
    return_seen_ip = f->ip;
    return 0;
}

TEST_F(probe_core_test, a_return_probe_swaps_the_return_address_and_gives_it_back) {
    memcpy(text, "\x55", 1);
    rp.probe.address = at(0);
    rp.handler = on_return;
    rp.max_active = 1;
    ASSERT_EQ(return_probe_register(&rp), 0);
    return_calls = 0;
    // Entry: the caller's address on top of the stack becomes the trampoline's.
    register_frame f = frame_at(at(0));
    f.sp = 0xc0105555;
    ASSERT_EQ(probe_breakpoint_hit(&f), 1);
    EXPECT_EQ(f.sp, u32(uptr(probe_return_trampoline)));
    f.ip = u32(uptr(rp.probe.slot)) + 1;
    ASSERT_EQ(probe_step_done(&f), 1);
    // A second call while the first is in flight finds no instance.
    register_frame g = frame_at(at(0));
    g.sp = 0xc0106666;
    ASSERT_EQ(probe_breakpoint_hit(&g), 1);
    EXPECT_EQ(g.sp, 0xc0106666u);
    EXPECT_EQ(rp.missed, 1u);
    g.ip = u32(uptr(rp.probe.slot)) + 1;
    probe_step_done(&g);
    // The return: the handler sees the result and the real return address.
    register_frame r{};
    r.ax = 42;
    EXPECT_EQ(probe_return_dispatch(&r), 0xc0105555u);
    EXPECT_EQ(return_calls, 1);
    EXPECT_EQ(return_seen_ax, 42u);
    EXPECT_EQ(return_seen_ip, 0xc0105555u);
    // Unregistered while a call is in flight: the call still gets its address back.
    f = frame_at(at(0));
    f.sp = 0xc0107777;
    ASSERT_EQ(probe_breakpoint_hit(&f), 1);
    f.ip = u32(uptr(rp.probe.slot)) + 1;
    probe_step_done(&f);
    return_probe_unregister(&rp);
    EXPECT_EQ(text[0], 0x55);
    EXPECT_EQ(probe_return_dispatch(&r), 0xc0107777u);
    EXPECT_EQ(return_calls, 1);
}

TEST_F(probe_core_test, a_freed_task_gives_its_instances_back) {
    memcpy(text, "\x55", 1);
    rp.probe.address = at(0);
    rp.handler = on_return;
    rp.max_active = 1;
    ASSERT_EQ(return_probe_register(&rp), 0);
    register_frame f = frame_at(at(0));
    f.sp = 0xc0105555;
    ASSERT_EQ(probe_breakpoint_hit(&f), 1);
    f.ip = u32(uptr(rp.probe.slot)) + 1;
    probe_step_done(&f);
    return_probe_task_flush(&task);
    f = frame_at(at(0));
    f.sp = 0xc0105555;
    ASSERT_EQ(probe_breakpoint_hit(&f), 1);
    EXPECT_EQ(f.sp, u32(uptr(probe_return_trampoline)));
    EXPECT_EQ(rp.missed, 0u);
    f.ip = u32(uptr(rp.probe.slot)) + 1;
    probe_step_done(&f);
    register_frame r{};
    EXPECT_EQ(probe_return_dispatch(&r), 0xc0105555u);
    return_probe_unregister(&rp);
}

}  // namespace
}  // namespace kern
