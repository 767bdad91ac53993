// Fuzz target for log recovery: the log superblock's checks and the three walks over a log
// made of the input. The first byte picks the block size (1, 2 or 4 KB, bits 0-1) and the log
// forms: bit 2 makes the log checksummed (version 3, or 2 with bit 3), bit 4 puts every control
// block's checksum right so that the walks reach the logged copies' checks, bit 5 adds 64-bit
// block numbers. The rest are the log's blocks, the first of them its superblock. Recovery must read only inside the log the
// superblock describes and write home only below the limit; anything else, a hang or a
// sanitizer report is a finding.
#include <cstdlib>
#include <cstring>

#include "base/journal/log_format.h"
#include "base/journal/log_recovery.h"

namespace {

using namespace kern;

struct fuzz_log {
    const uint8_t* blocks;
    u32 count;
    u32 block_size;
    u32 length;  // what the superblock claims
    u32 writes;
};

int read_block(void* context, u32 log_block, void* out) {
    auto* f = static_cast<fuzz_log*>(context);
    if (log_block >= f->length || log_block >= f->count)
        __builtin_trap();  // outside the log
    memcpy(out, f->blocks + size_t(log_block) * f->block_size, f->block_size);
    return 0;
}

constexpr u64 home_limit = 1u << 16;

int write_home(void* context, u64 block, const void*) {
    auto* f = static_cast<fuzz_log*>(context);
    if (block >= home_limit)
        __builtin_trap();  // a tag past the volume was replayed
    if (++f->writes > f->count * 256)
        __builtin_trap();  // more writes than the log can name
    return 0;
}

void* scratch(u32 bytes) { return malloc(bytes); }
void scratch_free(void* p) { free(p); }

int run(const uint8_t* blocks, size_t n, u32 bs);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    static const u32 sizes[4] = {1024, 2048, 4096, 1024};
    u32 bs = sizes[data[0] & 3];
    size_t n = (size - 1) / bs;
    if (n < 2 || n > 4096)
        return 0;
    uint8_t* blocks = static_cast<uint8_t*>(malloc(n * bs));
    memcpy(blocks, data + 1, n * bs);
    u8 mode = data[0];
    if (mode & 0x24) {
        // Version 2 superblock with the chosen forms, its checksum right.
        u32 incompat = be32_load(blocks + log_sb_incompat);
        if (mode & 0x4)
            incompat |= (mode & 0x8) ? log_incompat_csum_v2 : log_incompat_csum_v3;
        if (mode & 0x20)
            incompat |= log_incompat_64bit;
        be32_store(blocks + log_header_type, log_superblock_v2);
        be32_store(blocks + log_sb_incompat, incompat);
        be32_store(blocks + log_sb_checksum, log_superblock_csum(blocks));
    }
    if ((mode & 0x14) == 0x14) {
        u32 seed = log_csum_seed(blocks + log_sb_uuid);
        for (size_t i = 1; i < n; ++i) {
            uint8_t* b = blocks + i * bs;
            if (be32_load(b) != log_magic)
                continue;
            u32 type = be32_load(b + log_header_type);
            u32 at = type == log_commit_block ? log_commit_checksum : bs - 4;
            if (type == log_commit_block || type == log_descriptor_block || type == log_revoke_block)
                be32_store(b + at, log_block_csum(seed, b, bs, at));
        }
    }
    int r = run(blocks, n, bs);
    free(blocks);
    return r;
}

namespace {

int run(const uint8_t* blocks, size_t n, u32 bs) {
    fuzz_log f{blocks, u32(n), bs, 0, 0};
    log_superblock_info info;
    if (log_superblock_decode(f.blocks, bs, f.count, &info))
        return 0;
    f.length = info.length;
    log_source src{&f, read_block, write_home, home_limit, scratch, scratch_free, nullptr};
    log_recovery_result scan, replay;
    if (log_recover(&src, &info, false, &scan))
        return 0;
    if (log_recover(&src, &info, true, &replay))
        return 0;
    // The replay found the same end as the scan alone.
    if (replay.end_sequence != scan.end_sequence || replay.transactions != scan.transactions)
        __builtin_trap();
    return 0;
}

}  // namespace
