#pragma once
// Directory-name hashes of the hashed directory index: a 32-bit major and minor hash per
// name, by one of three algorithms over signed or unsigned name bytes. The values are
// stored on disk, so they must match every existing volume.
#include "base/types.h"

namespace kern {

// Hash versions: 0-2 as stored in index roots, 3-5 their unsigned-byte forms.
enum e3_hash_version : u32 {
    e3_hash_legacy = 0,
    e3_hash_half_md4 = 1,
    e3_hash_tea = 2,
    e3_hash_legacy_unsigned = 3,
    e3_hash_half_md4_unsigned = 4,
    e3_hash_tea_unsigned = 5,
};

struct e3_hash_info {
    u32 major;
    u32 minor;
    u32 version;
    const u32* seed;  // four words, or null
};

// 0, or -1 for an unknown version (major set to 0).
int e3_name_hash(const char* name, u32 length, e3_hash_info* info);
void e3_hash_words_signed(const char* name, u32 length, u32* words, u32 count);
void e3_hash_words_unsigned(const char* name, u32 length, u32* words, u32 count);

}  // namespace kern
