// Instruction lengths of 32-bit code, enough to walk forward from a branch target to a sampled
// address: prefixes, the one-, two- and three-byte opcode maps, the two VEX forms, ModRM with
// SIB and displacement in both address sizes, and the immediates.
#include "x86/events/intel.h"

namespace kern {

namespace {

// Immediate kinds.
enum : u8 {
    imm_none,
    imm_byte,
    imm_word,      // always 2
    imm_full,      // 4, or 2 with the operand-size prefix
    imm_enter,     // 2 + 1
    imm_pointer,   // 4 + 2, or 2 + 2
    imm_offset,    // 4, or 2 with the address-size prefix
    imm_group3,    // byte for /0 and /1 (f6)
    imm_group3_full,  // full for /0 and /1 (f7)
};

struct opcode_info {
    u8 modrm;
    u8 immediate;
};

// Bit i set: one-byte opcode i has a ModRM byte.
constexpr u32 one_byte_modrm[8] = {
    0x0f0f0f0f, 0x0f0f0f0f, 0x00000000, 0x00000a0c /* 62 63 69 6b */,
    0x0000ffff /* 80-8f */, 0x00000000, 0xff0f00f3 /* c0 c1 c4-c7 d0-d3 d8-df */, 0xc0c00000 /* f6 f7 fe ff */};

u8 one_byte_immediate(u8 op) {
    if (op < 0x40 && (op & 7) == 4) return imm_byte;
    if (op < 0x40 && (op & 7) == 5) return imm_full;
    if (op >= 0x70 && op <= 0x7f) return imm_byte;
    if (op >= 0xb0 && op <= 0xb7) return imm_byte;
    if (op >= 0xb8 && op <= 0xbf) return imm_full;
    if (op >= 0xe0 && op <= 0xe7) return imm_byte;
    if (op >= 0xa0 && op <= 0xa3) return imm_offset;
    switch (op) {
    case 0x68: case 0x69: case 0x81: case 0xa9: case 0xc7: case 0xe8: case 0xe9: return imm_full;
    case 0x6a: case 0x6b: case 0x80: case 0x82: case 0x83: case 0xa8: case 0xc0: case 0xc1: case 0xc6:
    case 0xcd: case 0xd4: case 0xd5: case 0xeb:
        return imm_byte;
    case 0xc2: case 0xca: return imm_word;
    case 0xc8: return imm_enter;
    case 0x9a: case 0xea: return imm_pointer;
    case 0xf6: return imm_group3;
    case 0xf7: return imm_group3_full;
    }
    return imm_none;
}

opcode_info two_byte_info(u8 op) {
    if (op >= 0x80 && op <= 0x8f) return {0, imm_full};
    if (op >= 0xc8 && op <= 0xcf) return {0, imm_none};
    if (op >= 0x30 && op <= 0x37) return {0, imm_none};
    switch (op) {
    case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0b: case 0x0e: case 0x77: case 0xa0: case 0xa1:
    case 0xa2: case 0xa8: case 0xa9: case 0xaa:
        return {0, imm_none};
    case 0x0f: case 0x70: case 0x71: case 0x72: case 0x73: case 0xa4: case 0xac: case 0xba: case 0xc2: case 0xc4:
    case 0xc5: case 0xc6:
        return {1, imm_byte};
    }
    return {1, imm_none};
}

int modrm_length(const u8* code, int at, int avail, bool address16) {
    if (at >= avail) return -1;
    u8 m = code[at];
    int mod = m >> 6, rm = m & 7, n = 1;
    if (mod == 3) return n;
    if (address16) {
        if (mod == 0 && rm == 6) return n + 2;
        return n + (mod == 1 ? 1 : mod == 2 ? 2 : 0);
    }
    if (rm == 4) {
        if (at + 1 >= avail) return -1;
        n++;
        if (mod == 0 && (code[at + 1] & 7) == 5) return n + 4;
    }
    if (mod == 0 && rm == 5) return n + 4;
    return n + (mod == 1 ? 1 : mod == 2 ? 4 : 0);
}

}  // namespace

int instruction_length(const u8* code, int avail) {
    int p = 0;
    bool operand16 = false, address16 = false;
    for (; p < avail && p < 14; p++) {
        u8 b = code[p];
        if (b == 0x66) operand16 = true;
        else if (b == 0x67) address16 = true;
        else if (b != 0x26 && b != 0x2e && b != 0x36 && b != 0x3e && b != 0x64 && b != 0x65 && b != 0xf0 &&
                 b != 0xf2 && b != 0xf3)
            break;
    }
    if (p >= avail) return 0;
    u8 op = code[p++];
    opcode_info info;
    u8 group_reg = 0;
    if ((op == 0xc4 || op == 0xc5) && p < avail && (code[p] >> 6) == 3) {
        // VEX: the map is 0f, or as the three-byte form names it.
        int map = 1;
        if (op == 0xc4) {
            if (p + 1 >= avail) return 0;
            map = code[p] & 0x1f;
            p += 2;
        } else {
            p += 1;
        }
        if (map < 1 || map > 3 || p >= avail) return 0;
        u8 vop = code[p++];
        info = map == 1 ? two_byte_info(vop) : opcode_info{1, u8(map == 3 ? imm_byte : imm_none)};
        if (map == 1 && !info.modrm) info = {1, info.immediate};
    } else if (op == 0x0f) {
        if (p >= avail) return 0;
        u8 op2 = code[p++];
        if (op2 == 0x38 || op2 == 0x3a) {
            if (p >= avail) return 0;
            p++;
            info = {1, u8(op2 == 0x3a ? imm_byte : imm_none)};
        } else {
            info = two_byte_info(op2);
        }
    } else {
        info = {u8((one_byte_modrm[op >> 5] >> (op & 31)) & 1), one_byte_immediate(op)};
    }
    if (info.modrm) {
        if (p < avail) group_reg = (code[p] >> 3) & 7;
        int m = modrm_length(code, p, avail, address16);
        if (m < 0) return 0;
        p += m;
    }
    int full = operand16 ? 2 : 4;
    switch (info.immediate) {
    case imm_byte: p += 1; break;
    case imm_word: p += 2; break;
    case imm_full: p += full; break;
    case imm_enter: p += 3; break;
    case imm_pointer: p += full + 2; break;
    case imm_offset: p += address16 ? 2 : 4; break;
    case imm_group3: p += group_reg < 2 ? 1 : 0; break;
    case imm_group3_full: p += group_reg < 2 ? full : 0; break;
    }
    return p <= avail && p <= 15 ? p : 0;
}

}  // namespace kern
