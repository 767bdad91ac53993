#pragma once
// The root device named on the command line, as a device number, and the start-up mount of
// the root file system on it.
#include "base/types.h"

namespace kern {

// Spellings of a root name (the fixed texts are here so tests and tools use the same):
//   part-uid=<8-4-4-4-12 hex>[/offset=<n>]   a partition by its identifier, or the one n after it
//   <major>:<minor>                           decimal numbers
//   <hex>                                     the external 32-bit encoding (801 is 8:1)
//   /dev/<disk>[<n>|<disk ending in a digit>p<n>]   a disk by name, or its partition n
//   /dev/ram0, /dev/netroot                   the first RAM disk (1:0), the network root (0:255)
constexpr char root_partition_prefix[] = "part-uid=";
constexpr char root_offset_suffix[] = "/offset=";
constexpr char root_dev_prefix[] = "/dev/";
constexpr char root_ram_name[] = "ram0";
constexpr char root_net_name[] = "netroot";
constexpr u32 root_net_device = 0x000000ff;
constexpr u32 root_ram_device = 0x00100000;

// Whether start-up waits for the root device to appear; a malformed partition name clears it.
extern bool root_wait_flag;

// The device number, or 0 when the name cannot be resolved.
u32 root_name_to_device(const char* name);
// 1 when the device is a partition whose identifier is exactly these 16 bytes.
int partition_uuid_match(u32 device, const void* uuid);

}  // namespace kern

namespace kern {

// What the command line says about the root: root=, rootfstype=, rootflags=, ro / rw and
// rootwait. Texts point into a copy the record owns.
struct root_options {
    char device[64];
    char fstype[32];
    char flags[128];
    bool read_only;  // "ro" (the default) or "rw"; the last one given counts
    bool wait;
};

// Reads the words of a command line of `length` bytes (it need not be terminated).
void root_options_parse(const char* line, u32 length, root_options* out);

// Start-up, first: an in-memory instance becomes the initial name space's root and the root
// and current directory of the initial context, with a node /dev/<name> for each registered
// disk. 0 or the error.
int root_first_mount();
// Start-up, then: makes /dev/root (the device named on the command line) in the first root,
// mounts it on root_mount_dir, moves that mount over / and makes it the root and the current
// directory of the initial context. 0 (also when no root is named), or the error.
constexpr char root_mount_dir[] = "/root";
constexpr char root_node_path[] = "/dev/root";
int root_mount_start(const root_options* options);

}  // namespace kern
