// Fuzz target for the allocator's picture of one group: the input gives the block size (1, 2
// or 4 KiB), the descriptor's free count, the bitmap and a sequence of takes, gives and extent
// lookups. The group is generated from the bitmap (a count that disagrees is reported and the
// bitmap wins), then every step runs under the group lock; after each, the free count, the
// fragments and the chunk counters must describe the bitmap copy, and at the end the whole
// picture must equal one generated afresh. A crash, a sanitizer report or a broken invariant
// is a finding.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "ext4/alloc/e4_mb.h"
#include "extfs/fuzz/e2_volume_device.h"

namespace {

using namespace kern;

struct group_world {
    e4_disk_superblock disk{};
    e4_fs_info fs{};
    e4_mb_state mb{};
    superblock_record sb{};
    e4_group_lock_slot locks[e4_group_lock_count]{};
    e4_mb_group_info g{};
    std::vector<u8> bitmap, buddy;
    u32 bs = 0;
    void setup(u32 bits) {
        bs = 1u << bits;
        fs.disk = &disk;
        fs.sb = &sb;
        fs.mount_options = e4_opt_errors_cont;
        fs.block_size = bs;
        fs.block_bits = bits;
        fs.clusters_per_group = fs.blocks_per_group = bs * 8;
        fs.groups = 1;
        fs.mb = &mb;
        fs.group_locks = locks;
        sb.private_data = &fs;
        for (auto& l : locks)
            spinlock_init(&l.lock, "fuzz_group_lock");
        e4_mb_orders_setup(&mb, bits);
        bitmap.assign(bs, 0);
        buddy.assign(bs, 0xff);
        g.largest_order = -1;
    }
    e4_mb_buddy_handle handle() { return {buddy.data(), bitmap.data(), &g, &sb, &fs, u16(fs.block_bits), 0}; }
    void generate(s32 descriptor_free) {
        g.free = descriptor_free;
        std::fill(buddy.begin(), buddy.end(), 0xff);
        std::memset(g.counters, 0, sizeof g.counters);
        g.fragments = 0;
        e4_group_lock(&fs, 0);
        e4_mb_buddy_generate(&fs, buddy.data(), bitmap.data(), 0, &g);
        e4_group_unlock(&fs, 0);
    }
};

void require(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "broken: %s\n", what);
        __builtin_trap();
    }
}

// The counts describe the bitmap copy.
void check(group_world& w) {
    u32 n = w.bs * 8;
    s32 free = 0, runs = 0;
    for (u32 i = 0; i < n; ++i) {
        bool f = !e4_mb_test(w.bitmap.data(), i);
        free += f;
        runs += f && (i == 0 || e4_mb_test(w.bitmap.data(), i - 1));
    }
    require(w.g.free == free, "free count");
    require(w.g.fragments == runs, "fragments");
    s64 chunked = 0;
    for (u32 k = 0; k < w.mb.orders; ++k) {
        require(w.g.counters[k] >= 0, "negative counter");
        chunked += s64(w.g.counters[k]) << k;
    }
    require(chunked == free, "chunks cover the free clusters");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_set_sink(getenv("E4_BUDDY_VERBOSE") ? ext_fuzz_log_to_stderr : ext_fuzz_log_drop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    u32 bits = 10 + data[0] % 3;
    group_world w;
    w.setup(bits);
    s32 descriptor_free = s32(u32(data[1]) | u32(data[2]) << 8) * (data[0] & 0x80 ? 8 : 1);
    size_t at = 3;
    size_t take = std::min<size_t>(w.bs, size - at);
    std::memcpy(w.bitmap.data(), data + at, take);
    at += take;
    w.generate(descriptor_free);
    check(w);
    e4_mb_buddy_handle b = w.handle();
    u32 n = w.bs * 8;
    for (; at + 4 <= size; at += 4) {
        u32 c = (u32(data[at + 1]) | u32(data[at + 2]) << 8 | u32(data[at] & 0xf0) << 12) % n;
        s32 len = 1 + data[at + 3] * ((data[at] & 8) ? 16 : 1);
        if (c + u32(len) > n)
            len = s32(n - c);
        e4_group_lock(&w.fs, 0);
        switch (data[at] & 3) {
        case 0: {  // take what the lookup finds there
            if (e4_mb_test(w.bitmap.data(), c))
                break;
            e4_mb_extent ex{};
            s32 got = e4_mb_extent_find(&b, c, len, &ex);
            require(got > 0 && ex.start == s32(c), "lookup at a free cluster");
            for (s32 i = 0; i < got; ++i)
                require(!e4_mb_test(w.bitmap.data(), c + u32(i)), "lookup covers used clusters");
            ex.len = std::min(got, len);
            e4_mb_buddy_mark_used(&b, &ex);
            break;
        }
        case 1: {  // give back a range, partly free or not (double frees are reported)
            s32 used = 0;
            for (s32 i = 0; i < len; ++i)
                used += e4_mb_test(w.bitmap.data(), c + u32(i));
            require(e4_mb_buddy_free(nullptr, &b, c, len) == used, "given back only the used");
            break;
        }
        case 2: {  // the chunk order of a free cluster is that of an aligned free chunk
            if (e4_mb_test(w.bitmap.data(), c))
                break;
            u32 order = e4_mb_order_for_block(&b, c);
            u32 first = c >> order << order;
            for (u32 i = first; i < first + (1u << order); ++i)
                require(!e4_mb_test(w.bitmap.data(), i), "chunk holds used clusters");
            break;
        }
        default: {  // take a range that is wholly free
            bool free = true;
            for (s32 i = 0; i < len && free; ++i)
                free = !e4_mb_test(w.bitmap.data(), c + u32(i));
            if (free) {
                e4_mb_extent ex{0, s32(c), 0, len};
                e4_mb_buddy_mark_used(&b, &ex);
            }
            break;
        }
        }
        e4_group_unlock(&w.fs, 0);
        check(w);
    }
    group_world fresh;
    fresh.setup(bits);
    fresh.bitmap = w.bitmap;
    fresh.generate(w.g.free);
    require(fresh.buddy == w.buddy, "buddy equals a fresh one");
    require(std::memcmp(fresh.g.counters, w.g.counters, sizeof w.g.counters) == 0, "counters equal fresh ones");
    return 0;
}
