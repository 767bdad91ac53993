#pragma once
// The terminal layer's records, as far as the pseudo-terminal node file system and the least
// pseudo-terminal pair use them. There is no line discipline yet: the pair below moves raw
// bytes between its two sides and will give way to the terminal layer when it lands.
#include "base/types.h"

namespace kern {

constexpr u32 terminal_type_pty = 4;
constexpr u32 terminal_subtype_secondary = 2;

struct terminal_driver {
    u32 major;
    u32 minor_start;
    u32 type;
    u32 subtype;
};

struct terminal_record {
    int index;
    terminal_driver* driver;
    void* driver_data;  // the node's inode
};

// The multiplexer (5:2): each open makes a pair, whose secondary side is the node named by
// its index in the pseudo-terminal node file system (major 136, minor = index).
constexpr u32 pty_secondary_major = 136;
// Requests of the multiplexer side: the pair's index, and the lock that keeps the secondary
// from being opened until the owner has set it up (nonzero locks).
constexpr u32 pty_request_index = 0x80045430;
constexpr u32 pty_request_lock = 0x40045431;
constexpr u32 pty_ring_size = 4096;

extern const struct file_ops pty_mux_file_ops;
extern const struct file_ops pty_secondary_file_ops;
extern terminal_driver pty_secondary_driver;

}  // namespace kern
