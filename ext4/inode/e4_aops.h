#pragma once
// ext4 regular-file data: the page-cache operation tables of the journal modes, their choice
// per inode, the write fault of shared mappings, and the file operation table with fsync.
#include "base/types.h"

namespace kern {

struct inode_record;
struct region_record;
struct fault_request;
struct open_file;
struct file_mapping_operation_table;
struct file_ops;
struct file_mapping_record;
struct journal1_handle;
using journal2_handle = journal1_handle;

extern const file_mapping_operation_table e4_ordered_ops;
extern const file_mapping_operation_table e4_writeback_ops;
extern const file_mapping_operation_table e4_journalled_ops;
extern const file_ops e4_file_ops;

// The inode's journal mode: e4_opt_data_journal, _ordered or _writeback (no journal).
u32 e4_inode_journal_mode(inode_record* inode);
// Whether new space of the inode is allocated unwritten and converted once its data is on the
// disk (the no-lock direct-read mode: such reads need no lock against writes).
bool e4_unwritten_first(inode_record* inode);
// Sets the inode mapping's table for its journal mode.
void e4_data_ops_choose(inode_record* inode);
// The journal's ordered-data record of the inode, bound once (0, -12); dropped at its end.
int e4_inode_track_attach(inode_record* inode);
void e4_inode_track_drop(inode_record* inode);
// Zeroes [from, from + length) inside one page (a negative length: to the page's end); whole
// blocks are dropped from their buffers, partial ones zeroed and dirtied. 0 or an error.
constexpr u32 e4_zero_unmapped_only = 0x1;
int e4_page_range_zero(journal2_handle* h, file_mapping_record* m, s64 from, s64 length, u32 flags);
// A clean page of a shared mapping is about to be written: fault result bits.
u32 e4_fault_write(region_record* region, fault_request* fault);
int e4_fsync(open_file* file, s64 start, s64 end, int data_only);

}  // namespace kern
