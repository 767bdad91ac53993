#pragma once
// A block device backed by an image file, for host tests: requests are carried out with
// one preadv/pwritev each, every write, flush and discard is recorded in order in a write log, and a
// fault mode fails or silently stops writes from a chosen point on.
#include <mutex>
#include <string>
#include <vector>

#include "base/block/block_layer.h"

namespace kern {

struct file_block_log_entry {
    enum kind_t { write, flush, discard } kind;
    u64 sector;
    u32 sectors;
    bool fua = false;          // a write that was stable when it ended
    std::vector<u8> data;      // the bytes written, when the device keeps them
};

struct file_block_device {
    int fd = -1;
    block_queue queue{};
    block_disk disk{};
    bool write_cache = true;
    std::vector<file_block_log_entry> log;
    bool keep_data = false;  // writes keep their bytes in the log (crash replays)
    // Fault mode: after `writes_ok` more successful writes, every write fails with -5 (fail)
    // or is dropped while reported as done (stop: as if power went at that point).
    enum fault_t { none, fail, stop } fault = none;
    s64 writes_ok = 0;
    // Reads of sectors in [read_fail_first, read_fail_end) fail with -5.
    u64 read_fail_first = 0, read_fail_end = 0;
    u64 reads = 0, writes = 0;
    std::mutex lock;  // the log, fault mode and counters, for requests from several host threads
};

// Opens (creating when asked, sized to `bytes` when non-zero) and registers a disk with the
// device number; null on failure.
file_block_device* file_block_device_open(const std::string& path, u32 device_number, u64 bytes = 0,
                                          bool create = false);
void file_block_device_close(file_block_device* d);

}  // namespace kern
