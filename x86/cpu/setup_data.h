#pragma once
// The boot loader's setup-data list: blocks of typed data chained from the boot parameter
// block. Start-up walks the list once and records each block; the debug file system shows one
// directory per block (setup_data/N/type and setup_data/N/data) once it is first mounted.
#include "base/types.h"

namespace kern {

struct open_file;

// One recorded block: where its 16-byte header lies, and its type and payload length. The
// payload lies at address + 16.
struct setup_data_node {
    u64 address;
    u32 type;
    u32 length;
};

constexpr u32 setup_data_nodes_max = 32;
extern setup_data_node setup_data_nodes[setup_data_nodes_max];
extern u32 setup_data_node_count;

// Walks the list from `first` and records at most `max` blocks whose headers and payloads lie
// wholly in RAM the firmware map lists. Bounded: a list that comes back to a block, a header
// outside RAM, or more than `max` blocks ends the walk; a block whose payload leaves RAM (or
// whose end wraps) is skipped. Each of these gets an information line. Returns the count.
u32 setup_data_list_walk(u64 first, setup_data_node* out, u32 max);
// Start-up: the list the boot block names, into setup_data_nodes.
void setup_data_list_load(u64 first);

// The payload of the open file's node (its private data) from *position.
long setup_data_node_read(open_file* file, char* user_buffer, u32 count, s64* position);

// Called when the debug file system's instance is made: adds the directories of the blocks
// recorded (once).
void setup_data_debug_publish();
#if !KERN_IMAGE
void setup_data_debug_forget();  // host tests: the debug instance is gone
#endif

}  // namespace kern
