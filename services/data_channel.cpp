// Data channels: channel and buffer life, the sub-buffer switch and the produced and consumed
// bookkeeping the readers go by.
#include "services/data_channel.h"

#include "base/lib/format.h"
#include "base/log.h"
#include "base/preempt.h"
#include "irq_time/time/tick.h"
#include "memory/objects/kvirt_area.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_record.h"
#include "sched/core/run_queue.h"
#include "sched/waits/mutex.h"
#include "sched/work/cross_call.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"

namespace kern {

sleeping_mutex datachan_mutex = SLEEPING_MUTEX_INIT(datachan_mutex);
list_node datachan_list = KERN_LIST_HEAD_INIT(datachan_list);

namespace {

constexpr u32 datachan_page = 4096;  // the buffers' page size

int default_subbuffer_start(data_channel_buffer* buf, void*, void*, u32) { return !datachan_buffer_full(buf); }
void default_mapped(data_channel_buffer*, open_file*) {}
direntry* default_create_file(const char*, direntry*, u16, data_channel_buffer*, int*) { return nullptr; }
int default_remove_file(direntry*) { return -einval; }

void callbacks_fill(data_channel* chan, const datachan_callbacks* given) {
    datachan_callbacks c = given ? *given : datachan_callbacks{};
    if (!c.subbuffer_start) c.subbuffer_start = default_subbuffer_start;
    if (!c.buffer_mapped) c.buffer_mapped = default_mapped;
    if (!c.buffer_unmapped) c.buffer_unmapped = default_mapped;
    if (!c.create_buf_file) c.create_buf_file = default_create_file;
    if (!c.remove_buf_file) c.remove_buf_file = default_remove_file;
    chan->filled = c;
    chan->callbacks = &chan->filled;
}

void channel_put(data_channel* chan) {
    if (__atomic_sub_fetch(&chan->ref_count, 1, __ATOMIC_ACQ_REL) == 0) object_free(chan);
}

// Readers are woken from the timer, never from the switch: a writer inside the scheduler
// would take the run-queue lock a second time.
void wake_readers(u32 data) {
    auto* buf = reinterpret_cast<data_channel_buffer*>(uptr(data));
    wait_queue_wake(&buf->read_wait, wake_mode_normal, 0, nullptr);
}

void page_array_free(page_record** pages, u32 count) {
    if (u64(count) * sizeof(page_record*) <= datachan_page) object_free(pages);
    else kvirt_free(pages);
}

void datachan_buffer_destroy(data_channel_buffer* buf) {
    data_channel* chan = buf->channel;
    datachan_area_unmap(buf->start, buf->pages, buf->page_count);
    page_array_free(buf->pages, buf->page_count);
    for (data_channel_buffer*& slot : chan->buffers)
        if (slot == buf) slot = nullptr;
    object_free(buf->padding);
    object_free(buf);
    channel_put(chan);
}

data_channel_buffer* datachan_buffer_create(data_channel* chan) {
    if (chan->subbuf_count > 0x3fffffff) return nullptr;
    auto* buf = static_cast<data_channel_buffer*>(sized_alloc(sizeof(data_channel_buffer), alloc_kernel | alloc_zero));
    if (!buf) return nullptr;
    buf->padding = static_cast<u32*>(sized_alloc(chan->subbuf_count * sizeof(u32), alloc_kernel | alloc_zero));
    u32 count = chan->alloc_size / datachan_page;
    u64 array_bytes = u64(count) * sizeof(page_record*);
    buf->pages = static_cast<page_record**>(array_bytes <= datachan_page ? sized_alloc(size_t(array_bytes), alloc_kernel)
                                                                     : kvirt_alloc(uptr(array_bytes)));
    if (buf->padding && buf->pages) buf->start = datachan_area_map(buf->pages, count);
    if (!buf->start) {
        if (buf->pages) page_array_free(buf->pages, count);
        object_free(buf->padding);
        object_free(buf);
        return nullptr;
    }
    buf->page_count = count;
    for (u32 i = 0; i < count; i++) buf->pages[i]->private_word = uptr(buf);
    memset(buf->start, 0, chan->alloc_size);
    buf->channel = chan;
    if (__atomic_fetch_add(&chan->ref_count, 1, __ATOMIC_ACQ_REL) == 0)
        log_printf(KERN_WARNING "data channel: a buffer of a released channel\n");
    return buf;
}

void datachan_buffer_reset_one(data_channel_buffer* buf, bool initialising) {
    data_channel* chan = buf->channel;
    if (initialising) {
        wait_head_init(&buf->read_wait);
        buf->ref_count = 1;
        wheel_timer_init(&buf->wake_timer);
        buf->wake_timer.callback = wake_readers;
        buf->wake_timer.data = u32(uptr(buf));
    } else {
        timer_cancel_sync(&buf->wake_timer);
    }
    buf->produced = buf->consumed = buf->bytes_consumed = 0;
    buf->finalised = 0;
    buf->data = buf->start;
    buf->offset = 0;
    for (u32 i = 0; i < chan->subbuf_count; i++) buf->padding[i] = 0;
    chan->callbacks->subbuffer_start(buf, buf->data, nullptr, 0);
}

direntry* datachan_buffer_file_create(data_channel* chan, data_channel_buffer* buf, u32 cpu) {
    char* name = static_cast<char*>(sized_alloc(datachan_name_max, alloc_kernel));
    if (!name) return nullptr;
    snprintf(name, datachan_name_max, "%s%u", chan->base_name, cpu);
    direntry* file = chan->callbacks->create_buf_file(name, chan->parent, 0400, buf, &chan->global);
    object_free(name);
    return file;
}

data_channel_buffer* datachan_buffer_open(data_channel* chan, u32 cpu) {
    data_channel_buffer* buf = datachan_buffer_create(chan);
    if (!buf) return nullptr;
    if (chan->has_base_name) {
        direntry* file = datachan_buffer_file_create(chan, buf, cpu);
        if (!file) {
            datachan_buffer_destroy(buf);
            return nullptr;
        }
        buf->file = file;
        inode_size_write(file->inode, buf->early_bytes);
    }
    buf->cpu = cpu;
    datachan_buffer_reset_one(buf, true);
    if (chan->global) {
        chan->buffers[0] = buf;
        buf->cpu = 0;
    }
    return buf;
}

void datachan_buffer_close(data_channel_buffer* buf) {
    buf->finalised = 1;
    timer_cancel_sync(&buf->wake_timer);
    datachan_buffer_put(buf);
}

// Every buffer once: a global channel's first serves every slot.
template <typename Fn>
void each_buffer(data_channel* chan, Fn fn) {
    if (chan->global) {
        if (chan->buffers[0]) fn(chan->buffers[0]);
        return;
    }
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (chan->buffers[cpu]) fn(chan->buffers[cpu]);
}

void buffers_close(data_channel* chan) {
    data_channel_buffer* seen[max_cpus] = {};
    int n = 0;
    for (data_channel_buffer* b : chan->buffers) {
        bool dup = false;
        for (int i = 0; i < n; i++) dup |= seen[i] == b;
        if (b && !dup) seen[n++] = b;
    }
    for (int i = 0; i < n; i++) datachan_buffer_close(seen[i]);
}

struct late_attach {
    data_channel_buffer* buf;
    direntry* file;
};

void attach_file(void* arg) {
    auto* a = static_cast<late_attach*>(arg);
    a->buf->file = a->file;
    inode_size_write(a->file->inode, a->buf->early_bytes);
}

}  // namespace

void datachan_buffer_get(data_channel_buffer* buf) {
    if (__atomic_fetch_add(&buf->ref_count, 1, __ATOMIC_ACQ_REL) == 0)
        log_printf(KERN_WARNING "data channel: a buffer already released was opened\n");
}

// The last use of a buffer removes its file and the buffer.
void datachan_buffer_remove(data_channel_buffer* buf) {
    if (buf->file) buf->channel->callbacks->remove_buf_file(buf->file);
    datachan_buffer_destroy(buf);
}

void datachan_buffer_put(data_channel_buffer* buf) {
    if (__atomic_sub_fetch(&buf->ref_count, 1, __ATOMIC_ACQ_REL) == 0) datachan_buffer_remove(buf);
}

data_channel* datachan_open(const char* base_name, direntry* parent, u32 subbuf_size, u32 subbuf_count,
                            const datachan_callbacks* callbacks, void* private_data) {
    if (!subbuf_size || !subbuf_count || subbuf_size > 0xffffffffu / subbuf_count) return nullptr;
    // Rounded up to whole pages in 64 bits: a product near 4 GB would wrap to a tiny buffer.
    u64 alloc = (u64(subbuf_size) * subbuf_count + datachan_page - 1) & ~u64(datachan_page - 1);
    if (alloc > 0xffffffffu) return nullptr;
    auto* chan = static_cast<data_channel*>(sized_alloc(sizeof(data_channel), alloc_kernel | alloc_zero));
    if (!chan) return nullptr;
    chan->version = datachan_version;
    chan->subbuf_size = subbuf_size;
    chan->subbuf_count = subbuf_count;
    chan->alloc_size = u32(alloc);
    chan->parent = parent;
    chan->private_data = private_data;
    if (base_name) {
        chan->has_base_name = 1;
        strlcpy(chan->base_name, base_name, datachan_name_max);
    }
    callbacks_fill(chan, callbacks);
    chan->ref_count = 1;
    list_init(&chan->link);

    mutex_acquire(&datachan_mutex);
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        if (chan->global && chan->buffers[0]) {
            chan->buffers[cpu] = chan->buffers[0];
            continue;
        }
        data_channel_buffer* buf = datachan_buffer_open(chan, u32(cpu));
        if (!buf) {
            buffers_close(chan);
            mutex_release(&datachan_mutex);
            channel_put(chan);
            return nullptr;
        }
        chan->buffers[cpu] = buf;
    }
    list_add(&chan->link, &datachan_list);
    mutex_release(&datachan_mutex);
    return chan;
}

u32 datachan_next_subbuffer(data_channel_buffer* buf, u32 length) {
    data_channel* chan = buf->channel;
    u32 size = chan->subbuf_size;
    if (length > size) {
        chan->last_refused_length = length;
        return 0;
    }
    // While the switch is under way the offset reads as a refused switch: a reader on another
    // CPU then takes nothing from the sub-buffer being entered, whose padding and data are
    // still the last lap's until the switch is done.
    if (buf->offset != size + 1) {
        buf->prev_padding = size - buf->offset;
        buf->padding[buf->produced % chan->subbuf_count] = buf->prev_padding;
        __atomic_store_n(&buf->offset, size + 1, __ATOMIC_RELEASE);
        __atomic_store_n(&buf->produced, buf->produced + 1, __ATOMIC_RELEASE);
        u32 finished = size - buf->prev_padding;
        if (buf->file) {
            inode_record* inode = buf->file->inode;
            inode_size_write(inode, inode_size_read(inode) + finished);
        } else {
            buf->early_bytes += finished;
        }
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (wait_head_has_waiters(&buf->read_wait)) timer_modify(&buf->wake_timer, u32(tick_count) + 1);
    }
    void* old = buf->data;
    u32 index = buf->produced % chan->subbuf_count;
    void* next = static_cast<char*>(buf->start) + index * size;
    // Refused, the marker stays; a callback that reserves a header sets the offset itself.
    if (!chan->callbacks->subbuffer_start(buf, next, old, buf->prev_padding)) {
        buf->offset = size + 1;
        return 0;
    }
    buf->padding[index] = 0;
    __atomic_store_n(&buf->data, next, __ATOMIC_RELEASE);
    u32 offset = buf->offset == size + 1 ? 0 : buf->offset;
    __atomic_store_n(&buf->offset, offset, __ATOMIC_RELEASE);
    if (length + offset > size) {
        chan->last_refused_length = length;
        return 0;
    }
    return length;
}

void datachan_flush(data_channel* chan) {
    if (!chan) return;
    mutex_acquire(&datachan_mutex);
    each_buffer(chan, [](data_channel_buffer* b) { datachan_next_subbuffer(b, 0); });
    mutex_release(&datachan_mutex);
}

void datachan_reset(data_channel* chan) {
    if (!chan) return;
    mutex_acquire(&datachan_mutex);
    each_buffer(chan, [](data_channel_buffer* b) { datachan_buffer_reset_one(b, false); });
    mutex_release(&datachan_mutex);
}

void datachan_close(data_channel* chan) {
    if (!chan) return;
    mutex_acquire(&datachan_mutex);
    u32 refused = chan->last_refused_length, size = chan->subbuf_size;
    list_del_init(&chan->link);
    // The buffers may drop the channel's last use: nothing of it is read after this.
    buffers_close(chan);
    mutex_release(&datachan_mutex);
    if (refused)
        log_printf(KERN_INFO "data channel: a write of %u bytes did not fit in sub-buffers of %u\n", refused, size);
    channel_put(chan);
}

int datachan_files_late_setup(data_channel* chan, const char* base_name, direntry* parent) {
    if (!chan || !base_name) return -einval;
    char name[datachan_name_max];
    strlcpy(name, base_name, datachan_name_max);
    mutex_acquire(&datachan_mutex);
    if (chan->has_base_name) {
        mutex_release(&datachan_mutex);
        return -eexist;
    }
    chan->has_base_name = 1;
    chan->parent = parent;
    memcpy(chan->base_name, name, datachan_name_max);
    int result = 0;
    static bool warned;
    preempt_disable();
    for (int cpu = 0; cpu < max_cpus && !result; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        data_channel_buffer* buf = chan->buffers[cpu];
        if (!buf) {
            if (!warned) log_printf(KERN_WARNING "data channel: CPU %d has no buffer for its file\n", cpu);
            warned = true;
            result = -einval;
            break;
        }
        if (buf->file) continue;   // a global buffer met again
        direntry* file = datachan_buffer_file_create(chan, buf, u32(cpu));
        if (!file) {
            result = -einval;
            break;
        }
        late_attach a = {buf, file};
        // The writer adds to early bytes or the file's size on its own CPU: the switch-over
        // happens there, with its interrupts off.
        if (cpu == this_cpu_id()) {
            u32 flags = irq_save();
            attach_file(&a);
            irq_restore(flags);
        } else {
            result = cross_call_one_cpu(cpu, attach_file, &a, true);
        }
    }
    preempt_enable();
    mutex_release(&datachan_mutex);
    return result;
}

void datachan_buffer_consumed(data_channel_buffer* buf, u32 count) {
    if (count > buf->produced - buf->consumed) buf->consumed = buf->produced;
    else buf->consumed += count;
}

void datachan_subbuffers_consumed(data_channel* chan, u32 cpu, u32 count) {
    if (!chan || cpu >= max_cpus || !chan->buffers[cpu] || count > chan->subbuf_count) return;
    datachan_buffer_consumed(chan->buffers[cpu], count);
}

}  // namespace kern
