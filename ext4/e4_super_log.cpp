// The volume code's log lines and error reports, prefixed with the device's name.
#include <cstdarg>

#include "base/block/block_layer.h"
#include "base/lib/format.h"
#include "ext4/e4_vol_report.h"
#include "vfs/block/block_device.h"

namespace kern {

namespace {
const char* device_name(e4_fs_info* fs) {
    return fs && fs->device && fs->device->disk ? fs->device->disk->name : "?";
}
}  // namespace

void e4v_log(e4_fs_info* fs, const char* level, const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The level goes into the format itself: text from the disk never supplies one.
    char format[24];
    snprintf(format, sizeof format, "%sext4 (%%s): %%s\n", level);
    log_printf(format, device_name(fs), text);
}

void e4v_error(e4_fs_info* fs, const char* function, u32 line, const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log_printf(KERN_CRIT "ext4 error (device %s): %s:%u: %s\n", device_name(fs), function, line, text);
}

}  // namespace kern
