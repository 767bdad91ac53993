/*
 * Pairs a packed event record with a table that describes its fields, so a filter can be tried on
 * known bytes. make fills one record, and fields links its twelve descriptors into a list at head.
 * The two meet only through the offsets and sizes written in the table, so a member that moves in
 * record needs its row changed too.
 */
#pragma once
// An event's fields for filter tests: every kind and numeric width, laid out after the common
// header, and records that fill them.
#include <cstring>
#include <string>

#include "base/lib/list.h"
#include "trace/trace_record.h"

namespace kern {
namespace filter_test {

struct __attribute__((packed)) record {
    trace_record_header header;
    s32 num;          // 12
    u8 small;         // 16
    u8 pad;
    u16 mid;          // 18
    u64 big;          // 20
    char comm[16];    // 28
    u32 name_loc;     // 44: offset | length << 16
    const char* ptr;  // 48
    u32 ip;           // 52
    u32 addr;         // 56
    s8 sb;            // 60
    u8 odd[3];        // 61
    s64 wide;         // 64
    char text[32];    // 72: the dynamic string's bytes
};
// Holds only with a 12-byte header and 4-byte pointers: text starts at 72 and adds 32.
static_assert(sizeof(record) == 104);

struct fields {
    trace_field_record f[12];
    list_node head;
    fields() {
        list_init(&head);
        struct spec {
            const char* name;
            const char* type;
            u32 kind, offset, size, is_signed;
        };
        static const spec all[] = {
            {"num", "int", 0, 12, 4, 1},
            {"small", "unsigned char", 0, 16, 1, 0},
            {"mid", "unsigned short", 0, 18, 2, 0},
            {"big", "u64", 0, 20, 8, 0},
            {"comm", "char[16]", 1, 28, 16, 0},
            {"name", "__data_loc char[]", 2, 44, 4, 0},
            {"ptr", "const char *", 3, 48, 4, 0},
            {"ip", "unsigned long", 4, 52, 4, 0},
            {"addr", "unsigned long", 4, 56, 4, 0},
            {"sb", "signed char", 0, 60, 1, 1},
            {"odd", "u8[3]", 0, 61, 3, 0},
            {"wide", "s64", 0, 64, 8, 1},
        };
        for (int i = 0; i < 12; i++) {
            f[i] = {};
            f[i].name = all[i].name;
            f[i].type = all[i].type;
            f[i].filter_kind = all[i].kind;
            f[i].offset = all[i].offset;
            f[i].size = all[i].size;
            f[i].is_signed = all[i].is_signed;
            list_add(&f[i].link, &head);  // newest first, as declarations build it
        }
    }
    // The list links point into this very object, so a copy's list would run through the
    // original's entries.
    fields(const fields&) = delete;
};

inline record make(s32 pid, s32 num, u8 small, u16 mid, u64 big, const char* comm, const char* name, const char* ptr,
                   s8 sb = 0, s64 wide = 0) {
    record r;
    memset(&r, 0, sizeof(r));
    r.header.type = 20;
    r.header.pid = pid;
    r.header.flags = 1;
    r.num = num;
    r.small = small;
    r.mid = mid;
    r.big = big;
    // A 16-character comm fills the array and leaves no terminator.
    strncpy(r.comm, comm, sizeof(r.comm));
    // Stops one byte short, so the zeroed last byte ends the string; longer names are cut to 31
    // characters.
    strncpy(r.text, name, sizeof(r.text) - 1);
    // The length counts the terminator: "abc" gives 72 | 4 << 16, which is 0x40048.
    r.name_loc = u32(offsetof(record, text)) | u32(strlen(r.text) + 1) << 16;
    r.ptr = ptr;
    r.sb = sb;
    r.wide = wide;
    return r;
}

}  // namespace filter_test
}  // namespace kern
