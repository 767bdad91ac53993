// Per-task files that change the task: the two out-of-memory adjustments, the core-dump
// filter, the scheduler statistics and automatic-group files, the referenced-bit clearing,
// the security attributes, and the environment area read like the memory file.
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/security_hooks.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/process/task_address_space.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/signals/signal_records.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/reclaim/oom_kill.h"
#include "memory/reclaim/reclaim_trace.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "memory/space/remote_access.h"
#include "pseudofs/pifs_task.h"
#include "sched/classes/auto_group.h"
#include "sched/core/sched_stats.h"
#include "sched/waits/rwsem.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/text_iterator.h"
#include "x86/paging/page_table.h"

namespace kern {

// A short decimal integer from user space: at most 12 bytes, white space around it stripped.
int pifs_small_int_parse_text(const char* bytes, u32 count, s32* value) {
    char text[13] = {};
    u32 n = count < 12 ? count : 12;
    memcpy(text, bytes, n);
    text[n] = 0;
    while (n && is_blank(text[n - 1]))
        text[--n] = 0;
    const char* start = skip_blanks(text);
    return parse_int32(start, 10, value);
}

int pifs_small_int_parse(const char* user_buffer, u32 count, s32* value) {
    char text[12];
    u32 n = count < 12 ? count : 12;
    if (copy_from_user_space(text, user_buffer, n))
        return -efault;
    return pifs_small_int_parse_text(text, n, value);
}

// The old scale (-17 disables, -16..15) and the new one (-1000..1000) are one setting: each
// write stores both.
s32 pifs_oom_old_from_score(s32 score) { return score == oom_adjust_min ? -17 : score * 15 / 1000; }
s32 pifs_oom_score_from_old(s32 old) { return old == 15 ? oom_adjust_max : old * 1000 / 17; }

namespace {

long oom_adjust_store(open_file* file, s32 value, bool old_scale) {
    task_record* t = pifs_file_task_get(file);
    if (!t)
        return -esrch;
    long r = 0;
    address_space_record* space = task_address_space_get(t);
    if (!space) {
        task_record_put(t);
        return -einval;
    }
    address_space_put(space);
    bool resource = capability_check(capability_sys_resource);
    {
        rwlock_read_guard list(&task_list_lock);
        if (!t->handler_table || !t->signal_record) {
            r = -esrch;
        } else {
            spinlock_irqsave_guard g(&t->handler_table->lock);
            process_signal_record* s = t->signal_record;
            if (old_scale) {
                if (value < s->oom_adjust && !resource) {
                    r = -eacces;
                } else {
                    s->oom_adjust = value;
                    s->oom_score_adjust = pifs_oom_score_from_old(value);
                }
            } else {
                if (value < s->oom_score_adjust_min && !resource) {
                    r = -eacces;
                } else {
                    s->oom_score_adjust = value;
                    if (task_capability_test_quiet_init_ns(current_task(), capability_sys_resource))
                        s->oom_score_adjust_min = value;
                    s->oom_adjust = pifs_oom_old_from_score(value);
                }
            }
            if (!r) tracepoint_fire(tracepoint_oom_adjust, static_cast<const task_record*>(t), s->oom_score_adjust);
        }
    }
    task_record_put(t);
    return r;
}

s32 oom_value_read(open_file* file, bool old_scale, bool* gone) {
    task_record* t = pifs_file_task_get(file);
    *gone = !t;
    if (!t)
        return 0;
    s32 v = old_scale ? -17 : oom_adjust_min;
    {
        rwlock_read_guard list(&task_list_lock);
        if (t->handler_table && t->signal_record) {
            spinlock_irqsave_guard g(&t->handler_table->lock);
            v = old_scale ? t->signal_record->oom_adjust : t->signal_record->oom_score_adjust;
        }
    }
    task_record_put(t);
    return v;
}

long small_text_read(char* user_buffer, u32 count, s64* position, const char* text) {
    u32 len = u32(strlen(text));
    if (*position < 0)
        return -einval;
    if (*position >= s64(len))
        return 0;
    u32 n = len - u32(*position);
    if (n > count)
        n = count;
    if (copy_to_user_space(user_buffer, text + *position, n))
        return -efault;
    *position += n;
    return long(n);
}

long oom_read(open_file* file, char* user_buffer, u32 count, s64* position, bool old_scale) {
    bool gone;
    s32 v = oom_value_read(file, old_scale, &gone);
    if (gone)
        return -esrch;
    char text[16];
    snprintf(text, sizeof(text), "%d\n", v);
    return small_text_read(user_buffer, count, position, text);
}

long pifs_oom_bias_old_read(open_file* f, char* b, u32 c, s64* p) { return oom_read(f, b, c, p, true); }
long pifs_oom_bias_read(open_file* f, char* b, u32 c, s64* p) { return oom_read(f, b, c, p, false); }

bool old_scale_noticed;

long pifs_oom_bias_old_write(open_file* file, const char* user_buffer, u32 count, s64*) {
    s32 v;
    if (int err = pifs_small_int_parse(user_buffer, count, &v))
        return err;
    if ((v < -16 || v > 15) && v != -17)
        return -einval;
    if (!__atomic_exchange_n(&old_scale_noticed, true, __ATOMIC_RELAXED))
        log_printf(KERN_NOTICE "%.16s (%d): the old out-of-memory scale is kept for old programs; use the "
                               "score adjustment instead\n",
                   current_task()->command_name, current_task()->id_number);
    long r = oom_adjust_store(file, v, true);
    return r ? r : long(count);
}

long pifs_oom_bias_write(open_file* file, const char* user_buffer, u32 count, s64*) {
    s32 v;
    if (int err = pifs_small_int_parse(user_buffer, count, &v))
        return err;
    if (v < oom_adjust_min || v > oom_adjust_max)
        return -einval;
    long r = oom_adjust_store(file, v, false);
    return r ? r : long(count);
}

// The filter is bits 2..8 of the space's flag word, shown and written as bits 0..6.
constexpr u32 dump_filter_shift = 2;
constexpr u32 dump_filter_bits = 0x7f;

long pifs_dump_filter_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    task_record* t = pifs_file_task_get(file);
    if (!t)
        return -esrch;
    address_space_record* s = task_address_space_get(t);
    task_record_put(t);
    if (!s)
        return 0;
    u32 filter = (__atomic_load_n(&s->flags, __ATOMIC_RELAXED) >> dump_filter_shift) & dump_filter_bits;
    address_space_put(s);
    char text[16];
    snprintf(text, sizeof(text), "%08x\n", filter);
    return small_text_read(user_buffer, count, position, text);
}

long pifs_dump_filter_write(open_file* file, const char* user_buffer, u32 count, s64*) {
    char text[13] = {};
    u32 n = count < 12 ? count : 12;
    if (copy_from_user_space(text, user_buffer, n))
        return -efault;
    char* end = nullptr;
    u32 value = u32(strtoul(text, &end, 0));
    if (end == text || !end)
        return -einval;
    if (*end == '\n')
        end++;
    task_record* t = pifs_file_task_get(file);
    if (!t)
        return -esrch;
    address_space_record* s = task_address_space_get(t);
    task_record_put(t);
    if (!s)
        return -esrch;
    for (u32 bit = 0; bit < 7; bit++) {
        u32 flag = 1u << (bit + dump_filter_shift);
        if (value & (1u << bit))
            __atomic_fetch_or(&s->flags, flag, __ATOMIC_RELAXED);
        else
            __atomic_fetch_and(&s->flags, ~flag, __ATOMIC_RELAXED);
    }
    address_space_put(s);
    return long(end - text);
}

int adjust_open(inode_record*, open_file*) { return 0; }

long sched_stats_write(open_file* file, const char*, u32 count, s64*) {
    task_record* t = pifs_file_task_get(file);
    if (!t)
        return -esrch;
    task_sched_stats_reset(t);
    task_record_put(t);
    return long(count);
}

long pifs_task_write_e(open_file* file, const char* user_buffer, u32 count, s64*) {
    s32 nice;
    if (int err = pifs_small_int_parse(user_buffer, count, &nice))
        return err;
    task_record* t = pifs_file_task_get(file);
    if (!t)
        return -esrch;
    int r = auto_group_set_nice(t, nice);
    task_record_put(t);
    return r ? r : long(count);
}

// Referenced-bit clearing.
struct refbits_walk {
    bool any;
};

int pifs_refbits_clear_range(u64* entry, uptr, uptr, pagetable_walk_record* walk) {
    u64 pte = pte_read(entry);
    if (!pte_is_present(pte))
        return 0;
    // The accessed bit lives in the low word: clear it without racing the hardware's writes.
    __atomic_fetch_and(reinterpret_cast<u32*>(entry), ~u32(pte_accessed), __ATOMIC_RELAXED);
    u64 frame = pte_frame(pte);
    if (frame < page_frame_limit)
        __atomic_fetch_and(&pfn_to_page(u32(frame))->flags, ~page_flag(pg_referenced), __ATOMIC_RELAXED);
    static_cast<refbits_walk*>(walk->private_data)->any = true;
    return 0;
}

long pifs_refbits_clear_write(open_file* file, const char* user_buffer, u32 count, s64*) {
    s32 kind;
    if (int err = pifs_small_int_parse(user_buffer, count, &kind))
        return err;
    if (kind < 1 || kind > 3)
        return -einval;
    task_record* t = pifs_file_task_get(file);
    if (!t)
        return -esrch;
    address_space_record* s = task_address_space_get(t);
    task_record_put(t);
    if (!s)
        return long(count);
    refbits_walk w = {false};
    rw_sem_read(&s->region_sem);
    for (region_record* r = s->first_region; r; r = r->next) {
        if (r->flags & rf_huge)
            continue;
        if ((kind == 2 && r->file) || (kind == 3 && !r->file))
            continue;
        pagetable_walk_record walk = {};
        walk.last_entry = pifs_refbits_clear_range;
        walk.space = s;
        walk.private_data = &w;
        pagetable_range_walk(r->start, r->end, &walk);
    }
    if (w.any)
        mm_tlb_flush(s);
    rw_sem_release_read(&s->region_sem);
    address_space_put(s);
    return long(count);
}

// The environment area, like the memory file over it.
long pifs_env_area_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    auto* space = static_cast<address_space_record*>(file->private_data);
    if (!space || *position < 0)
        return 0;
    s32 users = __atomic_load_n(&space->user_count, __ATOMIC_RELAXED);
    do {
        if (users == 0)
            return 0;
    } while (!__atomic_compare_exchange_n(&space->user_count, &users, users + 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));
    char* page = static_cast<char*>(sized_alloc(4096, alloc_kernel));
    if (!page) {
        address_space_put(space);
        return -enomem;
    }
    long moved = 0;
    uptr env_start = space->env_start, env_end = space->env_end;
    while (count > 0) {
        u64 at = u64(env_start) + u64(*position);
        if (at >= env_end)
            break;
        u32 step = count < 4096 ? count : 4096;
        if (u64(step) > env_end - at)
            step = u32(env_end - at);
        int done = remote_memory_access_space(space, uptr(at), page, int(step), false);
        if (done <= 0)
            break;
        if (copy_to_user_space(user_buffer, page, u32(done))) {
            if (!moved)
                moved = -efault;
            break;
        }
        moved += done;
        *position += done;
        user_buffer += done;
        count -= u32(done);
        if (u32(done) < step)
            break;
    }
    object_free(page);
    address_space_put(space);
    return moved;
}

// The check and the take of the address space under the credential-change mutex: an exec of
// a set-user-id program between them would hand the caller the new program's environment.
int env_open(inode_record* inode, open_file* file) {
    task_record* task = pifs_inode_task_get(inode);
    if (!task)
        return -esrch;
    process_signal_record* sig = task->signal_record;
    if (!sig) {
        task_record_put(task);
        return -esrch;
    }
    if (int err = mutex_acquire_killable(&sig->creds_change_mutex)) {
        task_record_put(task);
        return err;
    }
    address_space_record* space = pifs_task_mm_get(task);
    mutex_release(&sig->creds_change_mutex);
    task_record_put(task);
    if (!space)
        return 0;
    if (is_err(space))
        return int(ptr_err(space));
    __atomic_fetch_add(&space->structural_count, 1, __ATOMIC_RELAXED);
    address_space_put(space);
    file->private_data = space;
    return 0;
}

int env_release(inode_record*, open_file* file) {
    if (auto* space = static_cast<address_space_record*>(file->private_data))
        address_space_drop(space);
    return 0;
}

// Security attributes: the name of the file names the attribute.
long pifs_attr_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    task_record* t = pifs_file_task_get(file);
    if (!t)
        return -esrch;
    char* value = nullptr;
    direntry* d = file->path.entry;
    int len = sechook_task_attr_get(t, d->name.name, &value);
    task_record_put(t);
    if (len < 0)
        return len;
    char text[256];
    u32 n = u32(len) < sizeof(text) - 1 ? u32(len) : u32(sizeof(text) - 1);
    memcpy(text, value, n);
    text[n] = 0;
    object_free(value);
    return small_text_read(user_buffer, count, position, text);
}

long pifs_attr_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    if (*position != 0)
        return -einval;
    if (count > 4096)
        count = 4096;
    task_record* t = pifs_file_task_get(file);
    if (!t)
        return -esrch;
    char* page = static_cast<char*>(sized_alloc(4096, alloc_kernel));
    long r = -enomem;
    if (page) {
        r = copy_from_user_space(page, user_buffer, count) ? -efault : 0;
        process_signal_record* s = t->signal_record;
        if (!r && !s)
            r = -esrch;
        if (!r && !(r = mutex_acquire_signalable(&s->creds_change_mutex))) {
            r = sechook_task_attr_set(t, file->path.entry->name.name, page, count);
            mutex_release(&s->creds_change_mutex);
        }
        object_free(page);
    }
    task_record_put(t);
    return r;
}

}  // namespace

const file_ops pifs_oom_old_file_ops = {
    .seek = pifs_fixed_size_seek, .read = pifs_oom_bias_old_read, .write = pifs_oom_bias_old_write, .open = adjust_open};
const file_ops pifs_oom_score_adj_file_ops = {
    .seek = pifs_fixed_size_seek, .read = pifs_oom_bias_read, .write = pifs_oom_bias_write, .open = adjust_open};
const file_ops pifs_dump_filter_file_ops = {
    .seek = pifs_fixed_size_seek, .read = pifs_dump_filter_read, .write = pifs_dump_filter_write, .open = adjust_open};
const file_ops pifs_sched_file_ops = {.seek = text_seek, .read = text_read, .write = sched_stats_write,
                                      .open = pifs_task_text_open, .release = text_single_release};
const file_ops pifs_auto_group_file_ops = {.seek = text_seek, .read = text_read, .write = pifs_task_write_e,
                                           .open = pifs_task_text_open, .release = text_single_release};
const file_ops pifs_clear_refs_file_ops = {.seek = pifs_fixed_size_seek, .write = pifs_refbits_clear_write,
                                           .open = adjust_open};
const file_ops pifs_env_file_ops = {
    .seek = pifs_fixed_size_seek, .read = pifs_env_area_read, .open = env_open, .release = env_release};
const file_ops pifs_attr_file_ops = {
    .seek = pifs_fixed_size_seek, .read = pifs_attr_read, .write = pifs_attr_write, .open = adjust_open};

}  // namespace kern
