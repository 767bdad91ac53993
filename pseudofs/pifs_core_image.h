#pragma once
// The kernel core image file: an ELF core file of the kernel's memory regions.
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct pifs_core_region {
    list_node link;
    uptr address;  // kernel virtual address
    u32 size;
    u32 kind;
};
constexpr u32 pifs_core_kind_ram = 0;    // the direct map, rebuilt when memory changes
constexpr u32 pifs_core_kind_kvirt = 1;  // the virtual-area window

void pifs_core_region_add(pifs_core_region* region, uptr address, u32 size, u32 kind);
// (program headers x 32 + the notes' room) rounded up to a page.
u32 pifs_core_header_size(u32 regions);
// Under the region lock: the headers and notes into a buffer of the header size, and the
// file's size (the header plus the highest region end above the kernel's base).
void pifs_core_header_build(char* buffer, u32 header_size);
u64 pifs_core_image_size_locked();
int pifs_core_image_init();

}  // namespace kern
