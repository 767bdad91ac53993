// Fuzz target: the segment parser of user memory spliced into a pipe. The first 8 bytes pick
// the flags, the segment count, the page set's room, how many pages the pinner grants and
// where the thread's limit ends; the rest is the segment array in a user window. The parser
// must answer 0, -14, -22 or the pinner's error, collect no more pieces than the set holds,
// and describe only bytes of the named segments: pieces in order, each inside one page,
// non-empty, gifted ones whole pages.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "memory/pages/page_record.h"
#include "memory/space/remote_access.h"
#include "vfs/pipes/splice.h"
#include "x86/task/thread.h"

namespace {

using namespace kern;

constexpr u32 window_size = 16 * 1024;
constexpr u32 most_pieces = 64;
alignas(8) u8 window[window_size];
thread_record thread;
page_record* pages[most_pieces];
splice_partial partial[most_pieces];
// What the fake pinner hands out and was asked for.
u32 grant;
uptr pinned_first[most_pieces];
long pinned_count[most_pieces];
u32 pin_calls;
page_record fake_pages[most_pieces];
u32 fake_next;

long fake_pin(uptr first, long count, page_record** out) {
    if (count <= 0 || first & 4095) __builtin_trap();
    if (pin_calls >= most_pieces) __builtin_trap();
    pinned_first[pin_calls] = first;
    long n = count < long(grant) ? count : long(grant);
    if (grant == 0xff) return -12;  // the pinner's own failure passes through
    pinned_count[pin_calls++] = n;
    for (long i = 0; i < n; ++i) out[i] = &fake_pages[fake_next++ % most_pieces];
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    u32 flags = data[0] & 0xf;
    u32 count = data[1];
    u32 capacity = 1 + data[2] % most_pieces;
    grant = data[3] == 0xff ? 0xff : data[3] % 20;
    u32 limit_offset = u32(data[4]) | u32(data[5]) << 8 | u32(data[6]) << 16 | u32(data[7]) << 24;
    size_t rest = size - 8;
    if (rest > window_size) rest = window_size;
    memset(window, 0, window_size);
    memcpy(window, data + 8, rest);
    u32 base = u32(uptr(window));
    // The limit falls inside the segment array or anywhere above it.
    thread.user_address_limit = limit_offset & 1 ? base + (limit_offset >> 1) % window_size : limit_offset | base;
    pin_calls = 0;
    fake_next = 0;
    splice_desc d{pages, partial, 0, capacity, flags, nullptr, nullptr};
    thread_record* saved = host_current_thread;
    host_current_thread = &thread;
    long r = splice_user_segments_collect(reinterpret_cast<const io_segment*>(window), count, &d, fake_pin);
    host_current_thread = saved;
    if (r != 0 && r != -14 && r != -22 && r != -12) __builtin_trap();
    if (d.count > capacity) __builtin_trap();
    // Replay: the pieces follow the segments in order, page by page.
    const io_segment* segs = reinterpret_cast<const io_segment*>(window);
    u32 piece = 0;
    for (u32 call = 0; call < pin_calls; ++call) {
        // The call-th pinned segment is the call-th segment: no segment is skipped.
        io_segment s = segs[call];
        if (!s.length || u64(s.base) + s.length - 1 > thread.user_address_limit) __builtin_trap();
        if ((flags & splice_flag_gift) && ((s.base | s.length) & 4095)) __builtin_trap();
        if (pinned_first[call] != (s.base & ~4095u)) __builtin_trap();
        u32 off = s.base & 4095, left = s.length;
        for (long k = 0; k < pinned_count[call]; ++k, ++piece) {
            if (piece >= d.count) __builtin_trap();
            const splice_partial& p = partial[piece];
            u32 want = 4096 - off < left ? 4096 - off : left;
            if (p.offset != off || p.length != want || !p.length || p.offset + p.length > 4096) __builtin_trap();
            if ((flags & splice_flag_gift) && (p.offset || p.length != 4096)) __builtin_trap();
            left -= want;
            off = 0;
        }
    }
    if (piece != d.count) __builtin_trap();
    return 0;
}
