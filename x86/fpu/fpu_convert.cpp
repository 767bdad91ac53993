// Conversions between the 108-byte fsave environment and the fxsave layout. The fsave tag word
// has two bits per physical register; fxsave keeps one "not empty" bit each, so the full tag is
// rebuilt from the register contents:
//
//   empty -> 3   exponent 0x7fff -> 2   exponent 0: significand 0 -> 1, else 2
//   otherwise: integer bit set -> 0 (valid), else 2 (special)
//
// Registers are stored in stack order (st0 first); the tag word is indexed by physical
// register, physical r = (st index + top) mod 8.
#include "base/lib/string.h"
#include "core/process/task_record.h"
#include "x86/fpu/fpu.h"

namespace kern {

namespace {

u32 get32(const u8* p) { u32 v; memcpy(&v, p, 4); return v; }
u16 get16(const u8* p) { return u16(p[0] | p[1] << 8); }
void put32(u8* p, u32 v) { memcpy(p, &v, 4); }
void put16(u8* p, u16 v) { p[0] = u8(v); p[1] = u8(v >> 8); }

constexpr u32 env_regs = 28;

u32 full_tag(const u8* st, bool present) {
    if (!present) return 3;
    u32 exponent = get16(st + 8) & 0x7fff;
    u64 significand;
    memcpy(&significand, st, 8);
    if (exponent == 0x7fff) return 2;
    if (exponent == 0) return significand ? 2 : 1;
    return (st[7] & 0x80) ? 0 : 2;
}

}  // namespace

void fsave_env_to_fxsave(u8* fx, const u8* env) {
    put16(fx + 0, u16(get32(env + 0)));
    put16(fx + 2, u16(get32(env + 4)));
    // Fold the complement's bit pairs: a register is in use unless its tag is 3.
    u32 t = ~get32(env + 8) & 0xffff;
    t = (t | (t >> 1)) & 0x5555;
    t = (t | (t >> 1)) & 0x3333;
    t = (t | (t >> 2)) & 0x0f0f;
    t = (t | (t >> 4)) & 0x00ff;
    put16(fx + 4, u16(t));
    u32 cs_word = get32(env + 16);
    put16(fx + 6, u16(cs_word >> 16));
    put32(fx + 8, get32(env + 12));
    put32(fx + 12, cs_word & 0xffff);
    put32(fx + 16, get32(env + 20));
    put32(fx + 20, get32(env + 24));
    for (u32 i = 0; i < 8; i++) {
        memcpy(fx + fx_regs_offset + 16 * i, env + env_regs + 10 * i, 10);
    }
}

void fxsave_to_fsave_env(u8* env, const u8* fx) {
    u32 status = get16(fx + 2);
    u32 top = (status >> 11) & 7;
    u32 abridged = fx[4];
    u32 tag = 0;
    for (u32 r = 0; r < 8; r++) {
        const u8* st = fx + fx_regs_offset + 16 * ((r - top) & 7);
        tag |= full_tag(st, abridged & (1u << r)) << (2 * r);
    }
    put32(env + 0, 0xffff0000u | get16(fx + 0));
    put32(env + 4, 0xffff0000u | status);
    put32(env + 8, 0xffff0000u | tag);
    put32(env + 12, get32(fx + 8));
    put32(env + 16, u32(get16(fx + 6)) << 16 | (get32(fx + 12) & 0xffff));
    put32(env + 20, get32(fx + 16));
    put32(env + 24, get32(fx + 20));
    for (u32 i = 0; i < 8; i++) memcpy(env + env_regs + 10 * i, fx + fx_regs_offset + 16 * i, 10);
}

void fsave_image_to_fxsave(task_record* t, const u8* env) { fsave_env_to_fxsave(t->arch.fpu_area->bytes, env); }

void fxsave_image_to_fsave(u8* env, const task_record* t) { fxsave_to_fsave_env(env, t->arch.fpu_area->bytes); }

}  // namespace kern
