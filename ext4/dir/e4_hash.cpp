// ext4's name hash is the ext3 index's: stored values must agree between the two formats.
#include "ext4/dir/e4_hash.h"

namespace kern {

int e4_name_hash(const char* name, u32 length, e4_hash_info* info) { return e3_name_hash(name, length, info); }

void e4_hash_words_signed(const char* name, u32 length, u32* words, u32 count) {
    e3_hash_words_signed(name, length, words, count);
}

void e4_hash_words_unsigned(const char* name, u32 length, u32* words, u32 count) {
    e3_hash_words_unsigned(name, length, words, count);
}

}  // namespace kern
