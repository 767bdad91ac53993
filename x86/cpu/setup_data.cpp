// The boot loader's setup-data list and its debug files. The list comes from the loader and is
// walked as untrusted data: every header and payload must lie in RAM the firmware map lists,
// and the walk ends at a repeated block or after a fixed number of blocks, so a broken list
// neither hangs start-up nor makes it read past a block.
#include "x86/cpu/setup_data.h"

#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/linear_map.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "memory/objects/kvirt_range.h"
#include "pseudofs/debug_fs.h"
#include "sched/waits/mutex.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"
#include "x86/cpu/boot_params.h"
#include "x86/cpu/firmware_queries.h"
#include "x86/paging/fixmap.h"
#include "x86/paging/io_map.h"

namespace kern {

setup_data_node setup_data_nodes[setup_data_nodes_max];
u32 setup_data_node_count;

namespace {

constexpr u32 header_size = sizeof(setup_data_header);

// Physical addresses below this are reached through the direct map.
u64 low_memory_end() { return u64(virt_to_phys(reinterpret_cast<void*>(high_memory_limit))); }

// [start, start + size) lies inside one usable entry of the firmware map (size > 0, no wrap).
bool in_ram(u64 start, u64 size) {
    u64 end = start + size;
    if (end < start) return false;
    for (u32 i = 0; i < firmware_memory_map.count; i++) {
        const firmware_map_entry& e = firmware_memory_map.entries[i];
        if (e.type == firmware_map_usable && e.base <= start && end <= e.base + e.length) return true;
    }
    return false;
}

// Copies RAM at a physical address, page by page: the direct map below its end, a temporary
// slot above it.
void ram_read(void* to, u64 pa, u32 n) {
    auto* out = static_cast<u8*>(to);
    while (n) {
        u32 in_page = 4096 - u32(pa & 0xfff);
        u32 take = n < in_page ? n : in_page;
        if (pa + take <= low_memory_end()) {
            memcpy(out, phys_to_virt(uptr(pa)), take);
        } else {
            auto* page = static_cast<const u8*>(temp_map_frame(pa >> 12));
            memcpy(out, page + (pa & 0xfff), take);
            temp_map_atomic_release(const_cast<u8*>(page));
        }
        out += take;
        pa += take;
        n -= take;
    }
}

}  // namespace

u32 setup_data_list_walk(u64 first, setup_data_node* out, u32 max) {
    // Every block met, recorded or skipped: a list that comes back to one of them is a cycle.
    constexpr u32 steps_max = 2 * setup_data_nodes_max;
    u64 seen[steps_max];
    u32 steps = 0, n = 0;
    for (u64 at = first; at;) {
        for (u32 i = 0; i < steps; i++) {
            if (seen[i] != at) continue;
            log_printf(KERN_INFO "setup data: the list comes back to %#llx; it ends there\n", at);
            return n;
        }
        if (steps == steps_max || n == max) {
            log_printf(KERN_INFO "setup data: more than %u blocks; the rest from %#llx are left out\n", n, at);
            return n;
        }
        seen[steps++] = at;
        if (!in_ram(at, header_size)) {
            log_printf(KERN_INFO "setup data: block at %#llx lies outside RAM; the list ends there\n", at);
            return n;
        }
        setup_data_header h;
        ram_read(&h, at, header_size);
        if (!in_ram(at, header_size + u64(h.length)))
            log_printf(KERN_INFO "setup data: block at %#llx (type %#x, %u bytes) leaves RAM; skipped\n", at, h.type,
                       h.length);
        else
            out[n++] = {at, h.type, h.length};
        at = h.next;
    }
    return n;
}

void setup_data_list_load(u64 first) {
    setup_data_node_count = setup_data_list_walk(first, setup_data_nodes, setup_data_nodes_max);
}

long setup_data_node_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    const auto* node = static_cast<const setup_data_node*>(file->private_data);
    s64 pos = *position;
    if (pos < 0) return -einval;
    if (u64(pos) >= node->length) return 0;
    u32 rest = node->length - u32(pos);
    if (count > rest) count = rest;
    if (!count) return 0;
    u64 pa = node->address + header_size + u64(pos);
    // A payload whose last byte lies above the direct map is mapped for the copy.
    void* mapped = nullptr;
    const void* from = phys_to_virt(uptr(pa));
    if (pa + count - 1 >= low_memory_end()) {
        mapped = io_map_cached(pa, count);
        if (!mapped) return -enxio;
        from = mapped;
    }
    u32 left = copy_to_user_space(user_buffer, from, count);
    if (mapped) io_unmap(mapped);
    if (left) return -efault;
    *position = pos + count;
    return long(count);
}

namespace {

int type_get(void* data, u64* value) {
    *value = static_cast<const setup_data_node*>(data)->type;
    return 0;
}
int type_open(inode_record* inode, open_file* file) { return numeric_attr_open(inode, file, type_get, nullptr, "%#llx\n"); }

const file_ops type_file_ops = {.read = numeric_attr_read, .open = type_open, .release = numeric_attr_release};
const file_ops data_file_ops = {.seek = seek_default_locked, .read = setup_data_node_read, .open = memfs_open_private};

sleeping_mutex publish_mutex = SLEEPING_MUTEX_INIT(publish_mutex);
bool published;

// The block's directory, named by its place in the list; false when it could not be made.
bool block_add(direntry* root, u32 index, setup_data_node* node) {
    char name[12];
    snprintf(name, sizeof name, "%u", index);
    direntry* dir = debug_fs_dir_create(name, root);
    if (is_err(dir)) return false;
    direntry* type = debug_fs_file_create("type", 0400, dir, node, &type_file_ops);
    direntry* data = is_err(type) ? type : debug_fs_file_create("data", 0400, dir, node, &data_file_ops);
    if (is_err(data)) {
        debug_fs_remove(type);
        debug_fs_remove(dir);
        return false;
    }
    data->inode->size = node->length;
    return true;
}

}  // namespace

void setup_data_debug_publish() {
    mutex_acquire(&publish_mutex);
    direntry* root = published || !setup_data_node_count ? nullptr : debug_fs_dir_create("setup_data", nullptr);
    if (!is_err_or_null(root)) {
        published = true;
        for (u32 i = 0; i < setup_data_node_count; i++)
            if (!block_add(root, i, &setup_data_nodes[i])) break;  // out of memory: the rest stay unlisted
    }
    mutex_release(&publish_mutex);
}

#if !KERN_IMAGE
void setup_data_debug_forget() { published = false; }
#endif

}  // namespace kern
