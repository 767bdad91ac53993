#pragma once
// Directories of the ext2, ext3 and ext4 formats, one code for the journalled two: entries live
// in the directory's blocks, read and changed through block buffers inside the caller's handle
// (a change takes write access, edits the block in place and marks it dirty metadata). The
// in-block entry routines are ext2's (e2_dir_page.h): the formats agree.
//
// A large directory carries a hashed index: a root in block 0 behind "." and "..", at most one
// level of index nodes below it, and leaves that are ordinary directory blocks. Each index
// block holds a (limit, count) header then (hash, block) pairs in rising hash order; the first
// pair's hash is implied 0. A leaf whose range starts with bit 0 of the hash set continues a
// run of equal hashes from the leaf before it.
//
//   root [ . | .. | info | (limit,count,leaf0) (h1,leaf1) (h2|1,leaf2) ... ]
//
// What differs between the volumes (block reads, journal calls, reports, where the inode keeps
// its flags) comes through the volume's `ext_dir_volume`. Every routine here runs under the
// directory's mutex; lookups may run beside each other.
#include "extfs/ext3/e3_hash.h"
#include "extfs/shared/ext_disk.h"
#include "extfs/journal/journal1_handle.h"
#include "vfs/files/open_file.h"

namespace kern {

struct block_buffer;
struct direntry;
struct inode_record;
struct name_record;
struct open_file;
struct superblock_record;

// An index the volume cannot use: callers fall back to walking every block.
constexpr int ext_hidx_broken = -75000;
constexpr u32 ext_hidx_continued = 1;
// A next-block request that always steps, whatever the next leaf's hash.
constexpr u32 ext_hidx_step_always = 1;
// Open-file mode bits of a reader that asks for 32-bit or 64-bit listing positions.
constexpr u32 ext_dir_open_hash32 = 0x200;
constexpr u32 ext_dir_open_hash64 = 0x400;

struct ext_dir_ops {
    // Block n of the directory (create: allocated when missing): null with *err, 0 for a hole.
    block_buffer* (*block_read)(journal1_handle* h, inode_record* dir, u64 n, int create, int* err);
    int (*write_access)(const char* where, journal1_handle* h, block_buffer* b);
    int (*dirty_metadata)(const char* where, journal1_handle* h, inode_record* dir, block_buffer* b);
    int (*mark_dirty)(journal1_handle* h, inode_record* inode);
    // A formatted report against the directory: an error (with the volume's policy) or a warning.
    void (*report)(inode_record* dir, int error, const char* where, const char* text);
    // The inode's on-disk flag word and its recorded size.
    u32* (*flags)(inode_record* inode);
    void (*disk_size_set)(inode_record* inode, s64 size);
};

// A mounted volume's directory record.
struct ext_dir_volume {
    const ext_dir_ops* ops;
    const e4_disk_superblock* disk;
    const u32* hash_seed;  // four words
    u32 default_hash_version;
    u32 unsigned_hash;  // 3 when names hash as unsigned bytes, else 0
    u32 block_bits;
    bool wide_cookies;  // listing positions may carry the minor hash (64-bit readers)
    u32 first_inode;    // the first inode number a name may hold besides the root's
};

// A found entry: its referenced block and the entry's offset in it.
struct ext_dir_slot {
    block_buffer* buffer;
    u32 offset;
    u64 block;  // the directory's block number
};

struct ext_hidx_frame {
    block_buffer* buffer;
    e4_hidx_entry* entries;  // entries[0] holds the limit and count
    e4_hidx_entry* at;       // the pair whose range holds the hash
};

struct ext_hidx_path {
    ext_hidx_frame frames[2];
    u32 depth;  // frames in use
};

inline e4_hidx_count_limit* ext_hidx_header(e4_hidx_entry* entries) {
    return reinterpret_cast<e4_hidx_count_limit*>(entries);
}
inline u32 ext_hidx_block(const e4_hidx_entry* e) { return e->block & ext_hidx_block_mask; }

u8* ext_dir_bytes(block_buffer* b);
e4_disk_dir_entry* ext_dir_entry(const ext_dir_slot& s);
u8 ext_dir_file_type(const ext_dir_volume* v, u16 mode);
inline bool ext_dir_feature_index(const ext_dir_volume* v) { return v->disk->compat_features & ext_compat_dir_index; }
u64 ext_dir_blocks(const ext_dir_volume* v, inode_record* dir);
void ext_dir_report(const ext_dir_volume* v, inode_record* dir, int error, const char* where, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Entries and blocks (ext_dir_entry.cpp).
// The directory's block n, read and checked: null with *err set (-5 for a hole or a block that
// failed the check, reported unless quiet).
block_buffer* ext_dir_block_read(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, u64 n, int quiet,
                                 int* err);
// The live entry of the name: 1 with the slot filled, 0 when absent, or an error.
int ext_dir_find_entry(const ext_dir_volume* v, inode_record* dir, const name_record* name, ext_dir_slot* slot);
// The name through the hashed index: 1 found, 0 absent, a read error, or ext_hidx_broken when
// the directory has no index this volume can use or the index lies.
int ext_hidx_find_entry(const ext_dir_volume* v, inode_record* dir, const name_record* name, ext_dir_slot* slot);
// Adds the name for the inode inside the handle: 0, -17, -28, -22, -5 or a journal error.
int ext_dir_entry_add(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, const name_record* name,
                      inode_record* inode);
// Deletes the slot's entry (the slot's buffer is kept, the caller releases it): 0, -5 or a
// journal error.
int ext_dir_entry_delete(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, ext_dir_slot* slot);
// Points the slot's entry at the inode.
int ext_dir_entry_relink(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, ext_dir_slot* slot,
                         inode_record* inode);
// 1 when the directory holds only "." and ".."; 0 otherwise, also when a block cannot be read
// or is damaged (what cannot be read may hold names).
int ext_dir_is_empty(const ext_dir_volume* v, inode_record* dir);
// The changed directory's times; without the index feature its index flag goes.
void ext_dir_touch(const ext_dir_volume* v, inode_record* dir);
void ext_dir_index_flag_update(const ext_dir_volume* v, inode_record* dir);
// A new, zeroed and write-accessible last block of the directory (size grown), or null.
block_buffer* ext_dir_append_block(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, u64* block,
                                   int* err);
// Adds the name to the block (not released): 0, -17, -28, -5 or a journal error.
int ext_dir_block_add(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, block_buffer* b,
                      const name_record* name, inode_record* inode);

// The index (ext_dir_index.cpp).
// Whether lookups and changes of the directory go through its index.
bool ext_dir_is_indexed(const ext_dir_volume* v, inode_record* dir);
// The hash of the name by the version (as stored, before the unsigned-byte choice) and seed.
void ext_hidx_hash_name(const ext_dir_volume* v, u32 version, const char* name, u32 len, e3_hash_info* info);
// The default version's hash request (no name hashed yet).
e3_hash_info ext_hidx_default_info(const ext_dir_volume* v);
// Descends to the leaf whose range holds the name's hash (name null: info->major's). The
// deepest frame, or null with *err the read error or ext_hidx_broken (after a warning).
ext_hidx_frame* ext_hidx_descend(const ext_dir_volume* v, const name_record* name, inode_record* dir,
                                 e3_hash_info* info, ext_hidx_path* path, int* err);
// Steps the path to the next leaf: 1 loaded, 0 none (or its range does not continue the hash's
// run), or an error. *next_hash (optional) gets the next range's first hash.
int ext_hidx_next_block(const ext_dir_volume* v, inode_record* dir, u32 hash, ext_hidx_path* path, u32* next_hash);
void ext_hidx_frames_release(ext_hidx_path* path);
// Puts (hash, block) right after the frame's chosen pair.
void ext_hidx_insert_index(ext_hidx_frame* frame, u32 hash, u32 block);
// Moves the upper half (by hash) of the full leaf into a new block and indexes it from the
// frame. The block where the name of the hash goes (the other one released), or null with *err.
block_buffer* ext_hidx_split_leaf(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, block_buffer* leaf,
                                  ext_hidx_frame* frame, const e3_hash_info* info, int* err);
// Adds the name through the index: 0, an error, or ext_hidx_broken.
int ext_hidx_add(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, const name_record* name,
                 inode_record* inode);
// Turns the full one-block directory (block 0 given, referenced; consumed) into an indexed one
// and adds the name.
int ext_hidx_make_indexed(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, block_buffer* b0,
                          const name_record* name, inode_record* inode);

// Listing (ext_dir_read.cpp): a plain directory block by block with the position a byte offset,
// an indexed (or one-block) one in hash order through a per-open cursor.
int ext_dir_entries_read(const ext_dir_volume* v, open_file* file, void* context, dir_fill_fn fill);
s64 ext_dir_seek(const ext_dir_volume* v, open_file* file, s64 offset, int whence);
// Frees the open directory's listing cursor (and its tree).
int ext_dir_release(inode_record* inode, open_file* file);
// The end-of-listing position of a hash-order reader of the file.
s64 ext_dir_hash_end(const ext_dir_volume* v, const open_file* file);

// Steps of the name operations (ext_dir_names.cpp), inside the caller's handle.
// The inode number the name's entry holds, 0 when absent, or an error.
s64 ext_dir_name_inode(const ext_dir_volume* v, inode_record* dir, const name_record* name);
// Adds the new non-directory inode's name; on failure it loses its link and goes.
int ext_dir_nondir_attach(const ext_dir_volume* v, journal1_handle* h, direntry* entry, inode_record* inode);
// Gives the new directory inode its first block ("." and ".."), two links and its name in dir.
int ext_dir_new_dir_fill(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, direntry* entry,
                         inode_record* inode);
// The entry of the name, checked to name the entry's inode: 0 with the slot, -2 or -5.
int ext_dir_entry_of(const ext_dir_volume* v, inode_record* dir, direntry* entry, ext_dir_slot* slot);
// A rename's two entries: the old one (checked) and the target's, kept only when the caller
// names a target inode. 0, -2 or a read error; the slots' buffers are the caller's to release.
int ext_dir_move_find(const ext_dir_volume* v, inode_record* old_dir, direntry* old_entry, inode_record* new_dir,
                      direntry* new_entry, ext_dir_slot* old_slot, ext_dir_slot* new_slot);
// The ".." entry in block 0 of dir, checked to lead to parent; null with *err (-5 or the read
// error). *dot_block, when set, is the caller's to release.
e4_disk_dir_entry* ext_dir_dotdot_find(const ext_dir_volume* v, inode_record* dir, inode_record* parent,
                                       block_buffer** dot_block, int* err);
// Deletes a rename's old entry, found again when adding the new name moved it.
int ext_dir_move_old_delete(const ext_dir_volume* v, journal1_handle* h, inode_record* old_dir, direntry* old_entry,
                            ext_dir_slot* old_slot);

// Bytes of a symbolic link's text, its zero included, that the inode's map words hold.
constexpr u32 ext_fast_link_max = 60;

// Whole name operations the journalled volumes share; what differs (handles and their sizes,
// new inodes, orphans, link-count rules, symbolic-link text, reading inodes) comes through
// the volume's `ext_namei_ops`.
// What a handle is started for (an index into the volume's table of handle sizes); a symbolic
// link whose text goes in a block takes two.
enum class ext_namei_change : u32 { create, link, remove, rename, link_text, link_name, count };
struct ext_namei_ops {
    // A handle for the change in dir (synchronous when the directory asks), or an error pointer.
    journal1_handle* (*start)(inode_record* dir, ext_namei_change change);
    // Makes the handle synchronous when dir asks for it (a rename's second directory).
    void (*sync_mark)(journal1_handle* h, inode_record* dir);
    // Stops the handle: err, or the stop's own error when err is 0.
    int (*stop)(journal1_handle* h, int err);
    // Whether a change that failed with err may be tried again after a commit frees space.
    bool (*retry)(inode_record* dir, int err, int* retries);
    // A new locked inode of the mode for the name in dir, or an error pointer.
    inode_record* (*inode_new)(journal1_handle* h, inode_record* dir, u16 mode, const char* name);
    // The operation tables of a new device, pipe or socket node.
    void (*special_ops_set)(inode_record* inode);
    // Puts an inode whose last name went on the volume's orphan list, and takes it off again.
    int (*orphan_add)(journal1_handle* h, inode_record* inode);
    int (*orphan_remove)(journal1_handle* h, inode_record* inode);
    // One link more, and one less (a failed link's undo, a replaced target, a parent losing a
    // subdirectory): the volume decides what a count past its limit means and which directory
    // counts it will not lower.
    void (*link_raise)(journal1_handle* h, inode_record* inode);
    void (*link_drop)(inode_record* inode);
    // Whether dir takes no further subdirectory (its count would pass what the volume keeps).
    bool (*subdir_refused)(inode_record* dir);
    // After a rename that replaced a target succeeded, with the moved inode (optional).
    void (*replaced)(inode_record* moved);
    u32 link_max;
    // Whether a directory's count of 1 stands for one too large to keep.
    bool dir_count_overflows;
    // A symbolic link's text: kept in the inode's map words (len bytes, its zero included), or
    // the link's tables for text in a block and the write of that text into its page.
    void (*fast_link_fill)(inode_record* inode, const char* target, u32 len);
    void (*page_link_ops_set)(inode_record* inode);
    int (*link_page_write)(inode_record* inode, const char* target, u32 len);
    // The inode of the number, read (an error pointer; -116 for one that was deleted).
    inode_record* (*inode_get)(superblock_record* sb, u32 ino);
};
// A symbolic link to the target: -36 when the text with its zero passes a block.
int ext_names_symlink(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* dir, direntry* entry,
                      const char* target);
// The inode an entry of dir names; `what` names the entry in reports. Only the root and the
// ordinary range are names (the reserved inodes, the journal's among them, never are): others
// and deleted inodes are reported and give -5.
inode_record* ext_names_entry_inode(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* dir, u32 ino,
                                    const char* what);
// The name's inode attached to entry (none when absent): -36 for a name too long, -5 for an
// entry naming its own directory.
direntry* ext_names_lookup(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* dir, direntry* entry);
// The entry of the directory's parent, through its "..": -2 when it has none.
direntry* ext_names_parent(const ext_dir_volume* v, const ext_namei_ops* ops, direntry* child);
// A new regular file, or with `special` a device, pipe or socket node of the device number.
int ext_names_create(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* dir, direntry* entry, u16 mode,
                     bool special, u32 device);
// A second name for old_entry's inode: -31 at the volume's limit.
int ext_names_link(const ext_dir_volume* v, const ext_namei_ops* ops, direntry* old_entry, inode_record* dir,
                   direntry* entry);
// A new directory of the mode: -31 when dir takes no further subdirectory.
int ext_names_dir_make(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* dir, direntry* entry, u16 mode);
// Removes a non-directory's name; the inode without names goes on the orphan list.
int ext_names_remove(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* dir, direntry* entry);
// Removes an empty directory: -39 when it holds names or may (a block that cannot be read).
int ext_names_dir_remove(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* dir, direntry* entry);
// Moves old_entry's inode to new_entry's name, replacing what that names.
int ext_names_move(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* old_dir, direntry* old_entry,
                   inode_record* new_dir, direntry* new_entry);

}  // namespace kern
