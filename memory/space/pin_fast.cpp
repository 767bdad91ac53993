// Pinning a few user pages of the running task for a short use, as the user locks key a
// shared word by its page.
#include "memory/space/fault.h"

namespace kern {

long user_pages_pin_fast(uptr start, long count, bool write, page_record** pages) {
    start &= ~uptr(user_page - 1);
    uptr end = start + uptr(count) * user_page;
    if (count <= 0) return 0;
    if (end < start) return -efault;
    // The region semaphore keeps the tables and regions still while the pages are found.
    return user_pages_pin_current(start, count, write, pages);
}

}  // namespace kern
