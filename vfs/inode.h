#pragma once
// The inode record, in the least form the block-backed I/O paths need: the mode, the device
// number, the block size, the 64-bit size under its sequence counter, the state word, the
// embedded data mapping and the block-device link. The rest of the record comes with the
// inode cache.
#include "base/lib/list.h"
#include "base/types.h"
#include "memory/page_cache.h"

namespace kern {

struct block_device_record;

constexpr u16 inode_mode_type_mask = 0xf000;
constexpr u16 inode_mode_regular = 0x8000;
constexpr u16 inode_mode_block_device = 0x6000;

// State-word values (values, not bit numbers).
constexpr u32 inode_dirty_sync = 0x1;
constexpr u32 inode_dirty_datasync = 0x2;
constexpr u32 inode_dirty_pages = 0x4;
constexpr u32 inode_dirty_all = 0x7;
constexpr u32 inode_state_new = 0x8;

struct inode_record {
    u16 mode;
    u32 device_number;
    u32 number;
    u8 block_bits;
    u32 size_seq;
    s64 size;
    u32 state;
    s32 use_count;
    file_mapping_record* mapping;
    file_mapping_record data;
    block_device_record* block_device;
    list_node device_link;
    void* private_data;
};

inline s64 inode_size_read(const inode_record* inode) {
    for (;;) {
        u32 s = __atomic_load_n(&inode->size_seq, __ATOMIC_ACQUIRE);
        if (s & 1)
            continue;
        s64 v = __atomic_load_n(&inode->size, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&inode->size_seq, __ATOMIC_RELAXED) == s)
            return v;
    }
}
inline void inode_size_write(inode_record* inode, s64 size) {
    __atomic_fetch_add(&inode->size_seq, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&inode->size, size, __ATOMIC_RELAXED);
    __atomic_fetch_add(&inode->size_seq, 1, __ATOMIC_RELEASE);
}
inline void inode_mark_dirty(inode_record* inode, u32 bits) { __atomic_fetch_or(&inode->state, bits, __ATOMIC_RELAXED); }

// 0, or -27 when the size is beyond what a file can hold (the page cache's index range; the
// per-task and per-file-system limits come with their owners).
int inode_new_size_check(inode_record* inode, s64 size);

// Sets up an inode of the given mode and block size with its own empty data mapping.
void inode_init_least(inode_record* inode, u16 mode, u8 block_bits, allocation_flags flags,
                      const file_mapping_operation_table* ops);

}  // namespace kern
