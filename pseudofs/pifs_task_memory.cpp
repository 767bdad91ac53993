// Files that look into memory: a task's memory at positions equal to its virtual addresses,
// its page-frame map (one word per virtual page), and the system's two page-frame files (map
// counts and stable flag words, one word per physical frame).
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/process/process_id.h"
#include "core/process/task_access.h"
#include "core/process/task_address_space.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "memory/space/remote_access.h"
#include "pseudofs/pifs_task.h"
#include "sched/waits/rwsem.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/direntry.h"
#include "x86/paging/page_table.h"

namespace kern {

namespace {

// Moves bytes to and from a task's memory and builds arrays of 64-bit words about pages. The
// memory file binds to an address space at open and takes a user reference for each transfer,
// while the frame map looks its task up again on each read. Map reads fill a page-sized buffer
// through page-table callbacks and copy it out between walks. The two system files share one copy
// loop and differ in the function that makes the word. The right to see frame numbers is settled
// at open, not at read.
constexpr u32 page_bytes = 4096;
// Present in each word the frame map produces. 12 is the base-two logarithm of the page size, so
// an unmapped page reads as 0x0600000000000000.
constexpr u64 frame_shift_field = u64(12) << 55;
constexpr u64 frame_present = u64(1) << 63;
constexpr u64 frame_swapped = u64(1) << 62;

// The memory file keeps a structural reference only: a dead space is not kept alive by it.
int pifs_task_memory_open(inode_record* inode, open_file* file) {
    task_record* task = pifs_inode_task_get(inode);
    if (!task)
        return -esrch;
    // Attach level whatever the open mode: reading another task's memory is as strong as writing.
    address_space_record* space = task_address_space_for_access(task, task_access_attach);
    task_record_put(task);
    if (!space)
        return -esrch;
    if (is_err(space))
        return int(ptr_err(space));
    // Raised while the user reference from the lookup is still held, so the space cannot go away
    // in between. After the put below, this count is what the file holds.
    __atomic_fetch_add(&space->structural_count, 1, __ATOMIC_RELAXED);
    address_space_put(space);
    file->private_data = space;
    file->mode |= file_mode_unsigned_positions;
    return 0;
}

// Gives back the structural count taken at open.
int pifs_task_memory_release(inode_record*, open_file* file) {
    if (auto* space = static_cast<address_space_record*>(file->private_data))
        address_space_drop(space);
    return 0;
}

// Carries data in both directions through one kernel page. An error is returned only when nothing
// was moved; after partial progress the caller gets the byte count instead. The position moves by
// the same amount.
long pifs_task_memory_rw(open_file* file, char* user_buffer, u32 count, s64* position, bool write) {
    auto* space = static_cast<address_space_record*>(file->private_data);
    if (!space)
        return 0;
    // Allocated before the user reference is taken, so a failure here has no reference to undo.
    char* page = static_cast<char*>(sized_alloc(page_bytes, alloc_kernel));
    if (!page)
        return -enomem;
    // A user reference for the call only; none left: the space is gone.
    s32 users = __atomic_load_n(&space->user_count, __ATOMIC_RELAXED);
    // Raises the count only from a nonzero value; a plain increment could revive a space already
    // being torn down. A failed exchange reloads users, so the zero test runs again on the fresh
    // value.
    do {
        if (users == 0) {
            object_free(page);
            return 0;
        }
    } while (!__atomic_compare_exchange_n(&space->user_count, &users, users + 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));
    long moved = 0;
    uptr address = uptr(*position);
    while (count > 0) {
        // Steps are cut by size and not aligned to the target's pages: 10000 bytes go as 4096,
        // 4096 and 1808.
        u32 step = count < page_bytes ? count : page_bytes;
        if (write && copy_from_user_space(page, user_buffer, step)) {
            if (!moved)
                moved = -efault;
            break;
        }
        int done = remote_memory_access_space(space, address, page, int(step), write);
        if (done <= 0) {
            if (!moved)
                moved = -eio;
            break;
        }
        if (!write && copy_to_user_space(user_buffer, page, u32(done))) {
            if (!moved)
                moved = -efault;
            break;
        }
        // Reached only once both copies of the step are done, so a failed step is not counted.
        moved += done;
        address += uptr(done);
        user_buffer += done;
        count -= u32(done);
        // A short step means the remote side stopped early, so the loop ends with what it has.
        if (u32(done) < step)
            break;
    }
    if (moved > 0)
        *position += moved;
    address_space_put(space);
    object_free(page);
    return moved;
}

long pifs_task_memory_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    return pifs_task_memory_rw(file, user_buffer, count, position, false);
}
long pifs_task_memory_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    // The cast is sound because the shared loop only reads the user buffer when write is true.
    return pifs_task_memory_rw(file, const_cast<char*>(user_buffer), count, position, true);
}

// Page-frame map of a task.
struct frame_walk {
    u64* buffer;
    u32 used;
    u32 capacity;
    bool show_frames;  // frame numbers only for callers with capability 21
};

// Stores first and tests after, so the capacity must be at least 1 and the caller must stop on 1;
// one more put would write past the buffer.
int frame_put(frame_walk* w, u64 entry) {
    w->buffer[w->used++] = entry;
    return w->used == w->capacity ? 1 : 0;  // a full buffer stops the walk
}

int pifs_frame_map_hole(uptr start, uptr end, pagetable_walk_record* walk) {
    auto* w = static_cast<frame_walk*>(walk->private_data);
    // Pages without a page table still get a word each, which keeps the word's index equal to the
    // virtual page number.
    for (uptr a = start; a < end; a += page_bytes)
        if (frame_put(w, frame_shift_field))
            return 1;
    return 0;
}

int pifs_frame_map_range(u64* entry, uptr, uptr, pagetable_walk_record* walk) {
    auto* w = static_cast<frame_walk*>(walk->private_data);
    u64 pte = pte_read(entry);
    u64 word = frame_shift_field;
    if (!pte) {
    } else if (pte & 0x101) {
        // The 32-bit cast drops the attribute bits at the top: entry 0x8000000012345067 gives
        // frame 0x12345 and the word 0x8600000000012345. Without show_frames the present bit stays
        // and the frame reads as 0.
        word |= frame_present | (w->show_frames ? u32(pte >> 12) : 0);
    } else if (!(pte & 0x40)) {
        word |= frame_swapped | ((pte >> 32) & 0x3FFFFFFF);
    }
    return frame_put(w, word);
}

// The base pages of a huge page: consecutive frames from its head's.
int pifs_frame_map_huge(u64* entry, uptr mask, uptr start, uptr end, pagetable_walk_record* walk) {
    auto* w = static_cast<frame_walk*>(walk->private_data);
    u64 e = pte_read(entry);
    // The walk may enter in the middle of the huge page, so the frame is worked out from the
    // address: 0x5000 bytes past the head gives the head's frame plus 5.
    for (uptr a = start; a < end; a += page_bytes) {
        u64 word = frame_shift_field;
        if (e & 0x1) word |= frame_present | (w->show_frames ? u32(e >> 12) + u32((a & ~mask) >> 12) : 0);
        if (frame_put(w, word)) return 1;
    }
    return 0;
}

// Whether frame numbers are shown is the opener's right, kept in the file: a descriptor
// handed to (or kept across an identity change by) a less privileged reader gives it no more
// and no less than its opener had.
constexpr uptr frame_map_shows_frames = 1;

int pifs_frame_map_open(inode_record*, open_file* file) {
    // The pointer field carries the number 0 or 1, not an address, so there is nothing to free and
    // the file needs no release function.
    file->private_data = reinterpret_cast<void*>(capability_check(capability_sys_admin) ? frame_map_shows_frames : 0);
    return 0;
}

long pifs_frame_map_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    task_record* task = pifs_file_task_get(file);
    if (!task)
        return -esrch;
    // Only whole words can be read. Refusing a zero count also guarantees frame_put a capacity of
    // at least 1.
    if ((*position & 7) || (count & 7) || !count || *position < 0) {
        task_record_put(task);
        return -einval;
    }
    address_space_record* space = pifs_task_mm_get(task);
    task_record_put(task);
    if (is_err(space))
        return ptr_err(space);
    if (!space)
        return 0;
    u64* buffer = static_cast<u64*>(sized_alloc(page_bytes, alloc_kernel));
    if (!buffer) {
        address_space_put(space);
        return -enomem;
    }
    long total = 0;
    bool show_frames = reinterpret_cast<uptr>(file->private_data) == frame_map_shows_frames;
    // Address 0x08048000 is page 0x8048, whose word sits at position 0x40240.
    u64 vpage = u64(*position) / 8;
    constexpr u64 user_pages = user_space_end / page_bytes;
    while (count > 0 && vpage < user_pages) {
        frame_walk w = {buffer, 0, count / 8 < 512 ? count / 8 : 512, show_frames};
        uptr start = uptr(vpage * page_bytes);
        // Each walk stops at the next 2 MiB boundary, so it covers at most 512 pages, as many
        // words as the buffer holds. A start of 0x08048000 ends at 0x08200000, 440 pages on.
        uptr end = (start & ~uptr(0x1FFFFF)) + 0x200000;
        // The zero test catches an end that wrapped at the top of the address range.
        if (end > user_space_end || end == 0)
            end = user_space_end;
        pagetable_walk_record walk = {};
        walk.last_entry = pifs_frame_map_range;
        walk.hole = pifs_frame_map_hole;
        walk.huge_entry = pifs_frame_map_huge;
        walk.space = space;
        walk.private_data = &w;
        rw_sem_read(&space->region_sem);
        pagetable_range_walk(start, end, &walk);
        // Released before the copy below: writing to user memory can fault, and handling the fault
        // may need this same semaphore when a task reads its own map.
        rw_sem_release_read(&space->region_sem);
        // Without progress the loop would repeat the same walk for good.
        if (!w.used)
            break;
        u32 bytes = w.used * 8;
        if (copy_to_user_space(user_buffer, buffer, bytes)) {
            if (!total)
                total = -efault;
            break;
        }
        user_buffer += bytes;
        total += bytes;
        count -= bytes;
        // Advances by the words produced, so a walk cut short by a full buffer resumes at the next
        // page.
        vpage += w.used;
    }
    if (total > 0)
        *position += total;
    object_free(buffer);
    address_space_put(space);
    return total;
}

// The system's page frames.
u64 pifs_page_flags_encode(u32 pfn) {
    if (pfn >= page_frame_limit)
        return u64(1) << 20;
    const page_record* p = pfn_to_page(pfn);
    u32 f = p->flags;
    // Yields 0 or 1, ready to be shifted to its output place: record bit 13 goes to output bit 8.
    auto bit = [f](u32 n) { return u64((f >> n) & 1); };
    u64 w = f & 0xFF;
    w |= bit(13) << 8 | bit(18) << 9;
    if (p->map_count == -128)
        w |= u64(1) << 10;
    // Pages with bit 7 set are left out, as page_count_word also does not take their map_count for
    // a number of mappings.
    if (!bit(7) && p->map_count >= 0)
        w |= u64(1) << 11;
    uptr owner = uptr(p->owner);
    if (owner & 1)
        w |= u64(1) << 12;
    w |= bit(16) << 13 | bit(19) << 14 | bit(14) << 15 | bit(15) << 16 | bit(20) << 18;
    // Needs both low bits of the owner, so a page marked here has bit 12 set as well.
    if ((owner & 3) == 3)
        w |= u64(1) << 21;
    w |= bit(10) << 32 | bit(21) << 33;
    return w;
}

u64 page_count_word(u32 pfn) {
    if (pfn >= lowmem_frame_limit || pfn >= page_frame_limit)
        return 0;
    const page_record* p = pfn_to_page(pfn);
    // A free block's page keeps a marker in the field, not a count: it is mapped nowhere.
    if (((p->flags >> 7) & 1) || p->map_count < -1)
        return 0;
    // The field holds -1 for an unmapped page, which gives 0, and 2 gives 3.
    return u64(s64(p->map_count) + 1);
}

long frame_words_read(char* user_buffer, u32 count, s64* position, u64 (*word)(u32)) {
    if ((*position & 7) || (count & 7) || *position < 0)
        return -einval;
    // In 64 bits: the end of the frames must not wrap, and a start past it reads nothing.
    u64 end = u64(page_frame_limit) * 8;
    if (u64(*position) >= end)
        return 0;
    // With 0x40000 frames the file ends at 0x200000: a 64-byte read at 0x1ffff8 is cut to 8 bytes,
    // the last frame's word.
    if (u64(*position) + count > end)
        count = u32(end - u64(*position));
    u32 pfn = u32(u64(*position) / 8);
    long total = 0;
    for (u32 n = count / 8; n; n--, pfn++) {
        u64 w = word(pfn);
        if (copy_to_user_space(user_buffer + total, &w, 8)) {
            *position += total;
            return -efault;
        }
        total += 8;
    }
    *position += total;
    return total;
}

// The capability is tested here once; the read functions do not test it again.
int pifs_page_files_open(inode_record*, open_file*) { return capability_check(capability_sys_admin) ? 0 : -eperm; }

}  // namespace

long pifs_page_counts_read(open_file*, char* user_buffer, u32 count, s64* position) {
    return frame_words_read(user_buffer, count, position, page_count_word);
}
long pifs_page_flags_read(open_file*, char* user_buffer, u32 count, s64* position) {
    return frame_words_read(user_buffer, count, position, pifs_page_flags_encode);
}

const file_ops pifs_task_memory_file_ops = {.seek = pifs_fixed_size_seek,
                                            .read = pifs_task_memory_read,
                                            .write = pifs_task_memory_write,
                                            .open = pifs_task_memory_open,
                                            .release = pifs_task_memory_release};
const file_ops pifs_frame_map_file_ops = {
    .seek = seek_default_locked, .read = pifs_frame_map_read, .open = pifs_frame_map_open};
const file_ops pifs_page_counts_file_ops = {
    .seek = seek_default_locked, .read = pifs_page_counts_read, .open = pifs_page_files_open};
const file_ops pifs_page_flags_file_ops = {
    .seek = seek_default_locked, .read = pifs_page_flags_read, .open = pifs_page_files_open};

}  // namespace kern
