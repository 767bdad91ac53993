#pragma once
// Dynamic clock devices: a clock a driver owns, published as a character device. A program
// opens the device and passes the open descriptor, encoded as a negative clock id, to the POSIX
// clock and timer calls; it may also read, poll, map and control the device. The driver may
// remove the clock while files are open: it is then gone, every later operation gives -19, and
// the driver's release callback runs once nothing refers to the clock any more.
#include "base/types.h"
#include "irq_time/timers/posix_timers.h"
#include "sched/waits/rwsem.h"
#include "vfs/files/char_device.h"

namespace kern {

struct dynamic_clock;
struct open_file;
struct inode_record;
struct region_record;
struct poll_table_record;
struct module_record;

// Every slot may be empty.
struct dynamic_clock_ops {
    module_record* owner;
    int (*adjust)(dynamic_clock* clock, time_adjust_record* record);
    int (*get_time)(dynamic_clock* clock, time_spec* out);
    int (*resolution)(dynamic_clock* clock, time_spec* out);
    int (*set_time)(dynamic_clock* clock, const time_spec* value);
    int (*timer_create)(dynamic_clock* clock, posix_timer_record* timer);
    int (*timer_delete)(dynamic_clock* clock, posix_timer_record* timer);
    void (*timer_get)(dynamic_clock* clock, posix_timer_record* timer, timer_setting* out);
    int (*timer_set)(dynamic_clock* clock, posix_timer_record* timer, int flags, const timer_setting* value,
                     timer_setting* old);
    int (*fasync)(dynamic_clock* clock, int descriptor, open_file* file, int on);
    long (*ioctl)(dynamic_clock* clock, u32 command, uptr argument);
    int (*mmap)(dynamic_clock* clock, region_record* region);
    int (*open)(dynamic_clock* clock, u32 file_mode);
    u32 (*poll)(dynamic_clock* clock, open_file* file, poll_table_record* table);
    int (*release)(dynamic_clock* clock);
    long (*read)(dynamic_clock* clock, u32 file_flags, char* user_buffer, u32 count);
};

// Embedded by the driver in its own record.
struct dynamic_clock {
    dynamic_clock_ops ops;
    chardev_object device;
    s32 refs;                  // atomic: the registration's and one per open file
    rw_semaphore_record sem;   // read side around every operation, write side to unregister
    u8 gone;
    void (*release)(dynamic_clock* clock);   // may be null
};

// The descriptor an id names and the id of a descriptor: the complement of the descriptor
// above the three low bits, which say 3 for this kind of id.
constexpr int dynamic_clock_id_of(int fd) { return int(u32(~fd) << 3) | 3; }
constexpr int dynamic_clock_descriptor_of(int id) { return ~(id >> 3); }
constexpr bool dynamic_clock_id(int id) { return id < 0 && (id & 7) == 3; }

int dynamic_clock_register(dynamic_clock* clock, u32 device_number);
void dynamic_clock_unregister(dynamic_clock* clock);

// The character device's file operations.
int dynamic_clock_open(inode_record* inode, open_file* file);
int dynamic_clock_release(inode_record* inode, open_file* file);
long dynamic_clock_read(open_file* file, char* user_buffer, u32 count, s64* position);
u32 dynamic_clock_poll(open_file* file, poll_table_record* table);
long dynamic_clock_ioctl(open_file* file, u32 command, uptr argument);
int dynamic_clock_mmap(open_file* file, region_record* region);
int dynamic_clock_fasync(int descriptor, open_file* file, int on);
extern const file_ops dynamic_clock_file_ops;

// The POSIX clock record of every dynamic id.
extern const posix_clock_ops dynamic_clock_posix_ops;

}  // namespace kern
