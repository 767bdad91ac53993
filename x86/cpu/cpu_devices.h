#pragma once
// The per-CPU identification and model-register devices: one character node per CPU for each,
// the minor number being the CPU. Every access runs on that CPU through a cross-CPU call.
//   identification (major 203): the position's low half is the leaf, its high half the
//     sub-leaf; each 16-byte record is eax, ebx, ecx, edx, and the position steps by 1.
//   model registers (major 202): the position is the register number; each 8-byte record is
//     the low then the high half, and the position stays.
#include "base/types.h"

namespace kern {

struct file_ops;
struct inode_record;
struct open_file;

constexpr u32 cpuid_dev_major = 203;
constexpr u32 msr_dev_major = 202;
// The register-set requests of the model-register device's control call (a 32-byte block).
constexpr u32 msr_dev_regs_read = 0xc02063a0;
constexpr u32 msr_dev_regs_write = 0xc02063a1;

int cpuid_dev_open(inode_record* inode, open_file* file);
long cpuid_dev_read(open_file* file, char* user_buffer, u32 count, s64* position);
s64 cpuid_dev_seek(open_file* file, s64 offset, int whence);
char* cpuid_dev_node_name(u32 device);

int msr_dev_open(inode_record* inode, open_file* file);
long msr_dev_read(open_file* file, char* user_buffer, u32 count, s64* position);
long msr_dev_write(open_file* file, const char* user_buffer, u32 count, s64* position);
long msr_dev_control(open_file* file, u32 command, uptr user_block);
s64 msr_dev_seek(open_file* file, s64 offset, int whence);
char* msr_dev_node_name(u32 device);

extern const file_ops cpuid_dev_ops;
extern const file_ops msr_dev_ops;

// Shared by both: the CPU a file serves, and the positioning under the inode's mutex.
int cpu_dev_cpu_of(const open_file* file);
s64 cpu_dev_seek(open_file* file, s64 offset, int whence);
// 0 when the minor names an online CPU, else -6.
int cpu_dev_cpu_check(u32 minor);
// A newly allocated node name (a sleeping allocation), null when none could be had.
char* cpu_dev_node_name(u32 device, const char* name);

}  // namespace kern
