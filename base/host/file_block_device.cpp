// The image-file block device of the host build.
#include "base/host/file_block_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "vfs/block/block_request.h"

namespace kern {

namespace {

file_block_device* dev_of(block_queue* q) { return static_cast<file_block_device*>(q->driver_data); }

bool write_allowed(file_block_device* d, int* err) {
    *err = 0;
    if (d->fault == file_block_device::none)
        return true;
    if (d->writes_ok > 0) {
        d->writes_ok--;
        return true;
    }
    if (d->fault == file_block_device::fail)
        *err = -eio;
    return false;
}

void transfer(block_queue* q, block_request* r) {
    file_block_device* d = dev_of(q);
    bool write = r->mode & blk_mode_write;
    u64 pos = r->sector * 512;
    int err = 0;
    if (write) {
        bool apply;
        {
            // Requests may come from several host threads at once (tasks standing for CPUs).
            std::lock_guard<std::mutex> g(d->lock);
            apply = write_allowed(d, &err);
            if (apply && !err) {
                d->log.push_back({file_block_log_entry::write, r->sector, r->size / 512});
                d->log.back().fua = r->mode & blk_mode_fua;
                if (d->keep_data) {
                    std::vector<u8>& bytes = d->log.back().data;
                    for (u32 i = r->vector_index; i < r->vector_count; ++i) {
                        const block_vector* v = &r->vectors[i];
                        const u8* p = static_cast<const u8*>(page_address(v->page)) + v->offset;
                        bytes.insert(bytes.end(), p, p + v->length);
                    }
                }
                d->writes++;
            }
        }
        // Finished outside the lock: a completion may send the next request.
        if (err) {
            block_request_finish(r, err);
            return;
        }
        if (!apply) {
            block_request_finish(r, 0);
            return;
        }
    } else {
        u64 end = r->sector + r->size / 512;
        if (r->sector < d->read_fail_end && end > d->read_fail_first) {
            block_request_finish(r, -eio);
            return;
        }
        std::lock_guard<std::mutex> g(d->lock);
        d->reads++;
    }
    // The whole request in one system call, as a disk takes one command (more only past the
    // system's limit of vectors per call, which no request of ours reaches).
    constexpr u32 iov_limit = 1024;
    iovec iov[iov_limit];
    for (u32 i = r->vector_index; i < r->vector_count && !err;) {
        u32 count = 0;
        u64 total = 0;
        for (; i < r->vector_count && count < iov_limit; ++i, ++count) {
            const block_vector* v = &r->vectors[i];
            iov[count] = {static_cast<char*>(page_address(v->page)) + v->offset, v->length};
            total += v->length;
        }
        ssize_t n = write ? pwritev(d->fd, iov, int(count), off_t(pos)) : preadv(d->fd, iov, int(count), off_t(pos));
        if (n < 0) {
            err = -eio;
        } else if (u64(n) < total) {
            if (write) {
                err = -eio;
            } else {
                // Past the file's end reads as zeros.
                u64 done = u64(n);
                for (u32 k = 0; k < count; ++k) {
                    u64 len = iov[k].iov_len;
                    if (done < len) memset(static_cast<char*>(iov[k].iov_base) + done, 0, size_t(len - done));
                    done = done > len ? done - len : 0;
                }
            }
        }
        pos += total;
    }
    // Forced unit access: a queue that does not claim it gets a cache flush from the block
    // layer once the write ends; syncing here as well would make every such write pay twice.
    if (write && !err && (r->mode & blk_mode_fua) && (q->features & blk_queue_fua))
        fdatasync(d->fd);
    block_request_finish(r, err);
}

int flush(block_queue* q) {
    file_block_device* d = dev_of(q);
    {
        std::lock_guard<std::mutex> g(d->lock);
        d->log.push_back({file_block_log_entry::flush, 0, 0});
    }
    return fdatasync(d->fd) ? -eio : 0;
}

int discard(block_queue* q, u64 sector, u64 count) {
    file_block_device* d = dev_of(q);
    {
        std::lock_guard<std::mutex> g(d->lock);
        d->log.push_back({file_block_log_entry::discard, sector, u32(count)});
    }
    static const char zeros[4096] = {};
    for (u64 s = 0; s < count; s += 8) {
        u64 n = count - s < 8 ? count - s : 8;
        if (pwrite(d->fd, zeros, size_t(n * 512), off_t((sector + s) * 512)) < 0)
            return -eio;
    }
    return 0;
}

constexpr block_driver_ops file_ops = {
    .transfer = transfer,
    .flush = flush,
    .discard = discard,
};

}  // namespace

file_block_device* file_block_device_open(const std::string& path, u32 number, u64 bytes, bool create) {
    int fd = open(path.c_str(), O_RDWR | (create ? O_CREAT : 0), 0644);
    if (fd < 0)
        return nullptr;
    if (bytes && ftruncate(fd, off_t(bytes)) != 0) {
        close(fd);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    auto* d = new file_block_device;
    d->fd = fd;
    block_queue_init(&d->queue, &file_ops, d);
    d->queue.features = blk_queue_write_cache | blk_queue_discard;
    d->disk.device_number = number;
    d->disk.minors = 1;
    d->disk.capacity = u64(st.st_size) / 512;
    d->disk.queue = &d->queue;
    snprintf(d->disk.name, sizeof d->disk.name, "file%u", number & 0xfffff);
    if (block_disk_register(&d->disk)) {
        close(fd);
        delete d;
        return nullptr;
    }
    return d;
}

void file_block_device_close(file_block_device* d) {
    if (!d)
        return;
    block_disk_unregister(&d->disk);
    close(d->fd);
    delete d;
}

}  // namespace kern
