// Sequential text files: partial reads of one record, a record larger than the first buffer,
// seek replay, skipped records and the output primitives' overflow rules.
#include <cstring>
#include <string>
#include <vector>

#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/tests/vfs_fixture.h"
#include "vfs/objects/text_iterator.h"

namespace kern {
namespace {

// Drives text_read and text_seek with records taken from a plain vector of strings. The rec_
// callbacks walk that vector by index, skip marks the records rec_show refuses, and shows counts
// renderings, so a test can tell buffered text from text made again. The fixture opens one file on
// these callbacks and clears the shared globals before each test. The last two tests leave that
// file unread and call the output primitives, single-record files and list walkers directly.
std::vector<std::string> records;
std::vector<bool> skip;
int shows = 0;

// Returns a pointer into the vector itself, so a test may change records between reads but not
// during a walk.
void* rec_start(text_iterator*, u64* pos) { return *pos < records.size() ? &records[size_t(*pos)] : nullptr; }
void* rec_next(text_iterator*, void*, u64* pos) {
    ++*pos;
    return rec_start(nullptr, pos);
}
void rec_stop(text_iterator*, void*) {}
int rec_show(text_iterator* it, void* r) {
    shows++;
    auto* s = static_cast<std::string*>(r);
    // The record's index is its distance from the start of the vector. An index beyond the end of
    // skip counts as not skipped, so an empty skip shows everything.
    if (skip.size() > size_t(s - records.data()) && skip[size_t(s - records.data())]) {
        // Text goes out before the skip is reported, so the iterator has to take back bytes
        // already in its buffer.
        text_puts(it, "dropped");
        return 1;
    }
    text_puts(it, s->c_str());
    return 0;
}
const text_iterator_ops rec_ops = {.start = rec_start, .stop = rec_stop, .next = rec_next, .show = rec_show};

class text_iterator_test : public vfs_test {
protected:
    open_file* f = nullptr;
    void SetUp() override {
        vfs_test::SetUp();
        records.clear();
        skip.clear();
        shows = 0;
        f = file_object_alloc();
        // The pwrite bit is set so that the check below can prove text_open clears it.
        f->mode = file_mode_read | file_mode_pwrite;
        ASSERT_EQ(text_open(f, &rec_ops), 0);
        EXPECT_FALSE(f->mode & file_mode_pwrite);
    }
    void TearDown() override {
        // The iterator hangs off the file's private_data, so it is freed while the file object
        // still exists.
        text_release(nullptr, f);
        file_put_unopened(f);
        vfs_test::TearDown();
    }
    std::string read(u32 n) {
        // Sharing f->position between calls makes each read continue where the last one ended.
        long r = text_read(f, reinterpret_cast<char*>(user_good), n, &f->position);
        if (r < 0) return "error " + std::to_string(r);
        return std::string(reinterpret_cast<char*>(user_good), size_t(r));
    }
    std::string read_all(u32 piece) {
        std::string all, part;
        while (!(part = read(piece)).empty()) all += part;
        return all;
    }
};

TEST_F(text_iterator_test, ten_byte_reads_continue_inside_a_record) {
    std::string hundred(100, 'x');
    for (int i = 0; i < 100; ++i) hundred[size_t(i)] = char('a' + i % 26);
    records = {hundred, "tail\n"};
    // This read renders all 100 bytes and hands out 10, leaving 90 in the buffer for the calls
    // that follow.
    EXPECT_EQ(read(10), hundred.substr(0, 10));
    int after_first = shows;
    EXPECT_EQ(read(10), hundred.substr(10, 10));
    EXPECT_EQ(shows, after_first);  // the rest waited in the buffer
    EXPECT_EQ(f->position, 20);
    EXPECT_EQ(read_all(10), hundred.substr(20) + "tail\n");
    EXPECT_EQ(read(10), "");
}

TEST_F(text_iterator_test, a_record_past_4096_bytes_comes_whole) {
    std::string big(5000, 'b');
    big.back() = '\n';
    records = {"head\n", big, "end\n"};
    // The first read returns just "head\n", because the big record overflows behind it and is
    // dropped. The second grows the buffer and returns 4096 bytes; the third returns the remaining
    // 904 plus "end\n".
    EXPECT_EQ(read_all(4096), "head\n" + big + "end\n");
    auto* it = static_cast<text_iterator*>(f->private_data);
    EXPECT_GE(it->size, 8192u);
}

TEST_F(text_iterator_test, seeks_replay_from_the_start) {
    records = {"one\n", "two\n", "three\n"};
    EXPECT_EQ(read_all(3), "one\ntwo\nthree\n");
    int before = shows;
    EXPECT_EQ(text_seek(f, 0, seek_set), 0);
    EXPECT_EQ(read(100), "one\ntwo\nthree\n");
    EXPECT_GT(shows, before);
    // Into the middle of a record.
    EXPECT_EQ(text_seek(f, 5, seek_set), 5);
    // Replay passes "one\n" (4 bytes) and stops in "two\n" with one byte consumed, so reading
    // resumes at "wo".
    EXPECT_EQ(read(100), "wo\nthree\n");
    EXPECT_EQ(text_seek(f, -2, seek_current), 12);
    EXPECT_EQ(read(100), "e\n");
    EXPECT_EQ(text_seek(f, 0, seek_end), -einval);
    EXPECT_EQ(text_seek(f, -100, seek_current), -einval);
    EXPECT_EQ(f->position, 14);
    // A read at a position the iterator does not hold replays to it.
    f->position = 8;
    // Offset 8 is the exact end of "two\n", so replay stops between records and the read starts
    // with the third.
    EXPECT_EQ(read(100), "three\n");
}

TEST_F(text_iterator_test, skipped_records_add_nothing) {
    records = {"a\n", "b\n", "c\n"};
    skip = {false, true, false};
    EXPECT_EQ(read_all(100), "a\nc\n");
    // Now the first record is the skipped one, which takes the path that looks for a first record
    // instead of the one that adds further records behind it.
    skip = {true, false, false};
    EXPECT_EQ(text_seek(f, 0, seek_set), 0);
    EXPECT_EQ(read_all(1), "b\nc\n");
}

TEST_F(text_iterator_test, output_primitives_and_exact_fill) {
    char buffer[16];
    // No ops are needed, since the primitives work on buffer, count and size alone.
    text_iterator it{};
    it.buffer = buffer;
    it.size = sizeof(buffer);
    // A piece that exactly fills the buffer is overflow.
    EXPECT_EQ(text_printf(&it, "%s", "0123456789abcde"), 0);  // 15 of 16
    EXPECT_EQ(it.count, 15u);
    it.count = 0;
    EXPECT_EQ(text_printf(&it, "%s", "0123456789abcdef"), -1);
    EXPECT_EQ(it.count, 16u);
    EXPECT_EQ(text_putc(&it, 'x'), -1);
    it.count = 0;
    EXPECT_EQ(text_write_bytes(&it, "0123456789abcdef", 16), -1);
    it.count = 0;
    EXPECT_EQ(text_put_escaped(&it, "a b", " "), 0);
    // A space is 32, or 040 in octal.
    EXPECT_EQ(std::string(buffer, it.count), "a\\040b");
    it.count = 0;
    EXPECT_EQ(text_put_decimal_s64(&it, ' ', -1234), 0);
    EXPECT_EQ(text_put_decimal_u64(&it, ',', 7), 0);
    EXPECT_EQ(std::string(buffer, it.count), " -1234,7");
    it.count = 14;
    EXPECT_EQ(text_put_decimal_u64(&it, 0, 5), -1);  // needs count + 2 below the size
    unsigned long bits[1] = {0x0f0};
    it.count = 0;
    EXPECT_EQ(text_bitmap_list(&it, bits, 12), 0);
    EXPECT_EQ(std::string(buffer, it.count), "4-7");
    // In place: the source must stay 4 bytes ahead of each escape.
    char in_place[32] = "xxxxa b";
    // The gap starts at 4 and one escape uses up 3 of it, so this string has room for exactly one.
    char* end = text_escape_chars(in_place, in_place + 4, " ");
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(in_place, size_t(end - in_place)), "a\\040b");
    char tight[8] = "a b";
    EXPECT_EQ(text_escape_chars(tight, tight, " "), nullptr);
}

TEST_F(text_iterator_test, single_record_files_and_list_walkers) {
    open_file* g = file_object_alloc();
    g->mode = file_mode_read;
    static int value = 42;
    ASSERT_EQ(text_single_open(g, [](text_iterator* it, void*) {
        return text_printf(it, "%d\n", *static_cast<int*>(it->private_data));
    }, &value), 0);
    long r = text_read(g, reinterpret_cast<char*>(user_good), 100, &g->position);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(user_good), size_t(r)), "42\n");
    // The first read moved the index to 1, where single_start returns null.
    EXPECT_EQ(text_read(g, reinterpret_cast<char*>(user_good), 100, &g->position), 0);
    text_single_release(nullptr, g);
    file_put_unopened(g);

    list_node head, a, b;
    list_init(&head);
    list_add_tail(&a, &head);
    list_add_tail(&b, &head);
    EXPECT_EQ(text_list_start_head(&head, 0), &head);
    // Position 0 is the head itself, so a is at 1 and b at 2.
    EXPECT_EQ(text_list_start_head(&head, 2), &b);
    EXPECT_EQ(text_list_start(&head, 2), nullptr);
    u64 pos = 0;
    EXPECT_EQ(text_list_next(&a, &head, &pos), &b);
    EXPECT_EQ(text_list_next(&b, &head, &pos), nullptr);
    // The position moves even on the step that finds the end.
    EXPECT_EQ(pos, 2u);
    hash_head chain = {nullptr};
    hash_link x, y;
    hash_add_head_published(&y, &chain);
    hash_add_head_published(&x, &chain);
    EXPECT_EQ(text_slist_start_head(&chain, 0), text_start_token());
    pos = 0;
    // y was added first and x in front of it, so the token leads to x.
    EXPECT_EQ(text_slist_next(text_start_token(), &chain, &pos), &x);
    EXPECT_EQ(text_slist_next(&x, &chain, &pos), &y);
    EXPECT_EQ(text_slist_start(&chain, 1), &y);
}

}  // namespace
}  // namespace kern
