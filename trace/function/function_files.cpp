// The shared filter's files in the tracing directory: writers edit a copy that takes effect at
// close; a read lists the functions of the filter (or no-trace list), one name a line, or a
// line saying that every function is traced.
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/debug_fs.h"
#include "trace/function/fnhook.h"
#include "trace/trace_files.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"

namespace kern {

namespace {

constexpr u32 listing_size = 4096;

int filter_open(inode_record* inode, open_file* file, int filter) {
    (void)inode;
    if (!(file->mode & file_mode_write)) return fnhook_is_dead() ? -enodev : 0;
    long err = 0;
    fnhook_filter_file* f = fnhook_filter_file_open(filter, (file->status_flags & open_truncate) != 0, &err);
    if (!f) return int(err);
    file->private_data = f;
    return 0;
}
int filter_open_filter(inode_record* inode, open_file* file) { return filter_open(inode, file, 1); }
int filter_open_notrace(inode_record* inode, open_file* file) { return filter_open(inode, file, 0); }

long filter_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    auto* f = static_cast<fnhook_filter_file*>(file->private_data);
    if (!f) return -ebadf;
    return fnhook_filter_write(f, user_buffer, count, position);
}

int filter_release(inode_record*, open_file* file) {
    auto* f = static_cast<fnhook_filter_file*>(file->private_data);
    file->private_data = nullptr;
    return f ? fnhook_filter_file_release(f) : 0;
}

long listing_read(open_file* file, char* user_buffer, u32 count, s64* position, int filter) {
    if (file->private_data) return -ebadf;
    char* text = static_cast<char*>(sized_alloc(listing_size, alloc_kernel));
    if (!text) return -enomem;
    u32 used = 0;
    mutex_acquire(&fnhook_mutex);
    const fnhook_hash* h = filter ? fnhook_shared_ops.filter_hash : fnhook_shared_ops.notrace_hash;
    if (fnhook_hash_empty(h)) {
        if (filter) used = u32(strlcpy(text, "#### all functions enabled ####\n", listing_size));
    } else {
        char name[128];
        for (u32 b = 0; b < (1u << h->size_bits); b++)
            for (fnhook_hash_entry* e = h->buckets[b]; e; e = e->next) {
                const char* module = nullptr;
                const char* sym = fnhook_symbol_of(e->ip, name, &module);
                int n = snprintf(text + used, listing_size - used, "%s\n", sym ? sym : "?");
                if (n < 0 || used + u32(n) >= listing_size) break;
                used += u32(n);
            }
    }
    mutex_release(&fnhook_mutex);
    long r = buffer_copy_to_user(user_buffer, count, position, text, used);
    object_free(text);
    return r;
}
long listing_read_filter(open_file* f, char* b, u32 c, s64* p) { return listing_read(f, b, c, p, 1); }
long listing_read_notrace(open_file* f, char* b, u32 c, s64* p) { return listing_read(f, b, c, p, 0); }

const file_ops filter_file_ops = {.read = listing_read_filter, .write = filter_write, .open = filter_open_filter,
                                  .release = filter_release};
const file_ops notrace_file_ops = {.read = listing_read_notrace, .write = filter_write, .open = filter_open_notrace,
                                   .release = filter_release};

}  // namespace

int fnhook_files_create() {
    direntry* top = trace_top_dir_get();
    if (!top) return 0;  // no debug file system: the setting and the in-kernel users remain
    if (is_err_or_null(debug_fs_file_create("set_function_filter", 0644, top, nullptr, &filter_file_ops)) ||
        is_err_or_null(debug_fs_file_create("set_function_notrace", 0644, top, nullptr, &notrace_file_ops)))
        return -enomem;
    return 0;
}

}  // namespace kern
