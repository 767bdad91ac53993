#pragma once
// The directory-name hash of ext4 volumes: the same function, versions and stored values as
// the ext3 index's, so one code serves both (the hash request is the ext3 record).
#include "extfs/ext3/e3_hash.h"

namespace kern {

using e4_hash_info = e3_hash_info;
constexpr u32 e4_hash_version_max = e3_hash_tea_unsigned;

// 0, or -1 with the hash 0 for a version above 5.
int e4_name_hash(const char* name, u32 length, e4_hash_info* info);
void e4_hash_words_signed(const char* name, u32 length, u32* words, u32 count);
void e4_hash_words_unsigned(const char* name, u32 length, u32* words, u32 count);

}  // namespace kern
