// One-write transaction files: a write hands the file a request, the file system answers in
// the same page, and reads return the answer. The page is the open file's private data:
//
//   | size (4) | data (up to 4092; a request at most 4091, so it stays terminated) |
#include "base/assertion.h"
#include "base/user_copy.h"
#include "memory/pages/page_alloc.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/simple_fs.h"

namespace kern {

constinit spinlock transaction_lock = SPINLOCK_INIT("transaction");

char* transaction_get(open_file* file, const char* user_buffer, u32 size) {
    if (size > transaction_limit)
        return err_ptr<char>(-efbig);
    auto* page = static_cast<transaction_page*>(page_get_zeroed(alloc_kernel));
    if (!page)
        return err_ptr<char>(-enomem);
    bool taken;
    {
        // Two writes on one open file: only the first gets a page.
        spinlock_guard g(&transaction_lock);
        taken = file->private_data != nullptr;
        if (!taken)
            file->private_data = page;
    }
    if (taken) {
        pages_free_by_address(page, 0);
        return err_ptr<char>(-ebusy);
    }
    // A fault leaves the page with the file (freed at release) and the answer empty.
    if (copy_from_user_space(page->data, user_buffer, size))
        return err_ptr<char>(-efault);
    return page->data;
}

void transaction_set(open_file* file, u32 size) {
    KERN_ASSERT(size <= sizeof(transaction_page::data));
    auto* page = static_cast<transaction_page*>(file->private_data);
    // The answer's bytes are visible before its size.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&page->size, size, __ATOMIC_RELEASE);
}

long transaction_read(open_file* file, char* user_buffer, u32 size, s64* position) {
    auto* page = static_cast<transaction_page*>(file->private_data);
    if (!page)
        return 0;
    return buffer_copy_to_user(user_buffer, size, position, page->data, __atomic_load_n(&page->size, __ATOMIC_ACQUIRE));
}

int transaction_release(inode_record*, open_file* file) {
    if (file->private_data)
        pages_free_by_address(file->private_data, 0);
    file->private_data = nullptr;
    return 0;
}

}  // namespace kern
