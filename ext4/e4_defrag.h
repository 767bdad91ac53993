#pragma once
// Online defragmentation: moving the blocks of a donor file under a range of another file.
#include "base/types.h"

namespace kern {

struct open_file;

// Exchanges `length` blocks from `target_start` of the target with those from `donor_start`
// of the donor; *moved grows by the blocks exchanged. 0 or a negative error.
int e4_defrag_move(open_file* target, open_file* donor, u64 target_start, u64 donor_start, u64 length, u64* moved);

}  // namespace kern
