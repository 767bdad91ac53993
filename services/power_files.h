#pragma once
// The power-management control files. Show handlers fill a 4096-byte page and return the
// length; store handlers return the count or a negative error.
#include "base/types.h"

namespace kern {

extern u32 sleep_async_enabled;

long sleep_state_show(char* page);
// A state's name (one trailing newline allowed): the on state or a supported sleep state is
// requested, an unsupported one accepted and ignored; the hibernation word -38, anything
// else -22.
long sleep_state_write(const char* text, size_t count);
long sleep_test_level_show(char* page);
long sleep_test_level_write(const char* text, size_t count);
long freeze_timeout_show(char* page);
long freeze_timeout_write(const char* text, size_t count);
long sleep_async_show(char* page);
long sleep_async_write(const char* text, size_t count);
long wakeup_count_show(char* page);
long wakeup_count_write(const char* text, size_t count);
long wake_lock_listing_show(char* page);
long wake_unlock_listing_show(char* page);
long wake_lock_store(const char* text, size_t count);
long wake_unlock_store(const char* text, size_t count);
int power_files_publish();

// The power-off key 'o' of the system-request table: queues the power-off on the first online
// CPU's worker.
int poweroff_key_register();
void poweroff_key_handler(int key);

}  // namespace kern
