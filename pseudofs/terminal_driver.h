#pragma once
// Terminal drivers as the pseudo file systems see them: the device range a driver serves, its
// type, and the file of its own a driver may publish. No terminal layer registers drivers yet;
// the list and its mutex are kept here so that the driver listing and the per-driver files
// have what a terminal layer will hand them.
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct file_ops;
struct pifs_entry;

constexpr u32 terminal_type_system = 1;
constexpr u32 terminal_type_console = 2;
constexpr u32 terminal_type_serial = 3;
constexpr u32 terminal_type_pty = 4;
constexpr u32 terminal_subtype_primary = 1;
constexpr u32 terminal_subtype_secondary = 2;

struct terminal_driver {
    u32 major;
    u32 minor_start;
    u32 type;
    u32 subtype;
    const char* name;       // the driver's name (null: a default)
    const char* node_name;  // the base name of its device nodes
    u32 count;              // devices served from (major, minor_start) on; 0 counts as 1
    // A driver with file operations of its own gets a file named after it in the driver
    // directory; the entry is remembered here while it exists.
    const file_ops* info_ops;
    pifs_entry* info_entry;
    list_node link;  // in the list of registered drivers
};

// Adds a driver to the list (and publishes its file) / takes it off (and removes the file).
void terminal_driver_list_add(terminal_driver* driver);
void terminal_driver_list_remove(terminal_driver* driver);

// The per-driver files: made once for a driver with file operations, removed by name.
void pifs_terminal_drivers_register(terminal_driver* driver);
void pifs_terminal_drivers_unregister(terminal_driver* driver);

struct inode_record;
struct open_file;
struct text_iterator_ops;
// The driver listing: the built-in devices' four lines, then a line per major number each
// registered driver's range covers.
extern const text_iterator_ops pifs_terminal_drivers_ops;
int pifs_terminal_drivers_open(inode_record* inode, open_file* file);
// Start-up: the terminal directory, its driver directory and the listing.
int pifs_terminal_drivers_init();

}  // namespace kern
