#pragma once
// Splice: pages passed between files, pipes and user memory through a pipe's buffer slots.
#include "base/types.h"

namespace kern {

struct open_file;
struct pipe_record;
struct pipe_buffer_slot;
struct pipe_buffer_ops;
struct page_record;

constexpr u32 splice_flag_move = 0x1;
constexpr u32 splice_flag_nonblock = 0x2;
constexpr u32 splice_flag_more = 0x4;
constexpr u32 splice_flag_gift = 0x8;

struct splice_partial {
    u32 offset;
    u32 length;
    u32 private_word;
};

constexpr u32 splice_desc_inline = 16;

// The pages given to splice_pages_into_pipe; the arrays start on the caller's stack.
struct splice_desc {
    page_record** pages;
    splice_partial* partial;
    u32 count;
    u32 capacity;
    u32 flags;
    const pipe_buffer_ops* ops;
    void (*release)(splice_desc* desc, u32 index);
};

// The state of a transfer out of a pipe.
struct splice_cursor {
    u32 length;
    u32 total;
    u32 flags;
    void* target;
    s64 position;
    u32 moved;
    bool need_wakeup;
};

using splice_actor = long (*)(pipe_record* pipe, pipe_buffer_slot* slot, splice_cursor* cursor);

long splice_pages_into_pipe(pipe_record* pipe, splice_desc* desc);
int splice_desc_grow(pipe_record* pipe, splice_desc* desc);
void splice_desc_shrink(splice_desc* desc);
void splice_desc_page_release(splice_desc* desc, u32 index);
// Empties the pipe (locked) through the actor: the bytes moved, else the last result.
long splice_from_pipe_core(pipe_record* pipe, splice_cursor* cursor, splice_actor actor);
// The core's steps, for writers that work in rounds. Wait: 1 once slots hold data, 0 at the
// end of the data, -11 / -512. Feed: 1 when the pipe emptied and more is wanted, 0 when done,
// else the actor's or confirmation's error. Done: wakes writers, the bytes moved or last.
int splice_from_pipe_wait(pipe_record* pipe, splice_cursor* cursor);
long splice_from_pipe_feed(pipe_record* pipe, splice_cursor* cursor, splice_actor actor);
long splice_from_pipe_done(pipe_record* pipe, splice_cursor* cursor, long last);
long splice_from_pipe(pipe_record* pipe, open_file* out, s64* position, u32 length, u32 flags, splice_actor actor);
long splice_file_read_default(open_file* in, s64* position, pipe_record* pipe, u32 length, u32 flags);
long splice_file_write_default(pipe_record* pipe, open_file* out, s64* position, u32 length, u32 flags);
long splice_from_file(open_file* in, s64* position, pipe_record* pipe, u32 length, u32 flags);
long splice_to_file(pipe_record* pipe, open_file* out, s64* position, u32 length, u32 flags);
// Slots holding pages of a file's cache: confirmed against truncation, never stolen.
extern const pipe_buffer_ops splice_cache_page_ops;
// The splice-read slot of files in the page cache: the cache's pages go in by reference.
long splice_page_cache_read(open_file* in, s64* position, pipe_record* pipe, u32 length, u32 flags);
// The splice-write slot: the pipe's bytes are copied into the file's cache pages through its
// mapping's write-begin and write-end.
long splice_page_cache_write(pipe_record* pipe, open_file* out, s64* position, u32 length, u32 flags);
// For outputs with a send-page operation: each slot's page goes to it by reference, marked
// with the message flags below when more data follows. -22 for an output without one.
constexpr int send_page_more = 0x8000;       // the caller has more to send (splice flag 0x4)
constexpr int send_page_not_last = 0x20000;  // more pages of this transfer follow
long splice_send_pages(pipe_record* pipe, open_file* out, s64* position, u32 length, u32 flags);

// Pins the pages of user memory from first (page-aligned): the number pinned, up to count,
// or a negative error.
using splice_pin_fn = long (*)(uptr first, long count, page_record** out);
struct io_segment;
// Reads the user's segments into the page set (pinned pages, offsets and lengths) until a
// zero length, a segment not taken whole or a full set: 0, or the error that ended it (-14 a
// fault or a range past the limit, -22 a misaligned gift, the pinner's). What was collected
// before an error stays in the set.
long splice_user_segments_collect(const io_segment* user_segments, u32 count, splice_desc* desc, splice_pin_fn pin);

long splice_call(int fd_in, s64* user_off_in, int fd_out, s64* user_off_out, u32 length, u32 flags);
long pipe_duplicate_call(int fd_in, int fd_out, u32 length, u32 flags);
long splice_user_pages_call(int fd, const void* user_segments, u32 count, u32 flags);

}  // namespace kern
