#pragma once
// The device-control call: commands every file understands are served here before the file's
// own control operation sees any; the extent map reports where a file's data lies on its
// device, and file systems with a get-block routine answer it through the generic block walk.
#include "base/types.h"
#include "vfs/block/block_buffer.h"

namespace kern {

struct open_file;
struct inode_record;

struct extent_map_request {
    u64 start;
    u64 length;
    u32 flags;
    u32 mapped_count;
    u32 array_size;
    u32 reserved;
};
static_assert(sizeof(extent_map_request) == 32);

struct extent_record {
    u64 logical;
    u64 physical;
    u64 length;
    u64 reserved64[2];
    u32 flags;
    u32 reserved[3];
};
static_assert(sizeof(extent_record) == 56);
static_assert(offsetof(extent_record, flags) == 40);

struct extent_map_state {
    u32 flags;
    u32 mapped;
    u32 array_size;
    extent_record* array;  // user memory
};

struct space_reserve_request {
    s16 type;
    s16 whence;
    s64 start;
    s64 length;
    s32 system_id;
    u32 process_id;
    u32 reserved[4];
};
static_assert(sizeof(space_reserve_request) == 44);
static_assert(offsetof(space_reserve_request, length) == 12);

// Request flags.
constexpr u32 extent_map_sync = 0x1;
constexpr u32 extent_map_compat_flags = 0x3;
// Extent flags.
constexpr u32 extent_last = 0x1;
constexpr u32 extent_unknown = 0x2;
constexpr u32 extent_delayed = 0x4;
constexpr u32 extent_encoded = 0x8;
constexpr u32 extent_encrypted = 0x80;
constexpr u32 extent_not_aligned = 0x100;
constexpr u32 extent_inline = 0x200;
constexpr u32 extent_tail = 0x400;
constexpr u32 extent_merged = 0x1000;

// Largest record count whose records fit in 32 bits of address.
constexpr u32 extent_map_max_records = 0x4924924;

// Commands.
constexpr u32 ioctl_cloexec_on = 0x5451;
constexpr u32 ioctl_cloexec_off = 0x5450;
constexpr u32 ioctl_nonblock = 0x5421;
constexpr u32 ioctl_async = 0x5452;
constexpr u32 ioctl_queued_bytes = 0x5460;
constexpr u32 ioctl_freeze = 0xc0045877;
constexpr u32 ioctl_thaw = 0xc0045878;
constexpr u32 ioctl_extent_map = 0xc020660b;
constexpr u32 ioctl_block_size = 2;
constexpr u32 ioctl_block_map = 1;
constexpr u32 ioctl_readable_bytes = 0x541b;
constexpr u32 ioctl_reserve_space = 0x402c5828;
constexpr u32 ioctl_reserve_space64 = 0x402c582a;

long ioctl_call(int fd, u32 cmd, uptr arg);
long ioctl_dispatch(open_file* file, int fd, u32 cmd, uptr arg);

int extent_map_flags_check(extent_map_state* state, u32 supported);
int extent_map_fill_next(extent_map_state* state, u64 logical, u64 physical, u64 length, u32 flags);
int extent_map_block_walk(inode_record* inode, extent_map_state* state, u64 start, u64 length,
                          get_block_fn get_block);
int extent_map_by_blocks(inode_record* inode, extent_map_state* state, u64 start, u64 length,
                         get_block_fn get_block);
int space_reserve_ioctl(open_file* file, const void* user_request);

// Preallocation and hole punching through the file's operations (mode 0x1 keep the size,
// 0x2 punch a hole).
int space_allocate_core(open_file* file, int mode, s64 offset, s64 length);

}  // namespace kern
