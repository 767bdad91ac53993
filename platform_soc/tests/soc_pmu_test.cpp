// The power unit against a register file with scripted busy and acknowledge bits, island
// ports through the port hooks, the message bus behind a fake host bridge, and fake PCI
// devices; waits advance a virtual clock instead of spinning.
#include <map>
#include <string>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/lib/format.h"
#include "base/pci/pci.h"
#include "platform_soc/board_builders.h"
#include "platform_soc/camera_sensors.h"
#include "platform_soc/soc_pmu.h"
#include "platform_soc/soc_services.h"
#include "platform_soc/sfi_tables.h"
#include "sched/work/tests/work_fixture.h"
#include "services/lockup_detector.h"

namespace kern {

// Checks the power unit's code by running it against fakes held in file-level variables: a
// register map with a write log, a PCI and message-bus model behind the port hook, and a
// microsecond clock. SetUp clears the logs and scripts and installs the hooks, a test adjusts
// `info` and its script, and probe() then brings the unit up. Register and port writes land in
// ordered logs, which the tests compare with exact values. Time moves when the tested code calls
// the delay or sleep hooks or when a test sets the clock, so timeouts can be asserted to the
// microsecond. The last tests join firmware tables to a standby wake and call the entry points
// with no unit probed.
u32 soc_pmu_hash_slot_of(const pci_device_record* dev);

namespace {

constexpr uptr regs_base = 0x70000000;  // never dereferenced: the fake answers

// An offset that nobody wrote reads as 0, because operator[] creates the entry on first access.
std::map<u32, u32> regs;  // by offset
struct reg_write_entry {
    u32 offset, value;
};
// One log for all offsets, in issue order, so a test can check that the command register was
// written after the data words.
std::vector<reg_write_entry> reg_writes;
u32 busy_polls;       // status reads that still see busy (~0: stuck)
u32 ack_after;        // acknowledge word reads before it turns non-zero (~0: never)
u32 ack_reads;
// The unit code sees this through test_clock, in nanoseconds; delays, sleeps and the tests' own
// assignments move it.
u64 virtual_us;
u32 delays, sleeps;

// The status and acknowledge words are scripted and bypass `regs`, so writing them in the map has
// no effect on what is read here.
u32 mmio_read(uptr a, int) {
    const u32 off = u32(a - regs_base);
    if (off == pmu_reg_status) {
        if (busy_polls == ~0u) return pmu_status_busy;
        if (busy_polls) {
            busy_polls--;
            return pmu_status_busy;
        }
        return 0;
    }
    // The count before the increment is compared: with ack_after = 3, three reads give 0 and the
    // fourth gives 1. ack_reads keeps counting across commands, so a later command in the same
    // test is acknowledged at once.
    if (off == pmu_reg_ack) return ack_reads++ >= ack_after ? 1 : 0;
    return regs[off];
}
void mmio_write(uptr a, u32 v, int) {
    const u32 off = u32(a - regs_base);
    reg_writes.push_back({off, v});
    regs[off] = v;
}

// ---- ports: island port sets and the PCI configuration mechanism

constexpr u16 base0 = 0x400, base1 = 0x500;
std::vector<std::pair<u16, u32>> port_writes;  // island ports only
u32 island_follow_after;  // status polls before the status takes the target (~0: never)
u32 island_polls;
// Zero means no island change is under way; test_delay clears it when the status port has taken
// the target.
u16 pending_status_port;
u32 pending_target;
u32 config_address;
std::map<u32, std::vector<u8>> config_space;  // by devfn (bus 0)
std::map<u32, u32> bus_regs;                  // message-bus port 4
u32 bus_data;
std::vector<std::string> bus_ops;

// Answers a configuration read from the address word: bits 8-15 are the devfn and bits 2-7 the
// dword offset; the bus number is ignored. Register 0xd4 of devfn 0 is the message-bus data
// register. An absent device reads as all ones, as on real PCI. Each stored space must hold 256
// bytes, since offset 0xfc reads up to byte 255.
u32 config_dword(u32 address) {
    const u32 devfn = address >> 8 & 0xff, reg = address & 0xfc;
    if (devfn == 0 && reg == 0xd4) return bus_data;
    auto it = config_space.find(devfn);
    if (it == config_space.end()) return 0xffffffff;
    const auto& s = it->second;
    return u32(s[reg]) | u32(s[reg + 1]) << 8 | u32(s[reg + 2]) << 16 | u32(s[reg + 3]) << 24;
}

void port_write(u16 port, u32 value, int width) {
    if (port == 0xcf8 && width == 4) {
        config_address = value;
        // The data is computed when the address is written and left in the data port, where the
        // read that follows picks it up.
        hw_fake().port_value[0xcfc] = config_dword(value);
        return;
    }
    // Data writes are modelled for devfn 0 alone; for another device they match nothing below and
    // are dropped.
    if (port == 0xcfc && (config_address >> 8 & 0xff) == 0) {
        const u32 reg = config_address & 0xfc;
        if (reg == 0xd4) bus_data = value;
        if (reg == 0xd0) {
            // The word splits into opcode, bus port and register. For example, 0x10046000 is
            // opcode 0x10, port 4, register 0x60, logged as "r 4/60".
            const u32 op = value >> 24, bus_port = value >> 16 & 0xff, r = value >> 8 & 0xff;
            char text[32];
            snprintf(text, sizeof text, "%s %x/%x", op == 0x10 ? "r" : "w", bus_port, r);
            bus_ops.push_back(text);
            // The bus port goes into the log text but does not select a register set, so a wrong
            // port shows up in bus_ops and not in the data.
            if (op == 0x10) bus_data = bus_regs[r];
            if (op == 0x11) {
                bus_regs[r] = bus_data;
                if (r == 0x60) bus_regs[0x61] = bus_data;  // the islands follow at once
            }
        }
        hw_fake().port_value[0xcfc] = bus_data;
        return;
    }
    if (port == base0 + 0x20 || port == base1) {
        port_writes.push_back({port, value});
        // The two sets lay out their ports differently: set 0 has its status 0x10 above the target
        // port, set 1 has it 4 above. The status itself stays unchanged here, so the caller has to
        // poll for it.
        pending_status_port = port == base1 ? u16(base1 + 4) : u16(base0 + 0x30);
        pending_target = value;
        island_polls = 0;
    }
}

// Besides moving the clock, this is what lets a port island finish. The counter is incremented
// before the comparison, so island_follow_after = 0 completes on the first delay and 2 on the
// third.
void test_delay(u32 us) {
    virtual_us += us;
    delays++;
    // The island status takes the target after the scripted number of polls.
    if (pending_status_port && island_follow_after != ~0u && ++island_polls > island_follow_after) {
        hw_fake().port_value[pending_status_port] = pending_target;
        pending_status_port = 0;
    }
}
// Sleeping moves the clock but leaves a pending port island alone; that progresses in test_delay.
void test_sleep(u32 us) {
    virtual_us += us;
    sleeps++;
}
u64 test_clock() { return virtual_us * 1000; }

// Has static storage because the backend is installed by address and stays installed until
// TearDown passes null.
soc_backend_ops time_backend;

// Fixture for all tests here. A test changes `info` first and calls probe() afterwards, because
// probing is what hands those settings to the unit.
class soc_pmu_test : public work_test {
protected:
    soc_pmu_probe_info info{};
    void SetUp() override {
        work_test::SetUp();
        regs.clear();
        reg_writes.clear();
        port_writes.clear();
        config_space.clear();
        bus_regs.clear();
        bus_ops.clear();
        busy_polls = 0;
        ack_after = 0;
        ack_reads = 0;
        virtual_us = 0;
        delays = sleeps = 0;
        // By default an island follows on the first delay; tests of slow or stuck islands raise
        // this.
        island_follow_after = 0;
        pending_status_port = 0;
        hw_fake().mmio_reader = mmio_read;
        hw_fake().mmio_writer = mmio_write;
        hw_fake().port_writer = port_write;
        hw_fake().mwaits = 0;
        hw_fake().mwait_hook = nullptr;
        time_backend = {};
        time_backend.delay_us = test_delay;
        time_backend.sleep_us = test_sleep;
        soc_backend_install(&time_backend);
        soc_pmu_clock_ns = test_clock;
        soc_pmu_upgrade_mode = 0;
        info = {};
        info.regs = regs_base;
        info.model = soc_model_s0ix;
        info.port_base0 = base0;
        info.port_base1 = base1;
        // Logical PCI numbers 0-63 therefore become device indexes 8-71, and the indexes below 8
        // are left for devices recognised by class.
        info.first_pci_index = 8;
        info.pci_index_count = 64;
        info.devices_per_word = 16;
    }
    // The unit is forgotten while the register, port and time hooks are still in place. The chip
    // kind is a global that some tests change, so it goes back to 0 for the next one.
    void TearDown() override {
        soc_pmu_forget();
        hw_fake().mmio_reader = nullptr;
        hw_fake().mmio_writer = nullptr;
        hw_fake().port_writer = nullptr;
        hw_fake().mwait_hook = nullptr;
        soc_backend_install(nullptr);
        soc_chip_kind = 0;
        work_test::TearDown();
    }
    void probe(u32 model) {
        info.model = model;
        // ASSERT in a helper returns from the helper alone, so after a failed probe the test body
        // still runs on.
        ASSERT_EQ(soc_pmu_probe(&info), 0);
    }
    // Static so that a plain function used as a register hook, such as stuck_after::read, can call
    // it without a fixture object.
    static std::vector<u32> writes_to(u32 offset) {
        std::vector<u32> v;
        for (auto& w : reg_writes)
            if (w.offset == offset) v.push_back(w.value);
        return v;
    }
};

// ---- registers and commands

TEST_F(soc_pmu_test, waits_and_configuration_commands) {
    probe(soc_model_s0ix);
    busy_polls = 3;
    EXPECT_EQ(soc_pmu_wait_idle(), 0);
    // Three busy reads cost one delay each, and the fourth read sees idle. The exact count also
    // shows that probing itself did not delay.
    EXPECT_EQ(delays, 3u);

    const soc_pmu_config_record r = {0, {1, 2, 3, 4}};
    struct {
        int irq, flag21;
        u32 command;
    } cases[] = {{0, 0, 0x2201}, {1, 0, 0x2301}, {0, 1, 0x202201}, {1, 1, 0x202301}};
    for (auto& c : cases) {
        reg_writes.clear();
        ASSERT_EQ(soc_pmu_config_issue(&r, c.irq, c.flag21), 0);
        // The four words, then the command, last.
        ASSERT_FALSE(reg_writes.empty());
        EXPECT_EQ(reg_writes.back().offset, pmu_reg_command);
        EXPECT_EQ(reg_writes.back().value, c.command);
        // The words go to consecutive registers four bytes apart, so the fourth word, 4, belongs
        // at offset 12.
        EXPECT_EQ(writes_to(pmu_reg_ssc0 + 12), std::vector<u32>{4});
        EXPECT_EQ(bool(regs[pmu_reg_irq_control] & pmu_irq_enable), bool(c.irq));
        // Clears the enable bit left by this case; otherwise a following case without the
        // interrupt would still read it as set.
        regs[pmu_reg_irq_control] = 0;
    }

    // A stuck unit: a bounded wait, -16, and no command goes out.
    busy_polls = ~0u;
    reg_writes.clear();
    virtual_us = 0;
    EXPECT_EQ(soc_pmu_wait_idle(), -ebusy);
    // The bound is half a second of virtual time, reached exactly because the clock was zeroed
    // just before.
    EXPECT_EQ(virtual_us, 500000u);
    // The issuing call reports -1 and does not pass on the wait's own error code.
    EXPECT_EQ(soc_pmu_config_issue(&r, 1, 0), -1);
    EXPECT_TRUE(writes_to(pmu_reg_command).empty());
}

TEST_F(soc_pmu_test, restart_falls_back_when_busy) {
    probe(soc_model_s0ix);
    soc_pmu_restart();
    EXPECT_EQ(writes_to(pmu_reg_command), std::vector<u32>{pmu_cmd_restart});
    busy_polls = ~0u;
    reg_writes.clear();
    // With the unit stuck, restart must still return, and it must not write a command to a busy
    // unit.
    soc_pmu_restart();
    EXPECT_TRUE(writes_to(pmu_reg_command).empty());
}

// ---- device indexes

// lookup3's final mix, written from its published description.
u32 rot(u32 x, int k) { return (x << k) | (x >> (32 - k)); }
// A separate implementation to compare the table's hash with. It returns the whole third word, and
// the caller masks it with 0xff for the 256 slots.
u32 lookup3_final(u32 a, u32 b, u32 c) {
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
    return c;
}

// Holds the device records and writes their configuration spaces. The vector gets its full size
// once, because the hash is computed from a record's address and a reallocation would move every
// home slot.
struct fake_pci {
    std::vector<pci_device_record> devs;
    explicit fake_pci(u32 n) : devs(n) {}
    // A device at devfn whose vendor capability carries `cap`.
    pci_device_record* make(u32 i, u32 devfn, u32 class_code, int cap) {
        pci_device_record* d = &devs[i];
        d->bus = 0;
        d->devfn = u8(devfn);
        d->class_code = class_code;
        std::vector<u8> s(256, 0);
        // A negative `cap` leaves the space all zero, so the capability-list bit in the status
        // register is clear and the device has no capabilities to walk.
        if (cap >= 0) {
            // Bit 4 of the status register announces the list and 0x34 points to its head. The
            // chain runs 0x50 (power management), then 0x60 (vendor specific), then ends, so the
            // code has to follow a link to find `cap` at byte 4 of the second entry.
            s[6] = 0x10;
            s[0x34] = 0x50;
            s[0x50] = 0x01;  // a power capability first
            s[0x51] = 0x60;
            s[0x60] = 0x09;
            s[0x61] = 0;
            s[0x64] = u8(cap);
        }
        config_space[devfn] = s;
        return d;
    }
};

TEST_F(soc_pmu_test, device_indexes_by_capability_and_class) {
    probe(soc_model_s0ix);
    fake_pci pci(8);
    // Bit 7 marks the device as managed and the bits below carry the logical number: 0x85 gives 8
    // + 5 = 13. Without the capability the class code decides, giving fixed indexes below 8 or -1.
    struct {
        u32 class_code;
        int cap;
        int index;
    } cases[] = {
        {0x0c0300, 0x80 | 5, 8 + 5},    // managed, logical 5
        {0x0c0300, 0x05, -1},           // bit 7 clear: not managed
        {0x0c0300, 0x80 | 63, 8 + 63},  // the last logical number
        {0x0c0300, 0x80 | 64, -1},      // above 63: refused
        {0x038000, -1, 1},              // the display controller of this generation
        {0x048000, -1, 7},              // the multimedia device
        {0x030000, -1, -1},             // the other generations' display controller
    };
    u32 i = 0;
    for (auto& c : cases) {
        // Device numbers start at devfn 8, which keeps them clear of devfn 0, the host bridge in
        // the configuration model.
        pci_device_record* d = pci.make(i, 8 + i, c.class_code, c.cap);
        EXPECT_EQ(soc_pmu_device_index(d), c.index) << i;
        i++;
    }
    int index, bit, word, managed;
    ASSERT_EQ(soc_pmu_device_lookup(&pci.devs[2], &index, &bit, &word, &managed), 0);
    EXPECT_EQ(index, 8 + 63);
    // Word and bit count from the logical number, not from the index: 63 / 16 = 3 and 63 % 16 =
    // 15, whereas index 71 would have given word 4.
    EXPECT_EQ(word, 3);
    EXPECT_EQ(bit, 15);
    EXPECT_EQ(managed, 1);
    ASSERT_EQ(soc_pmu_device_lookup(&pci.devs[4], &index, &bit, &word, &managed), 0);
    EXPECT_EQ(managed, 0);  // below the first PCI index
    EXPECT_EQ(soc_pmu_device_lookup(&pci.devs[1], &index, &bit, &word, &managed), -1);
}

TEST_F(soc_pmu_test, device_hash_collisions_and_a_full_table) {
    probe(soc_model_s0ix);
    // More records than the 256 slots, so at least two must share a home slot wherever the vector
    // lands in memory, and enough remain to fill the table.
    fake_pci pci(300);
    // The home slot is lookup3's final mix of (address + initial, initial, seed).
    for (u32 i = 0; i < 300; i++)
        EXPECT_EQ(soc_pmu_hash_slot_of(&pci.devs[i]),
                  lookup3_final(u32(uptr(&pci.devs[i])) + 0xdeadbeef, 0xdeadbeef, 0x5bd1e995) & 0xff);
    // Two records with the same home slot take neighbouring slots.
    u32 first = 0, second = 0;
    for (u32 i = 0; i < 300 && !second; i++)
        for (u32 j = 0; j < i; j++)
            if (soc_pmu_hash_slot_of(&pci.devs[i]) == soc_pmu_hash_slot_of(&pci.devs[j])) {
                first = j;
                second = i;
                break;
            }
    ASSERT_NE(second, 0u);
    pci.make(first, 1, 0x0c0300, 0x80 | 1);
    pci.make(second, 2, 0x0c0300, 0x80 | 2);
    // The order of these two lookups matters: the first record claims the home slot and the second
    // has to move to the next one, wrapping from 255 to 0.
    EXPECT_EQ(soc_pmu_device_index(&pci.devs[first]), 9);
    EXPECT_EQ(soc_pmu_device_index(&pci.devs[second]), 10);
    const u32 home = soc_pmu_hash_slot_of(&pci.devs[first]);
    EXPECT_EQ(soc_pmu_ctx->hash[home].dev, &pci.devs[first]);
    EXPECT_EQ(soc_pmu_ctx->hash[(home + 1) & 0xff].dev, &pci.devs[second]);

    // Fill every slot; one more device is refused and evicts nobody.
    u32 placed = 2;
    for (u32 i = 0; i < 300 && placed < 256; i++) {
        if (i == first || i == second) continue;
        // Assigned in place, so the record keeps its address and with it its hash. All fillers
        // share devfn 3, whose empty space makes the class code decide.
        pci.devs[i] = {};
        pci.devs[i].devfn = 3;
        pci.devs[i].class_code = 0x048000;  // index 7 without a capability
        config_space[3] = std::vector<u8>(256, 0);
        ASSERT_EQ(soc_pmu_device_index(&pci.devs[i]), 7);
        placed++;
    }
    pci_device_record extra{};
    extra.class_code = 0x048000;
    // This class code gave index 7 for the fillers, so the refusal comes from the full table and
    // not from the device.
    EXPECT_EQ(soc_pmu_device_index(&extra), -1);
    EXPECT_EQ(soc_pmu_device_index(&pci.devs[first]), 9);
    EXPECT_EQ(soc_pmu_device_index(&pci.devs[second]), 10);
}

// ---- islands

TEST_F(soc_pmu_test, port_islands) {
    probe(soc_model_b);
    int done = 0;
    // Islands 0 and 2 off on port set 0: fields 11 at bits 0 and 4.
    hw_fake().port_value[base0 + 0x30] = 0x00000300;
    // The status follows on the third delay, so the call has to poll more than once before it
    // reports done.
    island_follow_after = 2;
    EXPECT_EQ(soc_pmu_port_island_set(0x5, 1, 0, &done), 0);
    EXPECT_EQ(done, 1);
    ASSERT_EQ(port_writes.size(), 1u);
    EXPECT_EQ(port_writes[0].first, base0 + 0x20);
    EXPECT_EQ(port_writes[0].second, 0x333u);
    // Island 2 sits in bits 4-5 of the new status 0x333, which read 3.
    EXPECT_EQ(soc_pmu_port_island_get(0x4, 0), 3);
    // Already in that state: no port write at all.
    port_writes.clear();
    done = 0;
    EXPECT_EQ(soc_pmu_port_island_set(0x5, 1, 0, &done), 0);
    EXPECT_TRUE(port_writes.empty());
    // Port set 1: target at the base, status at base + 4; on clears the fields.
    hw_fake().port_value[base1 + 4] = 0xf;
    EXPECT_EQ(soc_pmu_port_island_set(0x1, 0, 1, &done), 0);
    ASSERT_EQ(port_writes.size(), 1u);
    EXPECT_EQ(port_writes[0].first, base1);
    EXPECT_EQ(port_writes[0].second, 0xcu);
    // Bad selectors and masks.
    EXPECT_EQ(soc_pmu_port_island_set(0x1, 1, 2, &done), -einval);
    EXPECT_EQ(soc_pmu_port_island_get(0x1, 2), -einval);
    EXPECT_EQ(soc_pmu_port_island_get(0, 0), -einval);
}

TEST_F(soc_pmu_test, a_stuck_port_island_times_out_and_keeps_the_lockup_detectors_quiet) {
    probe(soc_model_b);
    u32 changes = 0;
    // The lambda captures nothing and cannot reach `changes`, so it counts in the fake's port
    // 0x80, which no island uses; the count is copied out after the call.
    soc_pmu_ctx->island_change = [](u32, int) { hw_fake().port_value[0x80]++; };
    hw_fake().port_value[0x80] = 0;
    hw_fake().port_value[base0 + 0x30] = 0;
    island_follow_after = ~0u;
    // A global outside this fixture's reset, so the test saves it and puts it back itself.
    const s32 saved = watchdog_enabled;
    watchdog_enabled = 1;
    lockup_watch[0].hard_touched = 0;
    int done = 0;
    EXPECT_EQ(soc_island_power_request(0x1, 1, 0), -ebusy);
    EXPECT_EQ(virtual_us, 5000010u);  // 500001 polls, 10 µs apart
    // The long poll has to mark the detector's per-CPU record, or five seconds of spinning could
    // be taken for a lockup.
    EXPECT_EQ(lockup_watch[0].hard_touched, 1);
    changes = hw_fake().port_value[0x80];
    EXPECT_EQ(changes, 1u);  // the callback runs after a timeout too
    EXPECT_EQ(done, 0);
    watchdog_enabled = saved;
    // The request ring holds it, not completed.
    EXPECT_EQ(soc_pmu_ctx->island_ring_count, 1u);
    EXPECT_EQ(soc_pmu_ctx->island_ring[0].flags & pmu_island_completed, 0u);
    EXPECT_EQ(soc_pmu_ctx->island_ring[0].mask, 1u);
}

TEST_F(soc_pmu_test, bus_islands_over_the_message_bus) {
    // The bus model is probed here with no register block; its islands are reached through the
    // host bridge's configuration registers.
    info.regs = 0;
    probe(soc_model_bus);
    bus_regs[0x60] = 0x0000000c;  // island 1 off
    bus_regs[0x61] = 0x0000000c;
    // The cases run in sequence, each starting from the value the previous one left. Clearing
    // island 1 turns 0xc into 0; state 1 puts 3 in island 0's field; state 2 on both islands
    // replaces the fields with 2 and 2, which is 0xa, so the old 3 must be cleared first.
    struct {
        u32 mask;
        int state;
        u32 written;
    } cases[] = {{0x2, 0, 0x0}, {0x1, 1, 0x3}, {0x3, 2, 0xa}};
    for (auto& c : cases) {
        sleeps = 0;
        EXPECT_EQ(soc_island_power_request(c.mask, c.state, 0x60), 0);
        EXPECT_EQ(bus_regs[0x60], c.written);
        EXPECT_EQ(sleeps, 0u);  // the status followed at once
    }
    EXPECT_EQ(soc_island_state_get(0x2, 0x60), 2);
    // An empty mask answers 0 over the bus, unlike the port variant, which refuses it with
    // -einval.
    EXPECT_EQ(soc_island_state_get(0, 0x60), 0);
    // A register other than 0x60 reports in its own bits 24-31.
    bus_regs[0x70] = 0x0c000000;
    // The top byte is 0x0c, and island 1's field there, bits 2-3, is 3.
    EXPECT_EQ(soc_island_state_get(0x2, 0x70), 3);
    // State 3 writes the value as it was and waits out the whole bound.
    bus_regs[0x60] = 0x5;
    sleeps = 0;
    EXPECT_EQ(soc_island_state_set(0x1, 3, 0x60), -ebusy);
    EXPECT_EQ(bus_regs[0x60], 0x5u);
    EXPECT_EQ(sleeps, 500001u);
    // The sequence opens with a read of the target register on bus port 4, so the fields outside
    // the mask can be kept.
    EXPECT_EQ(bus_ops.front(), "r 4/60");
}

// The counter block read through the register model, at an offset of its own.
constexpr u32 bus_counter_offset = 0x900;
// Runs as the mwait hook and plays the hardware counting while the CPU is idle; 32-bit addition
// wraps as the counter would.
void bus_counter_advance(u32, u32) { regs[bus_counter_offset] += 500; }

TEST_F(soc_pmu_test, bus_standby_adds_the_residency_counter_advance) {
    info.regs = 0;
    // 512 short of 2^32. The first standby moves it to 12 short and the second wraps it to 488, so
    // the sum of 1000 holds only if each difference is taken in 32 bits.
    regs[bus_counter_offset] = 0xfffffe00;  // the advance wraps past 2^32
    info.counters = regs_base + bus_counter_offset;
    probe(soc_model_bus);
    hw_fake().mwait_hook = bus_counter_advance;
    EXPECT_EQ(soc_pmu_standby_enter(2), -einval);
    EXPECT_EQ(soc_pmu_standby_enter(3), 0);
    EXPECT_EQ(soc_pmu_standby_enter(3), 0);
    EXPECT_EQ(hw_fake().mwait_hint, 0x64u);
    // The refused call with state 2 is not counted as an entry.
    EXPECT_EQ(soc_pmu_ctx_b->standby_entries, 2u);
    EXPECT_EQ(soc_pmu_ctx_b->standby_time, 1000u);
}

// ---- power-on, all-on and crash

TEST_F(soc_pmu_test, device_one_power_on) {
    volatile u32 scratch = 0;
    info.scratch = &scratch;
    probe(soc_model_s0ix);
    regs[pmu_reg_sss0] = 0x0000000c;  // device 1 off
    EXPECT_EQ(soc_pmu_device_power_on(), 0);
    EXPECT_EQ(scratch, pmu_power_on_marker);
    // One write with value 0, not an empty list: the braces make a single element. Device 1's two
    // bits are cleared from 0xc.
    EXPECT_EQ(writes_to(pmu_reg_ssc0), std::vector<u32>{0});
    EXPECT_EQ(writes_to(pmu_reg_command), std::vector<u32>{pmu_cmd_config});
    // Already on: nothing issued.
    reg_writes.clear();
    // The fake does not carry a written target into the status register, so the test sets the new
    // status by hand.
    regs[pmu_reg_sss0] = 0;
    EXPECT_EQ(soc_pmu_device_power_on(), 0);
    EXPECT_TRUE(writes_to(pmu_reg_command).empty());
}

TEST_F(soc_pmu_test, crash_preparation_releases_only_a_semaphore_it_took) {
    probe(soc_model_b);
    soc_chip_kind = 3;
    // Everything reads as off, so powering the islands on has something to change in both port
    // sets.
    hw_fake().port_value[base0 + 0x30] = 0xffffffff;
    hw_fake().port_value[base1 + 4] = 0xffffffff;
    // Someone else holds the command semaphore.
    ASSERT_EQ(semaphore_try_take(&soc_pmu_ctx->command_sem), 0);
    EXPECT_EQ(soc_pmu_crash_prepare(), 0);
    EXPECT_EQ(soc_pmu_ctx->shutting_down, 1);
    // Eleven tries have ten gaps of 100 ms, and each of the two island sets then needs one 10 µs
    // poll: 1000020 µs in all.
    EXPECT_EQ(virtual_us, 10u * 100000 + 10 * 2);  // 11 tries 100 ms apart, then the islands
    // Still held: a second command cannot start.
    EXPECT_EQ(semaphore_try_take(&soc_pmu_ctx->command_sem), 1);
    // The configuration command is issued even though the semaphore could not be taken.
    EXPECT_EQ(writes_to(pmu_reg_command).back(), pmu_cmd_config);
    // Islands powered on, selector 1 then 0.
    ASSERT_EQ(port_writes.size(), 2u);
    EXPECT_EQ(port_writes[0].first, base1);
    EXPECT_EQ(port_writes[1].first, base0 + 0x20);
    semaphore_release(&soc_pmu_ctx->command_sem);
    // Free: taken and given back.
    EXPECT_EQ(soc_pmu_crash_prepare(), 0);
    // A count of 1 is the free state; 0 would mean a leaked hold and 2 a release too many.
    EXPECT_EQ(soc_pmu_ctx->command_sem.count, 1);
    // Kind 4 does nothing.
    soc_chip_kind = 4;
    reg_writes.clear();
    EXPECT_EQ(soc_pmu_crash_prepare(), 0);
    EXPECT_TRUE(reg_writes.empty());
}

TEST_F(soc_pmu_test, all_on_failure_gives_the_semaphore_back) {
    probe(soc_model_s0ix);
    busy_polls = ~0u;
    EXPECT_EQ(soc_pmu_all_on(), -1);
    // The flag is raised on success alone, so after a failed attempt the unit is not marked as
    // shutting down and a retry can work.
    EXPECT_EQ(soc_pmu_ctx->shutting_down, 0);
    EXPECT_EQ(soc_pmu_ctx->command_sem.count, 1);
    busy_polls = 0;
    EXPECT_EQ(soc_pmu_all_on(), 0);
    EXPECT_EQ(soc_pmu_ctx->shutting_down, 1);
}

TEST_F(soc_pmu_test, a_power_on_that_never_finishes_is_fatal_with_the_histories) {
    probe(soc_model_s0ix);
    // Device 1 must read as off, or the call would return early without issuing the command that
    // gets stuck.
    regs[pmu_reg_sss0] = 0xc;
    // Idle for the two waits before the command, then stuck.
    struct stuck_after {
        // Switches on the write log: the status answers normally until a command is written and
        // reads busy from then on.
        static u32 read(uptr a, int w) {
            if (u32(a - regs_base) == pmu_reg_status && !writes_to(pmu_reg_command).empty()) return pmu_status_busy;
            return mmio_read(a, w);
        }
    };
    hw_fake().mmio_reader = stuck_after::read;
    // The call runs in a child process, so its register writes do not reach this one; the empty
    // pattern accepts whatever is printed.
    EXPECT_DEATH(soc_pmu_device_power_on(), "");
}

// ---- standby entry

TEST_F(soc_pmu_test, standby_entry_issues_the_command_waits_and_restores_the_wake_masks) {
    probe(soc_model_s0ix);
    regs[pmu_reg_wake_control0] = 0x11;
    regs[pmu_reg_wake_control1] = 0x22;
    ack_after = 3;
    // Plays the interrupt that ends the idle wait: it sets a pending type 1 and two wake bits, 31
    // and 0, then calls the handler from inside mwait. The handler is what ends the state, so
    // without the hook the entry would stay open.
    struct wake {
        static void now(u32, u32) {
            regs[pmu_reg_irq_control] = pmu_irq_pending | pmu_irq_enable | 1;
            regs[pmu_reg_wake_status0] = 0x80000001;
            soc_pmu_interrupt_entry(0, nullptr);
        }
    };
    hw_fake().mwait_hook = wake::now;
    EXPECT_EQ(soc_pmu_s0ix_enter(2), -einval);
    // The unsupported state is refused before the wake masks or other registers are touched.
    EXPECT_TRUE(reg_writes.empty());
    EXPECT_EQ(soc_pmu_s0ix_enter(3), 0);
    EXPECT_EQ(hw_fake().mwaits, 1u);
    EXPECT_EQ(hw_fake().mwait_hint, 0x52u);
    EXPECT_EQ(hw_fake().mwait_ext, 1u);
    // Hint 31's masks were programmed, then put back.
    EXPECT_EQ(writes_to(pmu_reg_wake_control0), (std::vector<u32>{0xfffffffb, 0x11}));
    EXPECT_EQ(writes_to(pmu_reg_wake_control1), (std::vector<u32>{0xfffffbff, 0x22}));
    EXPECT_EQ(writes_to(pmu_reg_command), std::vector<u32>{pmu_cmd_s0i1_idle});
    EXPECT_EQ(writes_to(pmu_reg_ssc0), std::vector<u32>{0x300f5eff});
    // The semaphore is held across the idle wait and must be free again once the wake interrupt
    // has been handled.
    EXPECT_EQ(soc_pmu_ctx->command_sem.count, 1);
    EXPECT_EQ(soc_pmu_ctx->entered_hint, 0);
    // The wake: base + 31 and base + 0 counted in state 4.
    EXPECT_EQ(soc_pmu_ctx->wake_counters[8 + 31][4], 1u);
    EXPECT_EQ(soc_pmu_ctx->wake_counters[8][4], 1u);
    EXPECT_EQ(soc_pmu_ctx->states[4].entries, 1u);
    // With the upgrade switch, hint 31 goes out as 63.
    soc_pmu_upgrade_mode = 1;
    reg_writes.clear();
    EXPECT_EQ(soc_pmu_s0ix_enter(3), 0);
    EXPECT_EQ(writes_to(pmu_reg_command), std::vector<u32>{pmu_cmd_s0i1_deep});
}

TEST_F(soc_pmu_test, a_failed_preparation_puts_the_wake_masks_back) {
    // A preparation hook that refuses gives the command semaphore back itself before returning
    // false; the successful take further down shows that it ends up free exactly once.
    static const soc_pmu_platform_ops refusing = {.prepare_enter = [](int) {
        semaphore_release(&soc_pmu_ctx->command_sem);
        return false;
    }};
    info.ops = &refusing;
    probe(soc_model_s0ix);
    regs[pmu_reg_wake_control0] = 0x11;
    regs[pmu_reg_wake_control1] = 0x22;
    EXPECT_EQ(soc_pmu_s0ix_enter(3), -einval);
    EXPECT_EQ(regs[pmu_reg_wake_control0], 0x11u);
    EXPECT_EQ(regs[pmu_reg_wake_control1], 0x22u);
    EXPECT_EQ(hw_fake().mwaits, 0u);
    // Held elsewhere: nothing prepared, and nothing written back either (the masks were
    // changed since by someone else).
    ASSERT_EQ(semaphore_try_take(&soc_pmu_ctx->command_sem), 0);
    regs[pmu_reg_wake_control0] = 0x33;
    reg_writes.clear();
    EXPECT_EQ(soc_pmu_s0ix_enter(3), -einval);
    // The masks are restored only after they were saved. Writing them back here would overwrite
    // 0x33 with values this call never read.
    EXPECT_TRUE(writes_to(pmu_reg_wake_control0).empty());
    EXPECT_EQ(regs[pmu_reg_wake_control0], 0x33u);
    semaphore_release(&soc_pmu_ctx->command_sem);
}

TEST_F(soc_pmu_test, a_missing_acknowledge_is_only_warned_about) {
    probe(soc_model_s0ix);
    ack_after = ~0u;
    virtual_us = 0;
    EXPECT_EQ(soc_pmu_s0ix_request(1), 1);
    // The wait for the acknowledge is bounded at 15 ms. After it the request still returns its
    // mode and records the hint, as if it had been acknowledged.
    EXPECT_EQ(virtual_us, 15000u);
    EXPECT_EQ(soc_pmu_ctx->entered_hint, 1);
    EXPECT_EQ(writes_to(pmu_reg_command), std::vector<u32>{pmu_cmd_s0i1});
}

TEST_F(soc_pmu_test, mode_choice_table) {
    probe(soc_model_s0ix);
    soc_pmu_ctx->ready_flags[0] = soc_pmu_ctx->ready_flags[1] = 1;
    // Each row gives the allowed mask, the readiness level, the mode passed in and the mode
    // chosen, where 0 means none. A mode may fall back to a shallower one: with mask 0xf, mode 7
    // at level 3 becomes 3, and with mask 0x1f, mode 3 at level 15 becomes 1.
    struct {
        u32 mask;
        int level, r, mode;
    } cases[] = {
        {1, 15, 1, 1},     {1, 15, 0, 0},    {1, 3, 1, 0},     {3, 3, 3, 3},   {3, 3, 2, 0},
        {3, 15, 3, 0},     {7, 15, 7, 7},    {7, 15, 6, 0},    {0xf, 3, 7, 3}, {0xf, 15, 3, 3},
        {0xf, 15, 1, 1},   {0x1f, 3, 3, 3},  {0x1f, 15, 3, 1}, {0x7f, 3, 7, 3}, {0x7f, 15, 7, 7},
        {0xff, 3, 3, 0},   {0xff, 15, 3, 3}, {0xff, 15, 7, 7}, {0x3f, 15, 7, 0}, {0xf, 0, 3, 0},
        // Modes no standby command exists for are refused.
        {0xff, 15, 2, 0},  {0xf, 15, 5, 0},  {0xff, 15, 31, 0},
    };
    for (auto& c : cases) {
        soc_pmu_allowed_mode_mask = c.mask;
        soc_pmu_ctx->readiness = c.level;
        // Copied because the call overwrites its argument with the mwait hint 0x52, even in the
        // rows where no mode is chosen.
        int r = c.r;
        EXPECT_EQ(soc_pmu_s0ix_choose(&r), c.mode) << c.mask << " " << c.level << " " << c.r;
        EXPECT_EQ(r, 0x52);
    }
    // Either readiness flag clear: 0, whatever the mask.
    soc_pmu_allowed_mode_mask = 1;
    soc_pmu_ctx->readiness = 15;
    soc_pmu_ctx->ready_flags[1] = 0;
    int r = 1;
    EXPECT_EQ(soc_pmu_s0ix_choose(&r), 0);
    // Exactly 1: the rows of the table, run with both flags set, added nothing to this counter.
    EXPECT_EQ(soc_pmu_ctx->states[0].not_ready[1], 1u);
}

TEST_F(soc_pmu_test, mode_word_parameter) {
    probe(soc_model_s0ix);
    char word[8];
    ASSERT_EQ(soc_pmu_s0ix_mode_param_set("s0i3"), 0);
    EXPECT_EQ(soc_pmu_allowed_mode_mask, 3u);
    // Too short, unknown and empty words are refused, and the mask keeps the value of the last
    // accepted word.
    for (const char* bad : {"s0i", "zzzz", ""}) {
        EXPECT_EQ(soc_pmu_s0ix_mode_param_set(bad), -einval) << bad;
        EXPECT_EQ(soc_pmu_allowed_mode_mask, 3u);
    }
    EXPECT_EQ(soc_pmu_s0ix_mode_param_get(word), 4);
    EXPECT_STREQ(word, "s0i3");
    // One trailing newline is tolerated, as a write from a shell would carry.
    ASSERT_EQ(soc_pmu_s0ix_mode_param_set("full\n"), 0);
    EXPECT_EQ(soc_pmu_allowed_mode_mask, 0xffu);
}

TEST_F(soc_pmu_test, wake_decode) {
    info.first_pci_index = 40;
    probe(soc_model_s0ix);
    soc_pmu_ctx->current_state = 2;
    // The result is the base index plus one wake bit. Within a word the lowest bit wins, so bits 0
    // and 31 give 40. The second word takes precedence, so bits 2 and 32 give 72. No bit at all
    // gives 0xffff.
    struct {
        u32 s0, s1, result;
    } cases[] = {
        {0x80000001, 0, 40},
        {0, 0, 0xffff},
        {0, 0x40000000, 40 + 62},  // beyond the counters: decoded, not counted
        {0x4, 0x1, 40 + 32},
    };
    for (auto& c : cases) {
        regs[pmu_reg_wake_status0] = c.s0;
        regs[pmu_reg_wake_status1] = c.s1;
        EXPECT_EQ(soc_pmu_wake_decode(), c.result);
    }
    EXPECT_EQ(soc_pmu_ctx->wake_counters[40][2], 1u);
    // Index 62 is where the raw bit number 62 would land if the base of 40 were left out.
    EXPECT_EQ(soc_pmu_ctx->wake_counters[40 + 22][2], 0u);
    // Bit 2 was counted although the decoded result named bit 32, so counting covers more than the
    // returned source.
    EXPECT_EQ(soc_pmu_ctx->wake_counters[42][2], 1u);
    // Nothing past the counters was touched: the state records that follow are still zero.
    const soc_pmu_state_record zero{};
    for (auto& s : soc_pmu_ctx->states) EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0);
    // The registers still hold the last case: bit 32 is bit 0 of the second word, and bit 33 is
    // clear.
    EXPECT_TRUE(soc_pmu_wake_bit_test(32));
    EXPECT_FALSE(soc_pmu_wake_bit_test(33));
}

TEST_F(soc_pmu_test, interrupt_types) {
    probe(soc_model_b);
    regs[pmu_reg_irq_control] = pmu_irq_enable;  // not pending: not the unit's
    EXPECT_EQ(soc_pmu_interrupt_entry(0, nullptr), 0);
    // The enable bit is cleared even when the interrupt is not the unit's own.
    EXPECT_EQ(regs[pmu_reg_irq_control], 0u);
    // Opens state 2 so that the event has a state to be counted in; the interrupt then closes it
    // and current_state returns to 0.
    soc_pmu_state_stat_enter(2);
    regs[pmu_reg_irq_control] = pmu_irq_pending | pmu_irq_enable | 5;
    EXPECT_EQ(soc_pmu_interrupt_entry(0, nullptr), 1);
    EXPECT_EQ(soc_pmu_ctx->states[2].events[1], 1u);
    EXPECT_EQ(soc_pmu_ctx->current_state, 0);
    EXPECT_EQ(regs[pmu_reg_irq_control] & pmu_irq_enable, 0u);
    // No hint entered: the semaphore is not released into a count of 2.
    EXPECT_EQ(soc_pmu_ctx->command_sem.count, 1);
    regs[pmu_reg_irq_control] = pmu_irq_pending | 2;
    soc_pmu_interrupt_entry(0, nullptr);
    EXPECT_EQ(soc_pmu_ctx->misses, 1u);
    // Type 7 is not accepted and is fatal, where type 5 was counted as an event and type 2 as a
    // miss.
    regs[pmu_reg_irq_control] = pmu_irq_pending | 7;
    EXPECT_DEATH(soc_pmu_interrupt_entry(0, nullptr), "");
}

TEST_F(soc_pmu_test, deepest_idle_state) {
    probe(soc_model_s0ix);
    int state = -1;
    // A set bit disables a state, and bit n - 1 stands for state n: clearing bits 0 and 5 leaves
    // states 1 and 6. The result is the bit number, so 5 below means state 6.
    soc_pmu_ctx->enabled_state_mask = 0xffffffde;  // states 1 and 6 enabled
    EXPECT_EQ(soc_pmu_deepest_state(10, &state), 5);
    // The limit excludes bit 5, so the search falls back to bit 0.
    EXPECT_EQ(soc_pmu_deepest_state(5, &state), 0);
    soc_pmu_ctx->enabled_state_mask = ~0u;
    EXPECT_EQ(soc_pmu_deepest_state(10, &state), -1);
    soc_pmu_ctx->enabled_state_mask = 0;
    EXPECT_EQ(soc_pmu_deepest_state(7, &state), 6);
    soc_pmu_ctx->current_state = 4;
    // With a state already current the answer is 8, although the limit is 7.
    EXPECT_EQ(soc_pmu_deepest_state(7, &state), 8);
}

// ---- statistics and the control writes

TEST_F(soc_pmu_test, idle_state_writes_and_the_latency_request) {
    probe(soc_model_s0ix);
    // The length passed leaves out the terminating zero, and an accepted write returns that
    // length, newline included.
    auto write = [](const char* text, bool enable) {
        return soc_pmu_state_enable_write(text, u32(strlen(text)), enable);
    };
    EXPECT_EQ(write("32\n", false), 3);
    // "32" addresses all ten states at once; disabling them sets the low ten bits.
    EXPECT_EQ(soc_pmu_ctx->enabled_state_mask, 0x3ffu);
    EXPECT_EQ(soc_pmu_latency_request_value(), 0);
    EXPECT_EQ(write("6", true), 1);
    EXPECT_EQ(soc_pmu_ctx->enabled_state_mask, 0x3deu);  // states 1 and 6
    EXPECT_EQ(soc_pmu_latency_request_value(), 1039);
    // These states stay disabled: the write is accepted and returns its length, but the mask does
    // not change.
    for (const char* forced : {"2", "3", "4", "5", "8"}) {
        EXPECT_EQ(write(forced, true), 1);
        EXPECT_EQ(soc_pmu_ctx->enabled_state_mask, 0x3deu) << forced;
    }
    for (const char* bad : {"33", "1", "0", "x", "", "6x"}) {
        EXPECT_EQ(write(bad, true), -einval) << bad;
        EXPECT_EQ(soc_pmu_ctx->enabled_state_mask, 0x3deu);
        EXPECT_EQ(soc_pmu_latency_request_value(), 1039);
    }
    EXPECT_EQ(write("32", true), 2);
    // Bits 1-4 and 7 stay set, which are states 2-5 and 8 from the list above; bits 10-31 are set
    // as well and name no state. Enabled are states 1, 6, 7, 9 and 10.
    EXPECT_EQ(soc_pmu_ctx->enabled_state_mask, 0xfffffc9eu);
    EXPECT_EQ(soc_pmu_latency_request_value(), -1);
}

TEST_F(soc_pmu_test, state_statistics_reset_and_report) {
    probe(soc_model_s0ix);
    virtual_us = 1000;
    soc_pmu_state_stat_enter(2);
    virtual_us = 1500;
    soc_pmu_state_stat_exit();
    EXPECT_EQ(soc_pmu_ctx->states[2].entries, 1u);
    EXPECT_EQ(soc_pmu_ctx->states[2].residency_ns, 500000u);
    EXPECT_EQ(soc_pmu_ctx->states[2].first_entry_ns, 1000000u);
    EXPECT_EQ(soc_pmu_ctx->current_state, 0);
    soc_pmu_ctx->current_state = 9;  // outside 1-5: just cleared
    soc_pmu_state_stat_exit();
    EXPECT_EQ(soc_pmu_ctx->current_state, 0);
    virtual_us = 2000;
    char text[2048];
    soc_pmu_stats_report(text, sizeof text);
    // The unit was probed at time 0, so 500 µs in the state out of 2000 µs elapsed is 25%.
    EXPECT_NE(std::string(text).find("state 2: 25.000%"), std::string::npos) << text;
    EXPECT_EQ(soc_pmu_reset_write("rese", 4), -einval);
    EXPECT_EQ(soc_pmu_ctx->states[2].entries, 1u);
    EXPECT_EQ(soc_pmu_reset_write("reset\n", 6), 6);
    EXPECT_EQ(soc_pmu_ctx->states[2].entries, 0u);
    // A reset also moves the start of the measured period to now, 2000 µs, so later percentages do
    // not include the time before it.
    EXPECT_EQ(soc_pmu_ctx->time_base_ns, 2000000u);
    // The state index table answers only with a unit and for 1-31.
    EXPECT_EQ(soc_pmu_state_index(31), 4);
    EXPECT_EQ(soc_pmu_state_index(0), 0);
    EXPECT_EQ(soc_pmu_state_index(32), 0);
}

TEST_F(soc_pmu_test, stat_records_and_history_rings) {
    soc_pmu_stat s{};
    s.last = 7;
    // With 0 as the second argument the sample seeds the record; a plain minimum would have kept
    // the initial 0 instead of 7.
    soc_pmu_stat_update(&s, 0);
    EXPECT_EQ(s.minimum, 7u);
    EXPECT_EQ(s.maximum, 7u);
    EXPECT_EQ(s.total, 7u);
    s.last = 3;
    soc_pmu_stat_update(&s, 1);
    EXPECT_EQ(s.minimum, 3u);
    EXPECT_EQ(s.maximum, 7u);
    EXPECT_EQ(s.total, 10u);

    probe(soc_model_s0ix);
    const soc_pmu_config_record r = {0, {1, 2, 3, 4}};
    // Log times are printed in nanoseconds, so 5 µs appears as 5000 in the text.
    virtual_us = 5;
    soc_pmu_history_log_command(0x2301, &r);
    virtual_us = 6;
    soc_pmu_history_log_command(0x1234, &r);
    char text[1024];
    soc_pmu_history_text(text, sizeof text);
    const std::string t = text;
    // Newest first, named or numbered, and the three empty entries as zeros.
    EXPECT_NE(t.find("commands:\n  6000 0x1234 0x1 0x2 0x3 0x4\n  5000 config-irq 0x1 0x2 0x3 0x4\n"
                     "  0 0 0 0 0 0\n  0 0 0 0 0 0\n  0 0 0 0 0 0\n"),
              std::string::npos)
        << t;
    virtual_us = 0;
    // Seven values go into a ring of five, so 0 and 1 are overwritten and 6 down to 2 remain.
    for (u32 i = 0; i < 7; i++) soc_pmu_history_log_value(i);
    soc_pmu_history_text(text, sizeof text);
    EXPECT_NE(std::string(text).find("values:\n  0 0x6\n  0 0x5\n  0 0x4\n  0 0x3\n  0 0x2\n"), std::string::npos)
        << text;
}

TEST_F(soc_pmu_test, control_write_refusals_change_nothing) {
    probe(soc_model_b);
    EXPECT_EQ(soc_pmu_stats_switch_write("on", 2), -einval);  // the newline belongs to the length
    // Exactly two numbers are required, in a short enough text; three, one and a 20-character
    // number are each refused before a port is touched.
    EXPECT_EQ(soc_pmu_island_write("1 2 3", 5), -einval);
    EXPECT_EQ(soc_pmu_island_write("1", 1), -einval);
    EXPECT_EQ(soc_pmu_island_write("12345678901234567890", 20), -einval);
    EXPECT_EQ(soc_pmu_island_write("1 2", 3), -einval);  // state 2 is not a port state
    EXPECT_TRUE(port_writes.empty());
    hw_fake().port_value[base0 + 0x30] = 0;
    EXPECT_EQ(soc_pmu_island_write("0x1 1\n", 6), 6);
    EXPECT_EQ(port_writes.size(), 1u);
    EXPECT_EQ(soc_pmu_upgrade_mode_set("2"), -einval);
    EXPECT_EQ(soc_pmu_upgrade_mode_set("1\n"), 0);
    EXPECT_EQ(soc_pmu_upgrade_mode, 1);
    // The whole text has to match, so "10" is refused although it starts with a valid digit.
    EXPECT_EQ(soc_pmu_upgrade_mode_set("10"), -einval);
    EXPECT_EQ(soc_pmu_upgrade_mode, 1);
}

// ---- end to end: a generation-0x4a SoC from its firmware tables to a decoded wake

struct fw_region {
    u64 address;
    std::vector<u8> bytes;
};
std::vector<fw_region> fw_regions;
// The range must lie inside one region, otherwise the result is null. The pointer leads into the
// stored bytes and holds as long as fw_regions is not changed, so unmapping has nothing to
// release.
const u8* fw_map(u64 address, u32 size) {
    for (auto& r : fw_regions)
        if (address >= r.address && address + size <= r.address + r.bytes.size()) return r.bytes.data() + (address - r.address);
    return nullptr;
}
void fw_unmap(const u8*, u32) {}
const sfi_memory_ops fw_memory = {fw_map, fw_unmap};

// Builds a table with the 24-byte SFI header: signature at 0, total length including the header at
// 4, checksum at 9, payload at 24.
std::vector<u8> fw_table(const char* sig, const std::vector<u8>& payload) {
    std::vector<u8> t(24 + payload.size());
    memcpy(t.data(), sig, 4);
    const u32 len = u32(t.size());
    memcpy(t.data() + 4, &len, 4);
    // An empty vector may hand out a null pointer, which memcpy must not receive even for zero
    // bytes; the GPIO table takes this path.
    if (!payload.empty()) memcpy(t.data() + 24, payload.data(), payload.size());
    u8 sum = 0;
    for (u8 b : t) sum = u8(sum + b);
    // The checksum byte is still 0 while summing, so its negative makes the whole table add up to
    // 0 modulo 256: a sum of 0x30 gives 0xd0.
    t[9] = u8(-sum);
    return t;
}
// Appends the object's raw bytes in host order and layout, so T has to be trivially copyable; it
// is used for table entries and 64-bit addresses.
template <typename T>
void fw_append(std::vector<u8>& v, const T& x) {
    const u8* p = reinterpret_cast<const u8*>(&x);
    v.insert(v.end(), p, p + sizeof x);
}

TEST_F(soc_pmu_test, end_to_end_on_a_generation_4a_soc) {
    // Firmware: a camera sensor and a fixed-record device on I2C, no GPIO lines.
    std::vector<u8> devs;
    for (auto [name, irq] : {std::pair{"camsens-m2", u8(0xff)}, std::pair{"fixed", u8(9)}}) {
        sfi_device_entry e{};
        e.bus_type = sfi_bus_i2c;
        e.host_number = 1;
        e.address = 0x10;
        e.irq = irq;
        memcpy(e.name, name, strlen(name));
        fw_append(devs, e);
    }
    fw_regions = {{0x100000, fw_table("DEVS", devs)}, {0x101000, fw_table("GPIO", {})}};
    std::vector<u8> addresses;
    fw_append(addresses, u64(0x100000));
    fw_append(addresses, u64(0x101000));
    // Covers 0xe0000 up to 0x100000, the range the walk is given. The SYST table sits at 0x40
    // inside it, so it must be found by searching, and it points to the two tables outside the
    // area.
    fw_region area{0xe0000, std::vector<u8>(0x20000, 0)};
    auto syst = fw_table("SYST", addresses);
    memcpy(area.bytes.data() + 0x40, syst.data(), syst.size());
    fw_regions.push_back(area);
    camsensor_reset();
    ASSERT_EQ(sfi_tables_walk(&fw_memory, 0xe0000, 0x20000, 0, soc_device_builders, soc_device_builder_count, 0x4a), 0);
    EXPECT_EQ(soc_chip_kind, 4u);
    ASSERT_EQ(soc_arrays.i2c_count, 2u);
    EXPECT_NE(soc_arrays.i2c[0].platform_data, nullptr);  // the camera member's operations
    EXPECT_EQ(static_cast<fixed_record*>(soc_arrays.i2c[1].platform_data)->b, 158u);
    ASSERT_NE(camsensor_registry_get(), nullptr);
    EXPECT_EQ(camsensor_registry_get()->count, 1u);
    EXPECT_EQ(camsensor_registry_get()->entries[0].record.address, 0x3c);

    // The unit: a standby acknowledged after a few polls, the wake decoded and reported.
    probe(soc_model_s0ix);
    ack_after = 4;
    hw_fake().mwait_hook = [](u32, u32) {
        regs[pmu_reg_irq_control] = pmu_irq_pending | pmu_irq_enable | 1;
        regs[pmu_reg_wake_status0] = 0x80000001;
        // Time passes before the handler runs, so the report has 3 ms of residency for state 4.
        virtual_us += 3000;
        soc_pmu_interrupt_entry(0, nullptr);
    };
    EXPECT_EQ(soc_pmu_s0ix_enter(3), 0);
    // Four reads answer 0 and the fifth acknowledges.
    EXPECT_EQ(ack_reads, 5u);
    EXPECT_EQ(soc_pmu_ctx->wake_counters[8][4], 1u);
    char text[2048];
    soc_pmu_stats_report(text, sizeof text);
    const std::string report = text;
    EXPECT_NE(report.find("state 4: "), std::string::npos) << report;
    // Wake bit 31 plus the base of 8 is 39.
    EXPECT_NE(report.find("  wake 39: 1\n"), std::string::npos) << report;
    EXPECT_EQ(soc_pmu_ctx->states[4].entries, 1u);
    // The sensor registry and the parsed tables are outside the fixture's teardown, so this test
    // clears them itself.
    camsensor_reset();
    sfi_tables_forget();
}

TEST_F(soc_pmu_test, without_a_unit_the_suspend_hooks_answer_no_soc) {
    EXPECT_EQ(soc_pmu_state_index(31), 0);
    // No unit has been probed in this test. The residency calls must leave the global open count
    // as they found it, and the step timing call below just has to return.
    const s32 open = soc_pmu_residency_open;
    soc_pmu_state_residency(0, 1, 1);
    soc_pmu_state_residency(0, 0, 0);
    EXPECT_EQ(soc_pmu_residency_open, open);
    soc_suspend_step_timing(0, 1);
    EXPECT_EQ(soc_pmu_crash_prepare(), -1);
    EXPECT_EQ(soc_pmu_device_power_on(), 0);
    EXPECT_EQ(soc_pmu_device_power_state(nullptr), 3);
}

}  // namespace
}  // namespace kern
