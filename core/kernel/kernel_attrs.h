#pragma once
// System-wide state shown and changed through the kernel directory's attribute files.
#include "base/types.h"

namespace kern {

struct kernel_object;
struct kobj_attribute;

extern char event_helper_path[256];
extern u64 event_sequence_number;
extern u32 kernel_switch_word;

// A path of 255 bytes or less (a final line feed dropped): the count, else -2; -1 without
// the administrator capability.
long event_helper_store(kernel_object* obj, kobj_attribute* attr, const char* text, size_t count);
int kernel_attrs_publish();
// The image's note section, as the notes file shows it.
u32 note_section_size();

}  // namespace kern
