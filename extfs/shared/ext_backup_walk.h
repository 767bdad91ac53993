#pragma once
// The groups holding superblock and descriptor backups, in increasing order: every group from
// 1 without sparse superblocks, else the merged powers of 3, 5 and 7 (1, 3, 5, 7, 9, 25, ...).
// Past 32 bits the walk stays at 0xffffffff, above any group count.
#include "base/types.h"

namespace kern {

struct ext_backup_walk {
    u64 three = 1, five = 5, seven = 7;
    bool sparse;
    explicit ext_backup_walk(bool sparse_super) : sparse(sparse_super) {}
    u32 next() {
        if (!sparse) {
            u64 g = three++;
            return g > 0xffffffffu ? 0xffffffffu : u32(g);
        }
        u64* least = &three;
        u32 base = 3;
        if (five < *least) {
            least = &five;
            base = 5;
        }
        if (seven < *least) {
            least = &seven;
            base = 7;
        }
        u64 g = *least;
        *least *= base;
        return g > 0xffffffffu ? 0xffffffffu : u32(g);
    }
};

}  // namespace kern
