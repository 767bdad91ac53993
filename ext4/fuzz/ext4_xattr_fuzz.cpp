// Fuzz target for attribute areas and blocks as a disk image holds them: the input's first
// byte picks a block (sorted, 1024 bytes after a header) or an in-inode area (unsorted, up to
// 156 bytes); the next bytes are the area, the rest a list of edits (name, value, or a
// removal). A damaged area must be refused by the check and by every edit with -5, leaving
// its bytes alone; a sound one must stay sound after every edit, holding what was set. A
// crash, a sanitizer report or a broken invariant is a finding.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "extfs/shared/ext_xattr_area.h"

namespace {

using namespace kern;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    bool block = !(data[0] & 1);
    u32 area_size = block ? 1024 : 4 + (data[0] >> 1) % 153;
    ++data;
    --size;
    std::vector<u8> bytes(area_size + 4, 0);  // 4 spare bytes catch writes past the area
    size_t take = size < area_size ? size : area_size;
    std::memcpy(bytes.data(), data, take);
    data += take;
    size -= take;
    ext_xattr_area a = block ? ext_xattr_block_area(bytes.data(), area_size)
                             : ext_xattr_area{bytes.data(), area_size, bytes.data(), false};
    bool sound = !ext_xattr_area_check(a);
    if (block)
        (void)ext_xattr_block_check(bytes.data(), area_size);
    // Edits: [index, name length (1..32), name, value length (0xFF: removal), value].
    while (size >= 2) {
        u8 index = data[0];
        u32 len = 1 + data[1] % 32;
        data += 2;
        size -= 2;
        if (size < len + 1)
            break;
        char name[33];
        std::memcpy(name, data, len);
        name[len] = 0;
        u32 vlen = data[len];
        data += len + 1;
        size -= len + 1;
        const void* value = nullptr;
        std::vector<u8> v;
        if (vlen != 0xFF) {
            vlen %= 200;
            v.assign(vlen + 1, 0);  // never empty: a zero-length value still has an address
            u32 n = size < vlen ? u32(size) : vlen;
            if (n)
                std::memcpy(v.data(), data, n);
            data += n;
            size -= n;
            value = v.data();
        }
        std::vector<u8> before = bytes;
        u8* here = nullptr;
        bool found = sound && !ext_xattr_area_find(a, index, name, len, &here);
        if (!sound)
            here = a.first;  // an edit of a damaged area must refuse before it looks
        int r = ext_xattr_area_set(a, index, name, len, value, vlen == 0xFF ? 0 : vlen, here, found);
        if (!sound) {
            if (r != -eio || bytes != before)
                finding("a damaged area was edited");
            continue;
        }
        if (r && bytes != before)
            finding("a refused edit changed the area");
        if (std::memcmp(bytes.data() + area_size, "\0\0\0\0", 4))
            finding("an edit wrote past the area");
        if (ext_xattr_area_check(a))
            finding("an edit left the area damaged");
        if (!r && value) {
            u8* at = nullptr;
            if (ext_xattr_area_find(a, index, name, len, &at))
                finding("a value set is not found");
            e4_xattr_entry* e = ext_xattr_entry_at(at);
            if (e->value_size != vlen || (vlen && std::memcmp(a.values + e->value_offset, v.data(), vlen)))
                finding("a value set reads back otherwise");
        }
        if (block && !ext_xattr_is_last(a.first))
            ext_xattr_block_rehash(bytes.data(), nullptr);
    }
    return 0;
}
