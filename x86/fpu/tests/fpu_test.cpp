// FPU images: the format conversions against this machine's own fnsave and fxsave of a loaded
// x87 state, and the FPU area of signal frames (round trip, refused descriptors, MXCSR mask,
// areas the task may not write).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/host/hw_fake.h"
#include "core/process/task_record.h"
#include "memory/host/testing/fake_node.h"
#include "memory/objects/slab.h"
#include "x86/fpu/fpu.h"

namespace kern {
namespace {

u32 get32(const u8* p) { u32 v; std::memcpy(&v, p, 4); return v; }
u16 get16(const u8* p) { return u16(p[0] | p[1] << 8); }

// Loads an x87 stack holding every tag kind (valid, zero, special, empty), with a pending
// precision exception and an opcode recorded, then saves it both ways.
struct host_images {
    alignas(16) u8 fx[512];
    u8 env[108];
};
host_images save_loaded_state() {
    static const u16 denormal[5] = {0x0001, 0, 0, 0, 0};  // exponent 0, significand != 0: special
    // The precision exception unmasked: its pending state makes every processor save the
    // instruction and data pointers with fxsave too. Neither save waits, and fnsave clears it.
    static const u16 control = 0x35f;
    host_images h = {};
    asm volatile(
        "fninit\n\t"
        "fldcw %3\n\t"
        "fldt %2\n\t"     // special
        "fldz\n\t"        // zero
        "fldpi\n\t"
        "fsqrt\n\t"       // valid, inexact: the precision exception is pending
        "fxsave %0\n\t"
        "fnsave %1\n\t"
        : "=m"(h.fx), "=m"(h.env)
        : "m"(denormal), "m"(control)
        : "memory");
    return h;
}

TEST(FpuConvert, FxsaveImageGivesTheProcessorsOwnFsaveEnvironment) {
    host_images h = save_loaded_state();
    u8 env[108];
    fxsave_to_fsave_env(env, h.fx);
    EXPECT_EQ(get32(env + 0), get32(h.env + 0)) << "control";
    EXPECT_EQ(get32(env + 4), get32(h.env + 4)) << "status";
    EXPECT_EQ(get32(env + 8), get32(h.env + 8)) << "tag";
    EXPECT_EQ(get32(env + 12), get32(h.env + 12)) << "ip";
    EXPECT_EQ(get32(env + 16) & 0x07ff0000, get32(h.env + 16) & 0x07ff0000) << "opcode";
    EXPECT_EQ(get32(env + 16) & 0xffff, get32(h.env + 16) & 0xffff) << "cs";
    EXPECT_EQ(get32(env + 20), get32(h.env + 20)) << "data pointer";
    EXPECT_EQ(get32(env + 24) & 0xffff, get32(h.env + 24) & 0xffff) << "data selector";
    EXPECT_EQ(0, std::memcmp(env + 28, h.env + 28, 80)) << "registers";
    // The stack of three registers has one of each tag kind and five empty ones.
    u32 tag = get32(h.env + 8) & 0xffff, top = (get32(h.env + 4) >> 11) & 7;
    EXPECT_EQ((tag >> (2 * ((top + 0) & 7))) & 3, 0u);
    EXPECT_EQ((tag >> (2 * ((top + 1) & 7))) & 3, 1u);
    EXPECT_EQ((tag >> (2 * ((top + 2) & 7))) & 3, 2u);
    EXPECT_EQ((tag >> (2 * ((top + 3) & 7))) & 3, 3u);
}

TEST(FpuConvert, FsaveEnvironmentGivesTheProcessorsOwnFxsaveImage) {
    host_images h = save_loaded_state();
    alignas(16) u8 fx[512] = {};
    fsave_env_to_fxsave(fx, h.env);
    EXPECT_EQ(get16(fx + 0), get16(h.fx + 0));
    EXPECT_EQ(get16(fx + 2), get16(h.fx + 2));
    EXPECT_EQ(fx[4], h.fx[4]) << "abridged tag";
    EXPECT_EQ(get16(fx + 6) & 0x7ff, get16(h.fx + 6) & 0x7ff) << "opcode";
    EXPECT_EQ(get32(fx + 8), get32(h.fx + 8));
    EXPECT_EQ(get16(fx + 12), get16(h.fx + 12));
    EXPECT_EQ(get32(fx + 16), get32(h.fx + 16));
    EXPECT_EQ(get16(fx + 20), get16(h.fx + 20));
    for (int i = 0; i < 8; i++) EXPECT_EQ(0, std::memcmp(fx + 32 + 16 * i, h.fx + 32 + 16 * i, 10)) << i;
}

// ---- signal frames ----

fpu_save_kind fake_save(fpu_state_area*) { return fpu_save_fxsave; }
int fake_restore(fpu_state_area*) { return 0; }
void fake_clear() {}
u32 fake_gs() { return 0; }
void fake_gs_load(u32) {}
const switch_machine_ops fake_machine = {fake_save, fake_restore, fake_clear, fake_gs, fake_gs_load};

// An XSAVE processor with x87, SSE and one 256-byte component at 576.
cpuid_result xsave_cpuid(u32 leaf, u32 sub) {
    if (leaf == 0xd && sub == 0) return {7, 832, 832, 0};
    if (leaf == 0xd && sub == 2) return {256, 576, 0, 0};
    return {};
}

class FpuSignalTest : public fake_slab_test {
protected:
    task_record task{};
    const switch_machine_ops* saved = nullptr;
    std::vector<u8> user;  // the user's signal frame area
    u32 saved_limit = 0;
    void use_format(fpu_format f) {
        hw_fake().cpuid_reader = f == fpu_format_xsave ? xsave_cpuid : nullptr;
        fpu_globals_compute(f, true);
        mxcsr_allowed_mask = 0xffbf;
        fpu_area_cache = slab_cache_create("fpu_area_test", fpu_state_image_size, 64, 0, nullptr);
        user.assign(signal_fpu_area_size + 64, 0);
    }
    void SetUp() override {
        fake_slab_test::SetUp();
        saved = switch_machine;
        switch_machine = &fake_machine;
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;  // test memory lies anywhere
        this_cpu(running_task) = &task;
    }
    // The caches go with the fake node each test builds.
    void TearDown() override {
        fpu_state_area_release(&task);
        fpu_area_cache = nullptr;
        fpu_globals_compute(fpu_format_fsave, false);
        switch_machine = saved;
        current_thread()->user_address_limit = saved_limit;
        this_cpu(running_task) = nullptr;
        hw_fake().cpuid_reader = nullptr;
    }
    u8* image() { return task.arch.fpu_area->bytes; }
    uptr area() { return uptr(user.data()); }
    // A state this machine saved, with SSE bytes and an extended component of its own.
    void give_state() {
        ASSERT_EQ(fpu_state_area_get(&task), 0);
        host_images h = save_loaded_state();
        std::memcpy(image(), h.fx, 512);
        for (u32 i = 0; i < 256; i++) image()[0xa0 + i] = u8(i * 7 + 1);
        std::memset(image() + 512, 0, 64);
        for (u32 i = 576; i < fpu_state_image_size; i++) image()[i] = u8(i * 3 + 5);
        if (fpu_image_format == fpu_format_xsave) image()[512] = 7;
    }
    u64 header_bits() { u64 b; std::memcpy(&b, image() + 512, 8); return b; }
};

TEST_F(FpuSignalTest, XsaveAreaRoundTripsAndCarriesItsDescriptor) {
    use_format(fpu_format_xsave);
    give_state();
    std::vector<u8> before(image(), image() + fpu_state_image_size);
    EXPECT_EQ(fpu_state_to_signal_frame(area()), 1);
    EXPECT_FALSE(task.task_flags & task_flag_used_math);  // the handler starts afresh
    EXPECT_EQ(get32(user.data() + 0x240), fp_xstate_magic1);
    EXPECT_EQ(get32(user.data() + 0x240 + 4), signal_fpu_area_size);
    EXPECT_EQ(get32(user.data() + signal_fpu_area_size - 4), fp_xstate_magic2);
    std::memset(image(), 0, fpu_state_image_size);
    EXPECT_EQ(fpu_state_from_signal_frame(area()), 0);
    EXPECT_TRUE(task.task_flags & task_flag_used_math);
    // Everything but the software bytes (the descriptor lies over them) comes back.
    EXPECT_EQ(0, std::memcmp(image(), before.data(), fx_sw_bytes_offset));
    EXPECT_EQ(0, std::memcmp(image() + 512, before.data() + 512, fpu_state_image_size - 512));
    EXPECT_EQ(header_bits(), 7u);
}

// Descriptors that must not be trusted: only x87 and SSE come back (bitmap 3, 512 bytes).
TEST_F(FpuSignalTest, RefusedDescriptorRestoresOnlyX87AndSse) {
    struct bad_case {
        const char* what;
        void (*spoil)(u8* a);
    };
    const bad_case cases[] = {
        {"wrong magic1", [](u8* a) { a[0x240] ^= 1; }},
        {"image under 576 bytes", [](u8* a) { u32 v = 575; std::memcpy(a + 0x240 + 16, &v, 4); }},
        {"image above the processor's", [](u8* a) { u32 v = fpu_state_image_size + 64; std::memcpy(a + 0x240 + 16, &v, 4); }},
        {"no end magic", [](u8* a) { a[signal_fpu_area_size - 4] ^= 1; }},
    };
    use_format(fpu_format_xsave);
    for (const bad_case& c : cases) {
        give_state();
        ASSERT_EQ(fpu_state_to_signal_frame(area()), 1) << c.what;
        c.spoil(user.data());
        EXPECT_EQ(fpu_state_from_signal_frame(area()), 0) << c.what;
        EXPECT_EQ(header_bits(), 3u) << c.what;
        EXPECT_EQ(0, std::memcmp(image() + 0xa0, user.data() + 0x70 + 0xa0, 256)) << c.what;
        EXPECT_EQ(get16(image()), get16(user.data() + 0x70)) << c.what;
    }
}

TEST_F(FpuSignalTest, UserMxcsrBitsOutsideTheMaskNeverReachTheImage) {
    for (fpu_format f : {fpu_format_fxsave, fpu_format_xsave}) {
        use_format(f);
        give_state();
        ASSERT_EQ(fpu_state_to_signal_frame(area()), 1);
        u32 all = 0xffffffff;
        std::memcpy(user.data() + 0x70 + 0x18, &all, 4);
        EXPECT_EQ(fpu_state_from_signal_frame(area()), 0);
        EXPECT_EQ(get32(image() + 0x18), 0xffbfu);
        fpu_state_area_release(&task);
        task.task_flags &= ~task_flag_used_math;
    }
}

TEST_F(FpuSignalTest, AreasOutsideTheTasksReachAreRefusedAndNullDropsTheState) {
    use_format(fpu_format_fxsave);
    give_state();
    std::vector<u8> before(image(), image() + fpu_state_image_size);
    uptr high = ~uptr(0) - signal_fpu_area_size + 2;  // the area would wrap
    EXPECT_EQ(fpu_state_to_signal_frame(high), -13);
    EXPECT_TRUE(task.task_flags & task_flag_used_math);
    EXPECT_NE(fpu_state_from_signal_frame(high), 0);
    EXPECT_EQ(0, std::memcmp(image(), before.data(), fpu_state_image_size));
    EXPECT_EQ(fpu_state_from_signal_frame(0), 0);
    EXPECT_FALSE(task.task_flags & task_flag_used_math);
}

TEST_F(FpuSignalTest, FreshImagesHoldTheInitialControlWords) {
    use_format(fpu_format_fxsave);
    ASSERT_EQ(fpu_state_area_get(&task), 0);
    EXPECT_EQ(get16(image()), 0x37fu);
    EXPECT_EQ(get32(image() + 0x18), 0x1f80u);
    fpu_state_area_release(&task);
    EXPECT_EQ(task.arch.fpu_area, nullptr);
    task.task_flags = 0;
    use_format(fpu_format_fsave);
    ASSERT_EQ(fpu_state_area_get(&task), 0);
    EXPECT_EQ(get32(image() + 0), 0xffff037fu);
    EXPECT_EQ(get32(image() + 4), 0xffff0000u);
    EXPECT_EQ(get32(image() + 8), 0xffffffffu);
    EXPECT_EQ(get32(image() + 24), 0xffff0000u);
}

// A partial write of the x87 set keeps the other bytes of the state.
TEST_F(FpuSignalTest, PartialX87RegisterSetWriteKeepsTheRest) {
    use_format(fpu_format_fxsave);
    give_state();
    u8 before[108];
    ASSERT_EQ(fsave_regset_get(&task, 0, 108, before, nullptr), 0);
    u8 reg[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(fsave_regset_set(&task, 28, 10, reg, nullptr), 0);
    u8 after[108];
    ASSERT_EQ(fsave_regset_get(&task, 0, 108, after, nullptr), 0);
    EXPECT_EQ(0, std::memcmp(after + 28, reg, 10));
    EXPECT_EQ(0, std::memcmp(after + 38, before + 38, 70));
    EXPECT_EQ(get16(after), get16(before));
    EXPECT_EQ(fsave_regset_get(&task, 100, 16, after, nullptr), -22);
    EXPECT_EQ(xsave_regset_get(&task, 0, 16, after, nullptr), -19);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// Components beyond the image limit, or groups the processor offers only in part, are not
// enabled: a split group in XCR0 would be refused by the processor.
cpuid_result big_cpuid(u32 leaf, u32 sub) {
    if (leaf != 0xd) return {};
    switch (sub) {
    case 0: return {0x600e7, 0, 0, 0};     // x87 SSE AVX, AVX-512 parts, AMX parts
    case 2: return {256, 576, 0, 0};
    case 5: return {64, 1088, 0, 0};
    case 6: return {512, 1152, 0, 0};
    case 7: return {1024, 1664, 0, 0};
    case 9: return {8, 2688, 0, 0};        // not offered: bit 9 clear in sub-leaf 0
    case 17: return {64, 2752, 0, 0};
    case 18: return {8192, 2816, 0, 0};    // past the limit
    default: return {};
    }
}

TEST(FpuGlobals, XsaveFeatureMaskKeepsWholeGroupsWithinTheImage) {
    hw_fake_reset();
    hw_fake().cpuid_reader = big_cpuid;
    fpu_globals_compute(fpu_format_xsave, true);
    EXPECT_EQ(xsave_feature_mask, 0xe7u);
    EXPECT_EQ(fpu_state_image_size, 2688u);
    EXPECT_EQ(signal_fpu_area_size, 112u + 2688u + 4u);
    EXPECT_EQ(xstate_component_sizes[17], 0u);
    // Without the last AVX-512 part the other two go as well.
    static bool no_zmm_high;
    no_zmm_high = true;
    hw_fake().cpuid_reader = [](u32 leaf, u32 sub) {
        return leaf == 0xd && sub == 7 && no_zmm_high ? cpuid_result{8192, 1664, 0, 0} : big_cpuid(leaf, sub);
    };
    fpu_globals_compute(fpu_format_xsave, true);
    EXPECT_EQ(xsave_feature_mask, 0x7u);
    EXPECT_EQ(fpu_state_image_size, 832u);
    hw_fake().cpuid_reader = nullptr;
    fpu_globals_compute(fpu_format_fsave, false);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

fpu_save_kind save_kind;
int clears;
fpu_save_kind kind_save(fpu_state_area*) { return save_kind; }
void count_clear() { clears++; }
const switch_machine_ops kind_machine = {kind_save, nullptr, count_clear, nullptr, nullptr};

// Whether the registers still hold the state after a save, and when pending exceptions are
// cleared so they cannot fire in another context.
TEST(FpuLiveSave, RegistersHoldTheStateUnlessFnsaveOrAPendingException) {
    struct { fpu_save_kind kind; u8 header0; u16 status; bool holds; int clears; } cases[] = {
        {fpu_save_fnsave, 1, 0x80, false, 0},
        {fpu_save_xsave, 0, 0x80, true, 0},   // x87 in its initial state: the status is not saved
        {fpu_save_xsave, 1, 0x80, false, 1},
        {fpu_save_xsave, 1, 0x01, true, 0},
        {fpu_save_fxsave, 0, 0x80, false, 1},
        {fpu_save_fxsave, 0, 0x00, true, 0},
    };
    const switch_machine_ops* saved = switch_machine;
    switch_machine = &kind_machine;
    static fpu_state_area area;
    for (auto& c : cases) {
        std::memset(&area, 0, 1024);
        area.bytes[512] = c.header0;
        area.bytes[2] = u8(c.status);
        save_kind = c.kind;
        clears = 0;
        EXPECT_EQ(fpu_live_state_save(&area), c.holds) << c.kind << " " << c.status;
        EXPECT_EQ(clears, c.clears) << c.kind << " " << c.status;
    }
    switch_machine = saved;
}

}  // namespace
}  // namespace kern
