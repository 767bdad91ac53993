// Partitions as block devices: a disk image with a table of two primaries and an extended
// chain, opened by partition number; I/O lands inside the partition and never past it, names
// and /proc-style listings follow the table, re-reading waits for open partitions, and
// exclusive claims between a disk and its partitions.
#include <cstring>

#include "base/block/block_layer.h"
#include "vfs/block/block_device_file.h"
#include "vfs/block/block_device_ioctl.h"
#include "vfs/block/block_request.h"
#include "vfs/files/read_write.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "core/tests/identity_fixture.h"
#include "vfs/tests/block_fixture.h"

namespace kern {
namespace {

constexpr u64 disk_sectors = 8192;  // 4 MiB

void entry(std::vector<u8>& image, u64 sector, int slot, u8 type, u32 start, u32 count) {
    u8* s = image.data() + sector * 512;
    u8* e = s + 446 + 16 * slot;
    e[4] = type;
    memcpy(e + 8, &start, 4);
    memcpy(e + 12, &count, 4);
    s[510] = 0x55;
    s[511] = 0xaa;
}

// A running root task: re-reading a table needs the administration capability.
class partition_device_test : public identity_test {
protected:
    static inline u32 next_disk = 0;
    std::string dir = [] {
        char tmpl[] = "/tmp/partdevXXXXXX";
        return std::string(mkdtemp(tmpl) ? tmpl : "");
    }();
    std::string image = dir + "/disk.img";
    file_block_device* disk = nullptr;
    block_device_record* dev = nullptr;
    u32 number = 0;
    std::vector<block_device_record*> records;  // every record taken, evicted at the end

    // Writes the table into a fresh image and registers it as a disk with 16 numbers.
    void open_partitioned(void (*table)(std::vector<u8>&)) {
        std::vector<u8> image_bytes(disk_sectors * 512, 0);
        table(image_bytes);
        int fd = ::open(image.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, image_bytes.data(), image_bytes.size(), 0), ssize_t(image_bytes.size()));
        ::close(fd);
        number = device_number_of(9, 16 * next_disk++);
        disk = file_block_device_open(image, number);
        ASSERT_NE(disk, nullptr);
        block_disk_unregister(&disk->disk);
        disk->disk.minors = 16;
        ASSERT_EQ(block_disk_register(&disk->disk), 0);
        dev = record(0);
    }
    block_device_record* record(u32 partition) {
        block_device_record* r = block_device_get_by_number(number + partition);
        EXPECT_NE(r, nullptr);
        bool known = false;
        for (block_device_record* k : records) known |= k == r;
        if (!known) records.push_back(r);
        return r;
    }
    void TearDown() override {
        block_completions_run();
        buffer_lookup_caches_invalidate();
        for (block_device_record* r : records) EXPECT_EQ(block_device_evict(r), 0);
        file_block_device_close(disk);
        radix_preload_drain();
        rcu_callbacks_run();
        (void)std::system(("rm -rf " + dir).c_str());
        identity_test::TearDown();
    }
    std::vector<u8> file_bytes(u64 off, size_t n) { return image_file_bytes(image, off, n); }
    // One request of `sectors` sectors at `sector` of the record: its error.
    int transfer(block_device_record* r, u32 mode, u64 sector, u32 sectors, u8 fill, u8* out = nullptr) {
        page_record* p = pages_alloc(alloc_kernel, 0);
        memset(page_address(p), fill, 4096);
        block_request* q = blockreq_alloc(alloc_kernel, 1);
        block_sync_wait w{1, 0};
        q->device = r;
        q->sector = sector;
        q->completion = block_sync_wait_done;
        q->private_data = &w;
        EXPECT_EQ(blockreq_add_page(q, p, sectors * 512, 0), sectors * 512);
        submit_block_io(mode, q);
        int err = block_sync_wait_for(&w);
        if (out) memcpy(out, page_address(p), sectors * 512);
        blockreq_put(q);
        page_ref_drop(p);
        return err;
    }
};

void two_primaries_and_a_chain(std::vector<u8>& d) {
    entry(d, 0, 0, 0x83, 64, 1024);     // 1: sectors 64..1087
    entry(d, 0, 1, 0x05, 2048, 4096);   // extended 2048..6143
    entry(d, 0, 2, 0x83, 1500, 5000);   // overlaps the extended container's logicals: kept
    entry(d, 2048, 0, 0x83, 1, 100);    // 5 would be 2049..2148: inside 3, dropped
}

void primaries_and_logicals(std::vector<u8>& d) {
    entry(d, 0, 0, 0x83, 64, 1024);
    entry(d, 0, 1, 0x05, 2048, 4096);
    entry(d, 0, 3, 0x83, 7000, 5000);   // past the end: dropped
    entry(d, 2048, 0, 0x83, 16, 512);   // 5: 2064..2575
    entry(d, 2048, 1, 0x05, 1024, 1024);
    entry(d, 3072, 0, 0x82, 8, 256);    // 6: 3080..3335
}

TEST_F(partition_device_test, partitions_open_with_their_extent_and_io_stays_inside) {
    open_partitioned(primaries_and_logicals);
    block_device_hold(dev);
    ASSERT_EQ(blockdev_open(dev, 1, 0), 0);  // the first open reads the table
    block_partition_ident parts[8];
    u32 n = block_partitions_copy(parts, 8);
    std::vector<std::string> names;
    for (u32 i = 0; i < n; i++)
        if (device_major(parts[i].device_number) == 9 && parts[i].device_number - number < 16)
            names.push_back(std::string(parts[i].name) + ":" + std::to_string(parts[i].device_number - number) + ":" +
                            std::to_string(parts[i].sectors));
    std::string disk_name = disk->disk.name;
    // The disk's name ends in a digit: its partitions' names have a 'p' before the number.
    EXPECT_EQ(names, (std::vector<std::string>{disk_name + ":0:8192", disk_name + "p1:1:1024",
                                               disk_name + "p5:5:512", disk_name + "p6:6:256"}));
    EXPECT_EQ(block_device_number_by_name((disk_name + "p5").c_str()), number + 5);
    EXPECT_EQ(block_device_number_by_name((disk_name + "p4").c_str()), 0u);  // dropped entry
    EXPECT_EQ(block_device_number_by_name((disk_name + "5").c_str()), 0u);

    block_device_record* p5 = record(5);
    block_device_hold(p5);
    ASSERT_EQ(blockdev_open(p5, 3, 0), 0);
    EXPECT_EQ(inode_size_read(p5->inode), 512 * 512);
    EXPECT_EQ(p5->containing, dev);
    EXPECT_EQ(dev->partition_opens, 1u);
    // Sector 0 of the partition is sector 2064 of the disk; its last sector is the last one.
    EXPECT_EQ(transfer(p5, blk_mode_write, 0, 1, 0xa5), 0);
    EXPECT_EQ(transfer(p5, blk_mode_write, 511, 1, 0x5a), 0);
    EXPECT_EQ(file_bytes(2064 * 512, 1)[0], 0xa5);
    EXPECT_EQ(file_bytes(2575 * 512, 1)[0], 0x5a);
    // Past its end (and wrapping), nothing reaches the disk.
    u64 writes = disk->writes;
    EXPECT_EQ(transfer(p5, blk_mode_write, 511, 2, 0xee), -eio);
    EXPECT_EQ(transfer(p5, blk_mode_write, ~u64(0) - 2, 8, 0xee), -eio);
    EXPECT_EQ(disk->writes, writes);
    EXPECT_EQ(file_bytes(2576 * 512, 1)[0], 0);
    u8 back[512];
    EXPECT_EQ(transfer(p5, 0, 0, 1, 0, back), 0);
    EXPECT_EQ(back[0], 0xa5);

    // A partition the table does not name, and one past the disk's numbers, do not open.
    for (u32 missing : {2u, 4u, 7u}) {
        block_device_record* r = record(missing);
        EXPECT_EQ(blockdev_open(r, 1, 0), -enxio) << missing;
    }
    EXPECT_EQ(dev->partition_opens, 1u);
    EXPECT_EQ(dev->openers, 2);

    block_device_close_core(p5, 3, 0);
    EXPECT_EQ(dev->partition_opens, 0u);
    EXPECT_EQ(dev->openers, 1);
    EXPECT_EQ(p5->containing, nullptr);
    block_device_close_core(dev, 1, 0);
    EXPECT_EQ(dev->openers, 0);
}

TEST_F(partition_device_test, rereading_waits_for_open_partitions_and_follows_the_new_table) {
    open_partitioned(two_primaries_and_a_chain);
    block_device_hold(dev);
    ASSERT_EQ(blockdev_open(dev, 3, 0), 0);
    EXPECT_NE(disk_partition_find(&disk->disk, 1), nullptr);
    EXPECT_NE(disk_partition_find(&disk->disk, 3), nullptr);
    EXPECT_EQ(disk_partition_find(&disk->disk, 5), nullptr);  // overlapped partition 3

    block_device_record* p1 = record(1);
    block_device_hold(p1);
    ASSERT_EQ(blockdev_open(p1, 1, 0), 0);
    // A new table on the disk: partition 1 moves, partition 3 goes.
    std::vector<u8> sector0(512, 0);
    entry(sector0, 0, 0, 0x83, 128, 256);
    int fd = ::open(image.c_str(), O_RDWR);
    ASSERT_EQ(pwrite(fd, sector0.data(), 512, 0), 512);
    ::close(fd);
    {
        kernel_address_limit_guard kernel_pointers;
        EXPECT_EQ(block_device_ioctl(dev, 0, blk_ioctl_reread_partitions, 0), -ebusy);
        EXPECT_EQ(block_device_ioctl(p1, 0, blk_ioctl_reread_partitions, 0), -einval);  // not a disk
    }
    EXPECT_EQ(inode_size_read(p1->inode), 1024 * 512);  // the open one is left as it was
    block_device_close_core(p1, 1, 0);
    {
        kernel_address_limit_guard kernel_pointers;
        EXPECT_EQ(block_device_ioctl(dev, 0, blk_ioctl_reread_partitions, 0), 0);
    }
    const disk_partition_record* moved = disk_partition_find(&disk->disk, 1);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->start, 128u);
    EXPECT_EQ(disk_partition_find(&disk->disk, 3), nullptr);
    block_device_hold(p1);
    ASSERT_EQ(blockdev_open(p1, 1, 0), 0);
    EXPECT_EQ(inode_size_read(p1->inode), 256 * 512);
    block_device_close_core(p1, 1, 0);
    block_device_close_core(dev, 3, 0);
}

TEST_F(partition_device_test, exclusive_claims_between_a_disk_and_its_partitions) {
    open_partitioned(primaries_and_logicals);
    int a, b;
    block_device_record* p1 = record(1);
    block_device_record* p5 = record(5);
    block_device_hold(p1);
    ASSERT_EQ(block_device_open_mode(p1, 0x81, &a), 0);
    EXPECT_EQ(dev->holders, 1);
    block_device_hold(p5);
    EXPECT_EQ(block_device_open_mode(p5, 0x81, &b), 0);  // another partition: free
    block_device_hold(dev);
    EXPECT_EQ(block_device_open_mode(dev, 0x81, &b), -ebusy);  // the disk is held through them
    block_device_close(p5, 0x81);
    block_device_close(p1, 0x81);
    EXPECT_EQ(dev->holders, 0);
    EXPECT_EQ(dev->openers, 0);
    block_device_hold(dev);
    ASSERT_EQ(block_device_open_mode(dev, 0x81, &b), 0);
    block_device_hold(p1);
    EXPECT_EQ(block_device_open_mode(p1, 0x81, &a), -ebusy);  // the whole disk has another holder
    block_device_close(dev, 0x81);
}

// The disk's own open and release: a disk going away (-512) is looked up and asked again, a
// refused later open leaves the earlier opener alone, a refused first open leaves the record
// unopened, each close of the whole disk (also through a partition) is released; an exclusive
// writer of a disk that asks for it holds the disk's events off until its last hold goes.
struct scripted_disk {
    std::vector<int> answers;
    size_t opens = 0;
    int releases = 0;
};
scripted_disk* script;
int scripted_open(block_device_record*, u32) {
    int r = script->opens < script->answers.size() ? script->answers[script->opens] : 0;
    script->opens++;
    return r;
}
void scripted_release(block_disk*, u32) { script->releases++; }

TEST_F(partition_device_test, the_disk_answers_opens_and_hears_of_closes) {
    open_partitioned(primaries_and_logicals);
    scripted_disk s;
    script = &s;
    const block_disk_ops* saved = disk->disk.ops;
    block_disk_ops ops = saved ? *saved : block_disk_ops{};
    ops.open = scripted_open;
    ops.release = scripted_release;
    disk->disk.ops = &ops;

    s.answers = {-512, 0, -eio};
    block_device_hold(dev);
    ASSERT_EQ(blockdev_open(dev, 1, 0), 0);
    EXPECT_EQ(s.opens, 2u);
    block_device_hold(dev);
    EXPECT_EQ(blockdev_open(dev, 1, 0), -eio);
    EXPECT_EQ(dev->openers, 1);
    EXPECT_EQ(dev->disk, &disk->disk);
    block_device_close_core(dev, 1, 0);
    EXPECT_EQ(s.releases, 1);
    EXPECT_EQ(dev->openers, 0);

    s = {{-enxio}, 0, 0};
    block_device_hold(dev);
    EXPECT_EQ(blockdev_open(dev, 1, 0), -enxio);
    EXPECT_EQ(dev->openers, 0);
    EXPECT_EQ(dev->disk, nullptr);
    EXPECT_EQ(disk->disk.events_blocked, 0);

    s = {};
    block_device_record* p1 = record(1);
    block_device_hold(p1);
    ASSERT_EQ(blockdev_open(p1, 1, 0), 0);
    EXPECT_EQ(s.opens, 1u);
    block_device_close_core(p1, 1, 0);
    EXPECT_EQ(s.releases, 1);

    disk->disk.flags |= disk_flag_events_on_exclusive_write;
    int holder;
    for (int i = 0; i < 2; ++i) {
        block_device_hold(dev);
        ASSERT_EQ(block_device_open_mode(dev, 0x83, &holder), 0);
        EXPECT_EQ(disk->disk.events_blocked, 1);
        EXPECT_EQ(dev->write_holder, 1);
    }
    block_device_close(dev, 0x83);
    EXPECT_EQ(disk->disk.events_blocked, 1);
    block_device_close(dev, 0x83);
    EXPECT_EQ(disk->disk.events_blocked, 0);
    EXPECT_EQ(dev->write_holder, 0);
    block_device_hold(dev);
    ASSERT_EQ(block_device_open_mode(dev, 0x81, &holder), 0);  // a reader holds nothing off
    EXPECT_EQ(disk->disk.events_blocked, 0);
    block_device_close(dev, 0x81);
    disk->disk.flags &= ~disk_flag_events_on_exclusive_write;
    disk->disk.ops = saved;
}

}  // namespace
}  // namespace kern
