#pragma once
// Tunables: a table entry names the stored value and the handler that turns it into text on
// read and parses text into it on write. Every handler takes (entry, write flag, user buffer,
// length in/out, position in/out) and returns 0 or a negative error; on success the length
// holds the bytes consumed or produced and the position advanced by them.
#include "base/types.h"
#include "sched/waits/wait.h"

namespace kern {

struct tunable_entry;
using tunable_handler = int (*)(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
using setting_handler = tunable_handler;

// A value's change counter: pollers of the file see one change per bump.
struct tunable_poll {
    s32 event;  // atomic
    wait_head_record wait;
};

// A table is an array of entries ended by one with a null name.
struct tunable_entry {
    const char* name;
    void* data;
    int max_length;  // bytes of the stored value (vector length x 4), or the string buffer size
    u16 mode;        // permission bits within 0666
    tunable_entry* child;
    tunable_handler handler;
    tunable_poll* poll;
    const void* bound_min;  // null: no limit
    const void* bound_max;
};

int setting_int_vector(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
int setting_int_vector_minmax(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
// As the bounded form, but a write without the administrator capability is refused (-1).
int setting_int_vector_minmax_admin(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
// Stored in ticks, shown in seconds, milliseconds or user ticks.
int setting_int_vector_seconds(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
int setting_int_vector_ms(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
int setting_int_vector_user_ticks(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
// Unsigned 32-bit elements; the limits (u32) are inclusive. A written element that is
// negative or outside the limits is skipped and keeps its value.
int setting_ulong_vector_minmax(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
int setting_ulong_vector_ms(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
int setting_string(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
int setting_refused(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
// A bitmap of max_length bits (data: unsigned long words) as ranges "0-3,5": a write at
// position 0 replaces it, a later one adds to it.
int setting_bitmap_list(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
// The range list of length bytes into out (bits bits, already cleared): 0 or -22.
int setting_bitmap_parse(const char* text, size_t length, unsigned long* out, u32 bits);
// The taint word as one number; a write (administrator only) adds its bits, never clears.
int setting_taint_write(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
// data: a process_id_record* slot; shows the process id in the reader's namespace, takes one
// (-3 when there is none) and swaps the reference.
int setting_kill_target_pid(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
// An integer vector whose written first element goes to the magic-key switch.
int setting_int_vector_reapply(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
extern int magic_key_enable;
void magic_key_switch(int enable);

// The binary call (slot 149): a 40-byte record naming a numeric path, old- and new-value buffers.
struct binary_setting_args {
    int* name;
    int name_length;
    void* old_value;
    size_t* old_length;
    void* new_value;
    size_t new_length;
    u32 reserved[4];
};
static_assert(sizeof(binary_setting_args) == 40);
long binary_setting_call(binary_setting_args* user_args);
// The binary call's converters: (file, old-value buffer, old length, new value, new length) ->
// the bytes put in the old-value buffer, or an error.
struct open_file;
long binary_setting_int_vector(open_file* file, void* old_value, size_t old_length, const void* new_value,
                               size_t new_length);
long binary_setting_ulong_vector(open_file* file, void* old_value, size_t old_length, const void* new_value,
                                 size_t new_length);
long binary_setting_string(open_file* file, void* old_value, size_t old_length, const void* new_value,
                           size_t new_length);
// 16 bytes from the text form (pairs of hexadecimal digits, dashes skipped); malformed text -5.
long binary_setting_uuid(open_file* file, void* old_value, size_t old_length, const void* new_value,
                         size_t new_length);
// The 2-byte address from and to "area.node" text; an area above 63 or a node above 1023 -5,
// a new value of other than 2 bytes -22.
long binary_setting_node_address(open_file* file, void* old_value, size_t old_length, const void* new_value,
                                 size_t new_length);

// One number of text (at most 21 characters with its sign, automatic base) ending at the end of
// the text or before one of the terminators: 0 with the text advanced, or -22.
int setting_parse_number(const char** text, size_t* left, u64* value, bool* negative, const char* terminators,
                         char* terminator);

// Skips blanks, tabs, line feeds and carriage returns.
void setting_skip_spaces(const char** text, size_t* left);
// The magnitude in decimal, with a minus sign when negative, into *out: as much as fits in
// *room (silently cut); both advance by what was put.
void setting_put_number(char** out, size_t* room, u64 value, bool negative);

// An element's conversion: a write (write != 0) turns sign and magnitude into the stored
// integer and returns nonzero when it does not fit; a read turns the stored integer into sign
// and magnitude. data is the core's conversion data (the entry, for the limits).
using setting_conversion = int (*)(bool* negative, u64* magnitude, s32* stored, int write, const void* data);
int setting_conv_int(bool* negative, u64* magnitude, s32* stored, int write, const void* data);
int setting_conv_int_minmax(bool* negative, u64* magnitude, s32* stored, int write, const void* data);
int setting_conv_seconds(bool* negative, u64* magnitude, s32* stored, int write, const void* data);
int setting_conv_ms(bool* negative, u64* magnitude, s32* stored, int write, const void* data);
int setting_conv_user_ticks(bool* negative, u64* magnitude, s32* stored, int write, const void* data);
// The vector cores behind the handlers: every written element is parsed and converted before
// any is stored. A null conversion is the plain one.
int setting_int_vector_core(void* data, tunable_entry* entry, int write, void* buffer, size_t* length, u64* position,
                            setting_conversion convert, const void* convert_data);
int setting_ulong_vector_core(void* data, tunable_entry* entry, int write, void* buffer, size_t* length,
                              u64* position, u64 multiplier, u64 divisor);

// The handlers the tree checks data and length of before registering an entry.
bool setting_handler_is_known(tunable_handler handler);

}  // namespace kern
