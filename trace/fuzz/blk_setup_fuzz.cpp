// Fuzz target: the block trace set-up request as user space hands it in (the first 64 bytes,
// zero-padded) and a device name (the rest, up to a zero byte). The check must accept exactly
// the requests with a non-zero size and count, a per-CPU buffer within the limit and a range
// that is not reversed; the name filled in must be terminated within its 32 bytes, hold no
// '/', equal the device name's first 31 characters with '/' as '_', and be zero after it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "trace/block/blk_trace.h"

using namespace kern;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    blk_trace_setup_request req;
    memset(&req, 0, sizeof req);
    memcpy(&req, data, size < sizeof req ? size : sizeof req);
    char device[64] = {};
    if (size > sizeof req) memcpy(device, data + sizeof req, size - sizeof req < 63 ? size - sizeof req : 63);

    bool want = req.subbuf_size && req.subbuf_count &&
                u64(req.subbuf_size) * req.subbuf_count <= blk_trace_buffer_max &&
                !(req.first_sector && req.last_sector && req.last_sector < req.first_sector);
    int r = blk_trace_setup_check(&req);
    if (r != 0 && r != -22) __builtin_trap();
    if ((r == 0) != want) __builtin_trap();

    blk_trace_setup_request before = req;
    blk_trace_name_fill(&req, device);
    size_t n = strnlen(device, sizeof device);
    size_t kept = n < 31 ? n : 31;
    for (size_t i = 0; i < sizeof req.name; i++) {
        char want_c = i < kept ? (device[i] == '/' ? '_' : device[i]) : 0;
        if (req.name[i] != want_c) __builtin_trap();
    }
    // Nothing but the name changes.
    if (memcmp(reinterpret_cast<const char*>(&req) + 32, reinterpret_cast<const char*>(&before) + 32, 32))
        __builtin_trap();
    return 0;
}
