#pragma once
// Each task's saved floating-point, SSE and extended state: its image, the kernel's own use of
// the FPU, the conversions between the three image formats, the FPU area of user signal frames
// and the register sets of tracers.
#include "base/percpu.h"
#include "base/types.h"
#include "x86/task/task_arch.h"

namespace kern {

struct task_record;
struct register_frame;
struct slab_cache_record;

// The one image format this machine uses, the best the boot CPU offers.
constexpr u32 xstate_image_limit = 4096;   // components beyond it are not enabled
constexpr u32 fsave_env_size = 108;        // environment and the eight 10-byte registers
constexpr u32 fsave_image_size = 112;      // ... and the status copy after them

enum fpu_format : u8 { fpu_format_fsave = 0, fpu_format_fxsave = 1, fpu_format_xsave = 2 };

// The image: raw bytes in the processor's layout (offsets below). Only the first
// fpu_state_image_size bytes exist.
struct alignas(16) fpu_state_area {
    u8 bytes[xstate_image_limit];
};

constexpr u32 fxsave_image_size = 512;
constexpr u32 xsave_header_offset = 512;
constexpr u32 xsave_min_size = 576;        // fxsave part and the 64-byte header
constexpr u32 xstate_max_components = 32;
constexpr u32 fx_mxcsr_offset = 0x18;
constexpr u32 fx_mxcsr_mask_offset = 0x1c;
constexpr u32 fx_regs_offset = 0x20;
constexpr u32 fx_xmm_offset = 0xa0;
constexpr u32 fx_sw_bytes_offset = 464;
constexpr u32 fpu_sw_bytes_size = 48;
constexpr u32 fp_xstate_magic1 = 0x46505853;
constexpr u32 fp_xstate_magic2 = 0x46505845;
constexpr u32 default_mxcsr = 0x1f80;

extern fpu_format fpu_image_format;
extern u32 fpu_state_image_size;
extern u64 xsave_feature_mask;
extern u32 xstate_component_offsets[xstate_max_components];
extern u32 xstate_component_sizes[xstate_max_components];
extern u8 xstate_init_image[xstate_image_limit];
extern u32 mxcsr_allowed_mask;
extern u32 signal_fpu_area_size;
extern u8 xstate_sw_descriptor[fpu_sw_bytes_size];
extern u8 xstate_trace_sw_bytes[fpu_sw_bytes_size];
extern u32 cr4_features_shadow;
extern slab_cache_record* fpu_area_cache;

// The 48 software bytes of a signal frame's extended state.
struct xstate_sw_record {
    u32 magic1;
    u32 extended_size;   // the whole FPU area of the frame, end magic included
    u64 feature_mask;
    u32 xstate_size;     // the image the frame holds
    u32 padding[7];
};
static_assert(sizeof(xstate_sw_record) == fpu_sw_bytes_size);

// Start-up: the globals from the boot CPU's identification and CPUID leaf 0xd, then this
// CPU's control registers. fpu_cpu_init alone brings up each further CPU.
void fpu_boot_setup();
void fpu_cpu_init();
void xsave_enable_cpu();
// The globals for one format, from the CPU's answers; what start-up and tests run.
void fpu_globals_compute(fpu_format format, bool sse);

// The live-state save shared by the switch and the routines below: saves the registers into
// area; true when they still hold the state afterwards.
bool fpu_live_state_save(fpu_state_area* area);

void fpu_state_save_now(task_record* t);
void fpu_state_area_init(task_record* t);
int fpu_state_area_get(task_record* t);
// Frees the task's area and clears the pointer, so that nothing frees it twice.
void fpu_state_area_release(task_record* t);
// The running task's live registers given up without a save (a new program starts clean).
void fpu_state_drop(task_record* t);
bool fpu_usable_in_irq();
void kernel_fpu_section_begin();
void kernel_fpu_section_end();

void fsave_image_to_fxsave(task_record* t, const u8* env);
void fxsave_image_to_fsave(u8* env, const task_record* t);
// The same on raw images.
void fsave_env_to_fxsave(u8* fx, const u8* env);
void fxsave_to_fsave_env(u8* env, const u8* fx);

void xsave_header_sanitize(task_record* t);

// 1 written, 0 nothing to write, -1 fault, -13 area not writable.
int fpu_state_to_signal_frame(uptr user_area);
// 0, or nonzero on failure; user_area 0 drops the state.
int fpu_state_from_signal_frame(uptr user_area);
int xstate_descriptor_check(uptr image, uptr area, xstate_sw_record* sw);

// Register sets: position and count in bytes; kbuf or ubuf (the other null).
int fpu_regset_active(task_record* t);
int fxsave_regset_active(task_record* t);
int fsave_regset_get(task_record* t, u32 pos, u32 count, void* kbuf, void* ubuf);
int fsave_regset_set(task_record* t, u32 pos, u32 count, const void* kbuf, const void* ubuf);
int fxsave_regset_get(task_record* t, u32 pos, u32 count, void* kbuf, void* ubuf);
int fxsave_regset_set(task_record* t, u32 pos, u32 count, const void* kbuf, const void* ubuf);
int xsave_regset_get(task_record* t, u32 pos, u32 count, void* kbuf, void* ubuf);
int xsave_regset_set(task_record* t, u32 pos, u32 count, const void* kbuf, const void* ubuf);
int fpu_dump_for_core(register_frame* f, u8* env);

// The FPU instructions themselves, as the switch's machine operations use them.
fpu_save_kind fpu_registers_save(fpu_state_area* area);
int fpu_registers_restore(fpu_state_area* area);    // 0, or negative when the restore faulted
void fpu_exceptions_clear();

}  // namespace kern
