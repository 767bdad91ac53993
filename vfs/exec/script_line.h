#pragma once
// The first line of an interpreter script and the registration lines of registrable formats,
// parsed on plain bytes (outside input: every field is bounded).
#include "base/lib/list.h"
#include "base/types.h"
#include "vfs/exec/exec.h"

namespace kern {

struct direntry;
struct fs_type_record;
struct open_file;

struct script_line {
    char text[exec_header_bytes];
    char* interpreter;
    char* argument;  // null when the line has none; embedded blanks kept
};
// 0, or -8 when the header is no script (or names no interpreter).
int script_line_parse(const u8* header, script_line* out);
int script_format_load(exec_request* request, register_frame* frame);

// A registered rule.
constexpr u32 misc_enabled = 1u << 0;
constexpr u32 misc_magic = 1u << 1;
constexpr u32 misc_keep_credentials = 1u << 29;
constexpr u32 misc_open_descriptor = 1u << 30;
constexpr u32 misc_keep_first_arg = 1u << 31;
constexpr u32 misc_line_min = 11, misc_line_max = 256;

struct misc_format_entry {
    list_node link;
    u32 flags;
    u32 offset;
    u32 size;
    char* magic;
    char* mask;
    char* interpreter;
    char* name;
    direntry* control_entry;  // the rule's file; null when registered by the kernel or removed
    char line[];  // the registration line, then 8 spare delimiters
};

// Parses a line from a kernel buffer: a new entry, or -22 / -12 as an error value.
misc_format_entry* misc_format_parse_line(const char* line, u32 length);
misc_format_entry* misc_format_parse(const char* user_buffer, u32 length);
// Whether the rule takes a file with this header and name.
bool misc_format_matches(const misc_format_entry* e, const u8* header, const char* file_name);
// Registration into the list (-22 for a name already there) and removal. A rule with a
// control file is freed when the file's inode goes, one registered without a file at once.
int misc_format_add(misc_format_entry* e);
void misc_format_entry_remove(misc_format_entry* e);
// The control file system's part: its rule files are unique by name already.
void misc_format_insert(misc_format_entry* e);
void misc_format_file_drop(direntry* entry);
misc_format_entry* misc_format_find(const char* name);
// A command to the registry ("0", "1", "-1", a newline allowed): 0 done, -22 otherwise.
int misc_format_status_command(const char* text, u32 length);
int misc_format_entry_command(misc_format_entry* e, const char* text, u32 length);
// The rule's text as its file shows it; returns the length.
u32 misc_format_entry_show(const misc_format_entry* e, char* out, u32 size);
int misc_format_load(exec_request* request, register_frame* frame);
extern bool misc_formats_enabled;

// The control file system: a registration file, a status file and one file per rule; each
// takes "1" (enable), "0" (disable) or "-1" (remove) and reads back as text.
constexpr u32 misc_format_fs_magic = 0x42494e4d;
extern fs_type_record misc_format_fs_type;
direntry* misc_format_fs_mount(fs_type_record* type, u32 flags, const char* device_name, void* data);
long misc_format_register_write(open_file* file, const char* user_buffer, u32 length, s64* position);
long misc_format_status_write(open_file* file, const char* user_buffer, u32 length, s64* position);
long misc_format_entry_write(open_file* file, const char* user_buffer, u32 length, s64* position);
long misc_format_status_read(open_file* file, char* user_buffer, u32 length, s64* position);
long misc_format_entry_read(open_file* file, char* user_buffer, u32 length, s64* position);

}  // namespace kern
