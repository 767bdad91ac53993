#pragma once
// System-wide texts of the process-information file system beyond the basic ones.
#include "base/types.h"

namespace kern {

struct text_iterator;
struct text_iterator_ops;

struct pifs_kvirt_info {
    uptr total;    // the window's size
    uptr used;     // bytes of the areas inside it
    uptr largest;  // the largest gap between areas (and before the window's end)
};
void pifs_kvirt_stats(pifs_kvirt_info* info);

int pifs_soft_interrupt_counts_show(text_iterator* it, void* unused);
// The memory statistics: 81 lines of one snapshot taken as a read starts.
extern const text_iterator_ops pifs_memory_statistics_ops;
int pifs_free_blocks_show(text_iterator* it, void* unused);
int pifs_block_types_show(text_iterator* it, void* unused);
int pifs_zone_info_show(text_iterator* it, void* unused);
// The device-number list: positions 0..254 the character-device slots (a heading first),
// 255..509 the block-device slots (a heading first).
extern const text_iterator_ops pifs_devices_ops;
// The block-device lines of one major number.
int block_slot_show(text_iterator* it, u32 major);

struct inode_record;
struct open_file;
struct lock_record;
// The file-lock listing.
int lock_list_view_open(inode_record* inode, open_file* file);
// One line of that listing: the record's number (a waiter shares its holder's, marked "->"),
// kind, mode, type, process, file and range.
void lock_list_show_one(text_iterator* it, const lock_record* r, u64 counter, bool waiter);

// Start-up: registers the texts above and the rest of the system files.
int pifs_system_texts_init();

}  // namespace kern
