#pragma once
// The attribute files of an object cache and the slab information text.
#include "memory/objects/slab.h"

namespace kern {

struct open_file;
struct text_iterator;
struct text_iterator_ops;

struct slab_attribute {
    const char* name;
    int (*show)(slab_cache_record* s, char* buf);                    // bytes, buf holds 4096
    int (*store)(slab_cache_record* s, const char* buf, size_t len);  // len, or a negative error
};

extern const slab_attribute slab_attributes[];
extern const u32 slab_attribute_count;
const slab_attribute* slab_attribute_find(const char* name);
// The dispatchers: an attribute without the operation gives -5.
int slab_attr_show(slab_cache_record* s, const slab_attribute* a, char* buf);
int slab_attr_store(slab_cache_record* s, const slab_attribute* a, const char* buf, size_t len);

extern const char slab_info_header[];
void slab_info_line(slab_cache_record* s, text_iterator* it);
// The slab information text (header, then one line per cache, newest first) and its write
// side: -1 without the administration capability, -22 for a malformed line or an unknown
// cache, -5 for a well-formed one (caches keep no tunables to change).
extern const text_iterator_ops slab_info_ops;
long slab_info_write(open_file* file, const char* user_buffer, u32 count, s64* position);

}  // namespace kern
