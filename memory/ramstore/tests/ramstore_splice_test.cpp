// Splice with memory files, judged by plain reads and writes of the same bytes: splice reads
// hand the file's own pages to the pipe, holes as zeros, cut at the end of file; splice writes
// through the page cache leave the file as a write of the pipe's bytes would.
#include <cstring>
#include <string>
#include <vector>

#include "memory/pages/page_alloc.h"
#include "memory/tests/ramstore_fixture.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/splice.h"

namespace kern {
namespace {

class ramstore_splice_test : public ramstore_fixture {
protected:
    pipe_record* pipe = nullptr;
    mount_public* m = nullptr;
    void SetUp() override {
        ramstore_fixture::SetUp();
        pipe = pipe_record_alloc(nullptr);
        ASSERT_NE(pipe, nullptr);
        pipe->readers = pipe->writers = 1;
        m = mount("");
        ASSERT_FALSE(is_err(m));
    }
    void TearDown() override {
        drain();
        pipe_record_free(pipe);
        ramstore_fixture::TearDown();
    }
    open_file* file(const char* name, const std::string& bytes) {
        open_file* f = open(m, create(m->root, name));
        if (!bytes.empty()) {
            EXPECT_EQ(write(f, bytes.data(), u32(bytes.size()), 0), long(bytes.size()));
        }
        return f;
    }
    std::string contents(open_file* f, u32 max = 1 << 16) {
        std::string b(max, '\0');
        long n = read(f, b.data(), max, 0);
        return n > 0 ? b.substr(0, size_t(n)) : std::string();
    }
    // The bytes the pipe's slots hold, in order, the slots left in place.
    std::string slots() {
        std::string out;
        for (u32 k = 0; k < pipe->used; ++k) {
            pipe_buffer_slot* s = &pipe->slots[(pipe->current + k) & (pipe->count - 1)];
            char* a = static_cast<char*>(s->ops->map(pipe, s, 0));
            out.append(a + s->offset, s->length);
            s->ops->unmap(pipe, s, a);
        }
        return out;
    }
    void drain() {
        while (pipe->used) {
            pipe_buffer_slot* s = &pipe->slots[pipe->current];
            const pipe_buffer_ops* ops = s->ops;
            s->ops = nullptr;
            ops->release(pipe, s);
            pipe->current = (pipe->current + 1) & (pipe->count - 1);
            pipe->used--;
        }
    }
    // Kernel pages holding the bytes, cut at the given slot sizes.
    void fill(const std::string& bytes, std::vector<u32> cuts) {
        page_record* pages[splice_desc_inline];
        splice_partial partial[splice_desc_inline];
        splice_desc d{pages, partial, 0, splice_desc_inline, splice_flag_nonblock, &page_ops, splice_desc_page_release};
        u32 at = 0;
        for (u32 n : cuts) {
            page_record* p = pages_alloc(alloc_kernel, 0);
            ASSERT_NE(p, nullptr);
            u32 off = 4096 - n > 77 ? 77 : 0;  // not page-aligned inside the slot
            memcpy(static_cast<char*>(page_address(p)) + off, bytes.data() + at, n);
            pages[d.count] = p;
            partial[d.count++] = {off, n, 0};
            at += n;
        }
        ASSERT_EQ(at, bytes.size());
        EXPECT_EQ(splice_pages_into_pipe(pipe, &d), long(bytes.size()));
    }
    static constexpr pipe_buffer_ops page_ops = {
        .can_merge = 0,
        .map = pipe_buffer_map,
        .unmap = pipe_buffer_unmap,
        .confirm = pipe_buffer_confirm_noop,
        .release = pipe_buffer_release,
        .steal = pipe_buffer_steal,
        .get = pipe_buffer_get,
    };
};

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(seed + i * 7 % 61);
    return s;
}

TEST_F(ramstore_splice_test, reads_hand_over_the_files_pages_as_a_read_sees_them) {
    // Three pages and a bit, with the second page a hole.
    open_file* f = file("f", pattern(4096, 'a'));
    std::string tail = pattern(4096 + 100, 'A');
    EXPECT_EQ(write(f, tail.data(), u32(tail.size()), 2 * 4096), long(tail.size()));
    const std::string plain = contents(f);
    ASSERT_EQ(plain.size(), 3 * 4096u + 100);
    struct row {
        s64 pos;
        u32 length;
        long want;
    } rows[] = {
        {0, 1 << 20, long(plain.size())},  // the whole file, cut at its end
        {4000, 200, 200},                  // across a page boundary into the hole
        {3 * 4096 + 94, 10, 6},            // 10 asked of the last 6
        {3 * 4096 + 100, 10, 0},           // at the end
        {1 << 20, 10, 0},                  // past it
    };
    for (const row& r : rows) {
        drain();
        s64 pos = r.pos;
        EXPECT_EQ(ramstore_splice_read(f, &pos, pipe, r.length, splice_flag_nonblock), r.want) << r.pos;
        EXPECT_EQ(pos, r.pos + (r.want > 0 ? r.want : 0)) << r.pos;
        if (r.want > 0) {
            EXPECT_TRUE(slots() == plain.substr(size_t(r.pos), size_t(r.want))) << r.pos;
        }
    }
    // The slots hold the file's own pages: a later write to the file shows through them.
    drain();
    s64 pos = 0;
    EXPECT_EQ(ramstore_splice_read(f, &pos, pipe, 8, splice_flag_nonblock), 8);
    EXPECT_EQ(write(f, "XY", 2, 3), 2);
    EXPECT_EQ(slots(), plain.substr(0, 3) + "XY" + plain.substr(5, 3));
    // A full pipe takes nothing and says so.
    drain();
    pipe->readers = 1;
    pipe->used = pipe->count;
    pos = 0;
    EXPECT_EQ(ramstore_splice_read(f, &pos, pipe, 8, splice_flag_nonblock), -11);
    pipe->used = 0;
    file_put(f);
}

TEST_F(ramstore_splice_test, page_cache_writes_leave_the_file_as_plain_writes_do) {
    struct row {
        s64 pos;
        std::vector<u32> cuts;  // the pipe's slots
        u32 length;
        long want;
    } rows[] = {
        {0, {100}, 100, 100},
        {4000, {3000, 3000}, 6000, 6000},   // slots that straddle cache pages, past the end
        {10, {500, 500}, 700, 700},         // less than the pipe holds
        {8192 + 5, {4096, 4096, 50}, 9000, 8242},  // the pipe empties first
    };
    char name[] = "a0";
    for (const row& r : rows) {
        u32 total = 0;
        for (u32 c : r.cuts)
            total += c;
        std::string base = pattern(5000, 'k');
        std::string bytes = pattern(total, '0');
        name[1]++;
        open_file* spliced = file(name, base);
        name[1]++;
        open_file* plain = file(name, base);
        fill(bytes, r.cuts);
        s64 pos = r.pos;
        EXPECT_EQ(splice_page_cache_write(pipe, spliced, &pos, r.length, splice_flag_nonblock), r.want) << r.pos;
        EXPECT_EQ(pos, r.pos + r.want);
        EXPECT_EQ(write(plain, bytes.data(), u32(r.want), r.pos), r.want);
        EXPECT_TRUE(contents(spliced) == contents(plain)) << r.pos;
        EXPECT_EQ(spliced->inode->size, plain->inode->size);
        // What was not asked for stays in the pipe.
        EXPECT_TRUE(slots() == bytes.substr(size_t(r.want))) << r.pos;
        drain();
        file_put(spliced);
        file_put(plain);
    }
}

TEST_F(ramstore_splice_test, a_slot_holding_the_target_page_moves_its_bytes_within_it) {
    std::string base = pattern(3000, 'p');
    open_file* f = file("self", base);
    open_file* plain = file("copy", base);
    // The file's own first page goes into the pipe, then back into the file 50 bytes on.
    s64 pos = 0;
    EXPECT_EQ(ramstore_splice_read(f, &pos, pipe, 200, splice_flag_nonblock), 200);
    ASSERT_EQ(pipe->used, 1u);
    pos = 50;
    EXPECT_EQ(splice_page_cache_write(pipe, f, &pos, 200, splice_flag_nonblock), 200);
    EXPECT_EQ(write(plain, base.data(), 200, 50), 200);
    EXPECT_TRUE(contents(f) == contents(plain));
    // In place it is the same bytes.
    pos = 0;
    EXPECT_EQ(ramstore_splice_read(f, &pos, pipe, 300, splice_flag_nonblock), 300);
    pos = 0;
    EXPECT_EQ(splice_page_cache_write(pipe, f, &pos, 300, splice_flag_nonblock), 300);
    EXPECT_TRUE(contents(f) == contents(plain));
    file_put(f);
    file_put(plain);
}

TEST_F(ramstore_splice_test, an_empty_pipe_with_a_writer_gives_eagain_and_without_one_nothing) {
    open_file* f = file("e", "abc");
    s64 pos = 0;
    EXPECT_EQ(splice_page_cache_write(pipe, f, &pos, 10, splice_flag_nonblock), -11);
    pipe->writers = 0;
    EXPECT_EQ(splice_page_cache_write(pipe, f, &pos, 10, splice_flag_nonblock), 0);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(contents(f), "abc");
    file_put(f);
}

}  // namespace
}  // namespace kern
