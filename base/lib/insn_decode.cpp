// The length decoder's tables: one attribute byte per opcode of each map.
//
//   attribute: bits 0-3 immediate kind | bit 4 ModRM follows | bit 5 no such opcode
//              bit 6 a prefix | bit 7 escape to the next map
#include "base/lib/insn_decode.h"

namespace kern {

namespace {

enum : u8 {
    imm_none = 0,
    imm_byte = 1,
    imm_word = 2,
    imm_full = 3,      // 4 bytes, 2 with the operand-size prefix
    imm_enter = 4,     // a word and a byte
    imm_offset = 5,    // a memory offset: 4 bytes, 2 with the address-size prefix
    imm_far = 6,       // segment and offset: 6 bytes, 4 with the operand-size prefix
    imm_group3 = 7,    // f6/f7: an immediate only for test (ModRM reg 0 or 1)
    has_modrm = 1u << 4,
    invalid = 1u << 5,
    prefix = 1u << 6,
    escape = 1u << 7,
};

constexpr u8 N = imm_none, B = imm_byte, W = imm_word, Z = imm_full, M = has_modrm, MB = has_modrm | imm_byte,
             MZ = has_modrm | imm_full, X = invalid, P = prefix, E = escape, A = imm_offset, F = imm_far,
             EN = imm_enter, G = has_modrm | imm_group3;

constexpr u8 one_byte_map[256] = {
    M, M, M, M, B, Z, N, N, M, M, M, M, B, Z, N, E,            // 00
    M, M, M, M, B, Z, N, N, M, M, M, M, B, Z, N, N,            // 10
    M, M, M, M, B, Z, P, N, M, M, M, M, B, Z, P, N,            // 20
    M, M, M, M, B, Z, P, N, M, M, M, M, B, Z, P, N,            // 30
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,            // 40
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,            // 50
    N, N, M, M, P, P, P, P, Z, MZ, B, MB, N, N, N, N,          // 60
    B, B, B, B, B, B, B, B, B, B, B, B, B, B, B, B,            // 70
    MB, MZ, MB, MB, M, M, M, M, M, M, M, M, M, M, M, M,        // 80
    N, N, N, N, N, N, N, N, N, N, F, N, N, N, N, N,            // 90
    A, A, A, A, N, N, N, N, B, Z, N, N, N, N, N, N,            // a0
    B, B, B, B, B, B, B, B, Z, Z, Z, Z, Z, Z, Z, Z,            // b0
    MB, MB, W, N, M, M, MB, MZ, EN, N, W, N, N, B, N, N,       // c0
    M, M, M, M, B, B, N, N, M, M, M, M, M, M, M, M,            // d0
    B, B, B, B, B, B, B, B, Z, Z, F, B, N, N, N, N,            // e0
    P, N, P, P, N, N, G, G, N, N, N, N, N, N, M, M,            // f0
};

constexpr u8 map_0f[256] = {
    M, M, M, M, X, N, N, N, N, N, X, N, X, M, N, MB,           // 00
    M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,            // 10
    M, M, M, M, X, X, X, X, M, M, M, M, M, M, M, M,            // 20
    N, N, N, N, N, N, X, N, E, X, E, X, X, X, X, X,            // 30
    M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,            // 40
    M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,            // 50
    M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,            // 60
    MB, MB, MB, MB, M, M, M, N, M, M, X, X, M, M, M, M,        // 70
    Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z,            // 80
    M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,            // 90
    N, N, N, M, MB, M, X, X, N, N, N, M, MB, M, M, M,          // a0
    M, M, M, M, M, M, M, M, M, M, MB, M, M, M, M, M,           // b0
    M, M, MB, M, MB, MB, MB, M, N, N, N, N, N, N, N, N,        // c0
    M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,            // d0
    M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,            // e0
    M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,            // f0
};

bool legacy_prefix(u8 b) { return one_byte_map[b] & prefix; }

}  // namespace

int insn_decode(const u8* bytes, u32 available, insn_info* out) {
    insn_info i = {};
    u32 limit = available < insn_max_length ? available : insn_max_length;
    u32 at = 0;
    while (at < limit && legacy_prefix(bytes[at])) {
        u8 p = bytes[at++];
        if (p == 0x66) i.operand_size_16 = 1;
        else if (p == 0x67) i.address_size_16 = 1;
        else if (p == 0xf0) i.lock = 1;
        else if (p == 0xf2 || p == 0xf3) i.rep = p;
    }
    i.prefix_count = u8(at);
    if (at >= limit) return -22;
    u8 op = bytes[at];
    u8 attr = one_byte_map[op];
    i.map = insn_map_one;
    if (attr & escape) {
        if (++at >= limit) return -22;
        op = bytes[at];
        attr = map_0f[op];
        i.map = insn_map_0f;
        if (attr & escape) {
            i.map = op == 0x38 ? insn_map_0f38 : insn_map_0f3a;
            attr = op == 0x38 ? M : MB;
            if (++at >= limit) return -22;
            op = bytes[at];
        }
    }
    if (attr & invalid) return -22;
    i.opcode = op;
    i.opcode_offset = u8(at);
    at++;
    if (attr & has_modrm) {
        if (at >= limit) return -22;
        i.has_modrm = 1;
        i.modrm = bytes[at++];
        u8 mod = insn_modrm_mod(i), rm = insn_modrm_rm(i);
        // In 32-bit mode c4, c5 and 62 with a register operand begin the vector encodings.
        if (i.map == insn_map_one && (op == 0xc4 || op == 0xc5 || op == 0x62) && mod == 3) return -22;
        if (mod != 3) {
            if (i.address_size_16) {
                if (mod == 1) i.displacement_size = 1;
                else if (mod == 2 || rm == 6) i.displacement_size = 2;
            } else {
                if (rm == 4) {
                    if (at >= limit) return -22;
                    i.has_sib = 1;
                    i.sib = bytes[at++];
                }
                if (mod == 1) i.displacement_size = 1;
                else if (mod == 2) i.displacement_size = 4;
                else if (rm == 5 || (i.has_sib && (i.sib & 7) == 5)) i.displacement_size = 4;
            }
        }
    }
    switch (attr & 0xf) {
    case imm_none: break;
    case imm_byte: i.immediate_size = 1; break;
    case imm_word: i.immediate_size = 2; break;
    case imm_full: i.immediate_size = i.operand_size_16 ? 2 : 4; break;
    case imm_enter: i.immediate_size = 3; break;
    case imm_offset: i.immediate_size = i.address_size_16 ? 2 : 4; break;
    case imm_far: i.immediate_size = i.operand_size_16 ? 4 : 6; break;
    case imm_group3:
        if (insn_modrm_reg(i) < 2) i.immediate_size = op == 0xf6 ? 1 : (i.operand_size_16 ? 2 : 4);
        break;
    }
    at += i.displacement_size + i.immediate_size;
    if (at > limit) return -22;
    i.length = u8(at);
    *out = i;
    return int(at);
}

}  // namespace kern
