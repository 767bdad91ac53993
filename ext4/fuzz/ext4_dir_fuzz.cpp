// Fuzz target for directory blocks as the shared directory code reads and changes them: the
// entry check, the index probe and next-leaf walk, the hash-order tree fill and the linear
// listing at several buffer sizes and cookie widths, lookups, the emptiness test, and adds
// (leaf splits, index growth, conversion of a one-block directory) into the same blocks.
//
// Input: byte 0 chooses the directory's index flag (bit 0), the default hash version (bits
// 1-2) and unsigned hashing (bit 3); the rest is the directory, 1024 bytes a block (at most 16
// blocks). The directory may grow to 32 blocks. Any error return is fine; a crash, a hang, a
// sanitizer report or a kernel warning is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "core/log/taint.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/mount/e4_mount.h"
#include "extfs/shared/ext_dir.h"
#include "extfs/fuzz/e2_volume_device.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace {

using namespace kern;

constexpr u32 block_size = 1024;
constexpr u32 max_input_blocks = 16;
constexpr u32 device_blocks = 32;

int image_fd = -1;
char image_path[64];
u32 next_minor = 0;
block_device_record* dev;
u32 dir_flags;

block_buffer* fake_block_read(journal1_handle*, inode_record*, u64 n, int create, int* err) {
    if (n >= device_blocks) {
        *err = create ? -enospc : 0;
        return nullptr;
    }
    block_buffer* b = buffer_read_block(dev, n, block_size);
    if (!b)
        *err = -eio;
    return b;
}
int fake_access(const char*, journal1_handle*, block_buffer*) { return 0; }
int fake_dirty(const char*, journal1_handle*, inode_record*, block_buffer*) { return 0; }
int fake_mark(journal1_handle*, inode_record*) { return 0; }
void fake_report(inode_record*, int, const char*, const char*) {}
u32* fake_flags(inode_record*) { return &dir_flags; }
void fake_size(inode_record*, s64) {}

const ext_dir_ops fake_ops = {fake_block_read, fake_access, fake_dirty, fake_mark, fake_report, fake_flags, fake_size};

int count_fill(void* c, const char*, int, s64, u64, u32) {
    int* left = static_cast<int*>(c);
    if (*left <= 0)
        return 1;
    --*left;
    return 0;
}

void list(const ext_dir_volume* v, inode_record* dir, int chunk, u32 mode) {
    open_file f{};
    f.inode = dir;
    f.mode = mode;
    for (int calls = 0; calls < 4096; ++calls) {
        int left = chunk;
        s64 before = f.position;
        if (ext_dir_entries_read(v, &f, &left, count_fill) < 0 || (left == chunk && f.position == before))
            break;
    }
    // A seek back into the listing and one more call.
    if (ext_dir_seek(v, &f, 0, seek_set) >= 0) {
        int left = 3;
        (void)ext_dir_entries_read(v, &f, &left, count_fill);
    }
    (void)ext_dir_seek(v, &f, 0, seek_end);
    ext_dir_release(dir, &f);
}

void run(const uint8_t* data, size_t size) {
    e4_disk_superblock disk{};
    disk.inodes_count = 4096;
    disk.compat_features = ext_compat_dir_index;
    disk.incompat_features = ext_incompat_filetype;
    u32 seed[4] = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
    ext_dir_volume v{&fake_ops, &disk, seed, u32(data[0] >> 1) & 3, (data[0] & 8) ? 3u : 0u, 10, true};
    dir_flags = (data[0] & 1) ? ext_iflag_index : 0;

    superblock_record sb{};
    sb.block_size = block_size;
    sb.block_bits = 10;
    sb.time_granularity = 1;
    inode_record dir{};
    dir.sb = &sb;
    dir.number = 2;
    dir.mode = inode_mode_directory | 0755;
    inode_size_write(&dir, s64((size - 1) / block_size) * block_size);

    static const char* const names[] = {".", "..", "lost+found", "a", "name-0", "name-1"};
    for (const char* n : names) {
        name_record nr{0, u32(strlen(n)), n};
        ext_dir_slot slot{};
        if (ext_dir_find_entry(&v, &dir, &nr, &slot) > 0)
            buffer_release(slot.buffer);
    }
    (void)ext_dir_is_empty(&v, &dir);
    for (int chunk : {1, 3, 1000})
        list(&v, &dir, chunk, chunk == 3 ? ext_dir_open_hash64 : 0);

    inode_record child{};
    child.sb = &sb;
    child.number = 12;
    child.mode = inode_mode_regular | 0644;
    char name[200];
    for (int i = 0; i < 40; ++i) {
        int len = snprintf(name, sizeof name, "added-%d-%0*d", i, 150 + i % 40, i);
        name_record nr{0, u32(len), name};
        if (ext_dir_entry_add(&v, nullptr, &dir, &nr, &child) == -enospc)
            break;
        ext_dir_slot slot{};
        if (ext_dir_find_entry(&v, &dir, &nr, &slot) > 0) {
            if (i % 3 == 0)
                (void)ext_dir_entry_delete(&v, nullptr, &dir, &slot);
            buffer_release(slot.buffer);
        }
    }
    list(&v, &dir, 7, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    image_fd = memfd_create("ext4-dir", 0);
    if (image_fd < 0)
        __builtin_trap();
    snprintf(image_path, sizeof image_path, "/proc/self/fd/%d", image_fd);
    log_set_sink(getenv("EXT4_DIR_VERBOSE") ? ext_fuzz_log_to_stderr : ext_fuzz_log_drop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + block_size || size > 1 + max_input_blocks * block_size)
        return 0;
    size_t bytes = (size - 1) & ~size_t(block_size - 1);
    if (ftruncate(image_fd, 0) != 0 || ftruncate(image_fd, off_t(device_blocks * block_size)) != 0 ||
        pwrite(image_fd, data + 1, bytes, 0) != ssize_t(bytes))
        __builtin_trap();
    if (!ext_fuzz_world_build(&e4_fs_type, "ext4"))
        __builtin_trap();
    taint_bits = 0;
    file_block_device* disk = e2_volume_device_open(image_path, next_minor++ % 200);
    if (!disk)
        __builtin_trap();
    dev = e2_volume_device_record();
    run(data, size);
    e2_volume_device_close(disk);
    e4_inode_cache_exit();  // the next input gets fresh memory
    if (taint_flag_test(taint_warning)) {
        fprintf(stderr, "the directory code raised a kernel warning\n");
        __builtin_trap();
    }
    this_cpu(running_task) = nullptr;
    host_current_thread = nullptr;
    return 0;
}
