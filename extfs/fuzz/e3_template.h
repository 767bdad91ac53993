#pragma once
// Volumes that ext3 fuzz targets lay their input over: made once by mke2fs and debugfs (the
// format's own tools) in a temporary folder, then kept in memory; each input is the template
// with some of its blocks replaced, mounted from a memory file.
#include <string>
#include <vector>

#include "base/types.h"
#include "extfs/shared/tests/ext_child_lookup.h"

namespace kern {

struct mount_public;

struct e3_template {
    std::string dir;   // the temporary folder
    std::string path;  // the image in it
    std::vector<u8> image;
};

// Makes the folder and runs `script` there with IMG naming the image, then reads the image;
// false when anything fails.
bool e3_template_make(e3_template* t, const char* script);
// A debugfs request's output on the template image.
std::string e3_template_debugfs(const e3_template* t, const std::string& request);
// Removes the temporary folder (the image stays in memory).
void e3_template_discard(e3_template* t);
// The number after `key` in the text (0 when absent).
u64 e3_template_number_after(const std::string& text, const char* key);
// Where the inode lies: its byte offset in the image.
u64 e3_template_inode_offset(const e3_template* t, u32 ino);

// The image in the memory file, mounted as ext3 read-write with `options` (read-only when
// that fails): the mount, or null.
mount_public* e3_template_mount(const std::vector<u8>& image, const char* options);
// Unmounts, runs the grace-period callbacks and closes the device.
void e3_template_unmount(mount_public* m);
// Remounts the image as last written, read-only (null when it does not mount).
mount_public* e3_template_remount_read_only(const char* options);
// Once per process: the memory file and the log sink (verbose when the variable is set).
bool e3_template_init(const char* verbose_variable);
// Per input: the fresh fake machine; and after it (the attribute-block cache released with
// it), whether a kernel warning was raised.
bool e3_template_world();
bool e3_template_warned();

// One input: the fresh machine, `run` over the image, then a trap on a kernel warning.
void e3_template_input(const std::vector<u8>& image, void (*run)(const std::vector<u8>& image), const char* what);

// Entries looked up during one mount, put when it goes.
struct e3_template_held {
    std::vector<direntry*> entries;
    ~e3_template_held() {
        for (direntry* e : entries)
            direntry_put(e);
    }
    // The looked-up entry (negative when absent), or null on error.
    direntry* child(direntry* parent, const char* name) {
        direntry* e = direntry_alloc_named(parent, name);
        if (!e)
            return nullptr;
        e = ext_child_lookup(parent, e);
        if (e)
            entries.push_back(e);
        return e;
    }
};

}  // namespace kern
