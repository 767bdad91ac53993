// Host tests of the interrupt controllers' pure logic against fake register files: routing
// entry encoding and write order, vector allocation per CPU and moves, the firmware table and
// the multiprocessor table checks, and the 8259 mask, acknowledge and ELCR bookkeeping.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "sched/core/run_queue.h"
#include "x86/interrupts/apic.h"
#include "irq_time/irq/irq_descriptor.h"
#include "x86/interrupts/i8259.h"
#include "x86/entry/irq_stat.h"
#include "x86/interrupts/ioapic.h"
#include "x86/interrupts/mp_table.h"

namespace kern {
namespace {

// ---- IO-APIC register file ----
struct fake_ioapic {
    u32 regs[256];
    std::vector<std::pair<u32, u32>> writes;
};
fake_ioapic fake_io[2];
u32 fake_read(u32 n, u32 reg) { return fake_io[n].regs[reg & 0xff]; }
void fake_write(u32 n, u32 reg, u32 v) {
    fake_io[n].regs[reg & 0xff] = v;
    fake_io[n].writes.push_back({reg, v});
}
std::vector<std::pair<u32, u32>> fake_eois;
void fake_eoi(u32 n, u32 vector) { fake_eois.push_back({n, vector}); }
const ioapic_access_ops fake_access = {.read = fake_read, .write = fake_write, .modify = fake_write, .eoi = fake_eoi};

TEST(IoapicEntry, EncodeAndDecodeFieldPositions) {
    ioapic_route r = {.vector = 0x41, .delivery_mode = 1, .logical = 1, .active_low = 1, .level = 1,
                      .masked = 1, .destination = 0x0f};
    u64 e = ioapic_entry_encode(r);
    EXPECT_EQ(e, 0x0f0000000001a941ull);
    ioapic_route d = ioapic_entry_decode(e);
    EXPECT_EQ(d.vector, 0x41);
    EXPECT_EQ(d.delivery_mode, 1);
    EXPECT_EQ(d.destination, 0x0f);
    EXPECT_EQ(ioapic_entry_decode(ioapic_entry_masked).masked, 1);
}

TEST(IoapicEntry, EoiGoesThroughTheAccessRecord) {
    const ioapic_access_ops* saved = ioapic_access;
    ioapic_access = &fake_access;
    memset(fake_io[1].regs, 0, sizeof(fake_io[1].regs));
    fake_io[1].writes.clear();
    fake_eois.clear();
    ioapic_table[1].config.version = 0x20;  // has the EOI register
    ioapic_eoi_pin(1, 5, 0x41);
    EXPECT_EQ(fake_eois, (std::vector<std::pair<u32, u32>>{{1, 0x41}}));
    EXPECT_TRUE(fake_io[1].writes.empty());
    ioapic_table[1].config.version = 0x11;  // older: the trigger toggle, through the record too
    fake_io[1].regs[0x10 + 10] = 0x0000a041;  // pin 5: level, vector 0x41
    ioapic_eoi_pin(1, 5, 0x41);
    EXPECT_EQ(fake_eois.size(), 1u);
    ASSERT_EQ(fake_io[1].writes.size(), 4u);
    EXPECT_EQ(fake_io[1].writes[1].second, (0x0000a041u & ~ioapic_entry_level) | u32(ioapic_entry_masked));
    EXPECT_EQ(fake_io[1].writes[3].second, 0x0000a041u);
    ioapic_table[1].config.version = 0;
    ioapic_access = saved;
}

TEST(IoapicEntry, WriteGoesHighWordFirstAndReadLowFirst) {
    memset(fake_io[0].regs, 0, sizeof(fake_io[0].regs));
    fake_io[0].writes.clear();
    const ioapic_access_ops* saved = ioapic_access;
    ioapic_access = &fake_access;
    ioapic_entry_write(0, 3, 0x0200000000000031ull);
    ASSERT_EQ(fake_io[0].writes.size(), 2u);
    EXPECT_EQ(fake_io[0].writes[0].first, 0x17u);  // high word of pin 3
    EXPECT_EQ(fake_io[0].writes[0].second, 0x02000000u);
    EXPECT_EQ(fake_io[0].writes[1].first, 0x16u);
    EXPECT_EQ(ioapic_entry_read(0, 3), 0x0200000000000031ull);
    ioapic_access = saved;
}

// ---- vectors ----
class VectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int c = 1; c < max_cpus; c++) saved_offsets[c] = percpu_offsets[c];
        for (int c = 1; c < max_cpus; c++) percpu_setup(c, areas[c]);
        saved_online = cpu_online_word;
        cpu_online_word = 0x3;
        saved_ops = apic_ops_ptr;
        apic_ops_ptr = &apic_driver_physical;
        for (int c = 0; c < max_cpus; c++)
            for (auto& e : per_cpu(vector_to_irq_map, c).irq) e = -1;
        vector_cursor = 0x39;
        vector_cursor_offset = 1;
    }
    void TearDown() override {
        cpu_online_word = saved_online;
        // The physical driver without a mapped window would fault in later tests' APIC writes.
        apic_ops_ptr = saved_ops;
        // The areas other tests set up come back: CPU 0's copy must not stand in for them.
        for (int c = 1; c < max_cpus; c++) percpu_offsets[c] = saved_offsets[c];
    }
    alignas(64) static inline char areas[max_cpus][65536];
    uptr saved_offsets[max_cpus] = {};
    u32 saved_online = 1;
    const apic_driver_ops* saved_ops = nullptr;
};

TEST_F(VectorTest, AllocatesPerCpuSpreadAndKeepsAVectorThatStillFits) {
    irq_config_record a = {}, b = {};
    ASSERT_EQ(vector_assign(20, &a, 0x1), 0);
    EXPECT_EQ(a.vector, 0x41);
    EXPECT_EQ(a.domain, 0x1u);
    EXPECT_EQ(per_cpu(vector_to_irq_map, 0).irq[0x41], 20);
    EXPECT_EQ(per_cpu(vector_to_irq_map, 1).irq[0x41], -1);
    ASSERT_EQ(vector_assign(21, &b, 0x1), 0);
    EXPECT_EQ(b.vector, 0x49);  // next priority class
    // Domain still intersects: nothing changes.
    EXPECT_EQ(vector_assign(20, &a, 0x3), 0);
    EXPECT_EQ(a.vector, 0x41);
    EXPECT_FALSE(a.move_in_progress);
}

TEST_F(VectorTest, MoveToOtherCpuMarksMoveAndReleaseClearsBothDomains) {
    irq_config_record a = {};
    ASSERT_EQ(vector_assign(22, &a, 0x1), 0);
    u8 old = a.vector;
    ASSERT_EQ(vector_assign(22, &a, 0x2), 0);
    EXPECT_TRUE(a.move_in_progress);
    EXPECT_EQ(a.old_domain, 0x1u);
    EXPECT_EQ(a.domain, 0x2u);
    EXPECT_EQ(per_cpu(vector_to_irq_map, 1).irq[a.vector], 22);
    EXPECT_EQ(vector_assign(22, &a, 0x1), -ebusy);  // one move at a time
    vector_release(22, &a);
    EXPECT_EQ(per_cpu(vector_to_irq_map, 0).irq[old], -1);
    EXPECT_EQ(vector_in_use_anywhere(old), 0);
    EXPECT_EQ(a.vector, 0);
}

TEST_F(VectorTest, FullDomainWrapsThroughAllOffsetsAndFails) {
    for (u32 v = 0; v < 256; v++) per_cpu(vector_to_irq_map, 0).irq[v] = 99;
    irq_config_record a = {};
    EXPECT_EQ(vector_assign(23, &a, 0x1), -enospc);
    EXPECT_EQ(a.vector, 0);
}

// ---- firmware table ----
TEST(FirmwareTable, DuplicatesIgnoredAndAFullTableOf256IsLegal) {
    firmware_irq_count = 0;
    firmware_irq_entry e = {3, 0, 0, 0, 0, 2, 0};
    for (u32 i = 0; i < firmware_irq_entry_max; i++) {
        e.dest_pin = u8(i);
        e.source_bus_irq = u8(i >> 8);
        e.source_bus = u8(i & 1);
        e.dest_ioapic_id = u8(i >> 1);
        ASSERT_EQ(firmware_irq_entry_add(&e), 0) << i;
    }
    EXPECT_EQ(firmware_irq_count, 256u);
    EXPECT_EQ(firmware_irq_entry_add(&e), 0);  // a duplicate of the last: not counted
    firmware_irq_entry extra = {3, 1, 0, 9, 9, 9, 9};
    EXPECT_EQ(firmware_irq_entry_add(&extra), -enospc);  // refused, not a halt
    EXPECT_EQ(firmware_irq_count, 256u);
    firmware_irq_count = 0;
}

TEST(FirmwareTable, TriggerAndPolarityFollowTheBus) {
    memset(bus_not_pci_bitmap, 0, sizeof(bus_not_pci_bitmap));
    bus_not_pci_bitmap[0] = 1;  // bus 0 ISA, bus 1 PCI
    struct { u8 bus; u16 flags; int trigger, polarity; } cases[] = {
        {0, 0x0, 0, 0}, {1, 0x0, 1, 1}, {0, 0xf, 1, 1}, {1, 0x5, 0, 0}, {0, 0xa, 1, 1}};
    for (auto& c : cases) {
        firmware_irq_entry e = {3, 0, c.flags, c.bus, 0, 0, 0};
        EXPECT_EQ(firmware_irq_trigger(&e), c.trigger) << int(c.bus) << " " << c.flags;
        EXPECT_EQ(firmware_irq_polarity(&e), c.polarity) << int(c.bus) << " " << c.flags;
    }
    memset(bus_not_pci_bitmap, 0, sizeof(bus_not_pci_bitmap));
}

// ---- multiprocessor table ----
struct table_builder {
    std::vector<u8> bytes;
    table_builder() { bytes.resize(sizeof(mp_config_header)); }
    void entry(std::initializer_list<u8> e, size_t size) {
        std::vector<u8> v(e);
        v.resize(size);
        bytes.insert(bytes.end(), v.begin(), v.end());
        count++;
    }
    std::vector<u8> finish(int fix_length = 0, bool good_sum = true) {
        mp_config_header h = {};
        memcpy(h.signature, "PCMP", 4);
        h.base_length = u16(bytes.size() + fix_length);
        h.entry_count = count;
        h.lapic_phys = 0xfee00000;
        memcpy(bytes.data(), &h, sizeof(h));
        u8 s = 0;
        for (size_t i = 0; i < bytes.size(); i++) s = u8(s + bytes[i]);
        bytes[7] = u8(-s + (good_sum ? 0 : 1));
        return bytes;
    }
    u16 count = 0;
};

table_builder qemu_like() {
    table_builder t;
    t.entry({0, 0, 0x14, 3}, 20);
    t.entry({1, 0, 'I', 'S', 'A', ' ', ' ', ' '}, 8);
    t.entry({2, 4, 0x20, 1, 0x00, 0x00, 0xc0, 0xfe}, 8);
    t.entry({3, 0, 0, 0, 0, 0, 4, 2}, 8);
    return t;
}

TEST(MpTable, ValidTableIsRecorded) {
    auto b = qemu_like().finish();
    mp_table_summary s;
    ASSERT_EQ(mp_config_parse(b.data(), u32(b.size()), 0, &s), 0);
    EXPECT_EQ(s.cpu_count, 1u);
    EXPECT_EQ(ioapic_count, 1u);
    EXPECT_EQ(ioapic_table[0].config.mmio_phys, 0xfec00000u);
    EXPECT_EQ(firmware_irq_count, 1u);
    mp_config_forget();
}

TEST(MpTable, MalformedTablesAreRefusedAndLeaveNothing) {
    mp_table_summary s;
    auto bad_sum = qemu_like().finish(0, false);
    EXPECT_EQ(mp_config_parse(bad_sum.data(), u32(bad_sum.size()), 0, &s), -einval);
    table_builder past = qemu_like();
    past.count++;  // claims one entry more than it holds
    auto p = past.finish();
    EXPECT_EQ(mp_config_parse(p.data(), u32(p.size()), 0, &s), -einval);
    auto truncated = qemu_like().finish();
    EXPECT_EQ(mp_config_parse(truncated.data(), u32(truncated.size() - 4), 0, &s), -einval);
    table_builder id = qemu_like();
    id.entry({2, 0x20, 0x20, 1, 0, 0x10, 0xc0, 0xfe}, 8);
    auto i = id.finish();
    EXPECT_EQ(mp_config_parse(i.data(), u32(i.size()), 0, &s), -einval);
    EXPECT_EQ(mp_config_parse(i.data(), 10, 0, &s), -einval);
    EXPECT_EQ(ioapic_count, 0u);
    EXPECT_EQ(firmware_irq_count, 0u);
    EXPECT_EQ(apic_config_found, 0);
}

// ---- 8259 ----
std::vector<std::pair<u16, u8>> port_writes;
void record_port(u16 port, u32 v, int) { port_writes.push_back({port, u8(v)}); }

class PicTest : public ::testing::Test {
protected:
    void SetUp() override {
        hw_fake_reset();
        hw_fake().port_writer = record_port;
        port_writes.clear();
        pic_cached_mask = 0xfffb;
        pic_spurious_reported = 0;
        irq_error_count = 0;
    }
    void TearDown() override { hw_fake_reset(); }
};

TEST_F(PicTest, MaskTouchesOnlyTheOwningController) {
    pic_line_unmask(10);
    ASSERT_EQ(port_writes.size(), 1u);
    EXPECT_EQ(port_writes[0], (std::pair<u16, u8>{0xa1, 0xfb}));
    EXPECT_EQ(pic_cached_mask, 0xfbfb);
    pic_line_mask(1);
    EXPECT_EQ(port_writes.back(), (std::pair<u16, u8>{0x21, 0xfb}));
}

TEST_F(PicTest, AckOfSlaveLineSendsTwoSpecificEois) {
    pic_init(0);
    pic_cached_mask = 0xfbfb;  // line 10 open
    port_writes.clear();
    irq_descriptor d = {};
    d.number = 10;
    pic_chip.mask_ack(&d);
    EXPECT_EQ(pic_cached_mask & (1u << 10), 1u << 10);
    ASSERT_GE(port_writes.size(), 3u);
    EXPECT_EQ(port_writes[port_writes.size() - 2], (std::pair<u16, u8>{0xa0, 0x62}));
    EXPECT_EQ(port_writes.back(), (std::pair<u16, u8>{0x20, 0x62}));
    // With auto-EOI acknowledging only masks.
    pic_init(1);
    port_writes.clear();
    d.number = 3;
    pic_cached_mask = 0xfff3;
    pic_chip.mask_ack(&d);
    ASSERT_EQ(port_writes.size(), 1u);
    EXPECT_EQ(port_writes[0].first, 0x21);
    pic_init(0);
}

TEST_F(PicTest, SpuriousLineCountedEveryTimeReportedOnce) {
    irq_descriptor d = {};
    d.number = 7;  // masked in the cache, not in service (ISR reads 0)
    pic_mask_and_ack(&d);
    pic_mask_and_ack(&d);
    EXPECT_EQ(irq_error_count, 2u);
    EXPECT_EQ(pic_spurious_reported, 1u << 7);
}

u32 unlocked_port_accesses;
u8 read_checking_lock(u16, int) {
    if (!spinlock_is_held(&pic_register_lock)) unlocked_port_accesses++;
    return 0;
}
void write_checking_lock(u16, u32, int) {
    if (!spinlock_is_held(&pic_register_lock)) unlocked_port_accesses++;
}

TEST_F(PicTest, EveryPortAccessHoldsTheRegisterLock) {
    hw_fake().port_reader = read_checking_lock;
    hw_fake().port_writer = write_checking_lock;
    irq_descriptor d = {};
    d.number = 10;
    const struct {
        const char* what;
        void (*run)(irq_descriptor*);
    } cases[] = {
        {"init", [](irq_descriptor*) { pic_init(0); }},
        {"mask and unmask", [](irq_descriptor* x) { pic_chip_mask(x); pic_chip_unmask(x); }},
        {"acknowledge", [](irq_descriptor* x) { pic_mask_and_ack(x); }},
        {"mask all, restore", [](irq_descriptor*) { pic_mask_all(); pic_masks_restore(); }},
        {"pending", [](irq_descriptor*) { pic_irq_pending(3); }},
        {"suspend", [](irq_descriptor*) { pic_suspend_save_elcr(); }},
        {"resume", [](irq_descriptor*) { pic_resume(); }},
        {"shutdown", [](irq_descriptor*) { pic_shutdown_mask_all(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlocked_port_accesses = 0;
        c.run(&d);
        EXPECT_EQ(unlocked_port_accesses, 0u);
    }
}

TEST_F(PicTest, PendingLine10ReadsSlaveBit2AndElcrKeepsEdgeLines) {
    hw_fake().port_value[0xa0] = 0x04;
    EXPECT_EQ(pic_irq_pending(10), 1);
    EXPECT_EQ(pic_irq_pending(9), 0);
    hw_fake().port_value[0x4d0] = 0xff;
    hw_fake().port_value[0x4d1] = 0xff;
    EXPECT_EQ(pic_suspend_save_elcr(), 0);
    EXPECT_EQ(pic_saved_elcr[0], 0xf8);
    EXPECT_EQ(pic_saved_elcr[1], 0xde);
}

}  // namespace
}  // namespace kern
