#pragma once
// The hashed index of large ext3 directories: a root in block 0 behind "." and "..", at most
// one level of index nodes below it, and leaves that are ordinary directory blocks. Each index
// block holds a (limit, count) header then (hash, block) pairs in rising hash order; the first
// pair's hash is implied 0. A leaf whose range starts with bit 0 of the hash set continues a
// run of equal hashes from the leaf before it.
//
//   root [ . | .. | info | (limit,count,leaf0) (h1,leaf1) (h2|1,leaf2) ... ]
//
// Every routine here runs under the directory's mutex.
#include "extfs/ext3/e3_dir.h"
#include "extfs/ext3/e3_hash.h"

namespace kern {

// An index the volume cannot use: callers fall back to walking every block.
constexpr int e3_hidx_broken = -75000;
constexpr u32 e3_hidx_continued = 1;
// A next-block request that always steps, whatever the next leaf's hash.
constexpr u32 e3_hidx_step_always = 1;

struct e3_hidx_frame {
    block_buffer* buffer;
    e4_hidx_entry* entries;  // entries[0] holds the limit and count
    e4_hidx_entry* at;       // the pair whose range holds the hash
};

struct e3_hidx_path {
    e3_hidx_frame frames[2];
    u32 depth;  // frames in use
};

inline e4_hidx_count_limit* e3_hidx_header(e4_hidx_entry* entries) {
    return reinterpret_cast<e4_hidx_count_limit*>(entries);
}
inline u32 e3_hidx_block(const e4_hidx_entry* e) { return e->block & ext_hidx_block_mask; }

// Whether lookups and changes of the directory go through its index.
bool e3_dir_is_indexed(inode_record* dir);
// The hash of the name by the version (as stored, before the unsigned-byte choice) and the
// volume's seed.
void e3_hidx_hash_name(inode_record* dir, u32 version, const char* name, u32 len, e3_hash_info* info);

// Descends to the leaf whose range holds the name's hash (name null: info->major's). The
// deepest frame, or null with *err the read error or e3_hidx_broken (after a warning).
e3_hidx_frame* e3_hidx_descend(const name_record* name, inode_record* dir, e3_hash_info* info, e3_hidx_path* path,
                               int* err);
// Steps the path to the next leaf: 1 loaded, 0 none (or its range does not continue the hash's
// run), or an error. *next_hash (optional) gets the next range's first hash.
int e3_hidx_next_block(inode_record* dir, u32 hash, e3_hidx_path* path, u32* next_hash);
void e3_hidx_frames_release(e3_hidx_path* path);
// Puts (hash, block) right after the frame's chosen pair.
void e3_hidx_insert_index(e3_hidx_frame* frame, u32 hash, u32 block);
// Moves the upper half (by hash) of the full leaf into a new block and indexes it from the
// frame. The block where the name of the hash goes (the other one released), or null with *err.
block_buffer* e3_hidx_split_leaf(journal1_handle* h, inode_record* dir, block_buffer* leaf, e3_hidx_frame* frame,
                                 const e3_hash_info* info, int* err);
// Adds the name through the index: 0, an error, or e3_hidx_broken.
int e3_hidx_add(journal1_handle* h, inode_record* dir, const name_record* name, inode_record* inode);
// Turns the full one-block directory (block 0 given, referenced; consumed) into an indexed one
// and adds the name.
int e3_hidx_convert(journal1_handle* h, inode_record* dir, block_buffer* b0, const name_record* name,
                    inode_record* inode);

// A new, zeroed and write-accessible last block of the directory (size grown), or null.
block_buffer* e3_dir_append_block(journal1_handle* h, inode_record* dir, u64* block, int* err);
// Adds the name to the block (not released): 0, -17, -28, -5 or a journal error.
int e3_dir_block_add(journal1_handle* h, inode_record* dir, block_buffer* b, const name_record* name,
                     inode_record* inode);

}  // namespace kern
