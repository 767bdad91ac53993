#pragma once
// The file-system type registry: every file system registers one record under its name;
// mounting finds it by name, loading its module on demand.
#include "base/lib/list.h"
#include "base/rwlock.h"
#include "base/types.h"

namespace kern {

struct direntry;
struct superblock_record;
struct module_record;
struct text_iterator;
struct inode_record;
struct open_file;

constexpr u32 fstype_needs_device = 0x1;
constexpr u32 fstype_binary_data = 0x2;
constexpr u32 fstype_has_subtype = 0x4;
constexpr u32 fstype_revalidate_jumps = 0x4000;
constexpr u32 fstype_renames_itself = 0x8000;

struct fs_type_record {
    const char* name;
    u32 flags;
    direntry* (*mount)(fs_type_record* type, u32 flags, const char* device_name, void* data);
    void (*kill_sb)(superblock_record* sb);
    module_record* owner;
    fs_type_record* next;
    list_node superblocks;
};

extern fs_type_record* fstype_list;
extern rwlock fstype_lock;

int fstype_register(fs_type_record* type);
int fstype_unregister(fs_type_record* type);
fs_type_record* fstype_find(const char* name);
bool fstype_module_get(fs_type_record* type);
void fstype_module_put(fs_type_record* type);
// The listing, one line per type: "nodev" for types without a device, a tab, the name.
int fstype_list_show(text_iterator* it, void* unused);
// Opens the type listing: a single-record text file shown by fstype_list_show.
int fstype_list_open(inode_record* inode, open_file* file);
// The cores of the type query (option 1 takes a kernel copy of the name).
int fstype_index_of(const char* name);
int fstype_name_at(u32 index, char* buffer, u32 size);
int fstype_count();

// The module requested for a type of unknown name: this prefix and the name, so that a name
// from user space can only ask for a file-system module.
constexpr const char fstype_module_prefix[] = "fs-";

}  // namespace kern
