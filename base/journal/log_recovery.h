#pragma once
// Recovery over any log: the superblock's checks, then three walks from its start: find the
// end (the last transaction whose commit block is there), collect revoke records, and write
// home every logged block that no revoke of the same or a later transaction covers. The log
// is reached through two callbacks, so the same code serves a journal, a fuzzed byte array
// and the tests.
#include "base/types.h"

namespace kern {

struct log_source {
    void* context;
    // Log block i (0 is the superblock) into out (block_size bytes): 0 or negative.
    int (*read)(void* context, u32 log_block, void* out);
    // One home block: 0 or negative. Null when the walk replays nothing.
    int (*write_home)(void* context, u64 block, const void* data);
    u64 home_limit;  // tags naming blocks at or past it are skipped
    // Scratch memory of the walk (null when there is none); the caller's allocator.
    void* (*alloc)(u32 bytes);
    void (*release)(void* p);
    // Whether a home block is one of the log's own blocks (null: none is): a tag naming one
    // is skipped, or the replay would write over the log it reads.
    bool (*inside_log)(void* context, u64 block);
};

struct log_superblock_info {
    u32 block_size;
    u32 type;        // 3 or 4
    u32 length;
    u32 first;
    u32 sequence;
    u32 start;       // 0: nothing to replay
    s32 error;
    u32 compat, incompat, ro_compat;
    u32 users;
    u8 uuid[16];
};

// Checks a log superblock for a log of `block_size` blocks that may span at most `length_limit`
// blocks: 0, or -22 (bad magic or type, a different block size, a length past the limit, a
// first block or start outside the log, features this engine does not know).
int log_superblock_decode(const void* data, u32 block_size, u32 length_limit, log_superblock_info* out);

struct log_recovery_result {
    u32 end_sequence;    // first sequence without a commit block: the next transaction's id
    u32 transactions;    // committed transactions found
    u32 replayed;        // blocks written home
    u32 revoked;         // logged blocks a revoke kept from being written
    u32 skipped;         // tags naming blocks past the home limit
    u32 inside_log;      // tags naming a block of the log itself (skipped)
    u32 revoke_records;
    // Checksummed logs. A corrupt commit block ends the log before its transaction; a logged
    // copy whose checksum fails is left out of the replay; a corrupt descriptor or revoke block
    // inside the log stops the recovery before anything is written (-74).
    u32 bad_commit;
    u32 bad_blocks;
    u32 bad_control;
};

// Checksums of the checksummed log forms (crc32c, see log_format.h).
u32 log_superblock_csum(const void* data);
u32 log_csum_seed(const void* uuid);
u32 log_block_csum(u32 seed, const void* block, u32 block_size, u32 at);
u32 log_tag_csum(u32 seed, u32 sequence, const void* data, u32 block_size);

// Walks the log of a decoded superblock; replays when `replay` (and write_home is set).
// 0, -5 when a read or write failed, -22 for a corrupt revoke block, -74 for a descriptor or
// revoke block whose checksum fails, -12 without memory.
int log_recover(const log_source* src, const log_superblock_info* sb, bool replay, log_recovery_result* out);

}  // namespace kern
