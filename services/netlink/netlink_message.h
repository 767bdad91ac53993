#pragma once
// Netlink messages as the kernel builds and reads them: a 16-byte message header, the 4-byte
// generic header, then attributes (16-bit length counting their own 4-byte header, 16-bit
// type, payload padded to 4 bytes). Nested attributes are attributes whose payload is more
// attributes.
//
//   | length type flags seq port | cmd ver 0 | len type payload.. pad | len type ...
//     netlink header (16)          generic (4)  attribute
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct netlink_header {
    u32 length;  // whole message, headers included
    u16 type;    // the family's id
    u16 flags;
    u32 sequence;
    u32 port;    // sender's port; 0 from the kernel
};
static_assert(sizeof(netlink_header) == 16);

struct genl_header {
    u8 command;
    u8 version;
    u16 reserved;
};
static_assert(sizeof(genl_header) == 4);

struct netlink_attr {
    u16 length;  // header plus payload, padding not counted
    u16 type;
};
static_assert(sizeof(netlink_attr) == 4);

constexpr u32 netlink_headers_size = sizeof(netlink_header) + sizeof(genl_header);
constexpr u32 netlink_align(u32 n) { return (n + 3) & ~3u; }
constexpr u32 netlink_attr_size(u32 payload) { return netlink_align(sizeof(netlink_attr) + payload); }

// A message being built or queued: one allocation holding the headers and the payload.
struct netlink_message {
    list_node link;  // on an endpoint's queue
    u32 capacity;    // bytes of data
    u32 length;      // bytes used so far
    u8* data;
};

// Room for `payload` attribute bytes after the headers; null when it cannot be allocated.
netlink_message* netlink_message_alloc(u32 payload);
void netlink_message_free(netlink_message* msg);
// A copy for a second receiver; null when it cannot be allocated.
netlink_message* netlink_message_clone(const netlink_message* msg);
// Writes both headers (the length is set by finish).
void genl_message_put(netlink_message* msg, u16 family, u32 port, u32 sequence, u8 command, u8 version);
// Sets the message header's length to what was built.
void netlink_message_finish(netlink_message* msg);
inline netlink_header* netlink_message_header(netlink_message* msg) {
    return reinterpret_cast<netlink_header*>(msg->data);
}

// An attribute of `length` payload bytes (padding zeroed); null when it does not fit.
netlink_attr* netlink_attr_reserve(netlink_message* msg, u16 type, u32 length);
// 0, or -90 when it does not fit.
int netlink_attr_put(netlink_message* msg, u16 type, u32 length, const void* payload);
int netlink_attr_put_u32(netlink_message* msg, u16 type, u32 value);
// A nested attribute: start opens it, end sets its length to what was put in between.
netlink_attr* netlink_nest_start(netlink_message* msg, u16 type);
void netlink_nest_end(netlink_message* msg, netlink_attr* nest);

inline void* netlink_attr_data(const netlink_attr* a) {
    return const_cast<u8*>(reinterpret_cast<const u8*>(a) + sizeof(netlink_attr));
}
inline u32 netlink_attr_payload_length(const netlink_attr* a) { return a->length - sizeof(netlink_attr); }
inline u32 netlink_attr_u32(const netlink_attr* a) {
    u32 v;
    __builtin_memcpy(&v, netlink_attr_data(a), 4);
    return v;
}

// Walks `length` bytes of attributes into table[0..max_type] (the last of a type wins, types
// above max_type are skipped). min_lengths, when given, holds each type's least payload.
// 0, or -22 for an attribute shorter than its header, one that runs past the end, or one
// shorter than its type needs.
int netlink_attrs_parse(const void* attrs, u32 length, const netlink_attr** table, u32 max_type,
                        const u16* min_lengths);

}  // namespace kern
