// Fuzz target: the first 64 bytes are a submitted control block, the rest its segment array
// in a user window. The block check must answer 0 or -22 and pass only blocks the submission
// can act on; the segment copy of an accepted vectored block must answer a negative error or
// a total that is the sum of segments lying below the thread's limit, within the transfer cap.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vfs/block/async_io.h"
#include "vfs/files/read_write.h"
#include "x86/task/thread.h"

namespace {

using namespace kern;

constexpr u32 window_size = 16 * 1024;
alignas(8) u8 window[window_size];
io_segment copied[iovec_max_segments];
thread_record thread;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(async_io_block)) return 0;
    async_io_block b;
    memcpy(&b, data, sizeof b);
    int r = async_io_block_check(&b);
    if (r != 0 && r != -einval) __builtin_trap();
    if (r) return 0;
    if (b.reserved1 || b.reserved2 || (b.buffer >> 32) || (b.count >> 32) || u32(b.count) >= 0x80000000u)
        __builtin_trap();
    u16 op = b.opcode;
    if (op != async_op_read && op != async_op_write && op != async_op_sync && op != async_op_data_sync &&
        op != async_op_read_vector && op != async_op_write_vector)
        __builtin_trap();
    if (b.flags & ~async_block_flag_event_counter) __builtin_trap();
    if (op != async_op_read_vector && op != async_op_write_vector) return 0;

    // The segments sit at the window's start; the thread's limit ends somewhere inside or
    // past it, picked by the block's priority field.
    size_t rest = size - sizeof b;
    if (rest > window_size) rest = window_size;
    memset(window, 0, window_size);
    memcpy(window, data + sizeof b, rest);
    u32 base = u32(uptr(window));
    thread.user_address_limit = base + (u32(u16(b.priority)) << 4);
    thread_record* saved = host_current_thread;
    host_current_thread = &thread;
    u32 count = u32(b.count);
    io_segment* out = nullptr;
    long total = iovec_copy_from_user(0, reinterpret_cast<const io_segment*>(window), count, iovec_max_segments,
                                      copied, &out, true);
    host_current_thread = saved;
    if (count > iovec_max_segments && total != -einval) __builtin_trap();
    if (total < 0) {
        if (total != -einval && total != -efault) __builtin_trap();
        return 0;
    }
    if (out != copied || u32(total) > rw_transfer_cap) __builtin_trap();
    u64 sum = 0;
    for (u32 i = 0; i < count; ++i) {
        if (s32(out[i].length) < 0) __builtin_trap();
        if (out[i].length && u64(out[i].base) + out[i].length - 1 > thread.user_address_limit) __builtin_trap();
        sum += out[i].length;
    }
    if (sum != u64(total)) __builtin_trap();
    return 0;
}
