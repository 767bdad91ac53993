// Log recovery: superblock checks and the three walks (end, revokes, replay).
#include "base/journal/log_recovery.h"

#include "base/journal/log_format.h"
#include "base/lib/crc.h"
#include "base/lib/string.h"

namespace kern {

// Validates a log superblock, then recovers the log by walking it from its start block up to three
// times. The scan finds the sequence at which the good transactions end, the second walk collects
// revoked blocks, and the third copies logged blocks home unless a revoke covers them. The order
// matters: the later walks stop at the end the scan stored, and replay needs the complete revoke
// set. Reads, writes and memory go through the callbacks of log_source, while outcomes and counts
// gather in log_recovery_result. log_recover relies on the ranges checked by
// log_superblock_decode, so it must be given only a superblock that decoded with 0.
int log_superblock_decode(const void* data, u32 block_size, u32 length_limit, log_superblock_info* out) {
    const u8* p = static_cast<const u8*>(data);
    *out = {};
    if (be32_load(p + log_header_magic) != log_magic)
        return -22;
    out->type = be32_load(p + log_header_type);
    if (out->type != log_superblock_v1 && out->type != log_superblock_v2)
        return -22;
    out->block_size = be32_load(p + log_sb_block_size);
    out->length = be32_load(p + log_sb_length);
    out->first = be32_load(p + log_sb_first);
    out->sequence = be32_load(p + log_sb_sequence);
    out->start = be32_load(p + log_sb_start);
    out->error = s32(be32_load(p + log_sb_error));
    if (out->block_size != block_size)
        return -22;
    if (out->length > length_limit || out->length < 2)
        return -22;
    // Block 0 holds the superblock, so the circular part has to begin after it and inside the log.
    if (out->first == 0 || out->first >= out->length)
        return -22;
    // A start of 0 means an empty log. Any other start must lie in the circular part, since the
    // walk reads there first and then steps with next().
    if (out->start && (out->start < out->first || out->start >= out->length))
        return -22;
    // A version 1 superblock skips this, so its feature words stay zero from the clearing above
    // and the plain layout applies.
    if (out->type == log_superblock_v2) {
        out->compat = be32_load(p + log_sb_compat);
        out->incompat = be32_load(p + log_sb_incompat);
        out->ro_compat = be32_load(p + log_sb_ro_compat);
        out->users = be32_load(p + log_sb_users_count);
        memcpy(out->uuid, p + log_sb_uuid, 16);
        // One unknown bit is enough to refuse the log, as its layout could not be told: 0x12
        // (64-bit, checksum v3) passes, 0x20 does not.
        if (out->incompat & ~log_readable_incompat)
            return -22;
        if (out->ro_compat)
            return -22;
        if ((out->incompat & log_incompat_csum) && log_superblock_csum(p) != be32_load(p + log_sb_checksum))
            return -22;
    }
    return 0;
}

// Sums 1024 bytes whatever the block size, with the checksum field counted as zero: 252 bytes
// before it, 4 zeros, 768 bytes after it.
u32 log_superblock_csum(const void* data) {
    const u8* p = static_cast<const u8*>(data);
    const u8 zero[4] = {};
    u32 c = crc32c(~0u, p, log_sb_checksum);
    c = crc32c(c, zero, 4);
    return crc32c(c, p + log_sb_checksum + 4, log_sb_bytes - log_sb_checksum - 4);
}

// Starting every checksum from the log's id makes a block left by another log fail, even if its
// sequence matches.
u32 log_csum_seed(const void* uuid) { return crc32c(~0u, uuid, 16); }

// The checksum of a control block whose own checksum field (4 bytes at `at`) counts as zero.
u32 log_block_csum(u32 seed, const void* block, u32 block_size, u32 at) {
    const u8* p = static_cast<const u8*>(block);
    const u8 zero[4] = {};
    u32 c = crc32c(seed, p, at);
    c = crc32c(c, zero, 4);
    // For a tail at 1020 in a 1024-byte block this adds no bytes; for a commit's field at 0x10 it
    // adds the remaining 1004.
    return crc32c(c, p + at + 4, block_size - at - 4);
}

// The sequence goes in first, in big-endian form, so a stale copy of the same data from another
// transaction does not match.
u32 log_tag_csum(u32 seed, u32 sequence, const void* data, u32 block_size) {
    u8 seq[4];
    be32_store(seq, sequence);
    return crc32c(crc32c(seed, seq, 4), data, block_size);
}

namespace {

// Revoked blocks with the newest sequence that revoked them: open addressing, doubled when
// half full.
struct revoke_set {
    struct slot {
        u64 block;
        u32 sequence;
        // Needed as a field of its own because 0 is a possible block number and cannot mark a free
        // slot.
        u32 used;
    };
    const log_source* src;
    slot* slots = nullptr;
    u32 capacity = 0;
    u32 count = 0;

    // The mask works only because capacity is a power of two. Block 1 in 256 slots: the high word
    // 0x9E3779B9 gives slot 0xB9 (185).
    static u32 hash(u64 block, u32 capacity) {
        u64 h = block * 0x9E3779B97F4A7C15ull;
        return u32(h >> 32) & (capacity - 1);
    }
    bool grow() {
        u32 cap = capacity ? capacity * 2 : 256;
        // At 16 bytes a slot the largest table takes 2^28 bytes, so the u32 size passed to alloc
        // cannot overflow.
        if (cap > (1u << 24))
            return false;
        slot* fresh = static_cast<slot*>(src->alloc(u32(sizeof(slot)) * cap));
        if (!fresh)
            return false;
        memset(fresh, 0, sizeof(slot) * cap);
        // Slots depend on the capacity, so each entry is hashed again. The old table is released
        // only after this, and a failed allocation leaves it intact.
        for (u32 i = 0; i < capacity; ++i) {
            if (!slots[i].used)
                continue;
            u32 k = hash(slots[i].block, cap);
            while (fresh[k].used)
                k = (k + 1) & (cap - 1);
            fresh[k] = slots[i];
        }
        if (slots)
            src->release(slots);
        slots = fresh;
        capacity = cap;
        return true;
    }
    int add(u64 block, u32 sequence) {
        // Keeps at least half the slots free, which is what ends the probe loops here and in
        // covers(). With 256 slots the 128th block still fits and the 129th doubles the table
        // first.
        if ((count + 1) * 2 > capacity && !grow())
            return -12;
        u32 k = hash(block, capacity);
        while (slots[k].used) {
            if (slots[k].block == block) {
                if (tid_after_(sequence, slots[k].sequence))
                    slots[k].sequence = sequence;
                return 0;
            }
            k = (k + 1) & (capacity - 1);
        }
        slots[k] = {block, sequence, 1};
        count++;
        return 0;
    }
    // Revoked by a transaction at or after `sequence`.
    bool covers(u64 block, u32 sequence) const {
        // Before the first add there are no slots to probe, and the mask would be meaningless.
        if (!capacity)
            return false;
        u32 k = hash(block, capacity);
        while (slots[k].used) {
            // A block revoked at sequence 7 has its copies from 6 and 7 skipped, while a copy
            // logged in 8 is newer than the revoke and is replayed.
            if (slots[k].block == block)
                return !tid_after_(sequence, slots[k].sequence);
            k = (k + 1) & (capacity - 1);
        }
        return false;
    }
    // The signed difference keeps the order right when sequences wrap: 2 counts as after
    // 0xFFFFFFFE, since the difference is 4.
    static bool tid_after_(u32 a, u32 b) { return s32(a - b) > 0; }
    ~revoke_set() {
        if (slots)
            src->release(slots);
    }
};

enum walk_pass { pass_scan, pass_revoke, pass_replay };

struct walker {
    const log_source* src;
    const log_superblock_info* sb;
    log_layout layout;
    u32 seed;    // checksum seed of a checksummed log
    u8* block;   // control block
    u8* data;    // logged block
    revoke_set revokes;
    log_recovery_result* out;
    u32 sum = ~0u;  // the older commit checksum of the transaction being scanned

    // Logs with the older commit checksum: the scan sums every descriptor and logged block.
    bool summed() const { return !layout.csum_version && (sb->compat & log_compat_checksum); }
    // A commit either carries the sum or is all zeros there (a commit written without one).
    bool sum_ok(const u8* commit) const {
        u32 found = be32_load(commit + log_commit_checksum);
        u8 type = commit[log_commit_sum_type], size = commit[log_commit_sum_size];
        if (type == 0 && size == 0 && found == 0)
            return true;
        return type == log_sum_crc32 && size == 4 && found == sum;
    }

    // Wraps to the first log block, not to 0: with first 1 and length 100, block 99 is followed by
    // 1.
    u32 next(u32 b) const { return b + 1 >= sb->length ? sb->first : b + 1; }

    // Tags of a descriptor: calls fn(block number, flags, tag) for each; how many there were.
    template <typename F>
    u32 tags(const u8* desc, F fn) const {
        // In the plain 32-bit layout the first tag sits at 12 and is followed by a 16-byte id, so
        // the second starts at 36; a tag with the same-id flag moves on by just 8.
        u32 off = log_header_size, n = 0;
        u32 end = layout.block_size - layout.tail_bytes;
        while (off + layout.tag_bytes <= end) {
            const u8* tag = desc + off;
            u64 number = log_tag_block(layout, tag);
            u32 flags = log_tag_flags(layout, tag);
            off += layout.tag_bytes;
            if (!(flags & log_tag_same_id))
                off += 16;
            fn(number, flags, tag);
            ++n;
            if ((flags & log_tag_last) || off > end)
                break;
        }
        return n;
    }

    // A checksummed control block whose checksum fails ends the log where it stands, as a
    // block never written would.
    bool control_ok(u32 type) const {
        if (!layout.csum_version)
            return true;
        u32 at = type == log_commit_block ? log_commit_checksum : layout.block_size - 4;
        // Other types pass here and end the walk in its last branch.
        if (type != log_commit_block && type != log_descriptor_block && type != log_revoke_block)
            return true;
        if (type == log_commit_block && (sb->incompat & log_incompat_async_commit))
            return true;
        return log_block_csum(seed, block, layout.block_size, at) == be32_load(block + at);
    }
    // The logged block must already be in data. Version 2 tags hold just the low 16 bits of the
    // checksum, version 3 tags all 32.
    bool tag_ok(const u8* tag, u32 sequence) const {
        if (!layout.csum_version)
            return true;
        u32 c = log_tag_csum(seed, sequence, data, layout.block_size);
        if (layout.csum_version == 3)
            return be32_load(tag + 12) == c;
        return be16_load(tag + 4) == u16(c);
    }

    // Returns 0 when the log simply ends, and a negative code when recovery has to stop: a failed
    // read or home write, a bad descriptor or revoke block, or a revoke that cannot be stored.
    int walk(walk_pass pass) {
        u32 sequence = sb->sequence;
        u32 at = sb->start;
        u32 budget = sb->length - sb->first;  // a walk never goes round the log twice
        sum = ~0u;
        bool ended = false;  // the scan went past a bad asynchronous commit
        u32 ended_at = 0;
        for (;;) {
            // Keeps an unfinished transaction from being applied: if the scan found no good commit
            // for sequence 8, the later passes stop on reaching 8.
            if (pass != pass_scan && sequence == out->end_sequence)
                return 0;
            if (budget == 0)
                break;
            if (src->read(src->context, at, block))
                return -5;
            // The usual end of the log: the space past the last transaction holds old blocks,
            // whose magic or sequence does not match.
            if (be32_load(block + log_header_magic) != log_magic ||
                be32_load(block + log_header_sequence) != sequence)
                break;
            u32 type = be32_load(block + log_header_type);
            if (!control_ok(type)) {
                // A bad descriptor or revoke block fails the whole recovery. A bad commit just
                // ends the log, and as sequence has not moved on, its transaction is left out.
                if (type != log_commit_block)
                    return pass == pass_scan ? (out->bad_control++, -74) : -74;
                if (pass == pass_scan)
                    out->bad_commit++;
                break;
            }
            at = next(at);
            budget--;
            bool summing = pass == pass_scan && summed();
            if (type == log_descriptor_block) {
                if (summing)
                    sum = crc32_be(sum, block, layout.block_size);
                int err = 0;
                u32 n = tags(block, [&](u64 number, u32 flags, const u8* tag) {
                    // The callback cannot stop tags(), so err makes the remaining calls do
                    // nothing: negative for a failure, 1 when the blocks run out.
                    if (err || budget == 0) {
                        err = err ? err : 1;
                        return;
                    }
                    // The position moves on before any of the early returns below, because a
                    // skipped tag still owns a block in the log. Otherwise every later tag would
                    // be paired with the wrong data.
                    u32 here = at;
                    at = next(at);
                    budget--;
                    if (summing) {
                        if (src->read(src->context, here, data))
                            err = -5;
                        else
                            sum = crc32_be(sum, data, layout.block_size);
                    }
                    if (pass != pass_replay)
                        return;
                    if (number >= src->home_limit) {
                        out->skipped++;
                        return;
                    }
                    // Writing such a block home would overwrite the log while it is being
                    // replayed. The callback is optional.
                    if (src->inside_log && src->inside_log(src->context, number)) {
                        out->inside_log++;
                        return;
                    }
                    if (revokes.covers(number, sequence)) {
                        out->revoked++;
                        return;
                    }
                    if (src->read(src->context, here, data)) {
                        err = -5;
                        return;
                    }
                    // Checked before the magic is put back, since the checksum is compared against
                    // the block as the log stores it.
                    if (!tag_ok(tag, sequence)) {
                        // A torn copy must not reach home; the rest of the transaction does.
                        out->bad_blocks++;
                        return;
                    }
                    // The log stores such a block with its first word zeroed, so that it cannot be
                    // taken for a control block.
                    if (flags & log_tag_escaped)
                        be32_store(data, log_magic);
                    if (src->write_home(src->context, number, data))
                        err = -5;
                    else
                        out->replayed++;
                });
                (void)n;
                if (err < 0)
                    return err;
                if (err > 0)
                    break;  // the descriptor's blocks run past what the log holds
            } else if (type == log_commit_block) {
                if (summing) {
                    // A commit whose sum fails ends the log before its transaction. An
                    // asynchronous commit may reach the log before its blocks do: on the last
                    // transaction that is a torn end, but another commit after it is a fault.
                    bool ok = sum_ok(block);
                    // The next transaction's sum starts afresh.
                    sum = ~0u;
                    if (ended || (!ok && !(sb->incompat & log_incompat_async_commit))) {
                        out->bad_commit++;
                        break;
                    }
                    if (!ok) {
                        // Say the commit of 12 fails: ended_at is 12 and the scan looks for 13. If
                        // the log stops there, 12 is the end and no fault is counted; if 13 has a
                        // commit, bad_commit is raised, but the end is still 12.
                        ended = true;
                        ended_at = sequence++;
                        continue;
                    }
                }
                if (pass == pass_scan)
                    out->transactions++;
                // Only a commit moves the sequence on, so a transaction may span several
                // descriptor and revoke blocks.
                sequence++;
            } else if (type == log_revoke_block) {
                if (pass != pass_revoke)
                    continue;
                u32 count = be32_load(block + log_revoke_count);
                // The count includes the 16 bytes before the entries: 28 means three 4-byte
                // numbers at 16, 20 and 24. A count outside the block would make the loop read
                // past it.
                if (count > layout.block_size - layout.tail_bytes || count < log_revoke_entries)
                    return -22;
                for (u32 off = log_revoke_entries; off + layout.revoke_entry <= count; off += layout.revoke_entry) {
                    u64 number = layout.revoke_entry == 8
                                     ? (u64(be32_load(block + off)) << 32 | be32_load(block + off + 4))
                                     : be32_load(block + off);
                    if (int err = revokes.add(number, sequence))
                        return err;
                    out->revoke_records++;
                }
            } else {
                break;
            }
        }
        // Set by the scan alone, as the first sequence not to replay: good commits for 5, 6 and 7
        // give 8.
        if (pass == pass_scan)
            out->end_sequence = ended ? ended_at : sequence;
        return 0;
    }
};

}  // namespace

// Without replay, or with no write_home callback, just the scan runs and out tells where the log
// ends. An empty log returns 0 at once, with end_sequence equal to the superblock's sequence.
int log_recover(const log_source* src, const log_superblock_info* sb, bool replay, log_recovery_result* out) {
    *out = {};
    out->end_sequence = sb->sequence;
    if (!sb->start)
        return 0;
    // The set starts with no slots, and its destructor releases them when w goes out of scope, so
    // src must stay valid until this function returns.
    walker w{src, sb, log_layout_of(sb->block_size, sb->incompat), log_csum_seed(sb->uuid), nullptr, nullptr, {src}, out};
    w.block = static_cast<u8*>(src->alloc(sb->block_size));
    w.data = static_cast<u8*>(src->alloc(sb->block_size));
    int err = (w.block && w.data) ? 0 : -12;
    if (!err)
        err = w.walk(pass_scan);
    if (!err && replay && src->write_home) {
        err = w.walk(pass_revoke);
        if (!err)
            err = w.walk(pass_replay);
    }
    // Reached on errors too, including when just one of the two buffers could be allocated.
    if (w.block)
        src->release(w.block);
    if (w.data)
        src->release(w.data);
    return err;
}

}  // namespace kern
