// The kernel directory's attribute files: the device-event sequence number and helper path,
// the profiler switch, the loaded-image flags, the crash reservation and note location, a
// read-only switch word and the image's own note section. Every change needs the administrator
// capability.
#include "core/kernel/kernel_attrs.h"

#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "core/identity/capability.h"
#include "core/kernel/profiler.h"
#include "pseudofs/kofs.h"
#include "services/crash_notes.h"
#include "services/new_kernel_image.h"

// The image's note: who built it and which release, in the standard note layout, so that tools
// reading the image file and readers of the notes file see the same bytes.
asm(".pushsection kern_notes, \"a\", @note\n"
    ".balign 4\n"
    ".long 2f - 1f\n"
    ".long 4f - 3f\n"
    ".long 1\n"
    "1: .asciz \"kern\"\n"
    "2: .balign 4\n"
    "3: .asciz \"0.1.0\"\n"
    "4: .balign 4\n"
    ".popsection\n");

extern "C" const char __start_kern_notes[];
extern "C" const char __stop_kern_notes[];

namespace kern {

char event_helper_path[256];
u64 event_sequence_number;
u32 kernel_switch_word;

namespace {

long event_sequence_show(kernel_object*, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%llu\n", static_cast<unsigned long long>(__atomic_load_n(&event_sequence_number, __ATOMIC_RELAXED)));
}

long event_helper_show(kernel_object*, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%s\n", event_helper_path);
}

long profiler_switch_show(kernel_object*, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%u\n", profiling_mode);
}

long profiler_switch_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    if (__atomic_load_n(&profiling_mode, __ATOMIC_RELAXED)) return -eexist;
    if (int err = profile_start_from_text(text, u32(count))) return err;
    return long(count);
}

long new_kernel_loaded_show(kernel_object*, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%d\n", __atomic_load_n(&loaded_new_kernel, __ATOMIC_RELAXED) ? 1 : 0);
}

long crash_kernel_loaded_show(kernel_object*, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%d\n", __atomic_load_n(&loaded_crash_kernel, __ATOMIC_RELAXED) ? 1 : 0);
}

long crash_reserve_size_show(kernel_object*, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%llu\n", static_cast<unsigned long long>(crash_reserve_size_get()));
}

long crash_reserve_size_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    u64 size = 0;
    if (int err = parse_uint64(text, 0, &size)) return err;
    if (int err = crash_reserve_shrink(size)) return err;
    return long(count);
}

long crash_info_note_show(kernel_object*, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%llx %x\n", static_cast<unsigned long long>(crash_info_note_physical()),
                    crash_info_note_max_size);
}

long kernel_flag_show(kernel_object*, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%u\n", kernel_switch_word);
}

kobj_attribute event_sequence_attr = {{"event_sequence", 0444}, event_sequence_show, nullptr};
kobj_attribute event_helper_attr = {{"event_helper", 0644}, event_helper_show, event_helper_store};
kobj_attribute profiler_attr = {{"profiling", 0644}, profiler_switch_show, profiler_switch_store};
kobj_attribute new_kernel_attr = {{"new_kernel_loaded", 0444}, new_kernel_loaded_show, nullptr};
kobj_attribute crash_kernel_attr = {{"crash_kernel_loaded", 0444}, crash_kernel_loaded_show, nullptr};
kobj_attribute crash_size_attr = {{"crash_reserve_size", 0644}, crash_reserve_size_show, crash_reserve_size_store};
kobj_attribute crash_note_attr = {{"crash_info_note", 0444}, crash_info_note_show, nullptr};
kobj_attribute kernel_flag_attr = {{"switch_word", 0444}, kernel_flag_show, nullptr};

long note_section_read(open_file*, kernel_object*, kofs_bin_attribute*, char* buffer, s64 offset, u32 count) {
    // The file layer holds reads inside the size the file was made with.
    memcpy(buffer, __start_kern_notes + offset, count);
    return long(count);
}

kofs_bin_attribute notes_attr = {.attr = {"notes", 0444}, .size = 0, .private_data = nullptr,
                                 .read = note_section_read, .write = nullptr, .map = nullptr};

kofs_attribute* kernel_attrs[] = {&event_sequence_attr.attr, &event_helper_attr.attr, &profiler_attr.attr,
                                  &new_kernel_attr.attr,     &crash_kernel_attr.attr,  &crash_size_attr.attr,
                                  &crash_note_attr.attr,     &kernel_flag_attr.attr,   nullptr};

}  // namespace

long event_helper_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    if (count + 1 > sizeof(event_helper_path)) return -enoent;
    memcpy(event_helper_path, text, count);
    event_helper_path[count] = 0;
    if (count && event_helper_path[count - 1] == '\n') event_helper_path[count - 1] = 0;
    return long(count);
}

u32 note_section_size() { return u32(__stop_kern_notes - __start_kern_notes); }

int kernel_attrs_publish() {
    if (int err = kofs_attr_files_create(kofs_kernel_object, kernel_attrs)) return err;
    notes_attr.size = note_section_size();
    return kofs_bin_file_create(kofs_kernel_object, &notes_attr);
}

}  // namespace kern
