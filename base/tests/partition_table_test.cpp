// Partition tables: primaries and a chain of logical partitions, and the entries a scan drops
// (overlapping, in a table sector, past the end of the disk) and the chains it ends (looping,
// going backwards), on small disk fixtures.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "base/block/partition_table.h"

namespace kern {
namespace {

// A sparse disk: only sectors given an entry are stored, and others read as zeros. The log of
// reads lets a test bound the work of a scan.
struct fixture_disk {
    std::map<u64, std::vector<u8>> sectors;
    u64 capacity = 100000;
    std::vector<u64> read_log;
    // The sector whose read returns -5; a negative value means no read fails.
    int fail_at = -1;

    // Slots of 16 bytes start at offset 446, so slot 3 ends at 510, right where the signature
    // begins. The signature is written on every call, so even an all-zero entry makes a valid
    // empty table.
    void entry(u64 sector, int slot, u8 type, u32 start, u32 count, u8 boot = 0) {
        std::vector<u8>& s = sectors[sector];
        if (s.empty()) s.assign(512, 0);
        u8* e = s.data() + 446 + 16 * slot;
        e[0] = boot;
        e[4] = type;
        // Copied bytewise because the field is not aligned: slot 0 has it at offset 454.
        memcpy(e + 8, &start, 4);
        memcpy(e + 12, &count, 4);
        s[510] = 0x55;
        s[511] = 0xaa;
    }
    static int read(void* ctx, u64 sector, u8* buffer) {
        auto* d = static_cast<fixture_disk*>(ctx);
        // Logged before the failure check, so failed reads count too.
        d->read_log.push_back(sector);
        if (d->fail_at >= 0 && u64(d->fail_at) == sector) return -5;
        EXPECT_LT(sector, d->capacity);
        auto it = d->sectors.find(sector);
        if (it == d->sectors.end()) memset(buffer, 0, 512);
        else memcpy(buffer, it->second.data(), 512);
        return 0;
    }
    // Gives one row per partition: number, type, start, count. An error becomes a single row
    // holding the sign-extended code, which no real partition can match.
    std::vector<std::vector<u64>> scan() {
        disk_partition_record parts[16];
        int n = mbr_partitions_scan(read, this, capacity, parts, 16);
        std::vector<std::vector<u64>> v;
        if (n < 0) return {{u64(s64(n))}};
        for (int i = 0; i < n; i++) v.push_back({parts[i].number, parts[i].type, parts[i].start, parts[i].count});
        return v;
    }
};

using table = std::vector<std::vector<u64>>;

TEST(partition_table_test, primaries_and_a_chain_of_logical_partitions) {
    fixture_disk d;
    d.entry(0, 0, 0x83, 2048, 8192, 0x80);
    // The container yields no row itself. Primaries keep their slot number, so slot 3 is partition
    // 4, and logical ones count from 5. Ranges that only touch are fine: partition 1 ends at
    // 10240, where partition 4 starts.
    d.entry(0, 1, 0x05, 20480, 30000);
    d.entry(0, 3, 0x82, 10240, 10240);
    d.entry(20480, 0, 0x83, 63, 1000);          // logical 5 at 20543
    d.entry(20480, 1, 0x05, 2048, 4096);        // next table at 22528
    d.entry(22528, 0, 0x0c, 63, 2000);          // logical 6 at 22591
    EXPECT_EQ(d.scan(), (table{{1, 0x83, 2048, 8192}, {4, 0x82, 10240, 10240}, {5, 0x83, 20543, 1000},
                               {6, 0x0c, 22591, 2000}}));
}

TEST(partition_table_test, bad_entries_are_dropped_and_chains_end) {
    struct row {
        const char* what;
        void (*build)(fixture_disk&);
        table expect;
    };
    const row rows[] = {
        {"no signature", [](fixture_disk& d) { d.sectors[0] = std::vector<u8>(512, 0); }, {}},
        {"overlap: the later entry goes",
         [](fixture_disk& d) {
             // Covers sectors 100 to 1099. The entry at 500 overlaps and goes, the one at 1100
             // stays and keeps number 3.
             d.entry(0, 0, 0x83, 100, 1000);
             d.entry(0, 1, 0x83, 500, 1000);
             d.entry(0, 2, 0x83, 1100, 10);
         },
         {{1, 0x83, 100, 1000}, {3, 0x83, 1100, 10}}},
        {"past the end, wrapping, starting in the table sector",
         [](fixture_disk& d) {
             d.entry(0, 0, 0x83, 99990, 20);
             // Start plus count wraps in 32 bits to 0xfffffffe.
             d.entry(0, 1, 0x83, 0xffffffff, 0xffffffff);
             d.entry(0, 2, 0x83, 0, 50);
             // Ends at exactly 100000, the capacity, which is still allowed.
             d.entry(0, 3, 0x83, 99000, 1000);
         },
         {{4, 0x83, 99000, 1000}}},
        {"a chain pointing back at itself ends",
         [](fixture_disk& d) {
             d.entry(0, 0, 0x05, 1000, 5000);
             d.entry(1000, 0, 0x83, 10, 100);
             // A start of 0 is relative to the container, so the link leads back to sector 1000.
             d.entry(1000, 1, 0x05, 0, 100);
         },
         {{5, 0x83, 1010, 100}}},
        {"a logical partition leaving its container goes",
         [](fixture_disk& d) {
             d.entry(0, 0, 0x05, 1000, 500);
             // Would run to sector 2010, while the container ends at 1500.
             d.entry(1000, 0, 0x83, 10, 1000);
         },
         {}},
        {"an extended container past the end is ignored",
         [](fixture_disk& d) {
             d.entry(0, 0, 0x0f, 99999, 2);
         },
         {}},
    };
    for (const row& r : rows) {
        fixture_disk d;
        // Gives sector 0 a valid empty table first. The row without a signature then replaces the
        // whole sector.
        d.entry(0, 0, 0, 0, 0);
        r.build(d);
        EXPECT_EQ(d.scan(), r.expect) << r.what;
        // Bounds the reads, so a chain that is followed round and round fails here even if its
        // rows come out right.
        EXPECT_LE(d.read_log.size(), size_t(3)) << r.what;
    }
    fixture_disk failing;
    failing.fail_at = 0;
    EXPECT_EQ(failing.scan(), (table{{u64(s64(-5))}}));
}

}  // namespace
}  // namespace kern
