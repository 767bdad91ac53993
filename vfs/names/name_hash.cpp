// The out-of-line forms of the name hash and the end-of-component search (vfs/names/name_hash.h).
#include "vfs/names/name_hash.h"

#include "vfs/names/path_walk.h"

namespace kern {

u32 name_hash_words(const char* name, u32 length) { return name_hash_of(name, length); }

u32 name_component_length(const char* name) { return name_length_of(name); }

u32 name_scan(const char* name, u32* hash_out) { return name_scan_of(name, hash_out); }

}  // namespace kern
