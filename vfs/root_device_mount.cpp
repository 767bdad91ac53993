// Start-up mount of the root file system on the device the command line names.
#include "base/block/block_layer.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "vfs/fs_context.h"
#include "vfs/fs_type.h"
#include "vfs/mount.h"
#include "vfs/root_device.h"
#include "vfs/superblock.h"

namespace kern {

namespace {

void copy_word(char* dst, u32 size, const char* src, u32 len) {
    u32 n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

bool word_is(const char* w, u32 len, const char* text) { return strlen(text) == len && memcmp(w, text, len) == 0; }

// "name=value": the value, or null when the word is not that option.
const char* value_of(const char* w, u32 len, const char* name, u32* vlen) {
    u32 n = u32(strlen(name));
    if (len <= n || memcmp(w, name, n) != 0 || w[n] != '=')
        return nullptr;
    *vlen = len - n - 1;
    return w + n + 1;
}

}  // namespace

void root_options_parse(const char* line, u32 length, root_options* out) {
    *out = {};
    out->read_only = true;
    u32 i = 0;
    while (i < length && line[i]) {
        while (i < length && line[i] == ' ')
            ++i;
        u32 start = i;
        while (i < length && line[i] && line[i] != ' ')
            ++i;
        const char* w = line + start;
        u32 len = i - start, vlen = 0;
        if (!len)
            continue;
        if (const char* v = value_of(w, len, "root", &vlen))
            copy_word(out->device, sizeof out->device, v, vlen);
        else if (const char* v2 = value_of(w, len, "rootfstype", &vlen))
            copy_word(out->fstype, sizeof out->fstype, v2, vlen);
        else if (const char* v3 = value_of(w, len, "rootflags", &vlen))
            copy_word(out->flags, sizeof out->flags, v3, vlen);
        else if (word_is(w, len, "ro"))
            out->read_only = true;
        else if (word_is(w, len, "rw"))
            out->read_only = false;
        else if (word_is(w, len, "rootwait"))
            out->wait = true;
    }
}

int root_mount_start(const root_options* options) {
    if (!options->device[0])
        return 0;
    root_wait_flag = options->wait;
    u32 device = root_name_to_device(options->device);
    u32 partition = 0;
    block_disk* disk = device ? block_disk_lookup(device, &partition) : nullptr;
    if (!disk || partition) {
        log_printf(KERN_ERR "root: cannot resolve \"%s\" to a disk\n", options->device);
        return -enodev;
    }
    static char data[128];
    snprintf(data, sizeof data, "%s", options->flags);
    u32 flags = options->read_only ? sb_read_only : 0;
    mount_public* m = nullptr;
    if (options->fstype[0]) {
        m = fstype_mount_by_name(options->fstype, flags, disk->name, data);
    } else {
        // Every type that needs a device, in the order they registered.
        m = err_ptr<mount_public>(-enodev);
        for (fs_type_record* t = fstype_list; t && is_err(m); t = t->next)
            if (t->flags & fstype_needs_device)
                m = fstype_mount_into(t, flags, disk->name, data);
    }
    if (is_err(m)) {
        log_printf(KERN_ERR "root: mounting %s (%u:%u) failed: %ld\n", disk->name, device >> 20, device & 0xfffff,
                   ptr_err(m));
        return int(ptr_err(m));
    }
    mount_make_longterm(m);
    path_pair root = {m, m->root};
    fs_context_set_root(&initial_fs_context, &root);
    fs_context_set_pwd(&initial_fs_context, &root);
    log_printf(KERN_INFO "root: %s mounted %s from %s (%u:%u)\n", m->sb->type ? m->sb->type->name : "?",
               (m->sb->flags & sb_read_only) ? "read-only" : "read-write", disk->name, device >> 20, device & 0xfffff);
    return 0;
}

}  // namespace kern
