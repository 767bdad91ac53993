#pragma once
// The attribute files of an object cache and the slab information text.
#include "memory/slab.h"

namespace kern {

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
int slab_info_line(slab_cache_record* s, char* buf, u32 size);
// The whole text, newest cache first: bytes written (cut at size - 1).
int slab_info_render(char* buf, u32 size);

}  // namespace kern
