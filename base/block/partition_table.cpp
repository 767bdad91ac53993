// Reading a disk's partition table from its first sector and the chain of extended tables.
#include "base/block/partition_table.h"

namespace kern {

namespace {

constexpr u32 entries_offset = 446;
constexpr u32 entry_size = 16;

struct raw_entry {
    u8 bootable, type;
    u32 start, count;
};

u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

bool has_signature(const u8* s) { return s[510] == 0x55 && s[511] == 0xaa; }

raw_entry entry_at(const u8* s, int i) {
    const u8* e = s + entries_offset + i * entry_size;
    return {e[0], e[4], le32(e + 8), le32(e + 12)};
}

bool is_extended(u8 type) { return type == 0x05 || type == 0x0f || type == 0x85; }

struct scan_state {
    disk_partition_record* out;
    int max, found;
    u64 capacity;
};

// Inside the disk, not in a table sector, and clear of every partition accepted so far.
bool acceptable(const scan_state* s, u64 start, u64 count, u64 table_sector) {
    if (!count || start <= table_sector || start >= s->capacity || count > s->capacity - start) return false;
    for (int i = 0; i < s->found; i++) {
        const disk_partition_record& p = s->out[i];
        if (start < p.start + p.count && p.start < start + count) return false;
    }
    return true;
}

void add(scan_state* s, u32 number, const raw_entry& e, u64 start) {
    if (s->found >= s->max) return;
    s->out[s->found++] = {number, e.type, u8(e.bootable == 0x80), start, e.count};
}

}  // namespace

int mbr_partitions_scan(partition_sector_reader read, void* context, u64 capacity, disk_partition_record* out,
                        int max) {
    u8 sector[partition_table_sector_size];
    if (int e = read(context, 0, sector)) return e;
    if (!has_signature(sector)) return 0;
    scan_state s = {out, max, 0, capacity};
    raw_entry primaries[4];
    for (int i = 0; i < 4; i++) primaries[i] = entry_at(sector, i);
    // Primaries first, so that a logical partition never displaces one.
    u64 extended_start = 0, extended_count = 0;
    for (int i = 0; i < 4; i++) {
        const raw_entry& e = primaries[i];
        if (!e.type || !e.count) continue;
        if (is_extended(e.type)) {
            if (!extended_start && e.start && e.start < capacity && e.count <= capacity - e.start) {
                extended_start = e.start;
                extended_count = e.count;
            }
            continue;
        }
        if (acceptable(&s, e.start, e.count, 0)) add(&s, u32(i + 1), e, e.start);
    }
    // The chain of extended tables: each one's second entry names the next, relative to the
    // extended partition's start; it must move forward inside the container, so it cannot loop.
    u64 table = extended_start;
    u32 number = 5;
    for (int step = 0; table && step < partition_logical_max; step++) {
        if (read(context, table, sector) || !has_signature(sector)) break;
        raw_entry logical = entry_at(sector, 0);
        raw_entry next = entry_at(sector, 1);
        if (logical.type && logical.count && !is_extended(logical.type)) {
            u64 start = table + logical.start;
            if (start + logical.count <= extended_start + extended_count && acceptable(&s, start, logical.count, table))
                add(&s, number, logical, start);
            number++;
        }
        if (!is_extended(next.type) || !next.start) break;
        u64 following = extended_start + next.start;
        if (following <= table || following >= extended_start + extended_count) break;
        table = following;
    }
    // In number order.
    for (int i = 1; i < s.found; i++)
        for (int j = i; j > 0 && out[j - 1].number > out[j].number; j--) {
            disk_partition_record t = out[j];
            out[j] = out[j - 1];
            out[j - 1] = t;
        }
    return s.found;
}

}  // namespace kern
