#pragma once
// Memory type range registers: the caching type of physical ranges below the page tables. One
// set of variable ranges, reference counted, written on every CPU in one rendezvous and put
// back on CPUs that start or resume; the boot CPU's architectural state answers type lookups.
// Base and size are 4 KB page numbers throughout, except where a routine says bytes.
#include "base/types.h"
#include "sched/waits/mutex.h"
#include "base/spinlock.h"

namespace kern {

constexpr u8 mtrr_uncacheable = 0;
constexpr u8 mtrr_write_combining = 1;
constexpr u8 mtrr_write_through = 4;
constexpr u8 mtrr_write_protect = 5;
constexpr u8 mtrr_write_back = 6;
constexpr u8 mtrr_type_count = 7;
constexpr u8 mtrr_type_none = 0xff;

// Driver numbers (mtrr_driver_ops_register keeps 1..8).
constexpr u32 mtrr_vendor_generic = 1, mtrr_vendor_amd = 2, mtrr_vendor_cyrix = 3, mtrr_vendor_centaur = 4;
constexpr u32 mtrr_vendor_max = 8;

struct mtrr_driver_ops {
    u32 vendor;
    u32 use_intel_if;
    void (*set)(u32 reg, u32 base, u32 size, u8 type);
    void (*set_all)();
    void (*get)(u32 reg, u32* base, u32* size, u8* type);
    int (*get_free_region)(u32 base, u32 size, int replace);
    int (*validate_add_page)(u32 base, u32 size, u32 type);
    int (*have_wrcomb)();
};

constexpr u32 mtrr_var_max = 256;
constexpr u32 mtrr_fixed_bytes = 88;

struct mtrr_var_range {
    u32 base_lo, base_hi, mask_lo, mask_hi;
};

struct mtrr_state_record {
    mtrr_var_range var_ranges[mtrr_var_max];
    u8 fixed_ranges[mtrr_fixed_bytes];
    u8 enabled;       // bit 0 fixed ranges on, bit 1 MTRRs on
    u8 have_fixed;
    u8 def_type;
    u64 tom2;         // AMD top of memory 2, 0 when unused
};

// Architectural MSRs.
constexpr u32 msr_mtrr_cap = 0xfe;
constexpr u32 msr_mtrr_phys_base0 = 0x200;
constexpr u32 msr_mtrr_fix_64k = 0x250, msr_mtrr_fix_16k_80000 = 0x258, msr_mtrr_fix_16k_a0000 = 0x259;
constexpr u32 msr_mtrr_fix_4k_c0000 = 0x268;
constexpr u32 msr_mtrr_def_type = 0x2ff;
constexpr u32 msr_amd_syscfg = 0xc0010010;
constexpr u32 msr_amd_tom2 = 0xc001001d;
constexpr u32 msr_k6_uwccr = 0xc0000085;
constexpr u32 msr_centaur_mcr0 = 0x110;

extern const mtrr_driver_ops* mtrr_active_ops;
extern const mtrr_driver_ops* mtrr_driver_table[mtrr_vendor_max + 1];
extern u32 mtrr_var_count;
extern u32 mtrr_usage_count[mtrr_var_max];
extern u64 mtrr_size_or_mask, mtrr_size_and_mask;
extern sleeping_mutex mtrr_change_mutex;
extern spinlock mtrr_set_lock;
extern mtrr_state_record mtrr_shadow_state;
extern u8 mtrr_shadow_state_set;
extern u32 mtrr_changes_mask;
extern u8 mtrr_cpus_delayed;

void mtrr_driver_ops_register(const mtrr_driver_ops* ops);
extern const mtrr_driver_ops mtrr_generic_ops, mtrr_amd_ops, mtrr_cyrix_ops, mtrr_centaur_ops;

int mtrr_range_add_pages(u32 base, u32 size, u32 type, bool count);
int mtrr_range_add(u64 base, u64 size, u32 type, bool count);
int mtrr_range_delete_pages(int reg, u32 base, u32 size);
int mtrr_range_delete(int reg, u64 base, u64 size);
void mtrr_set_all_cpus(int reg, u32 base, u32 size, u8 type);

// The effective type of [start, end), or mtrr_type_none.
u8 mtrr_type_of_range(u64 start, u64 end);
// The overlap rule for two types; *conflict set when the result is forced uncacheable.
u8 mtrr_type_merge(u8 a, u8 b, bool* conflict);
// Why an unaligned base or size is refused: nonzero (always, here) makes the caller give -22.
int mtrr_misaligned_report(u64 base, u64 size);
const char* mtrr_type_name(u32 type);

// Start-up: choose the driver from the boot CPU and read its state (before PAT, before the
// other CPUs start).
void mtrr_boot_init();
void mtrr_cpu_start_init();
void mtrr_delay_cpu_init();
void mtrr_delayed_cpus_init();
void mtrr_boot_cpu_restore();
void mtrr_boot_state_save();
void mtrr_save_all();
void mtrr_restore_all();

// Architectural driver.
void mtrr_generic_get(u32 reg, u32* base, u32* size, u8* type);
void mtrr_generic_set(u32 reg, u32 base, u32 size, u8 type);
void mtrr_generic_set_all();
int mtrr_generic_free_register(u32 base, u32 size, int replace);
int mtrr_generic_validate(u32 base, u32 size, u32 type);
int mtrr_generic_have_wc();
// Reads the boot CPU's registers into mtrr_shadow_state.
void mtrr_generic_state_read();
void mtrr_fixed_ranges_read(u8* bytes);
// Change steps around every architectural change on one CPU (interrupts off).
void mtrr_change_begin(u32* saved_def_lo, u32* saved_def_hi, u32* saved_cr4);
void mtrr_change_end(u32 def_lo, u32 def_hi, u32 cr4);

// Control file.
struct open_file;
struct inode_record;
struct text_iterator;
int mtrr_file_open(inode_record* inode, open_file* file);
int mtrr_file_show(text_iterator* it, void* record);
long mtrr_file_write(open_file* file, const char* user_buffer, u32 length, s64* position);
long mtrr_file_ioctl(open_file* file, u32 command, uptr argument);
int mtrr_file_add(u64 base, u64 size, u32 type, bool counted, open_file* file, bool pages);
int mtrr_file_release(inode_record* inode, open_file* file);
int mtrr_file_create();
// One text line of the file (at most 79 bytes, its newline removed): the result of the add or
// disable it asks for, or -22.
long mtrr_text_line_apply(const char* line);

}  // namespace kern
