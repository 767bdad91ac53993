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

extern const file_mapping_operation_table e4_ordered_ops;
extern const file_mapping_operation_table e4_writeback_ops;
extern const file_mapping_operation_table e4_journalled_ops;
extern const file_ops e4_file_ops;

// The inode's journal mode: e4_opt_data_journal, _ordered or _writeback (no journal).
u32 e4_inode_journal_mode(inode_record* inode);
// Sets the inode mapping's table for its journal mode.
void e4_data_ops_choose(inode_record* inode);
// The journal's ordered-data record of the inode, bound once (0, -12); dropped at its end.
int e4_inode_track_attach(inode_record* inode);
void e4_inode_track_drop(inode_record* inode);
// A clean page of a shared mapping is about to be written: fault result bits.
u32 e4_fault_write(region_record* region, fault_request* fault);
int e4_fsync(open_file* file, s64 start, s64 end, int data_only);

}  // namespace kern
