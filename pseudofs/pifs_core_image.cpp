// The kernel core image: an ELF core file whose load segments are the kernel's memory (the
// direct map, rebuilt on each open when the memory changed, and the virtual-area window), so
// that a debugger reads the running kernel like a crash dump.
#include "pseudofs/pifs_core_image.h"

#include "base/lib/list.h"
#include "base/lib/string.h"
#include "base/rwlock.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/process/task_record.h"
#include "memory/objects/kvirt_area.h"
#include "memory/objects/kvirt_range.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/pifs.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "x86/cpu/boot_params.h"

namespace kern {

namespace {

// Keeps a list of kernel memory regions and presents them as one ELF core file whose offsets
// mirror kernel addresses. Adding a region sets a flag; the next open then relinks the direct map
// and works out the image size again. A read builds the header afresh when its range touches it,
// then turns the remaining offsets back into addresses and copies page by page through a kernel
// buffer. The helpers that walk the list leave taking core_regions_lock to their callers.
list_node core_regions = {&core_regions, &core_regions};
rwlock core_regions_lock = RWLOCK_INIT("core_regions_lock");
// Starts true so that the first open links the direct map, which init does not do.
bool core_regions_changed = true;
u64 core_image_size = 4096;
pifs_core_region direct_map_region;
pifs_core_region kvirt_window_region;

constexpr u32 note_name_size = 8;  // "CORE" and its terminator, padded
constexpr u32 status_note_size = 0x90;
constexpr u32 process_note_size = 0x7C;
constexpr u32 task_note_size = 0x574;
constexpr u32 note_bytes(u32 descriptor) { return 12 + note_name_size + ((descriptor + 3) & ~3u); }
// 164 + 144 + 1416 = 1724 bytes. With the 52-byte ELF header that makes 1776, which must stay
// within the 0x730 (1840) bytes reserved in pifs_core_header_size.
constexpr u32 notes_size = note_bytes(status_note_size) + note_bytes(process_note_size) + note_bytes(task_note_size);

u32 region_count_locked() {
    u32 n = 0;
    list_for_each(l, &core_regions) n++;
    return n;
}

}  // namespace

// One program header per region and one for the notes. Two regions need 96 + 1840 = 1936 bytes,
// rounded to 4096; at 70 regions 2272 + 1840 = 4112 takes a second page.
u32 pifs_core_header_size(u32 regions) { return (((1 + regions) * 32 + 0x730) + 4095) & ~4095u; }

u64 pifs_core_image_size_locked() {
    u32 regions = region_count_locked();
    if (!regions)
        return 4096;
    u64 end = 0;
    list_for_each(l, &core_regions) {
        auto* r = list_entry(l, pifs_core_region, link);
        // Offsets follow addresses, so the highest region end sets the size, gaps included, not
        // the sum of the sizes. Regions must start at or above kernel_linear_base.
        u64 top = u64(r->address) + r->size - kernel_linear_base;
        if (top > end)
            end = top;
    }
    return pifs_core_header_size(regions) + end;
}

void pifs_core_region_add(pifs_core_region* region, uptr address, u32 size, u32 kind) {
    region->address = address;
    region->size = size;
    region->kind = kind;
    rwlock_write_acquire(&core_regions_lock);
    // The caller's own record is linked in, so it must stay alive while listed and must not be
    // linked already.
    list_add_tail(&region->link, &core_regions);
    core_regions_changed = true;
    rwlock_write_release(&core_regions_lock);
}

namespace {

// The direct map as one region from the bottom of the kernel's half to the end of low memory.
void pifs_core_ram_update() {
    rwlock_write_acquire(&core_regions_lock);
    // Takes out the link left by an earlier update, since adding a linked node again would corrupt
    // the list.
    if (direct_map_region.link.next && !list_empty(&direct_map_region.link))
        list_del_init(&direct_map_region.link);
    direct_map_region.address = kernel_linear_base;
    direct_map_region.size = u32(high_memory_limit - kernel_linear_base);
    direct_map_region.kind = pifs_core_kind_ram;
    list_add(&direct_map_region.link, &core_regions);
    // Cleared under the same write lock as the size calculation: a region added earlier is
    // counted, and one added later sets the flag again.
    core_regions_changed = false;
    core_image_size = pifs_core_image_size_locked();
    rwlock_write_release(&core_regions_lock);
}

struct elf_note_header {
    u32 name_size, descriptor_size, type;
};

char* put_note(char* at, u32 type, const void* descriptor, u32 size) {
    elf_note_header h = {5, size, type};
    memcpy(at, &h, sizeof(h));
    memcpy(at + sizeof(h), "CORE", 5);
    at += sizeof(h) + note_name_size;
    if (descriptor)
        memcpy(at, descriptor, size);
    return at + ((size + 3) & ~3u);
}

void put32(char* at, u32 v) { memcpy(at, &v, 4); }
void put16(char* at, u16 v) { memcpy(at, &v, 2); }

}  // namespace

// The ELF header, the program headers and the notes, in a zeroed buffer of the header size.
void pifs_core_header_build(char* buffer, u32 header_size) {
    // Needs header_size to match the current region count, with the lock held throughout, or the
    // headers and notes could run past the buffer.
    memset(buffer, 0, header_size);
    u32 regions = region_count_locked();
    static const u8 ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0};
    memcpy(buffer, ident, sizeof(ident));
    put16(buffer + 16, 4);     // core
    put16(buffer + 18, 3);     // x86
    put32(buffer + 20, 1);     // version
    put32(buffer + 28, 0x34);  // program headers
    put16(buffer + 40, 0x34);
    put16(buffer + 42, 0x20);
    put16(buffer + 44, u16(1 + regions));
    char* ph = buffer + 0x34;
    // The notes follow the ELF header (0x34), their own program header (0x20) and one program
    // header per region: 0x94 for two regions.
    u32 notes_at = 0x54 + 0x20 * regions;
    put32(ph, 4);  // note
    put32(ph + 4, notes_at);
    put32(ph + 16, notes_size);
    ph += 0x20;
    list_for_each(l, &core_regions) {
        auto* r = list_entry(l, pifs_core_region, link);
        put32(ph, 1);  // load
        // The data lies at the region's distance from the kernel's base, after the header.
        // pifs_core_read uses the inverse, so the two must change together.
        put32(ph + 4, u32(header_size + r->address - kernel_linear_base));
        put32(ph + 8, u32(r->address));
        put32(ph + 16, r->size);
        put32(ph + 20, r->size);
        put32(ph + 24, 7);
        put32(ph + 28, 4096);
        ph += 0x20;
    }
    char* note = buffer + notes_at;
    note = put_note(note, 1, nullptr, status_note_size);
    char process[process_note_size] = {};
    process[1] = 'R';
    memcpy(process + 28, "kernel", 6);
#if KERN_IMAGE
    strncpy(process + 44, command_line_copy, 0x50);
#endif
    note = put_note(note, 3, process, process_note_size);
    // The reader's own task record, as far as it goes.
    char* task_note = note;
    note = put_note(note, 4, nullptr, task_note_size);
    // Takes the smaller size: a large task record cannot overrun the note, and a small one leaves
    // zeros after it.
    u32 copy = sizeof(task_record) < task_note_size ? u32(sizeof(task_record)) : task_note_size;
    memcpy(task_note + 12 + note_name_size, current_task(), copy);
}

namespace {

int pifs_core_open(inode_record* inode, open_file*) {
    if (!capability_check(capability_sys_rawio))
        return -eperm;
    rwlock_read_acquire(&core_regions_lock);
    bool changed = core_regions_changed;
    rwlock_read_release(&core_regions_lock);
    if (changed)
        pifs_core_ram_update();
    if (inode->size != s64(core_image_size)) {
        mutex_acquire(&inode->mutex);
        inode_size_write(inode, s64(core_image_size));
        mutex_release(&inode->mutex);
    }
    return 0;
}

const pifs_core_region* region_of(uptr address) {
    list_for_each(l, &core_regions) {
        auto* r = list_entry(l, pifs_core_region, link);
        // Compares the distance from the start because address + size could wrap to 0 for a region
        // ending at the top of the address space.
        if (address >= r->address && address - r->address < r->size)
            return r;
    }
    return nullptr;
}

// A kernel page that is not mapped reads as zeros: the raw copy's fix-up stops at the fault.
u32 kernel_read_safe(char* buffer, uptr address, u32 count) {
    // The result is the count of bytes not copied: with 1000 of 4096 left, bytes 3096 to 4095
    // become zeros.
    u32 left = user_copy_raw(buffer, reinterpret_cast<const void*>(address), count);
    if (left)
        memset(buffer + (count - left), 0, left);
    return count;
}

long pifs_core_read(open_file*, char* user_buffer, u32 count, s64* position) {
    rwlock_read_acquire(&core_regions_lock);
    u32 header_size = pifs_core_header_size(region_count_locked());
    u64 size = pifs_core_image_size_locked();
    rwlock_read_release(&core_regions_lock);
    if (*position < 0)
        return -einval;
    u64 at = u64(*position);
    if (at >= size)
        return 0;
    if (count > size - at)
        count = u32(size - at);
    long done = 0;
    char* page = static_cast<char*>(sized_alloc(header_size > 4096 ? header_size : 4096, alloc_kernel));
    if (!page)
        return -enomem;
    if (at < header_size) {
        rwlock_read_acquire(&core_regions_lock);
        // The lock was dropped for the allocation, so regions may have been added. A header of
        // another size would fit neither the buffer nor the offsets already worked out; a change
        // that rounds to the same size is accepted.
        bool same = pifs_core_header_size(region_count_locked()) == header_size;
        if (same)
            pifs_core_header_build(page, header_size);
        rwlock_read_release(&core_regions_lock);
        if (!same) {
            object_free(page);
            return -eagain;
        }
        u32 n = header_size - u32(at);
        if (n > count)
            n = count;
        if (copy_to_user_space(user_buffer, page + at, n)) {
            object_free(page);
            return -efault;
        }
        done += n;
        at += n;
        count -= n;
        user_buffer += n;
    }
    while (count) {
        uptr address = uptr(at - header_size + kernel_linear_base);
        // Stops at the page boundary, so that a fault zeroes bytes of one page only: an address
        // ending in 0xF00 gives at most 256 bytes.
        u32 n = 4096 - (address & 4095);
        if (n > count)
            n = count;
        rwlock_read_acquire(&core_regions_lock);
        const pifs_core_region* r = region_of(address);
        // Only the kind leaves the lock, not the pointer; ~0 marks an address in no region, which
        // reads as zeros.
        u32 kind = r ? r->kind : ~0u;
        rwlock_read_release(&core_regions_lock);
        if (kind == ~0u)
            memset(page, 0, n);
        else if (kvirt_range_contains(address))
            kvirt_read(page, reinterpret_cast<const char*>(address), n);
        else
            kernel_read_safe(page, address, n);
        if (copy_to_user_space(user_buffer, page, n)) {
            // The error is returned only when nothing was copied; otherwise the reader gets the
            // bytes so far and the position moves by them.
            if (!done)
                done = -efault;
            break;
        }
        done += n;
        at += n;
        count -= n;
        user_buffer += n;
    }
    object_free(page);
    if (done > 0)
        *position += done;
    return done;
}

const file_ops core_image_ops = {.seek = pifs_fixed_size_seek, .read = pifs_core_read, .open = pifs_core_open};

}  // namespace

int pifs_core_image_init() {
    // Once: a second start (host tests) keeps the regions it has.
    if (!direct_map_region.link.next)
        list_init(&direct_map_region.link);
    uptr start = kvirt_range_start(), end = kvirt_range_end();
    // The null test keeps a repeated start from linking the window twice.
    if (end > start && !kvirt_window_region.link.next)
        pifs_core_region_add(&kvirt_window_region, start, u32(end - start), pifs_core_kind_kvirt);
    // Mode 0400: only the administrator may open it, and then with capability 17 only.
    return pifs_entry_make_with_data("kcore", inode_mode_regular | 0400, nullptr, &core_image_ops, nullptr) ? 0
                                                                                                            : -enomem;
}

}  // namespace kern
