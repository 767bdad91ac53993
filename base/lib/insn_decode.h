#pragma once
// A table-driven length decoder for 32-bit x86 instructions: legacy prefixes, the one-byte map
// and the 0f, 0f 38 and 0f 3a maps, ModRM, SIB, displacement and immediate sizes. It says how
// long an instruction is and where its parts are, not what it does.
//
//   [prefixes 0-14] [0f [38|3a]] opcode [modrm [sib]] [displacement 0/1/2/4] [immediate 0-6]
#include "base/types.h"

namespace kern {

constexpr u32 insn_max_length = 15;

enum insn_map : u8 { insn_map_one = 1, insn_map_0f = 2, insn_map_0f38 = 3, insn_map_0f3a = 4 };

struct insn_info {
    u8 length;
    u8 prefix_count;
    u8 map;
    u8 opcode;
    u8 has_modrm;
    u8 modrm;
    u8 has_sib;
    u8 sib;
    u8 displacement_size;
    u8 immediate_size;
    u8 operand_size_16;   // a 0x66 prefix
    u8 address_size_16;   // a 0x67 prefix
    u8 lock;
    u8 rep;               // 0xf2 or 0xf3, the last one given
    u8 opcode_offset;     // of the opcode byte (after the prefixes and escapes)
};

// Decodes the instruction at `bytes`, of which `available` may be read: its length, or -22 for
// an opcode that does not exist in 32-bit mode, a VEX or EVEX form, more than 15 bytes, or an
// instruction that runs past `available`.
int insn_decode(const u8* bytes, u32 available, insn_info* out);

inline u8 insn_modrm_mod(const insn_info& i) { return u8(i.modrm >> 6); }
inline u8 insn_modrm_reg(const insn_info& i) { return u8((i.modrm >> 3) & 7); }
inline u8 insn_modrm_rm(const insn_info& i) { return u8(i.modrm & 7); }

}  // namespace kern
