// The argument area of a new image: a fresh address space with a one-page stack region at the
// top of user space, filled with the file name, the environment and the arguments from the
// top down, one pinned page at a time.
//
//   0xc0000000  | 0 word | file name | environment strings | argument strings | ... (grows down)
//                                                              ^ argument top
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/process/resource_limit.h"
#include "core/signals/signal.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/space/commit.h"
#include "memory/space/fault.h"
#include "memory/space/mmap.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/exec/exec.h"
#include "vfs/exec/exec_internal.h"
#include "x86/paging/fixmap.h"
#include "x86/task/ldt.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// Builds the new program's argument area in a space that is not running yet. exec_mm_init makes
// the space and its first stack page, and the copy routines then push strings downwards from
// request->arg_top, pinning each target page and filling it through a temporary mapping. User and
// kernel strings go through the same strings_copy, with only the address limit differing. Until
// the spaces are exchanged, the pages are charged to the caller's old space.
constexpr u32 personality_read_implies_exec = 0x400000;
// One page below user_space_end, which is why exec_mm_init counts exactly one page.
constexpr uptr arg_region_start = 0xbffff000u;

bool kill_pending(task_record* t) { return fatal_signal_pending(t); }

// Copies count strings (user or kernel addresses) below the argument top, last first.
int strings_copy(int count, const char* const* array, exec_request* request) {
    task_record* self = current_task();
    address_space_record* space = request->new_space;
    page_record* mapped = nullptr;
    uptr mapped_at = 0;
    char* bounce = static_cast<char*>(sized_alloc(user_page, alloc_kernel));
    if (!bounce) return -enomem;
    int err = 0;
    // Going from last to first while moving down leaves the strings in array order: for "a", "b"
    // the bytes of "b" are placed first and "a" lands just below, where the argument top ends up.
    while (count-- > 0 && !err) {
        u32 word = 0;
        // Array entries are 4-byte words. Values above 0xfffff000 are the range of encoded errors
        // and cannot be strings.
        if (user_read_4(&array[count], &word) || word > 0xfffff000u) {
            err = -efault;
            break;
        }
        const char* str = reinterpret_cast<const char*>(uptr(word));
        // The length includes the terminating zero, so an empty string gives 1 and 0 is left to
        // mean an unreadable one.
        u32 length = u32(user_string_length(str, exec_string_max));
        if (!length) {
            err = -efault;
            break;
        }
        if (length > exec_string_max) {
            err = -e2big;
            break;
        }
        u32 pos = request->arg_top;
        request->arg_top -= length;
        u32 remaining = length;
        // Copying runs backwards from the end of the string, in step with the falling position.
        str += length;
        while (remaining) {
            if (kill_pending(self)) {
                err = -exec_restart_nohand;
                break;
            }
            voluntary_resched();
            u32 offset = pos & 0xfff;
            // A position on a page boundary means that the whole page below is free; an offset of
            // 0 would make no progress. From 0xbfffe010, a string of 0x30 bytes goes as 0x10 bytes
            // down to 0xbfffe000, then 0x20 down to 0xbfffdfe0.
            if (!offset) offset = 4096;
            u32 piece = remaining < offset ? remaining : offset;
            pos -= piece;
            str -= piece;
            remaining -= piece;
            uptr page_at = pos & ~uptr(0xfff);
            // The page stays pinned from one piece and one string to the next, so short strings
            // sharing a page need a single pin.
            if (!mapped || page_at != mapped_at) {
                page_record* page = nullptr;
                rw_sem_read(&space->region_sem);
                long n = user_pages_pin(self, space, pos, 1, true, true, &page, nullptr);
                rw_sem_release_read(&space->region_sem);
                if (n <= 0 || !page) {
                    err = -e2big;
                    break;
                }
                // Pinning below the region's start makes the stack grow, so its size is taken
                // again after each new page.
                region_record* r = request->stack_region;
                u32 size = u32(r->end - r->start);
                exec_arg_size_account(request, size / user_page);
                u32 limit = resource_limit_current(3);
                // An area up to exec_arg_area_small passes under any limit; a larger one may use a
                // quarter of it, so 8 MiB allows 2 MiB.
                if (size > exec_arg_area_small && limit != limit_infinity && size > limit / 4) {
                    // Only the new page is dropped here; the one before it is still in mapped and
                    // is dropped after the loop.
                    page_ref_drop(page);
                    err = -e2big;
                    break;
                }
                if (mapped) page_ref_drop(mapped);
                mapped = page;
                mapped_at = page_at;
            }
            // Through a kernel buffer: the user copy may fault and sleep, the page's temporary
            // mapping may not.
            if (copy_from_user_space(bounce, str, piece)) {
                err = -efault;
                break;
            }
            u8* k = static_cast<u8*>(temp_map_page(mapped));
            memcpy(k + (pos & 0xfff), bounce, piece);
            temp_unmap_page(mapped);
        }
    }
    if (mapped) page_ref_drop(mapped);
    object_free(bounce);
    return err;
}

}  // namespace

void exec_arg_size_account(exec_request* request, u32 pages) {
    // Only the difference is applied, so a repeated call with the same count changes nothing, and
    // going from 3 pages to 0 subtracts 3. A caller without a space of its own is charged nothing,
    // and nothing is recorded.
    s32 diff = s32(pages) - s32(request->stack_pages_accounted);
    address_space_record* old = current_task()->own_address_space;
    if (!diff || !old) return;
    request->stack_pages_accounted = pages;
    __atomic_fetch_add(&old->resident[resident_anon], diff, __ATOMIC_RELAXED);
}

// The request is filled in only after every step has succeeded. On failure all that was made is
// released here, and exec_run skips its own release of the space.
int exec_mm_init(exec_request* request) {
    task_record* self = current_task();
    address_space_record* space = address_space_alloc();
    if (!space) return -enomem;
    if (int err = ldt_copy_for_new_mm(self, space)) {
        address_space_put(space);
        return err;
    }
    region_record* r = region_record_alloc();
    if (!r) {
        address_space_put(space);
        return -enomem;
    }
    r->owner = space;
    r->start = arg_region_start;
    r->end = user_space_end;
    // These are the flags exec_args_setup chooses later, 0x100177 or 0x100173, with
    // exec_stack_setup_flags added. The two values differ in the execute bit, 0x4.
    r->flags = (self->personality & personality_read_implies_exec) ? 0x118177 : 0x118173;
    r->protection = region_page_protection(r->flags);
    rw_sem_write(&space->region_sem);
    int err = sechook_mmap_check(nullptr, 0, 0, 0, r->start, 1);
    if (!err) err = region_insert(space, r);
    rw_sem_release_write(&space->region_sem);
    if (err) {
        // The region never got into the space, so dropping the space would not free it.
        region_record_free(r);
        address_space_put(space);
        return err;
    }
    space->total_pages = space->stack_pages = 1;
    request->new_space = space;
    request->stack_region = r;
    // One zero word stays free at the very top: from 0xc0000000 the strings start below
    // 0xbffffffc.
    request->arg_top = u32(r->end) - sizeof(void*);
    return 0;
}

// A null array counts as empty. The terminating null is tested before the limit, so
// exec_strings_max - 1 strings are still accepted and one more gives -e2big.
int exec_count_strings(const char* const* user_array) {
    if (!user_array) return 0;
    task_record* self = current_task();
    for (s32 i = 0;; i++) {
        u32 word = 0;
        if (user_read_4(&user_array[i], &word) || word > 0xfffff000u) return -efault;
        if (!word) return i;
        if (i >= exec_strings_max - 1) return -e2big;
        if (kill_pending(self)) return -exec_restart_nohand;
        voluntary_resched();
    }
}

int exec_strings_copy(int count, const char* const* user_strings, exec_request* request) {
    return strings_copy(count, user_strings, request);
}

int exec_strings_copy_kernel(int count, const char* const* strings, exec_request* request) {
    thread_record* t = current_thread();
    u32 limit = t->user_address_limit;
    // Lets the user-copy routines accept kernel addresses. The old limit is put back whether or
    // not the copy succeeded.
    t->user_address_limit = ~0u;
    int err = strings_copy(count, strings, request);
    t->user_address_limit = limit;
    return err;
}

// Steps the argument top past the first string, which lies lowest; its bytes are not erased. With
// "sh" and "-c" the top moves 2 bytes to the zero and one more onto "-c". A count of 0 leaves
// everything as it is.
int exec_first_arg_remove(exec_request* request) {
    if (request->argc == 0) return 0;
    // The new space is not the running one yet: its bytes are read through the pinned page.
    address_space_record* space = request->new_space;
    task_record* self = current_task();
    for (;;) {
        page_record* page = nullptr;
        rw_sem_read(&space->region_sem);
        long n = user_pages_pin(self, space, request->arg_top, 1, false, true, &page, nullptr);
        rw_sem_release_read(&space->region_sem);
        if (n <= 0 || !page) return -efault;
        const u8* k = static_cast<const u8*>(temp_map_page(page));
        u32 off = request->arg_top & 0xfff;
        bool found = false;
        // If the page ends before the zero is found, the argument top is already at the start of
        // the next page, and the outer loop pins that one.
        while (off < 4096) {
            if (!k[off]) {
                found = true;
                break;
            }
            off++;
            request->arg_top++;
        }
        temp_unmap_page(page);
        page_ref_drop(page);
        if (found) break;
    }
    request->arg_top++;
    request->argc--;
    return 0;
}

int exec_interpreter_name_set(const char* name, exec_request* request) {
    if (request->interpreter_name != request->file_name) object_free(request->interpreter_name);
    // The request keeps its own copy, so the caller's buffer need not outlive this call;
    // exec_record_free releases the copy.
    request->interpreter_name = string_duplicate(name, alloc_kernel);
    return request->interpreter_name ? 0 : -enomem;
}

}  // namespace kern
