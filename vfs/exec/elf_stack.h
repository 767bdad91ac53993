#pragma once
// The tables at the bottom of a new program's stack: argument and environment pointers and the
// auxiliary vector, as the loader lays them out below the strings.
//
//   sp -> argc | argv[0..argc) | 0 | envp[0..envc) | 0 | (type, value) pairs .. | 0 0
//         (sp a multiple of 16)                                              ... strings, random
//                                                                                bytes, platform
#include "base/types.h"

namespace kern {

// The address space keeps a copy of 44 words (22 pairs).
constexpr u32 elf_aux_words = 44;

// Auxiliary-vector types.
enum : u32 {
    aux_null = 0, aux_phdr = 3, aux_phent = 4, aux_phnum = 5, aux_pagesz = 6, aux_base = 7,
    aux_flags = 8, aux_entry = 9, aux_uid = 11, aux_euid = 12, aux_gid = 13, aux_egid = 14,
    aux_platform = 15, aux_hwcap = 16, aux_clktck = 17, aux_secure = 23, aux_random = 25,
    aux_execfn = 31, aux_sysinfo = 32, aux_sysinfo_ehdr = 33, aux_execfd = 2,
};

struct elf_aux_inputs {
    u32 vdso_base;       // 0: no shared object (its two entries are left out)
    u32 hardware_caps;   // processor feature word 0
    u32 phdr;            // load address + program-header offset
    u32 phnum;
    u32 interpreter_base;
    u32 entry;           // the program's (biased) entry
    u32 uid, euid, gid, egid;
    u32 secure;
    u32 random;          // address of the 16 random bytes
    u32 exec_name;       // user address of the executed file's name
    u32 platform;        // address of the platform string, 0 for none
    bool has_exec_fd;
    u32 exec_fd;
};

// Fills the 44 words in the published order and zeroes the rest (the terminating pair among
// them); returns the number of words filled before the terminator.
u32 elf_aux_vector_fill(u32* words, const elf_aux_inputs& in);

// Where the tables start below p (the lowest byte of the random bytes or platform string):
// room for the vector with its terminator and for argc, both pointer arrays and their nulls,
// rounded down to 16.
u32 elf_stack_pointer(u32 p, u32 aux_filled, u32 argc, u32 envc);

// The words from the stack pointer up: argc, the argument pointers, 0, the environment
// pointers, 0, then the aux_filled words and the terminating pair. out holds at least
// argc + envc + 3 + aux_filled + 2 words; returns the count written.
u32 elf_stack_words(u32* out, u32 argc, const u32* argv, u32 envc, const u32* envp, const u32* aux,
                    u32 aux_filled);

}  // namespace kern
