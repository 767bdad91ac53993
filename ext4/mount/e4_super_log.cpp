// The volume code's log lines and error reports: formatted here, then handed to the file
// system's reports (which name the device and apply the error policy).
#include <cstdarg>

#include "base/lib/format.h"
#include "ext4/mount/e4_vol_report.h"

namespace kern {

void e4v_log(e4_fs_info* fs, const char* level, const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (fs && fs->sb) {
        e4_log_message(fs->sb, level, "%s", text);
        return;
    }
    // The level goes into the format itself: text from the disk never supplies one.
    char format[24];
    snprintf(format, sizeof format, "%sext4: %%s\n", level);
    log_printf(format, text);
}

void e4v_error(e4_fs_info* fs, const char* function, u32 line, const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (fs && fs->sb && fs->sb->private_data == fs) {
        e4_fs_error(fs->sb, function, line, "%s", text);
        return;
    }
    log_printf(KERN_CRIT "ext4 error: %s:%u: %s\n", function, line, text);
}

}  // namespace kern
