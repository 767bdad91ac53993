// Faults of file-backed regions: the page from the page cache, read in when missing. A page
// beyond the end of the file is a bus error, checked before and again after the page lock.
#include "memory/groups/memgroup.h"
#include "memory/cache/filemap_fault.h"

#include "core/signals/signal.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/readahead.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"

namespace kern {

u32 major_fault_counter = 0;

namespace {

constexpr u32 readahead_marker_bit = 18;
constexpr u32 mapped_miss_limit = 1000;
constexpr u32 mapped_miss_cutoff = 100;

u32 pages_in(const inode_record* inode) { return page_count_of_size(inode_size_read(inode)); }

void readahead_for_hit(region_record* r, open_file* f, page_record* page, u32 index) {
    if (r->flags & rf_random) return;
    readahead_state* ra = &f->readahead;
    if (ra->mapped_misses > 0) ra->mapped_misses--;
    if (page_flag_test(page, page_flag_bit(readahead_marker_bit)))
        readahead_on_marker(f->mapping, ra, f, page, index, ra->window_limit);
}

void readahead_for_miss(region_record* r, open_file* f, u32 index) {
    readahead_state* ra = &f->readahead;
    if ((r->flags & rf_random) || !ra->window_limit) return;
    if (r->flags & rf_sequential) {
        readahead_on_miss(f->mapping, ra, f, index, ra->window_limit);
        return;
    }
    if (ra->mapped_misses < mapped_miss_limit) ra->mapped_misses++;
    if (ra->mapped_misses > mapped_miss_cutoff) return;
    u32 size = readahead_memory_bound(ra->window_limit);
    ra->start = index > size / 2 ? index - size / 2 : 0;
    ra->size = size;
    ra->async_size = size / 4;
    readahead_submit(f->mapping, f, ra);
}

}  // namespace

int page_lock_for_fault(page_record* page, address_space_record* space, u32 flags) {
    if (flags & fault_flag_allow_retry) {
        if (flags & fault_flag_retry_nowait) return 0;
        rw_sem_release_read(&space->region_sem);
        if (flags & fault_flag_killable)
            page_unlock_wait_killable(page);
        else
            page_bit_clear_wait(page, pg_locked);
        return 0;
    }
    if (flags & fault_flag_killable) {
        if (page_lock_killable(page)) {
            rw_sem_release_read(&space->region_sem);
            return 0;
        }
        return 1;
    }
    page_lock(page);
    return 1;
}

u32 mapping_fault_handler(region_record* r, fault_request* req) {
    open_file* f = r->file;
    file_mapping_record* m = f->mapping;
    inode_record* inode = m->owner;
    u32 index = req->page_offset;
    if (index >= pages_in(inode)) return fault_bus_error;
    u32 ret = 0;
    page_record* page = page_cache_find(m, index);
    if (page) {
        readahead_for_hit(r, f, page, index);
    } else {
        readahead_for_miss(r, f, index);
        major_fault_counter++;
        memgroup_count_fault_event(r->owner, memgroup_major_fault_event);
        ret = fault_major;
    }
    for (;;) {
        if (!page) page = page_cache_find(m, index);
        if (!page) {
            // Not cached: read it in ourselves.
            page_record* fresh = pages_alloc(mapping_alloc_flags(m) | alloc_cold, 0);
            if (!fresh) return fault_oom;
            int err = page_cache_insert_lru(fresh, m, index, alloc_kernel);
            if (!err) err = m->ops && m->ops->read_page ? m->ops->read_page(f, fresh) : -eio;
            page_ref_drop(fresh);
            if (err == read_page_truncated || err >= 0 || err == -eexist) continue;
            return err == -enomem ? fault_oom : fault_bus_error;
        }
        if (!page_trylock(page) && !page_lock_for_fault(page, r->owner, req->flags)) {
            page_ref_drop(page);
            return ret | fault_retry;
        }
        if (page_mapping(page) != m) {
            // Cut off the file meanwhile: look again, without readahead.
            page_unlock_and_wake(page);
            page_ref_drop(page);
            page = nullptr;
            continue;
        }
        if (!page_flag_test(page, pg_uptodate)) {
            page_flag_clear(page, pg_error);
            int err = m->ops && m->ops->read_page ? m->ops->read_page(f, page) : -eio;
            if (!err) {
                page_bit_clear_wait(page, pg_locked);
                if (!page_flag_test(page, pg_uptodate)) err = -eio;
            }
            page_ref_drop(page);
            page = nullptr;
            if (!err || err == read_page_truncated) continue;
            f->readahead.window_limit >>= 2;
            return fault_bus_error;
        }
        if (index >= pages_in(inode)) {
            page_unlock_and_wake(page);
            page_ref_drop(page);
            return fault_bus_error;
        }
        req->page = page;
        return ret | fault_locked;
    }
}

namespace {
const region_operation_table file_region_ops = {
    .open = nullptr,
    .close = nullptr,
    .fault = mapping_fault_handler,
    .page_becomes_writable = nullptr,
    .remote_access = nullptr,
};
}  // namespace

int file_mmap_setup(open_file* file, region_record* r) {
    file_mapping_record* m = file->mapping;
    if (!m || !m->ops || !m->ops->read_page) return -enoexec;
    // Mapping a file is reading it, as far as its access time goes.
    if (!(file->status_flags & file_status_no_atime)) access_time_touch(&file->path);
    r->ops = &file_region_ops;
    r->flags |= rf_may_nonlinear;
    return 0;
}

int file_mmap_setup_readonly(open_file* file, region_record* r) {
    if ((r->flags & rf_shared) && (r->flags & rf_may_write)) return -einval;
    return file_mmap_setup(file, r);
}

}  // namespace kern
