// Directory-name hashes: legacy, half-MD4 and TEA over signed or unsigned bytes.
#include "extfs/ext3/e3_hash.h"

#include "base/lib/md4_half.h"

namespace kern {

namespace {

// Packs up to 4 x count bytes into words, each begun with the length pad, the rest padded.
template <bool is_signed>
void words_pack(const char* name, u32 length, u32* words, u32 count) {
    // The length fills all four bytes of the pad: a length of 5 gives 0x05050505. Each word starts
    // from it, so names of different lengths pack differently.
    u32 pad = length | (length << 8);
    pad |= pad << 16;
    u32 val = pad;
    u32 take = length < count * 4 ? length : count * 4;
    u32 n = count;
    for (u32 i = 0; i < take; ++i) {
        // A signed byte of 0xE9 becomes 0xFFFFFFE9 and borrows from the bytes above it when added,
        // so the two forms differ for names with bytes of 0x80 and up.
        u32 c = is_signed ? u32(s32(static_cast<signed char>(name[i]))) : u32(static_cast<unsigned char>(name[i]));
        if ((i % 4) == 0)
            val = pad;
        val = (val << 8) + c;
        if ((i % 4) == 3) {
            *words++ = val;
            val = pad;
            --n;
        }
    }
    // Space is left when the name ran short: "abc" ends here as 0x03616263, its top byte still
    // pad. A name that filled all the words leaves n at 0, and nothing more is written.
    if (n) {
        *words++ = val;
        --n;
    }
    while (n--)
        *words++ = pad;
}

template <bool is_signed>
u32 legacy(const char* name, u32 length) {
    u32 h0 = 0x12A3FE2D, h1 = 0x37ABE8F9;
    for (u32 i = 0; i < length; ++i) {
        u32 c = is_signed ? u32(s32(static_cast<signed char>(name[i]))) : u32(static_cast<unsigned char>(name[i]));
        u32 h = h1 + (h0 ^ (c * 7152373u));
        // Folds a value with the top bit set back down: 0x80000005 becomes 6.
        if (h & 0x80000000u)
            h -= 0x7FFFFFFF;
        h1 = h0;
        h0 = h;
    }
    return h0 << 1;
}

// Sixteen TEA rounds with the name words as key. The result is added to the buffer, which carries
// the state from one 16-byte chunk to the next.
void tea_mix(u32 buf[2], const u32 in[4]) {
    u32 sum = 0, b0 = buf[0], b1 = buf[1];
    u32 a = in[0], b = in[1], c = in[2], d = in[3];
    for (int n = 16; n > 0; --n) {
        sum += 0x9E3779B9u;
        b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
        b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
    }
    buf[0] += b0;
    buf[1] += b1;
}

}  // namespace

void e3_hash_words_signed(const char* name, u32 length, u32* words, u32 count) {
    words_pack<true>(name, length, words, count);
}
void e3_hash_words_unsigned(const char* name, u32 length, u32* words, u32 count) {
    words_pack<false>(name, length, words, count);
}

int e3_name_hash(const char* name, u32 length, e3_hash_info* info) {
    u32 buf[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    // A null seed, or four zero words, keeps the built-in starting values.
    if (info->seed && (info->seed[0] | info->seed[1] | info->seed[2] | info->seed[3]))
        for (int i = 0; i < 4; ++i)
            buf[i] = info->seed[i];
    u32 major = 0, minor = 0;
    u32 in[8];
    bool is_signed = info->version < 3;
    auto pack = is_signed ? e3_hash_words_signed : e3_hash_words_unsigned;
    switch (info->version) {
    case e3_hash_legacy:
        major = legacy<true>(name, length);
        break;
    case e3_hash_legacy_unsigned:
        major = legacy<false>(name, length);
        break;
    case e3_hash_half_md4:
    case e3_hash_half_md4_unsigned: {
        const char* p = name;
        // Each chunk is packed with the length still left, so a 40-byte name pads with 40 first
        // and then with 8.
        for (s32 left = s32(length); left > 0; left -= 32, p += 32) {
            pack(p, u32(left), in, 8);
            md4_half_mix(buf, in);
        }
        major = buf[1];
        minor = buf[2];
        break;
    }
    case e3_hash_tea:
    case e3_hash_tea_unsigned: {
        const char* p = name;
        for (s32 left = s32(length); left > 0; left -= 16, p += 16) {
            pack(p, u32(left), in, 4);
            tea_mix(buf, in);
        }
        major = buf[0];
        minor = buf[1];
        break;
    }
    default:
        info->major = 0;
        return -1;
    }
    // Majors are even, which leaves the low bit to the index as its continuation mark.
    major &= ~1u;
    // The largest even value is never returned: 0xFFFFFFFE becomes 0xFFFFFFFC.
    if (major == (0x7FFFFFFFu << 1))
        major = (0x7FFFFFFFu - 1) << 1;
    info->major = major;
    info->minor = minor;
    return 0;
}

}  // namespace kern
