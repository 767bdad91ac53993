// Lookups in the kernel's symbol table. Names are never stored expanded: a lookup by address
// is one binary search and one expansion, seeking at most 255 names from the nearest marker.
#include "services/symbol_table.h"

#include "base/assertion.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "services/module.h"

namespace kern {

namespace {

const symbol_table_view& table() { return *symbol_table_active; }

// Offset of symbol i's name: from its marker, skip the names in between.
u32 name_offset_of(u32 i) {
    const symbol_table_view& t = table();
    u32 off = t.markers[i / 256];
    for (u32 n = i % 256; n; n--) off += t.names[off] + 1;
    return off;
}

// Expands the name at `off` into `buf` (symbol_name_size bytes), type letter included.
u32 expand_whole(u32 off, char* buf) {
    const symbol_table_view& t = table();
    u32 len = t.names[off++];
    u32 out = 0;
    for (u32 k = 0; k < len; k++) {
        for (const char* s = t.token_table + t.token_index[t.names[off + k]]; *s; s++)
            if (out + 1 < symbol_name_size) buf[out++] = *s;
    }
    buf[out] = 0;
    return off + len;
}

}  // namespace

bool symbol_is_kernel_address(uptr addr) {
    const symbol_table_view& t = table();
    return *t.count && addr >= uptr(t.text_start) && addr <= uptr(t.image_end) && addr >= t.addresses[0];
}

u32 symbol_name_expand(u32 offset, char* buf) {
    char whole[symbol_name_size];
    u32 next = expand_whole(offset, whole);
    strlcpy(buf, whole[0] ? whole + 1 : whole, symbol_name_size);
    return next;
}

u32 symbol_position_of_address(uptr addr, u32* size, u32* offset) {
    const symbol_table_view& t = table();
    KERN_ASSERT(*t.count);
    u32 low = 0, high = *t.count;
    while (high - low > 1) {
        u32 middle = low + (high - low) / 2;
        if (t.addresses[middle] <= addr) low = middle;
        else high = middle;
    }
    while (low > 0 && t.addresses[low - 1] == t.addresses[low]) low--;
    uptr start = t.addresses[low];
    uptr end = 0;
    for (u32 i = low + 1; i < *t.count; i++) {
        if (t.addresses[i] > start) {
            end = t.addresses[i];
            break;
        }
    }
    if (!end) end = addr >= uptr(t.init_start) && addr < uptr(t.init_end) ? uptr(t.init_end) : uptr(t.image_end);
    if (size) *size = u32(end - start);
    if (offset) *offset = u32(addr - start);
    return low;
}

const char* symbol_lookup_address(uptr addr, u32* size, u32* offset, const char** module, char* buf) {
    buf[0] = 0;
    buf[symbol_name_size - 1] = 0;
    if (symbol_is_kernel_address(addr)) {
        u32 i = symbol_position_of_address(addr, size, offset);
        symbol_name_expand(name_offset_of(i), buf);
        if (module) *module = nullptr;
        return buf;
    }
    return module_address_lookup(addr, size, offset, module, buf);
}

int symbol_size_offset(uptr addr, u32* size, u32* offset) {
    char name[symbol_name_size];
    if (symbol_is_kernel_address(addr)) {
        symbol_position_of_address(addr, size, offset);
        return 1;
    }
    return module_address_lookup(addr, size, offset, nullptr, name) != nullptr;
}

int symbol_name_of_address(uptr addr, char* buf) {
    buf[0] = 0;
    buf[symbol_name_size - 1] = 0;
    if (symbol_is_kernel_address(addr)) {
        symbol_name_expand(name_offset_of(symbol_position_of_address(addr, nullptr, nullptr)), buf);
        return 0;
    }
    return module_name_of_address(addr, buf);
}

int symbol_attrs_of_address(uptr addr, u32* size, u32* offset, char* module_name, char* name) {
    name[0] = 0;
    name[symbol_name_size - 1] = 0;
    if (symbol_is_kernel_address(addr)) {
        symbol_name_expand(name_offset_of(symbol_position_of_address(addr, size, offset)), name);
        module_name[0] = 0;
        return 0;
    }
    return module_attrs_of_address(addr, size, offset, module_name, name);
}

uptr symbol_address_by_name(const char* name) {
    const symbol_table_view& t = table();
    char buf[symbol_name_size];
    u32 off = *t.count ? t.markers[0] : 0;
    for (u32 i = 0; i < *t.count; i++) {
        off = symbol_name_expand(off, buf);
        if (!strcmp(buf, name)) return t.addresses[i];
    }
    return module_symbol_by_name(name);
}

int symbol_table_each(int (*each)(void*, const char*, void*, uptr), void* data) {
    const symbol_table_view& t = table();
    char buf[symbol_name_size];
    u32 off = *t.count ? t.markers[0] : 0;
    for (u32 i = 0; i < *t.count; i++) {
        off = symbol_name_expand(off, buf);
        if (int r = each(data, buf, nullptr, t.addresses[i])) return r;
    }
    return module_symbols_each(each, data);
}

int symbol_name_of_address_full(char* buf, uptr addr, int symbol_offset) {
    char name[symbol_name_size];
    u32 size = 0, offset = 0;
    const char* module = nullptr;
    uptr look = addr + uptr(symbol_offset);
    if (!symbol_lookup_address(look, &size, &offset, &module, name))
        return snprintf(buf, symbol_format_size, "0x%lx", static_cast<unsigned long>(addr));
    u32 shown = offset - u32(symbol_offset);
    if (module)
        return snprintf(buf, symbol_format_size, "%s+0x%x/0x%x [%.*s]", name, shown, size,
                        int(symbol_module_name_size - 1), module);
    return snprintf(buf, symbol_format_size, "%s+0x%x/0x%x", name, shown, size);
}

int symbol_format_with_offset(char* buf, uptr addr) { return symbol_name_of_address_full(buf, addr, 0); }
int symbol_format_backtrace(char* buf, uptr addr) { return symbol_name_of_address_full(buf, addr, -1); }

void symbol_print_formatted(const char* format, uptr addr) {
    char buf[symbol_format_size];
    symbol_format_with_offset(buf, addr);
    log_printf(format, buf);
}

}  // namespace kern
