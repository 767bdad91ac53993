// The boot shim's C++ half: turns what the multiboot loader left into the boot parameter block.
// It runs at physical addresses with paging off and is linked into the low segment, so it calls
// nothing of the kernel proper (linked at 0xc...): no library routines, and no loops the
// compiler may turn into library calls. Every routine, constant and variable here names its
// .boot_shim section (the shim's words too: a string literal would land in the kernel's
// read-only data).
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#include "base/image/boot_shim.h"
#include "base/linear_map.h"

extern "C" KERN_ASMLINKAGE void shim_move(void* dst, const void* src, kern::u32 n);

// Linked low: the tests read them at their physical address + 0xc0000000.
KERN_BOOT_SHIM_DATA alignas(4096) kern::boot_param_block boot_shim_block;
KERN_BOOT_SHIM_DATA alignas(16) char boot_shim_line[kern::boot_shim_line_size];
KERN_BOOT_SHIM_DATA alignas(4096) kern::u8 boot_shim_setup_area[4096 + 512];

namespace kern {
namespace {

constexpr u32 multiboot_loader_magic = 0x2badb002;
constexpr u32 mbi_mem = 1u << 0;
constexpr u32 mbi_cmdline = 1u << 2;
constexpr u32 mbi_mods = 1u << 3;
constexpr u32 mbi_mmap = 1u << 6;

struct multiboot_info {
    u32 flags;
    u32 mem_lower;  // KB below 1 MB
    u32 mem_upper;  // KB above 1 MB
    u32 boot_device;
    u32 cmdline;
    u32 mods_count;
    u32 mods_addr;
    u32 syms[4];
    u32 mmap_length;
    u32 mmap_addr;
};
static_assert(offsetof(multiboot_info, mmap_addr) == 48);

struct multiboot_module {
    u32 mod_start;
    u32 mod_end;
    u32 string;
    u32 reserved;
};

boot_param_block& shim_block = boot_shim_block;
char* const shim_line = boot_shim_line;
constexpr u32 shim_line_size = boot_shim_line_size;

// Highest physical address a ramdisk may end at (stays inside the kernel's linear window).
constexpr u64 ramdisk_limit = linear_map_cap;
constexpr u32 two_mb = 0x200000;

// The shim's own words on the loader's line.
KERN_BOOT_SHIM_RODATA constexpr char keep_segments_word[] = "shim.keep_segments";
KERN_BOOT_SHIM_RODATA constexpr char no_cmdline_word[] = "shim.no_cmdline";
KERN_BOOT_SHIM_RODATA constexpr char setup_data_word[] = "shim.setup_data";

KERN_BOOT_SHIM_TEXT void zero(void* p, u32 n) {
    auto* b = static_cast<volatile u8*>(p);
    for (u32 i = 0; i < n; i++) b[i] = 0;
}

KERN_BOOT_SHIM_TEXT bool word_is(const char* s, u32 len, const char* word) {
    u32 i = 0;
    for (; i < len && word[i]; i++)
        if (s[i] != word[i]) return false;
    return i == len && !word[i];
}

KERN_BOOT_SHIM_TEXT bool is_space(char c) { return c == ' ' || c == '\t'; }

KERN_BOOT_SHIM_TEXT u32 add_map_entry(u32 n, u64 base, u64 length, u32 type) {
    if (n >= firmware_map_max) return n;
    shim_block.firmware_map[n].base = base;
    shim_block.firmware_map[n].length = length;
    shim_block.firmware_map[n].type = type;
    return n + 1;
}

KERN_BOOT_SHIM_TEXT void build_map(const multiboot_info* mbi) {
    u32 n = 0;
    if (mbi->flags & mbi_mmap) {
        u32 p = mbi->mmap_addr, end = mbi->mmap_addr + mbi->mmap_length;
        while (p + 24 <= end && n < firmware_map_max) {
            u32 size = *reinterpret_cast<const u32*>(p);
            if (size < 20) break;  // malformed: stop rather than loop or misread
            auto* e = reinterpret_cast<const firmware_map_entry*>(p + 4);
            n = add_map_entry(n, e->base, e->length, e->type);
            p += size + 4;
        }
    } else if (mbi->flags & mbi_mem) {
        n = add_map_entry(n, 0, u64(mbi->mem_lower) * 1024, firmware_map_usable);
        n = add_map_entry(n, 0x100000, u64(mbi->mem_upper) * 1024, firmware_map_usable);
    }
    shim_block.firmware_map_count = u8(n);
}

KERN_BOOT_SHIM_TEXT u64 put_setup_block(u32 offset, u32 k, u64 next) {
    u8* at = boot_shim_setup_area + offset;
    auto* h = reinterpret_cast<setup_data_header*>(at);
    h->next = next;
    h->type = shim_setup_type(k);
    h->length = shim_setup_length(k);
    for (u32 i = 0; i < shim_setup_length(k); i++) at[16 + i] = shim_setup_byte(k, i);
    return u64(uptr(at));
}

// The two blocks of the setup-data list, chained from the block's pointer (no table of
// offsets: it would land in the kernel's read-only data).
KERN_BOOT_SHIM_TEXT void build_setup_data() {
    u64 second = put_setup_block(4096 + 256, 1, 0);
    shim_block.setup_data_phys = put_setup_block(4096 - 16 - 100, 0, second);
}

// Copies the loader's line, strips the image name and the shim's own words from its front and
// moves the kernel's part to the start of shim_line.
KERN_BOOT_SHIM_TEXT void build_command_line(const multiboot_info* mbi) {
    if (!(mbi->flags & mbi_cmdline) || !mbi->cmdline) {
        shim_block.command_line_phys = 0;
        return;
    }
    const char* src = reinterpret_cast<const char*>(mbi->cmdline);
    u32 len = 0;
    while (len < shim_line_size - 1 && src[len]) {
        shim_line[len] = src[len];
        len++;
    }
    shim_line[len] = 0;

    u32 i = 0;
    bool first = true, no_cmdline = false;
    for (;;) {
        while (i < len && is_space(shim_line[i])) i++;
        u32 w = i;
        while (i < len && !is_space(shim_line[i])) i++;
        if (first) {
            first = false;
            continue;
        }
        if (word_is(shim_line + w, i - w, keep_segments_word))
            shim_block.loader_flags |= loader_keep_segments;
        else if (word_is(shim_line + w, i - w, no_cmdline_word))
            no_cmdline = true;
        else if (word_is(shim_line + w, i - w, setup_data_word))
            build_setup_data();
        else {
            i = w;
            break;
        }
    }
    u32 rest = len - i;
    shim_move(shim_line, shim_line + i, rest);
    zero(shim_line + rest, shim_line_size - rest);
    shim_block.command_line_phys = no_cmdline ? 0 : u32(uptr(shim_line));
}

// The loader puts modules right behind the image, where the entry builds its early tables:
// move the first one to the top of usable memory below ramdisk_limit, above that area.
KERN_BOOT_SHIM_TEXT void build_ramdisk(const multiboot_info* mbi) {
    if (!(mbi->flags & mbi_mods) || mbi->mods_count == 0) return;
    auto* mod = reinterpret_cast<const multiboot_module*>(mbi->mods_addr);
    if (mod->mod_end <= mod->mod_start) return;
    u32 size = mod->mod_end - mod->mod_start;
    u64 floor = (u64(uptr(boot_table_bound)) + two_mb - 1) & ~u64(two_mb - 1);
    u64 best = 0;
    for (u32 k = 0; k < shim_block.firmware_map_count; k++) {
        const firmware_map_entry& e = shim_block.firmware_map[k];
        if (e.type != firmware_map_usable) continue;
        u64 top = e.base + e.length;
        if (top > ramdisk_limit) top = ramdisk_limit;
        if (top < size) continue;
        u64 dst = (top - size) & ~u64(0xfff);
        if (dst >= e.base && dst >= floor && dst > best) best = dst;
    }
    if (!best) return;  // nowhere safe: boot without the ramdisk
    shim_move(reinterpret_cast<void*>(uptr(best)), reinterpret_cast<const void*>(mod->mod_start), size);
    shim_block.ramdisk_phys = u32(best);
    shim_block.ramdisk_size = size;
}

}  // namespace
}  // namespace kern

extern "C" KERN_BOOT_SHIM_TEXT KERN_ASMLINKAGE
kern::boot_param_block* boot_shim_build(kern::u32 magic, kern::u32 info) {
    using namespace kern;
    zero(&shim_block, sizeof(shim_block));
    if (magic == multiboot_loader_magic && info) {
        auto* mbi = reinterpret_cast<const multiboot_info*>(uptr(info));
        build_map(mbi);
        build_command_line(mbi);
        build_ramdisk(mbi);
    }
    return &shim_block;
}
