// Virtual-8086 emulation over a fake first megabyte: the trapped instructions by prefix and
// block bits, interrupt reflection and its refusals, faults that end the episode, the flags
// the program sees and may change, and the flag masks by CPU type.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/host/user_fault.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "x86/task/task_arch.h"
#include "x86/task/thread.h"
#include "x86/task/vm86.h"

namespace kern {
namespace {

// A linear address is segment times 16 plus offset: the code starts at 0x10100 and the stack top
// is at 0x20ff0.
constexpr u32 code_seg = 0x1000, code_ip = 0x0100, stack_seg = 0x2000, stack_sp = 0x0ff0;
constexpr u32 frame_flags = 0x20246;  // VM, the caller's own IF, ZF PF and the fixed bit

// Linear ranges [lo, hi) of the fake megabyte whose accesses fault.
struct fault_range {
    u32 lo, hi;
};
std::vector<fault_range> faulting;
u8* low_base;
// The hook is handed host addresses, so it takes off the start of the fake megabyte before
// comparing. Ranges are half open: {0x42, 0x43} makes the single byte 0x42 fault.
bool low_fault(const void* a) {
    u32 linear = u32(uptr(a) - uptr(low_base));
    for (const auto& r : faulting)
        if (linear >= r.lo && linear < r.hi) return true;
    return false;
}

// Zero means no signal has been forced since the last SetUp.
int forced_signal;
void observe_force(int sig, const signal_info_record*, task_record*) { forced_signal = sig; }

// Holds a task, its low memory, the caller's frame and the kernel block of one episode. Tests that
// loop call SetUp again for each case; it resets the registers, flags and hooks but leaves low
// memory, the bitmaps and the extended word alone, so a case that depends on those must set them
// itself.
class Vm86Test : public ::testing::Test {
protected:
    task_record task{};
    std::vector<u8> low = std::vector<u8>(vm86_reach);
    register_frame caller{};
    vm86_kernel_block b{};
    u32 saved_limit = 0;

    void SetUp() override {
        this_cpu(running_task) = &task;
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;
        thread_flag_clear(current_thread(), tif_irq_return);
        // Both pointers name the same buffer: the emulator reads linear addresses through one, and
        // the fault hook turns host addresses back into linear ones through the other.
        low_base = vm86_host_low_memory = low.data();
        faulting.clear();
        host_user_fault = low_fault;
        forced_signal = 0;
        signal_force_observer = observe_force;
        // An episode that ends leaves its result here, so a zero afterwards shows that it is still
        // going.
        caller.ax = 0;
        b.vm86_caller_frame = &caller;
        register_frame& f = b.copy.regs;
        f.cs = code_seg;
        f.ip = code_ip;
        f.ss = stack_seg;
        f.sp = stack_sp;
        f.flags = frame_flags;
        task.arch.vm86_flag_mask = vm86_cpu_flag_mask(4);
        task.arch.vm86_virtual_flags = vm86_vif;
    }
    void TearDown() override {
        // The hooks and the memory pointer are global and outlive the fixture's buffer, so they
        // are dropped before it is destroyed.
        host_user_fault = nullptr;
        signal_force_observer = nullptr;
        vm86_host_low_memory = nullptr;
        thread_flag_clear(current_thread(), tif_irq_return);
        current_thread()->user_address_limit = saved_limit;
        this_cpu(running_task) = nullptr;
    }
    void code(const std::vector<u8>& bytes, u32 seg = code_seg, u32 ip = code_ip) {
        std::memcpy(&low[seg * 16 + ip], bytes.data(), bytes.size());
    }
    // A real-mode vector is four bytes at n * 4, offset in the low half and segment in the high
    // half: vector 0x10 to 3000:0050 is 0x30000050 at address 0x40.
    void vector(u32 n, u32 seg, u32 off) {
        u32 v = seg << 16 | off;
        std::memcpy(&low[n * 4], &v, 4);
    }
    // The offset is cut to 16 bits, as the stack segment wraps: 0xffff + 1 is offset 0.
    u8* stack(u32 sp) { return &low[stack_seg * 16 + (sp & 0xffff)]; }
    // Copies straight on from sp without wrapping, so the bytes read must not cross the top of the
    // segment. A two-byte read leaves the upper half zero.
    u32 word_at(u32 sp, u32 bytes) {
        u32 v = 0;
        std::memcpy(&v, stack(sp), bytes);
        return v;
    }
    // Interrupt 0x21 is 33, which is bit 1 of word 1.
    static void bit(u32* bitmap, u32 n) { bitmap[n / 32] |= 1u << (n % 32); }
};

// One instruction per case: what is in memory and the block before, and after the fault what
// the registers, the virtual flags, the pushed bytes and the result are.
struct gp_case {
    const char* name;
    std::vector<u8> code;
    u32 virt = vm86_vif;        // virtual flags before
    u32 ext = 0;                // extended word
    u32 cpu_type = 4;
    std::vector<u8> stack = {}; // bytes at ss:sp
    u32 ax = 0;
    // All ones stands for no mark in this and the next two fields, since 0 is itself a valid
    // interrupt or service number.
    u32 revector = 0xffffffff;  // an interrupt marked in the revector bitmap
    u32 service = 0xffffffff;   // an ah marked in the service-0x21 bitmap
    u32 debug = 0xffffffff;     // an interrupt marked in the debugger bitmap
    // A result other than vm86_resume ends the episode. For interrupts handed back, the number
    // sits above a low byte of 2: int 0x10 gives 0x1002.
    int result = vm86_resume;
    // ip has no default, nor has virt_after, so a case that leaves one out expects zero there.
    u32 ip, cs = code_seg, sp = stack_sp;
    u32 virt_after;
    u32 flags_after = frame_flags;
    u32 pushed = 0;             // the word now at ss:sp, when pushed_bytes
    u32 pushed_bytes = 0;
};

TEST_F(Vm86Test, instructions_by_prefix_and_block_bits) {
    // What pushf shows is the real flags with IOPL forced to 3 and IF replaced by the virtual one.
    // From 0x20246 the 16-bit form pushes 0x3246, or 0x3046 with the virtual IF off. The 32-bit
    // form leaves out VM and adds the virtual bits the CPU type's mask allows: 0x44000 turns
    // 0x3246 into 0x47246 for type 4, while type 2 adds nothing.
    const u32 vif = vm86_vif, vip = vm86_vip;
    // Popped flags are split in two. Popping 0x7202 sends IF to the virtual IF and keeps 0x7000 as
    // virtual bits, while the frame becomes 0x20202: ZF and PF follow the program, VM and the real
    // IF stay. In the 32-bit case 0x247202 loses its 0x200000 bit to the type 4 mask of 0x47000.
    // The prefix cases sit on either side of the x86 limit of 15 bytes per instruction: fourteen
    // prefixes and one opcode just fit.
    const gp_case cases[] = {
        {.name = "pushf shows IOPL 3 and the virtual IF", .code = {0x9c}, .ip = code_ip + 1, .sp = stack_sp - 2,
         .virt_after = vif, .pushed = 0x3246, .pushed_bytes = 2},
        {.name = "pushf with the virtual IF off shows IF off though the real one is on", .code = {0x9c}, .virt = 0,
         .ip = code_ip + 1, .sp = stack_sp - 2, .virt_after = 0, .pushed = 0x3046, .pushed_bytes = 2},
        {.name = "32-bit pushf adds the masked virtual bits", .code = {0x66, 0x9c}, .virt = vif | 0x44000,
         .ip = code_ip + 2, .sp = stack_sp - 4, .virt_after = vif | 0x44000, .pushed = 0x47246, .pushed_bytes = 4},
        {.name = "CPU type 2 shows no virtual NT", .code = {0x66, 0x9c}, .virt = vif | 0x4000, .cpu_type = 2,
         .ip = code_ip + 2, .sp = stack_sp - 4, .virt_after = vif | 0x4000, .pushed = 0x3246, .pushed_bytes = 4},
        {.name = "segment and repeat prefixes are skipped", .code = {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x67, 0xf2, 0xf3, 0x9c},
         .ip = code_ip + 10, .sp = stack_sp - 2, .virt_after = vif, .pushed = 0x3246, .pushed_bytes = 2},
        {.name = "fourteen prefixes still make an instruction", .code = {0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e,
         0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0xfa}, .ip = code_ip + 15, .virt_after = 0},
        {.name = "a fifteenth prefix ends the episode", .code = {0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e,
         0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0xfa}, .result = 1, .ip = code_ip, .virt_after = vif},
        {.name = "popf: IF to the virtual flags, NT and IOPL only virtual", .code = {0x9d}, .virt = 0,
         .stack = {0x02, 0x72}, .ip = code_ip + 1, .sp = stack_sp + 2, .virt_after = vif | 0x7000,
         .flags_after = 0x20202},
        {.name = "popf clearing IF keeps the real one", .code = {0x9d}, .stack = {0xd5, 0x0c},
         .ip = code_ip + 1, .sp = stack_sp + 2, .virt_after = 0, .flags_after = 0x20ed7},
        {.name = "16-bit popf leaves the virtual AC", .code = {0x9d}, .virt = vif | 0x40000, .stack = {0x02, 0x00},
         .ip = code_ip + 1, .sp = stack_sp + 2, .virt_after = 0x40000, .flags_after = 0x20202},
        {.name = "32-bit popf reaches AC and ID only as the mask allows", .code = {0x66, 0x9d}, .virt = 0,
         .stack = {0x02, 0x72, 0x24, 0x00}, .ip = code_ip + 2, .sp = stack_sp + 4, .virt_after = vif | 0x47000,
         .flags_after = 0x20202},
        {.name = "popf enabling IF with a pending interrupt", .code = {0x9d}, .virt = vip, .stack = {0x02, 0x02},
         .result = 3, .ip = code_ip + 1, .sp = stack_sp + 2, .virt_after = vip | vif, .flags_after = 0x20202},
        {.name = "popf under a pending debugger step sets TF", .code = {0x9d}, .ext = 6, .stack = {0x02, 0x00},
         .ip = code_ip + 1, .sp = stack_sp + 2, .virt_after = 0, .flags_after = 0x20302},
        {.name = "cli", .code = {0xfa}, .ip = code_ip + 1, .virt_after = 0},
        {.name = "sti", .code = {0xfb}, .virt = 0, .ip = code_ip + 1, .virt_after = vif},
        {.name = "sti with a pending interrupt", .code = {0xfb}, .virt = vip, .result = 3, .ip = code_ip + 1,
         .virt_after = vip | vif},
        {.name = "cli with the return for the controller asked", .code = {0xfa}, .virt = vm86_if, .ext = 1, .result = 4,
         .ip = code_ip + 1, .virt_after = vm86_if},
        {.name = "iret", .code = {0xcf}, .virt = 0, .stack = {0x00, 0x02, 0x00, 0x40, 0x02, 0x02},
         .ip = 0x200, .cs = 0x4000, .sp = stack_sp + 6, .virt_after = vif, .flags_after = 0x20202},
        {.name = "iret enabling IF with a pending interrupt", .code = {0xcf}, .virt = vip,
         .stack = {0x00, 0x02, 0x00, 0x40, 0x02, 0x02}, .result = 3, .ip = 0x200, .cs = 0x4000, .sp = stack_sp + 6,
         .virt_after = vip | vif, .flags_after = 0x20202},
        {.name = "32-bit iret", .code = {0x66, 0xcf}, .virt = 0,
         .stack = {0x34, 0x12, 0, 0, 0x00, 0x50, 0, 0, 0x02, 0x42, 0x04, 0x00}, .ip = 0x1234, .cs = 0x5000,
         .sp = stack_sp + 12, .virt_after = vif | 0x44000, .flags_after = 0x20202},
        {.name = "int 0x10 is reflected", .code = {0xcd, 0x10}, .ip = 0x0050, .cs = 0x3000, .sp = stack_sp - 6,
         .virt_after = 0, .pushed = code_seg << 16 | (code_ip + 2), .pushed_bytes = 4},
        {.name = "revectored int 0x10", .code = {0xcd, 0x10}, .revector = 0x10, .result = 0x1002, .ip = code_ip + 2,
         .virt_after = vif},
        {.name = "int 0x21 with its service marked", .code = {0xcd, 0x21}, .ax = 0x0200, .service = 0x02,
         .result = 0x2102, .ip = code_ip + 2, .virt_after = vif},
        {.name = "int 0x21 with another service", .code = {0xcd, 0x21}, .ax = 0x0300, .service = 0x02,
         .ip = 0x0060, .cs = 0x3000, .sp = stack_sp - 6, .virt_after = 0},
        {.name = "a vector into segment 0xf000", .code = {0xcd, 0x1a}, .result = 0x1a02, .ip = code_ip + 2,
         .virt_after = vif},
        {.name = "the debugger's interrupt", .code = {0xcd, 0x03}, .ext = 2, .debug = 3, .result = 0x302,
         .ip = code_ip + 2, .virt_after = vif},
        {.name = "the debugger bitmap unused without the debugger bit", .code = {0xcd, 0x03}, .debug = 3,
         .ip = 0x0070, .cs = 0x3000, .sp = stack_sp - 6, .virt_after = 0},
        {.name = "another instruction", .code = {0xe4, 0x60}, .result = 1, .ip = code_ip, .virt_after = vif},
        {.name = "an operand prefix alone before it", .code = {0x66, 0x90}, .result = 1, .ip = code_ip,
         .virt_after = vif},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Code and pushed words of the case before would otherwise remain in memory. This wipes
        // the vectors as well, so they are written again below.
        std::fill(low.begin(), low.end(), 0);
        code(c.code);
        vector(0x10, 0x3000, 0x0050);
        vector(0x21, 0x3000, 0x0060);
        vector(0x03, 0x3000, 0x0070);
        vector(0x1a, 0xf000, 0xfe6e);
        std::copy(c.stack.begin(), c.stack.end(), stack(stack_sp));
        // Clears the bitmaps and extended word that SetUp leaves alone. The registers go with
        // them, which is why they are filled in again next.
        b.copy = {};
        b.copy.regs = {.ax = c.ax, .ip = code_ip, .cs = code_seg, .flags = frame_flags, .sp = stack_sp, .ss = stack_seg};
        b.copy.extended = c.ext;
        if (c.revector != 0xffffffff) bit(b.copy.int_revectored, c.revector);
        if (c.service != 0xffffffff) bit(b.copy.int21_revectored, c.service);
        if (c.debug != 0xffffffff) bit(b.copy.debugger_bitmap, c.debug);
        // These two must follow SetUp, which sets the virtual IF and the type 4 mask.
        task.arch.vm86_virtual_flags = c.virt;
        task.arch.vm86_flag_mask = vm86_cpu_flag_mask(c.cpu_type);
        caller.ax = 0;

        EXPECT_EQ(vm86_gp_fault(&b, 0), c.result);
        const register_frame& f = b.copy.regs;
        EXPECT_EQ(f.ip, c.ip);
        EXPECT_EQ(f.cs, c.cs);
        EXPECT_EQ(f.sp, c.sp);
        EXPECT_EQ(f.flags, c.flags_after) << std::hex << f.flags;
        EXPECT_EQ(task.arch.vm86_virtual_flags, c.virt_after) << std::hex << task.arch.vm86_virtual_flags;
        // The bytes are looked up at the new sp, so this checks the place of the push as well as
        // its value.
        if (c.pushed_bytes) {
            EXPECT_EQ(word_at(f.sp, c.pushed_bytes), c.pushed) << std::hex << word_at(f.sp, c.pushed_bytes);
        }
        // An ended episode hands its result to the caller and asks the return path to leave.
        bool ended = c.result != vm86_resume;
        EXPECT_EQ(caller.ax, ended ? u32(c.result) : 0u);
        EXPECT_EQ(thread_flag_test(current_thread(), tif_irq_return), ended);
        thread_flag_clear(current_thread(), tif_irq_return);
    }
}

TEST_F(Vm86Test, reflection_pushes_flags_cs_ip_byte_by_byte_inside_the_segment) {
    // sp 1: the six bytes wrap to the top of the stack segment; TF and AC leave the frame.
    vector(0x10, 0x3000, 0x0050);
    // The upper half of sp is filled so that a 32-bit subtraction would show. 1 - 6 is 0xfffb in
    // 16 bits, and 0xabcd must survive above it.
    b.copy.regs.sp = 0xabcd0001;
    b.copy.regs.flags = frame_flags | vm86_tf | vm86_ac;
    ASSERT_EQ(vm86_interrupt_reflect(&b, 0x10, stack_seg * 16, 1), vm86_resume);
    EXPECT_EQ(b.copy.regs.sp, 0xabcdfffbu);  // only the low 16 bits move
    // From the lowest address up: ip 0x0100, cs 0x1000, then flags 0x3346. The flags image still
    // carries TF and shows IOPL 3; AC lies above its 16 bits.
    const u8 want[6] = {code_ip & 0xff, code_ip >> 8, code_seg & 0xff, code_seg >> 8, 0x46, 0x33};
    // Five bytes fit below the top of the segment, and the sixth wraps to offset 0.
    for (u32 k = 0; k < 5; k++) EXPECT_EQ(*stack(0xfffb + k), want[k]) << k;
    EXPECT_EQ(*stack(0), want[5]);
    // The real IF stays on through the reflection; it is the virtual IF, checked below, that goes
    // off.
    EXPECT_EQ(b.copy.regs.flags, frame_flags);
    EXPECT_EQ(b.copy.regs.cs, 0x3000u);
    EXPECT_EQ(task.arch.vm86_virtual_flags, 0u);

    b.copy.regs.cs = 0xf000;  // code in the BIOS segment never reflects
    EXPECT_EQ(vm86_interrupt_reflect(&b, 0x10, stack_seg * 16, 0x100), 0x1002);
}

TEST_F(Vm86Test, faults_while_emulating_end_the_episode_with_a_result) {
    struct fault_case {
        const char* name;
        std::vector<u8> code;
        fault_range range;
        int result;
    };
    const u32 cs_base = code_seg * 16, ss_base = stack_seg * 16;
    // Each range is one byte inside the access it breaks, mostly not the first, so a check of the
    // starting address alone would miss it: popf fails on its second byte, iret on the flags after
    // ip and cs, the vector on its segment half. An instruction that cannot be carried out gives
    // 1, while an interrupt that cannot be reflected goes back to the caller as 0x1002.
    const fault_case cases[] = {
        {"unreadable code", {0x9c}, {cs_base + code_ip, cs_base + code_ip + 1}, 1},
        {"unreadable interrupt number", {0xcd, 0x10}, {cs_base + code_ip + 1, cs_base + code_ip + 2}, 1},
        {"pushf onto an unwritable stack", {0x9c}, {ss_base + stack_sp - 1, ss_base + stack_sp}, 1},
        {"popf from an unreadable stack", {0x9d}, {ss_base + stack_sp + 1, ss_base + stack_sp + 2}, 1},
        {"iret from an unreadable stack", {0xcf}, {ss_base + stack_sp + 4, ss_base + stack_sp + 5}, 1},
        {"unreadable vector", {0xcd, 0x10}, {0x42, 0x43}, 0x1002},
        {"reflection onto an unwritable stack", {0xcd, 0x10}, {ss_base + stack_sp - 6, ss_base + stack_sp - 5}, 0x1002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        code(c.code);
        vector(0x10, 0x3000, 0x0050);
        // Must come after SetUp, which empties the list.
        faulting = {c.range};
        const register_frame before = b.copy.regs;
        EXPECT_EQ(vm86_gp_fault(&b, 0), c.result);
        EXPECT_EQ(caller.ax, u32(c.result));
        EXPECT_EQ(b.copy.regs.cs, before.cs);  // nothing was redirected
        // A pop or push that fails part way must not move sp. ip is not compared, because in the
        // table above an interrupt handed back leaves it past the instruction and an unknown
        // instruction leaves it at the start.
        EXPECT_EQ(b.copy.regs.sp, before.sp);
        thread_flag_clear(current_thread(), tif_irq_return);
    }
}

TEST_F(Vm86Test, a_trap_flag_before_the_instruction_reports_the_step) {
    // The new call ends the episode with a trap report; the old one sends the trap signal.
    code({0xfa});
    b.copy.regs.flags |= vm86_tf;
    b.copy.extended = vm86_ext_new_call;
    // Here the return value stays vm86_resume although the episode ends; the report shows up only
    // in the caller's ax and the thread flag.
    EXPECT_EQ(vm86_gp_fault(&b, 0), vm86_resume);
    // Trap number 1 in the second byte over a low byte of 6.
    EXPECT_EQ(caller.ax, 0x106u);
    EXPECT_TRUE(thread_flag_test(current_thread(), tif_irq_return));

    // The first half left ax and the return flag set and ip moved on, so the old call starts from
    // a fresh state.
    SetUp();
    code({0xfa});
    b.copy.regs.flags |= vm86_tf;
    b.copy.extended = 0;
    EXPECT_EQ(vm86_gp_fault(&b, 0x5a), vm86_resume);
    EXPECT_EQ(forced_signal, 5);
    EXPECT_EQ(task.arch.trap_number, 1u);
    // The 0x5a belonged to the protection fault; the step is a trap of its own and records error
    // code 0.
    EXPECT_EQ(task.arch.trap_error_code, 0u);
    EXPECT_EQ(caller.ax, 0u);
}

TEST_F(Vm86Test, traps_by_call_and_number) {
    vector(0x04, 0x3000, 0x0080);
    struct trap_case {
        u32 ext, t;
        int handled;
        u32 ax, cs;
        int signal;
    };
    // Under the new call, traps 1 and 3 end the episode with the number over a low byte of 6, so 3
    // gives 0x306, and other numbers such as 4 go through the program's vector. Under the old
    // call, trap 1 forces signal 5, while trap 3 returns 1 with no result, redirect or signal.
    const trap_case cases[] = {
        {vm86_ext_new_call, 1, 0, 0x106, code_seg, 0},
        {vm86_ext_new_call, 3, 0, 0x306, code_seg, 0},
        {vm86_ext_new_call, 4, 0, 0, 0x3000, 0},  // reflected like int 4
        {0, 1, 0, 0, code_seg, 5},
        {0, 3, 1, 0, code_seg, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        SetUp();
        vector(0x04, 0x3000, 0x0080);
        b.copy.extended = c.ext;
        EXPECT_EQ(vm86_trap(&b, 7, c.t), c.handled);
        EXPECT_EQ(caller.ax, c.ax);
        EXPECT_EQ(b.copy.regs.cs, c.cs);
        EXPECT_EQ(forced_signal, c.signal);
        // A trap passed in directly keeps its own error code, unlike the step found after an
        // emulated instruction.
        if (c.signal) {
            EXPECT_EQ(task.arch.trap_error_code, 7u);
        }
        thread_flag_clear(current_thread(), tif_irq_return);
    }
}

TEST_F(Vm86Test, flag_masks_by_cpu_type) {
    const struct {
        // The masks are built from IOPL 0x3000, NT 0x4000, AC 0x40000 and ID 0x200000. Type 2
        // allows none, 3 the first two, 4 adds AC, and the other types listed, including 0 and all
        // ones, allow all four.
        u32 type, mask;
    } cases[] = {{0, 0x247000}, {1, 0x247000}, {2, 0}, {3, 0x7000}, {4, 0x47000}, {5, 0x247000}, {0xffffffff, 0x247000}};
    for (const auto& c : cases) EXPECT_EQ(vm86_cpu_flag_mask(c.type), c.mask) << c.type;
}

TEST_F(Vm86Test, no_written_flags_reach_the_real_iopl_nt_or_if) {
    // Whatever the program pops and whatever the CPU type, the frame the processor runs keeps
    // the caller's IOPL, NT, IF and the VM bit; only the safe bits follow the program.
    const u32 caller_flags[] = {0x20202, 0x20002};
    for (u32 cf : caller_flags)
        for (u32 type : {0u, 2u, 3u, 4u, 5u})
            for (u32 v : {0u, 0xffffffffu, 0x7200u, 0x247200u, 0x4000u})
                for (bool wide : {false, true}) {
                    SetUp();
                    b.copy.regs.flags = cf;
                    task.arch.vm86_flag_mask = vm86_cpu_flag_mask(type);
                    task.arch.vm86_virtual_flags = 0;
                    // The value goes in whole for both widths; wide chooses whether the bits above
                    // 15 count, which matters for 0x247200 with its AC and ID.
                    vm86_flags_set(&b, v, wide);
                    const u32 guarded = vm86_if | vm86_iopl | 0x4000 | vm86_vm | vm86_ac | vm86_vif | vm86_vip;
                    // The comparison is with the caller's flags, not with zero: guarded bits must
                    // be kept as they were, not just cleared. Writing 0 over 0x20202 must still
                    // leave IF and VM set.
                    EXPECT_EQ(b.copy.regs.flags & guarded, cf & guarded) << std::hex << cf << " " << v;
                    EXPECT_EQ(b.copy.regs.flags & vm86_safe_mask, v & vm86_safe_mask);
                    // The program sees IOPL 3 even after writing 0 to it.
                    EXPECT_EQ(vm86_visible_flags(&b) & vm86_iopl, vm86_iopl);
                }
}

}  // namespace
}  // namespace kern
