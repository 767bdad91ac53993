#pragma once
// Character special files reach their drivers through two tables: the region table records
// which ranges of device numbers a driver claimed (and hands out free majors), and the
// device-number map finds the object serving a number. Opening a character special file looks
// the object up, remembers it in the inode and swaps the driver's operations into the file.
#include "base/device_map.h"
#include "base/device_object.h"
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "sched/waits/mutex.h"

namespace kern {

struct file_ops;
struct inode_record;
struct open_file;
struct module_record;
struct text_iterator;
struct chardev_object;

struct chardev_region {
    chardev_region* next;
    u32 major;
    u32 base_minor;
    u32 minor_count;
    char name[64];
    chardev_object* object;
};

constexpr u32 chardev_major_slots = 255;

struct chardev_object {
    device_object obj;  // first: the object and the record share one address
    module_record* owner;
    const file_ops* ops;
    list_node inodes;
    u32 dev;
    u32 count;
};

extern chardev_region* chardev_major_table[chardev_major_slots];
extern sleeping_mutex chardev_mutex;
extern spinlock chardev_lock;
extern device_number_map chardev_devnum_map;
extern const device_object_type chardev_object_type_static;
extern const device_object_type chardev_object_type_dynamic;

// Regions.
chardev_region* chardev_region_register_core(u32 major, u32 base_minor, u32 count, const char* name);
int chardev_region_register(u32 from, u32 count, const char* name);
int chardev_region_alloc(u32* out, u32 base_minor, u32 count, const char* name);
void chardev_region_unregister(u32 from, u32 count);
chardev_region* chardev_region_remove(u32 major, u32 base_minor, u32 count);

// Whole registrations: a region and an object serving it.
int chardev_register_whole(u32 major, u32 base_minor, u32 count, const char* name, const file_ops* ops);
void chardev_unregister_whole(u32 major, u32 base_minor, u32 count, const char* name);

// Objects.
void chardev_object_init(chardev_object* cd, const file_ops* ops);
chardev_object* chardev_object_alloc();
int chardev_add(chardev_object* cd, u32 dev, u32 count);
void chardev_object_remove(chardev_object* cd);
chardev_object* chardev_object_get(chardev_object* cd);
void chardev_object_put(chardev_object* cd);

// The open path and the inode's end.
int chardev_open(inode_record* inode, open_file* file);
void chardev_inode_forget(inode_record* inode);

// One line per region of a major-table slot ("major name").
int chardev_list_show(text_iterator* it, u32 index);

// Map callbacks.
device_object* chardev_map_match(u32 dev, int* index, void* data);
int chardev_map_lock(u32 dev, void* data);
void chardev_module_probe(u32 dev);

// The operations every character special inode starts with: their open finds the driver.
extern const file_ops chardev_default_file_ops;

}  // namespace kern
