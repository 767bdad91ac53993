// Building and reading netlink messages.
#include "services/netlink/netlink_message.h"

#include "base/lib/string.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

// Builds messages in a fixed-capacity buffer and parses received attributes without copying them.
// The message's length field is the write position: writing the headers sets it to 20, each
// attribute advances it by a multiple of 4, and finishing copies it into the wire header. So the
// order is allocate, headers, attributes, finish. Parsing yields pointers into the caller's
// buffer, which must outlive the table.
netlink_message* netlink_message_alloc(u32 payload) {
    // A payload near 4 GB would wrap the sum below.
    if (payload > 0x10000000) return nullptr;
    auto* msg = static_cast<netlink_message*>(sized_alloc(sizeof(netlink_message), alloc_kernel | alloc_zero));
    if (!msg) return nullptr;
    msg->capacity = netlink_headers_size + netlink_align(payload);
    msg->data = static_cast<u8*>(sized_alloc(msg->capacity, alloc_kernel | alloc_zero));
    if (!msg->data) {
        object_free(msg);
        return nullptr;
    }
    list_init(&msg->link);
    return msg;
}

void netlink_message_free(netlink_message* msg) {
    if (!msg) return;
    object_free(msg->data);
    object_free(msg);
}

netlink_message* netlink_message_clone(const netlink_message* msg) {
    // Capacity is 20 plus a multiple of 4, so the copy gets the same one: 28 gives a payload of 8
    // and again 28. Its link is fresh, so it can be queued separately.
    netlink_message* copy = netlink_message_alloc(msg->capacity - netlink_headers_size);
    if (!copy) return nullptr;
    memcpy(copy->data, msg->data, msg->length);
    copy->length = msg->length;
    return copy;
}

void genl_message_put(netlink_message* msg, u16 family, u32 port, u32 sequence, u8 command, u8 version) {
    auto* h = reinterpret_cast<netlink_header*>(msg->data);
    h->type = family;
    h->flags = 0;
    h->sequence = sequence;
    h->port = port;
    auto* g = reinterpret_cast<genl_header*>(msg->data + sizeof(netlink_header));
    g->command = command;
    g->version = version;
    g->reserved = 0;
    // Restarts the write position just after the headers, so attributes put earlier would be
    // overwritten.
    msg->length = netlink_headers_size;
}

void netlink_message_finish(netlink_message* msg) { netlink_message_header(msg)->length = msg->length; }

netlink_attr* netlink_attr_reserve(netlink_message* msg, u16 type, u32 length) {
    // The 16-bit length field also counts the 4-byte header, so 65531 payload bytes is the most.
    if (length > 0xffff - sizeof(netlink_attr)) return nullptr;
    u32 size = netlink_attr_size(length);
    // Comparing with the room left avoids a sum that could wrap; it relies on length never
    // exceeding capacity.
    if (size > msg->capacity - msg->length) return nullptr;
    auto* a = reinterpret_cast<netlink_attr*>(msg->data + msg->length);
    a->length = u16(sizeof(netlink_attr) + length);
    a->type = type;
    // Clears only the padding; the payload is the caller's to fill. For 5 payload bytes the
    // attribute length is 9, the space taken 12, and 3 bytes are cleared.
    memset(msg->data + msg->length + sizeof(netlink_attr) + length, 0, size - sizeof(netlink_attr) - length);
    msg->length += size;
    return a;
}

int netlink_attr_put(netlink_message* msg, u16 type, u32 length, const void* payload) {
    netlink_attr* a = netlink_attr_reserve(msg, type, length);
    if (!a) return -90;
    memcpy(netlink_attr_data(a), payload, length);
    return 0;
}

int netlink_attr_put_u32(netlink_message* msg, u16 type, u32 value) { return netlink_attr_put(msg, type, 4, &value); }

netlink_attr* netlink_nest_start(netlink_message* msg, u16 type) { return netlink_attr_reserve(msg, type, 0); }

void netlink_nest_end(netlink_message* msg, netlink_attr* nest) {
    // Measures from the nest's own header to the write position. A nest at offset 20 holding one
    // u32 ends at 32, giving 12.
    nest->length = u16(msg->data + msg->length - reinterpret_cast<u8*>(nest));
}

int netlink_attrs_parse(const void* attrs, u32 length, const netlink_attr** table, u32 max_type,
                        const u16* min_lengths) {
    // The table needs max_type + 1 slots; types that do not appear stay null.
    for (u32 i = 0; i <= max_type; i++) table[i] = nullptr;
    const u8* p = static_cast<const u8*>(attrs);
    u32 left = length;
    // Trailing bytes too few for a header are padding and end the walk.
    while (left >= sizeof(netlink_attr)) {
        netlink_attr a;
        memcpy(&a, p, sizeof a);
        if (a.length < sizeof(netlink_attr) || a.length > left) return -einval;
        if (a.type <= max_type) {
            if (min_lengths && a.length - sizeof(netlink_attr) < min_lengths[a.type]) return -einval;
            table[a.type] = reinterpret_cast<const netlink_attr*>(p);
        }
        u32 step = netlink_align(a.length);
        // The last attribute may lack its padding: with length 5 and 5 bytes left the step is 8,
        // and subtracting it would wrap left.
        if (step >= left) break;
        p += step;
        left -= step;
    }
    return 0;
}

}  // namespace kern
