#pragma once
// Data channels: bulk data from kernel code to user space. Each CPU writes into a buffer of its
// own, split into equal sub-buffers used round-robin; a reader takes finished sub-buffers
// through the buffer's file (read, splice or a shared mapping). The owning client's callbacks
// decide what a sub-buffer switch does and create the files.
//
//   start                                      start + count x size
//   | sub 0 ......pad | sub 1 ...... | sub 2 ...    | sub 3 |
//     consumed -^       data ^ offset -^   (produced counts finished sub-buffers)
#include "base/hw.h"
#include "base/lib/list.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "base/types.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/waits/wait.h"

namespace kern {

struct data_channel;
struct data_channel_buffer;
struct direntry;
struct open_file;
struct page_record;

struct datachan_callbacks {
    // A switch to `subbuf` (from `prev`, null at a reset, that kept prev_padding unused bytes):
    // nonzero to accept it. Default: accept unless the buffer is full.
    int (*subbuffer_start)(data_channel_buffer* buf, void* subbuf, void* prev, u32 prev_padding);
    void (*buffer_mapped)(data_channel_buffer* buf, open_file* file);
    void (*buffer_unmapped)(data_channel_buffer* buf, open_file* file);
    // The buffer's file, or null; may set *is_global to have one buffer serve every CPU.
    direntry* (*create_buf_file)(const char* name, direntry* parent, u16 mode, data_channel_buffer* buf,
                                 int* is_global);
    int (*remove_buf_file)(direntry* file);
};

constexpr u32 datachan_version = 7;
constexpr u32 datachan_name_max = 255;

struct data_channel {
    u32 version;
    u32 subbuf_size;
    u32 subbuf_count;
    u32 alloc_size;
    const datachan_callbacks* callbacks;  // points at `filled`
    s32 ref_count;
    void* private_data;
    u32 last_refused_length;
    data_channel_buffer* buffers[max_cpus];
    int global;
    list_node link;
    direntry* parent;
    int has_base_name;
    char base_name[datachan_name_max];
    datachan_callbacks filled;  // the client's callbacks, missing ones defaulted
};

struct data_channel_buffer {
    void* start;
    void* data;
    u32 offset;  // subbuf_size + 1: a refused switch, nothing accepted until the next one
    u32 produced;
    u32 consumed;
    data_channel* channel;
    wait_head_record read_wait;
    wheel_timer wake_timer;
    direntry* file;
    s32 ref_count;
    page_record** pages;
    u32 page_count;
    int finalised;
    u32* padding;
    u32 prev_padding;
    u32 bytes_consumed;
    u32 early_bytes;
    u32 cpu;
};

// A channel with a buffer (and, given a name, a file) for every online CPU; null for a size or
// count of 0, a buffer that would reach 4 GB, or any allocation or file failure.
data_channel* datachan_open(const char* base_name, direntry* parent, u32 subbuf_size, u32 subbuf_count,
                            const datachan_callbacks* callbacks, void* private_data);
void datachan_close(data_channel* chan);
void datachan_flush(data_channel* chan);
void datachan_reset(data_channel* chan);
// Files for a channel opened without a name: 0, -22, -17 or a cross-CPU call's error.
int datachan_files_late_setup(data_channel* chan, const char* base_name, direntry* parent);
void datachan_subbuffers_consumed(data_channel* chan, u32 cpu, u32 count);
// The switch at a sub-buffer's end: `length` when it now fits in the new sub-buffer, else 0.
u32 datachan_next_subbuffer(data_channel_buffer* buf, u32 length);
inline int datachan_buffer_full(const data_channel_buffer* buf) {
    return buf->produced - buf->consumed >= buf->channel->subbuf_count;
}

// Puts length bytes into the running CPU's buffer, or drops them when they do not fit. The
// caller keeps preemption (or interrupts) off.
inline void datachan_write_here(data_channel* chan, const void* src, u32 length) {
    data_channel_buffer* buf = chan->buffers[this_cpu_id()];
    if (kern_unlikely(!buf)) return;
    if (kern_unlikely(buf->offset + length > chan->subbuf_size)) {
        length = datachan_next_subbuffer(buf, length);
        if (!length) return;
    }
    memcpy(static_cast<char*>(buf->data) + buf->offset, src, length);
    // A reader on another CPU goes by the offset: the bytes are there before it moves.
    __atomic_signal_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&buf->offset, buf->offset + length, __ATOMIC_RELAXED);
}
// The same with interrupts off around it.
inline void datachan_write(data_channel* chan, const void* src, u32 length) {
    u32 flags = irq_save();
    datachan_write_here(chan, src, length);
    irq_restore(flags);
}

// The buffer files' operations (open, release, poll, mmap, read, splice read; no seeking).
struct file_ops;
extern const file_ops datachan_file_ops;

// Internal to the channel's files: references, consumption and the read-side position rules.
void datachan_buffer_get(data_channel_buffer* buf);
void datachan_buffer_put(data_channel_buffer* buf);
void datachan_buffer_remove(data_channel_buffer* buf);
void datachan_buffer_consumed(data_channel_buffer* buf, u32 count);
void datachan_read_consume(data_channel_buffer* buf, u32 read_pos, u32 bytes);
bool datachan_read_avail(data_channel_buffer* buf, u32 read_pos);
u32 datachan_read_start_pos(data_channel_buffer* buf, u32 read_pos);
u32 datachan_read_subbuf_avail(data_channel_buffer* buf, u32 read_pos);

// Allocates the buffer's pages (each its own, order 0) into pages[] and maps them as one
// virtually contiguous area: its address, or null with nothing kept. Unmap takes the area away
// and drops the buffer's use of each page (a page lent to a pipe lives on until returned).
void* datachan_area_map(page_record** pages, u32 count);
void datachan_area_unmap(void* start, page_record** pages, u32 count);

}  // namespace kern
