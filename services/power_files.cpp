// The power-management control files: sleep state, test level, freeze time-out, asynchronous
// suspend, wake-up count, wake locks, the display-wait files and the suspend statistics.
#include "base/init_calls.h"
#include "base/kernel_object.h"
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "base/wake_source.h"
#include "core/process/task_record.h"
#include "pseudofs/kofs.h"
#include "sched/waits/mutex.h"
#include "services/early_suspend.h"
#include "services/freezer.h"
#include "services/power_files.h"
#include "services/sleep_statistics.h"
#include "services/suspend.h"
#include "services/wake_lock.h"

namespace kern {

// Implements the control files as plain show and store functions, then wraps them in attributes
// that one init call publishes in a directory named power. A show function fills a page of 4096
// bytes and returns a length or an error; a store function returns the whole count when it accepts
// the text and an error otherwise. Names are matched up to the first newline, numbers go through
// one strict parser, and the rest is handed to the suspend, wake-up and wake-lock code.
u32 sleep_async_enabled = 1;

namespace {

constexpr char hibernation_word[] = "disk";

// The text up to its first newline.
u32 line_length(const char* text, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (text[i] == '\n') return u32(i);
    return u32(count);
}

bool name_matches(const char* name, const char* text, u32 length) {
    // Lengths must agree before the bytes are compared, so a prefix of a name does not match; a
    // null name matches nothing.
    return name && strlen(name) == length && memcmp(name, text, length) == 0;
}

// A list of names, the selected one in brackets when asked; the last space becomes a newline.
long names_show(char* page, const char* const* names, int count, int (*shown)(int), int selected) {
    long n = 0;
    for (int i = 0; i < count; i++) {
        if (!names[i] || (shown && !shown(i))) continue;
        // Names a and b with b selected give "a [b] "; the step after the loop turns that into 6
        // bytes ending in a newline.
        n += snprintf(page + n, 4096 - n, i == selected ? "[%s] " : "%s ", names[i]);
    }
    // With nothing printed there is no last space, and page[-1] must not be written.
    if (n) page[n - 1] = '\n';
    return n;
}

struct sleep_mutex_unfrozen_guard {
    sleep_mutex_unfrozen_guard() {
        task_record* self = current_task();
        // Set before blocking on the mutex, so the freezer need not wait for a task that sleeps
        // here while a suspend holds it.
        __atomic_fetch_or(&self->task_flags, task_flag_freezer_skip, __ATOMIC_SEQ_CST);
        mutex_acquire(&system_sleep_mutex);
    }
    ~sleep_mutex_unfrozen_guard() {
        // Cleared while the mutex is still held; after the release a new suspend could start and
        // pass over this running task.
        __atomic_fetch_and(&current_task()->task_flags, ~task_flag_freezer_skip, __ATOMIC_SEQ_CST);
        mutex_release(&system_sleep_mutex);
    }
};

// A decimal number, all of the text (one trailing newline allowed): 0 or -22.
int decimal(const char* text, u32* value) {
    // Signs are refused here, so +5 and -1 never reach the parser; empty text is refused too.
    if (!*text || *text == '+' || *text == '-') return -einval;
    return parse_uint32(text, 10, value) ? -einval : 0;
}

}  // namespace

long sleep_state_show(char* page) { return names_show(page, sleep_state_names, sleep_state_count, sleep_state_valid, -1); }

long sleep_state_write(const char* text, size_t count) {
    const u32 length = line_length(text, count);
    // A known word for a state that is not offered, so the error differs from that for unknown
    // text.
    if (name_matches(hibernation_word, text, length)) return -enosys;
    for (int state = 0; state < sleep_state_count; state++) {
        if (!name_matches(sleep_state_names[state], text, length)) continue;
        if (state == sleep_state_on || sleep_state_valid(state)) suspend_state_request(state);
        return long(count);
    }
    // Unknown text requests nothing: the display stays as it is.
    return -einval;
}

long sleep_test_level_show(char* page) {
    return names_show(page, sleep_test_level_names, sleep_test_level_count, nullptr, sleep_test_level);
}

long sleep_test_level_write(const char* text, size_t count) {
    const u32 length = line_length(text, count);
    // Held over the search and the store, so the level cannot change under a suspend that holds
    // the same mutex; both returns release it.
    sleep_mutex_unfrozen_guard g;
    for (int level = 0; level < sleep_test_level_count; level++) {
        if (!name_matches(sleep_test_level_names[level], text, length)) continue;
        sleep_test_level = level;
        return long(count);
    }
    return -einval;
}

long freeze_timeout_show(char* page) { return snprintf(page, 4096, "%u\n", freeze_timeout_ms); }

long freeze_timeout_write(const char* text, size_t count) {
    u32 v;
    if (int err = decimal(text, &v)) return err;
    freeze_timeout_ms = v;
    return long(count);
}

long sleep_async_show(char* page) { return snprintf(page, 4096, "%u\n", sleep_async_enabled); }

long sleep_async_write(const char* text, size_t count) {
    u32 v;
    // The range test runs only after a successful parse, as v may be unset otherwise.
    if (decimal(text, &v) || v > 1) return -einval;
    sleep_async_enabled = v;
    return long(count);
}

long wakeup_count_show(char* page) {
    u32 count;
    if (int err = wakeup_events_read_wait(&count)) return err;
    return snprintf(page, 4096, "%u\n", count);
}

long wakeup_count_write(const char* text, size_t count) {
    u32 v;
    // The value is meant to be one read from this file before. If wakeup_events_save turns it
    // down, the write fails just as malformed text does, and the caller has to read the count
    // again.
    if (decimal(text, &v) || !wakeup_events_save(v)) return -einval;
    return long(count);
}

long wake_lock_listing_show(char* page) { return wake_locks_show(page, true); }
long wake_unlock_listing_show(char* page) { return wake_locks_show(page, false); }

long wake_lock_store(const char* text, size_t count) {
    int err = wake_lock_write(text);
    // Success reports the full count: a smaller number would make a writer send the rest again.
    return err ? err : long(count);
}

long wake_unlock_store(const char* text, size_t count) {
    int err = wake_unlock_write(text);
    return err ? err : long(count);
}

namespace {

// The function is a template argument, so each one gets its own callback with the signature the
// attribute needs, and the show functions themselves stay free of kernel objects.
template <long (*show)(char*)>
long show_attr(kernel_object*, kobj_attribute*, char* page) {
    return show(page);
}
template <long (*store)(const char*, size_t)>
long store_attr(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    return store(text, count);
}

kobj_attribute state_attr = {{"state", 0644}, show_attr<sleep_state_show>, store_attr<sleep_state_write>};
kobj_attribute test_level_attr = {
    {"test_level", 0644}, show_attr<sleep_test_level_show>, store_attr<sleep_test_level_write>};
kobj_attribute freeze_timeout_attr = {
    {"freeze_timeout_ms", 0644}, show_attr<freeze_timeout_show>, store_attr<freeze_timeout_write>};
kobj_attribute async_attr = {{"async_suspend", 0644}, show_attr<sleep_async_show>, store_attr<sleep_async_write>};
kobj_attribute wakeup_count_attr = {
    {"wakeup_count", 0644}, show_attr<wakeup_count_show>, store_attr<wakeup_count_write>};
kobj_attribute wake_lock_attr = {{"wake_lock", 0644}, show_attr<wake_lock_listing_show>, store_attr<wake_lock_store>};
kobj_attribute wake_unlock_attr = {
    {"wake_unlock", 0644}, show_attr<wake_unlock_listing_show>, store_attr<wake_unlock_store>};
// No store function goes with mode 0444: this file and the two after it are read-only.
kobj_attribute sleep_wait_attr = {{"display_sleep_wait", 0444}, show_attr<display_sleep_wait_show>, nullptr};
kobj_attribute wake_wait_attr = {{"display_wake_wait", 0444}, show_attr<display_wake_wait_show>, nullptr};
kobj_attribute statistics_attr = {{"suspend_statistics", 0444}, show_attr<sleep_statistics_show>, nullptr};

// The list carries no count, so the null entry must stay last; a new attribute is not published
// until it is added before it.
kofs_attribute* power_attrs[] = {&state_attr.attr,        &test_level_attr.attr, &freeze_timeout_attr.attr,
                                 &async_attr.attr,        &wakeup_count_attr.attr, &wake_lock_attr.attr,
                                 &wake_unlock_attr.attr,  &sleep_wait_attr.attr,  &wake_wait_attr.attr,
                                 &statistics_attr.attr,   nullptr};

}  // namespace

int power_files_publish() {
    kernel_object* dir = kernel_object_create_and_add("power", nullptr);
    if (!dir) return -enomem;
    return kofs_attr_files_create(dir, power_attrs);
}
KERN_INIT_CALL(power_files_publish);

}  // namespace kern
