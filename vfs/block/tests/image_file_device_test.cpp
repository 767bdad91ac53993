// The host image-file disk: large writes are copied into a shared mapping of the image, small
// ones and those the mapping does not cover go by pwritev. Whatever the path, the image holds
// exactly the request's bytes, a file grown or shrunk after the mapping was made is written
// without a fault, and the fault mode still drops writes.
#include <sys/stat.h>

#include "memory/pages/page_alloc.h"
#include "vfs/block/block_request.h"
#include "vfs/tests/block_fixture.h"

namespace kern {
namespace {

class image_file_device_test : public block_test {
protected:
    std::vector<u8> model;

    // One write request of `pages` vectors, each `length` bytes at `offset` in its page, at
    // byte `at` of the disk, filled from `seed`; the model follows. Its error.
    int write(u64 at, u32 pages, u32 offset, u32 length, u8 seed, bool lands = true) {
        std::vector<page_record*> frames;
        block_request* r = blockreq_alloc(alloc_kernel, pages);
        block_sync_wait w{1, 0};
        r->device = dev;
        r->sector = at / 512;
        r->completion = block_sync_wait_done;
        r->private_data = &w;
        u64 pos = at;
        for (u32 i = 0; i < pages; ++i) {
            page_record* p = pages_alloc(alloc_kernel, 0);
            u8* bytes = static_cast<u8*>(page_address(p));
            for (u32 k = 0; k < page_size; ++k)
                bytes[k] = u8(seed + i * 31 + k);
            EXPECT_EQ(blockreq_add_page(r, p, length, offset), length);
            if (lands) {
                if (model.size() < pos + length)
                    model.resize(pos + length);
                memcpy(&model[pos], bytes + offset, length);
            }
            pos += length;
            frames.push_back(p);
        }
        submit_block_io(blk_mode_write, r);
        int err = block_sync_wait_for(&w);
        blockreq_put(r);
        for (page_record* p : frames)
            page_ref_drop(p);
        return err;
    }
    void resize(u64 bytes) {
        ASSERT_EQ(ftruncate(disk->fd, off_t(bytes)), 0);
        model.resize(bytes);
    }
    void expect_image(const char* what) {
        struct stat st;
        ASSERT_EQ(fstat(disk->fd, &st), 0);
        ASSERT_EQ(u64(st.st_size), model.size()) << what;
        EXPECT_TRUE(image_file_bytes(image, 0, model.size()) == model) << what;
    }
};

TEST_F(image_file_device_test, writes_land_whole_on_every_path) {
    constexpr u64 bytes = 1 << 20;
    open_image(bytes, true);
    model.assign(bytes, 0);
    // The first large write maps the image as it is then: 512 KiB of it.
    resize(512 << 10);
    ASSERT_EQ(write(64 << 10, 32, 0, page_size, 1), 0);
    expect_image("whole pages into the mapping");
    ASSERT_EQ(write(200 << 10, 40, 512, 3584, 2), 0);
    expect_image("vectors not starting at their page");
    ASSERT_EQ(write(4096, 1, 1024, 512, 3), 0);
    expect_image("one sector");
    // Grown: a write past the mapping goes by pwritev.
    resize(bytes);
    ASSERT_EQ(write(768 << 10, 32, 0, page_size, 4), 0);
    expect_image("past the mapping");
    ASSERT_EQ(write((512 << 10) - (64 << 10), 32, 0, page_size, 5), 0);
    expect_image("across the mapping's end");
    // Shrunk under the mapping: a store there would fault, so the write extends the file.
    resize(256 << 10);
    ASSERT_EQ(write(384 << 10, 32, 0, page_size, 6), 0);
    expect_image("inside the mapping, past the file's end");
    // Power gone: a large write is reported done and changes nothing.
    disk->fault = file_block_device::stop;
    disk->writes_ok = 0;
    ASSERT_EQ(write(0, 64, 0, page_size, 7, false), 0);
    expect_image("dropped by the fault mode");
    disk->fault = file_block_device::fail;
    EXPECT_EQ(write(0, 64, 0, page_size, 8, false), -eio);
    expect_image("failed by the fault mode");
}

}  // namespace
}  // namespace kern
