// The shared filter's files in the tracing directory: writers edit a copy that takes effect at
// close; a read lists the functions of the filter (or no-trace list), one name a line, or a
// line saying that every function is traced, then the function probes. The other listings
// and the profiler's files are made here too.
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/debug_fs.h"
#include "trace/function/fnhook.h"
#include "trace/function/function_profile.h"
#include "trace/trace_files.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

constexpr u32 listing_size = 4096;

int filter_open(inode_record*, open_file* file, int filter) {
    // Readers list the filter followed by the function probes, or the no-trace list.
    if (!(file->mode & file_mode_write))
        return fnhook_listing_open(file, filter ? fnhook_view_filter | fnhook_view_probes : fnhook_view_notrace);
    long err = 0;
    fnhook_filter_file* f = fnhook_filter_file_open(filter, (file->status_flags & open_truncate) != 0, &err);
    if (!f) return int(err);
    file->private_data = f;
    return 0;
}
int filter_open_filter(inode_record* inode, open_file* file) { return filter_open(inode, file, 1); }
int filter_open_notrace(inode_record* inode, open_file* file) { return filter_open(inode, file, 0); }

long filter_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    if (!(file->mode & file_mode_write)) return -ebadf;
    auto* f = static_cast<fnhook_filter_file*>(file->private_data);
    if (!f) return -ebadf;
    return fnhook_filter_write(f, user_buffer, count, position);
}

long filter_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    if (file->mode & file_mode_write) return -ebadf;
    return text_read(file, user_buffer, count, position);
}

int filter_release(inode_record* inode, open_file* file) {
    if (!(file->mode & file_mode_write)) return text_release_private(inode, file);
    auto* f = static_cast<fnhook_filter_file*>(file->private_data);
    file->private_data = nullptr;
    return f ? fnhook_filter_file_release(f) : 0;
}

const file_ops filter_file_ops = {.read = filter_read, .write = filter_write, .open = filter_open_filter,
                                  .release = filter_release};
const file_ops notrace_file_ops = {.read = filter_read, .write = filter_write, .open = filter_open_notrace,
                                   .release = filter_release};

}  // namespace

int fnhook_files_create() {
    direntry* top = trace_top_dir_get();
    if (!top) return 0;  // no debug file system: the setting and the in-kernel users remain
    if (is_err_or_null(debug_fs_file_create("set_function_filter", 0644, top, nullptr, &filter_file_ops)) ||
        is_err_or_null(debug_fs_file_create("set_function_notrace", 0644, top, nullptr, &notrace_file_ops)))
        return -enomem;
    if (int err = fnhook_listing_files_create(top)) return err;
    return profile_files_create();
}

}  // namespace kern
