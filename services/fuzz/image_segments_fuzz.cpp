// Fuzz target: a load request as user space would make it (entry, kind, up to 17 segments whose
// addresses are raw or steered into the reservation, far memory or the allocator's own frames).
// The segment checks must give only their errors and accept only aligned, disjoint, in-range
// segments; an accepted crash request must stay inside the reservation and land its bytes
// there; an accepted normal request's entry list, walked by the relocation model over a copy
// of memory, must leave every segment's bytes (and zeros after them) at its destination, and
// freeing the image must give back every page it took.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "base/host/testing/linear_window.h"
#include "base/log.h"
#include "memory/host/testing/fake_node.h"
#include "memory/pages/page_alloc.h"
#include "services/new_kernel_image.h"
#include "x86/cpu/tests/relocation_walk_model.h"
#include "x86/task/thread.h"

namespace {

using namespace kern;

void log_drop(const char*, size_t) {}

constexpr u32 user_size = 0x10000;
alignas(4096) u8 user_bytes[user_size];
page_record* reservation;
u32 reserved;
u32 pages_out;
thread_record loader_thread;  // the caller: user memory is anything below the kernel

page_record* counted_alloc(unsigned order) {
    page_record* p = pages_alloc(alloc_kernel, order);
    if (p) pages_out += 1u << order;
    return p;
}
void counted_free(page_record* p, unsigned order) {
    pages_out -= 1u << order;
    pages_free_block(p, order);
}
const image_page_source counted = {counted_alloc, counted_free};

u32 word(const uint8_t* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

image_segment segment_from(const uint8_t* p) {
    u8 mode = p[0];
    u32 size = word(p + 4), dest = word(p + 8), mem = word(p + 12);
    switch (mode & 3) {
    case 0: break;
    case 1: dest = reserved + (dest & 0x3f000); break;
    case 2: dest = 0x40000000 + (dest & 0xfff000); break;
    case 3: dest = 0x100000 + (dest & 0x7ff000); break;  // the allocator's own frames
    }
    switch ((mode >> 2) & 3) {
    case 0: break;
    case 1: mem = (mem & 0x1f) << 12; break;
    case 2: mem = ((mem & 0x1f) << 12) + (mem >> 20); break;
    case 3: mem = (mem & 0x3ff) << 12; break;
    }
    u32 off = (size >> 16) & (user_size - 1);
    size &= 0xffff;
    if (mode & 0x10) size = mem < size ? mem : size;
    if (size > user_size - off) size = user_size - off;
    return {user_bytes + off, size, dest, mem};
}

// A copy of physical memory that the walk may change freely.
struct memory_copy {
    std::map<u32, std::vector<u8>> pages;
    u8* operator()(u32 phys) {
        auto& v = pages[phys];
        if (v.empty()) {
            v.assign(4096, 0);
            if (phys < linear_window_size()) memcpy(v.data(), phys_to_virt(phys), 4096);
        }
        return v.data();
    }
};

void check_loaded(const kernel_image_record* image, const image_segment* segs, u32 count) {
    memory_copy mem;
    relocation_walk_model(image->head, u32(page_to_pfn(image->swap_page)) << 12, std::ref(mem));
    for (u32 i = 0; i < count; i++) {
        const image_segment& s = segs[i];
        const u8* from = static_cast<const u8*>(s.buffer);
        for (u32 off = 0; off < s.mem_size; off += 4096) {
            const u8* page = mem(s.dest + off);
            u32 n = off < s.buffer_size ? (s.buffer_size - off < 4096 ? s.buffer_size - off : 4096) : 0;
            if (memcmp(page, from + off, n)) __builtin_trap();
            for (u32 k = n; k < 4096; k++)
                if (page[k]) __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_set_sink(log_drop);
    if (!linear_window_map()) __builtin_trap();
    fake_cpus_setup();
    host_set_current_cpu(0);
    fake_node_build(true);
    reservation = pages_alloc(alloc_kernel, 6);
    if (!reservation) __builtin_trap();
    reserved = page_to_pfn(reservation) << 12;
    crash_reserved_range = {reserved, reserved + 64 * 4096 - 1};
    for (u32 i = 0; i < user_size; i++) user_bytes[i] = u8(i * 31 + (i >> 9));
    image_pages = &counted;
    loader_thread.user_address_limit = 0xbfffffff;
    host_current_thread = &loader_thread;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    bool crash = data[0] & 1;
    u32 entry = word(data + 1);
    if (data[0] & 2) entry = reserved + (entry & 0x3ffff);
    u32 count = data[5] % 17;
    if (size < 6 + 16 * size_t(count)) return 0;
    static image_segment segs[image_segments_max];  // user memory: not on the stack, which lies above it
    for (u32 i = 0; i < count; i++) segs[i] = segment_from(data + 6 + 16 * i);

    kernel_image_record* image = nullptr;
    int err = image_segments_copy(&image, entry, count, segs);
    if (err && err != -99 && err != -einval) __builtin_trap();
    if (!err) {
        for (u32 i = 0; i < count; i++) {
            u64 end = u64(segs[i].dest) + segs[i].mem_size;
            if ((segs[i].dest | end) & 0xfff || end > 0xfffff000ull || segs[i].buffer_size > segs[i].mem_size)
                __builtin_trap();
            for (u32 j = 0; j < i; j++)
                if (end > segs[j].dest && segs[i].dest < u64(segs[j].dest) + segs[j].mem_size) __builtin_trap();
        }
    }
    if (!err && crash) {
        err = image_crash_checks(image);
        if (err && err != -99) __builtin_trap();
        if (!err && (entry < reserved || entry > reserved + 64 * 4096 - 1)) __builtin_trap();
    }
    u64 pages = 0;
    for (u32 i = 0; i < count; i++) pages += segs[i].mem_size >> 12;
    if (!err && pages <= 1100) {  // enough for a list over two pages
        err = image_prepare(image, crash ? image_type_crash : image_type_normal);
        for (u32 i = 0; !err && i < count; i++) err = image_segment_load(image, &segs[i]);
        if (!err) err = image_entry_add(image, image_entry_done);
        if (err && err != -enomem) __builtin_trap();
        if (!err && crash) {
            for (u32 i = 0; i < count; i++) {
                const u8* at = static_cast<const u8*>(phys_to_virt(segs[i].dest));
                if (memcmp(at, segs[i].buffer, segs[i].buffer_size)) __builtin_trap();
                for (u32 k = segs[i].buffer_size; k < segs[i].mem_size; k++)
                    if (at[k]) __builtin_trap();
            }
        } else if (!err) {
            check_loaded(image, segs, count);
        }
    }
    image_free(image);
    if (pages_out) __builtin_trap();
    return 0;
}
