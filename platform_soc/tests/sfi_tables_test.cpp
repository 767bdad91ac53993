// SoC firmware tables built as packed bytes at fake physical addresses: the system-table search
// and every check of the walk, the GPIO and timer lookups, the device handlers with the bounded
// arrays, registration with a late I2C adapter, the board-variant choice as a table, the
// identification files and the command-line placeholder; the board services' backend.
#include <cstring>
#include <string>
#include <vector>

#include "platform_soc/sfi_tables.h"
#include "sched/work/tests/work_fixture.h"

namespace kern {
namespace {

// ---- a fake physical memory: byte buffers at chosen addresses
struct fake_region {
    // A run of fake physical memory. Addresses outside every region cannot be mapped.
    u64 address;
    std::vector<u8> bytes;
};
std::vector<fake_region> regions;
// Views handed out and not yet given back. TearDown expects zero, so a walk that returns early
// without unmapping fails its test.
int maps_open;

// Returns a pointer into the region's own bytes, so regions must not change while a view is open.
// The range has to fit in one region; a failed mapping returns null and is not counted.
const u8* fake_map(u64 address, u32 size) {
    for (auto& r : regions)
        if (address >= r.address && address + size <= r.address + r.bytes.size()) {
            maps_open++;
            return r.bytes.data() + (address - r.address);
        }
    return nullptr;
}
void fake_unmap(const u8*, u32) { maps_open--; }
const sfi_memory_ops fake_memory = {fake_map, fake_unmap};

// Builds one table: signature at byte 0, total length at byte 4, checksum at byte 9, payload from
// byte 24. A checksum_bias other than zero spoils the sum and leaves the rest well formed.
std::vector<u8> table(const char* sig, const std::vector<u8>& payload, int checksum_bias = 0) {
    std::vector<u8> t(24 + payload.size());
    memcpy(t.data(), sig, 4);
    u32 len = u32(t.size());
    memcpy(t.data() + 4, &len, 4);
    // The guard keeps memcpy from being handed the null pointer that an empty vector may return.
    if (!payload.empty()) memcpy(t.data() + 24, payload.data(), payload.size());
    u8 sum = 0;
    for (u8 b : t) sum = u8(sum + b);
    // Byte 9 was still zero while summing, so storing the negated sum brings the total to 0 modulo
    // 256. A sum of 0xf0 gives 0x10; with a bias of 1 the total becomes 1 and the table is
    // rejected.
    t[9] = u8(-sum + checksum_bias);
    return t;
}

template <typename T>
void append(std::vector<u8>& v, const T& x) {
    // The object's bytes are copied as they lie in memory, so an entry type must have exactly the
    // layout the walk reads, with no padding of its own.
    const u8* p = reinterpret_cast<const u8*>(&x);
    v.insert(v.end(), p, p + sizeof x);
}

sfi_device_entry device(u8 bus, u8 host, u16 addr, u8 irq, const char* name) {
    sfi_device_entry e{};
    e.bus_type = bus, e.host_number = host, e.address = addr, e.irq = irq, e.max_frequency = 400000;
    // At most 16 bytes are copied and no terminator is added, so a 16-character name fills the
    // field to its end, as the firmware permits.
    memcpy(e.name, name, strnlen(name, 16));
    return e;
}

sfi_gpio_entry gpio(const char* name, u16 pin) {
    sfi_gpio_entry e{};
    memcpy(e.controller_name, "gpio-ctl", 8);
    e.pin = pin;
    memcpy(e.pin_name, name, strnlen(name, 16));
    return e;
}

// Builds a system table in the firmware area naming the given tables, each at its own address.
constexpr u64 area = 0xe0000;
// Replaces all of the fake memory. Tables go to 0x100000, 0x101000 and so on, so each must stay
// within 0x1000 bytes, and the system table's payload is the list of those addresses as 64-bit
// values.
void firmware(const std::vector<std::vector<u8>>& tables, u32 syst_offset = 0x40) {
    regions.clear();
    std::vector<u8> addresses;
    u64 next = 0x100000;
    for (auto& t : tables) {
        regions.push_back({next, t});
        append(addresses, next);
        next += 0x1000;
    }
    // 128 KiB of zeros from 0xe0000 to 0xfffff, the range that walk() searches. This region is
    // added last, and tests rely on that: regions.back() is the firmware area and regions.front()
    // the first table.
    fake_region fw{area, std::vector<u8>(0x20000, 0)};
    auto syst = table("SYST", addresses);
    memcpy(fw.bytes.data() + syst_offset, syst.data(), syst.size());
    regions.push_back(fw);
}

// ---- a recording backend
std::vector<std::string> calls;
int adapters_present = 1;  // bus numbers below this have an adapter
// The bus number is carried in the pointer value, 0x1000 + bus, and recovered by subtraction. The
// offset keeps bus 0 from looking like a null adapter.
i2c_adapter_record* adapter_of(int bus) {
    return bus < adapters_present ? reinterpret_cast<i2c_adapter_record*>(uptr(0x1000 + bus)) : nullptr;
}
// Line claims, outputs, I2C devices and board-device events are logged; the remaining calls just
// succeed, so they never disturb a comparison of the log.
const soc_backend_ops recorder = {
    .gpio_claim = [](u32 line, const char*) { calls.push_back("claim " + std::to_string(line)); return 0; },
    .gpio_release = [](u32) {},
    .gpio_set_input = [](u32) { return 0; },
    .gpio_set_output = [](u32 line, int level) {
        calls.push_back("out " + std::to_string(line) + "=" + std::to_string(level));
        return 0;
    },
    .gpio_write = [](u32, int) {},
    .gpio_read = [](u32) { return 1; },
    .gpio_read_sleepable = [](u32) { return 1; },
    .gpio_set_alt_function = [](u32, int) { return 0; },
    .gpio_line_to_irq = [](u32 line) { return int(line + 32); },
    .supply_get = [](device_record*, const char*) { return reinterpret_cast<supply_record*>(0x2000); },
    .supply_set_voltage = [](supply_record*, int, int) { return 0; },
    .supply_enable = [](supply_record*) { return 0; },
    .supply_disable = [](supply_record*) { return 0; },
    .supply_put = [](supply_record*) {},
    .osc_clock_set = [](u32, u32) { return 0; },
    .power_switch = [](int) { return 0; },
    .i2c_adapter_get = adapter_of,
    .i2c_device_create = [](i2c_adapter_record* a, const i2c_board_record* b) {
        calls.push_back("i2c " + std::to_string(uptr(a) - 0x1000) + " " + b->type);
        return reinterpret_cast<i2c_client_record*>(0x3000);
    },
    .i2c_adapter_bus = [](i2c_adapter_record* a) { return int(uptr(a) - 0x1000); },
    .board_device_event = [](board_device_record* d, int added) {
        calls.push_back(std::string(added ? "add " : "remove ") + d->name);
    },
};

std::vector<unsigned long> chain_events;
// Answers notify_done so that watching does not stop the chain for those after it.
int chain_watch(notify_block*, unsigned long event, void*) {
    chain_events.push_back(event);
    return notify_done;
}

class sfi_test : public work_test {
protected:
    notify_block watcher{chain_watch, nullptr, 0};
    void SetUp() override {
        work_test::SetUp();
        calls.clear();
        chain_events.clear();
        adapters_present = 1;
        maps_open = 0;
        soc_backend_install(&recorder);
        // Watching the chain lets a test see when the device list is announced (event 1) and
        // withdrawn (event 2).
        ASSERT_EQ(notify_chain_blocking_add(&device_list_chain, &watcher), 0);
    }
    void TearDown() override {
        // The watcher is a member of the fixture, so the chain must let go of it before the object
        // dies.
        notify_chain_blocking_remove(&device_list_chain, &watcher);
        sfi_devices_unregister_arrays();
        sfi_tables_forget();
        soc_services_reset();
        // Checked last, once everything that might still give a view back has run.
        EXPECT_EQ(maps_open, 0) << "a view was not given back";
        work_test::TearDown();
    }
    // With exact at 0 the area is searched for the system table; a non-zero exact names its
    // address outright. The default model, 0x4a, yields kind 4.
    static int walk(u32 model = 0x4a, u64 exact = 0) {
        return sfi_tables_walk(&fake_memory, area, 0x20000, exact, nullptr, 0, model);
    }
};

TEST_F(sfi_test, no_system_table_keeps_nothing_and_no_kind) {
    regions = {{area, std::vector<u8>(0x20000, 0)}};
    // Every lookup must answer "nothing" after a failed walk, not only the walk itself report -2.
    EXPECT_EQ(walk(), -2);
    EXPECT_EQ(soc_chip_kind, 0u);
    EXPECT_EQ(sfi_gpio_by_name("any"), -1);
    EXPECT_EQ(sfi_timer_entry_take(0), nullptr);
    // A system table whose bytes do not sum to zero, or off the 16-byte grid, is not found.
    firmware({}, 0x40);
    // Flipping the lowest checksum bit moves the sum off zero by one, the smallest possible
    // damage.
    regions.back().bytes[0x40 + 9] ^= 1;
    EXPECT_EQ(walk(), -2);
    // 0x48 is 72, which is not a multiple of 16, so the search steps over a table that is
    // otherwise valid.
    firmware({}, 0x48);
    EXPECT_EQ(walk(), -2);
    // At an exact address (the grid does not apply there), it is.
    EXPECT_EQ(walk(0x4a, area + 0x48), 0);
    EXPECT_EQ(soc_chip_kind, 4u);
}

// Two models share kind 2, and a model that is not recognised leaves kind 0 while the walk still
// succeeds.
TEST_F(sfi_test, kinds_follow_the_boot_cpu_model) {
    struct {
        u32 model, kind;
    } rows[] = {{0x27, 2}, {0x35, 2}, {0x37, 3}, {0x4a, 4}, {0x3a, 0}, {0, 0}};
    for (auto& r : rows) {
        // A system table that lists no tables is valid, which keeps these rows down to the model
        // alone.
        firmware({});
        EXPECT_EQ(walk(r.model), 0);
        EXPECT_EQ(soc_chip_kind, r.kind) << r.model;
        EXPECT_EQ(soc_chip_kind_is_2(), r.kind == 2);
    }
}

TEST_F(sfi_test, gpio_names_match_over_sixteen_characters_and_an_empty_table_has_none) {
    std::vector<u8> g;
    append(g, gpio("cam0_reset", 17));
    append(g, gpio("sixteen_chars_xx", 90));  // fills the field: no terminator
    append(g, gpio("cam0_reset", 18));        // a second of the name: the first wins
    firmware({table("GPIO", g)});
    ASSERT_EQ(walk(), 0);
    EXPECT_EQ(sfi_gpio_by_name("cam0_reset"), 17);
    EXPECT_EQ(sfi_gpio_by_name("sixteen_chars_xx"), 90);
    // The name asked for is compared over its first 16 characters only, so a longer one matches. A
    // shorter one is no prefix match: "cam0" ends where the entry has an underscore.
    EXPECT_EQ(sfi_gpio_by_name("sixteen_chars_xx_and_more"), 90);
    EXPECT_EQ(sfi_gpio_by_name("cam0"), -1);
    EXPECT_EQ(sfi_gpio_by_name("missing"), -1);
    firmware({table("GPIO", {})});
    ASSERT_EQ(walk(), 0);
    // The second walk found a table with no entries, and the names from the first walk must be
    // gone rather than linger.
    EXPECT_EQ(sfi_gpio_table.count, 0);
    EXPECT_EQ(sfi_gpio_by_name("cam0_reset"), -1);
}

TEST_F(sfi_test, malformed_tables_are_skipped_and_the_rest_read) {
    std::vector<u8> g;
    append(g, gpio("led", 3));
    std::vector<u8> d;
    append(d, device(sfi_bus_platform, 0, 0, 9, "rtc"));
    // The checksum is worked out over the shortened payload, so the only thing wrong is that the
    // length is not a whole number of entries.
    auto short_devs = table("DEVS", std::vector<u8>(d.begin(), d.end() - 1));  // not whole entries
    auto bad_sum = table("GPIO", g, 1);
    auto huge = table("MTMR", {});
    u32 big = 0x7fffffff;
    // The length is patched after the table was built. It claims nearly 2 GiB, more than any
    // region holds, so the table cannot be mapped whole. The identification table in the list is
    // 21 bytes long, one short of a full record.
    memcpy(huge.data() + 4, &big, 4);
    firmware({short_devs, bad_sum, huge, table("IDNT", std::vector<u8>(21, 0))});
    // One bad table does not fail the walk; it only contributes nothing.
    ASSERT_EQ(walk(), 0);
    EXPECT_EQ(sfi_boot_value_get(), 0u);
    EXPECT_EQ(sfi_gpio_by_name("led"), -1);
    EXPECT_EQ(sfi_timers.count, 0u);
    EXPECT_EQ(board_device_find("rtc", -1), nullptr);
    // A system table naming an address with nothing behind it is read up to it.
    firmware({table("GPIO", g)});
    // The system table still lists 0x100000 while the bytes now sit elsewhere, so mapping that
    // address returns null.
    regions.front().address = 0x900000;
    ASSERT_EQ(walk(), 0);
    EXPECT_EQ(sfi_gpio_by_name("led"), -1);
}

TEST_F(sfi_test, timers_past_eight_are_dropped_and_claims_follow_the_hint) {
    std::vector<u8> t;
    // Nine entries for eight places. Entries 0 and 1 share interrupt 7 and the others count up
    // from 10, so only the shared pair can be confused on release.
    for (u32 i = 0; i < 9; i++) append(t, sfi_timer_entry{0xff108000 + i * 0x14, 25000000, i < 2 ? 7u : 8 + i});
    firmware({table("MTMR", t)});
    ASSERT_EQ(walk(), 0);
    ASSERT_EQ(sfi_timers.count, 8u);
    sfi_timer_entry* t1 = sfi_timer_entry_take(1);
    ASSERT_EQ(t1, &sfi_timers.entries[1]);
    EXPECT_EQ(sfi_timer_entry_take(1), &sfi_timers.entries[0]);  // in use: the first free
    // A hint beyond the table is not an error: the first free entry is handed out, here 2 to 7 in
    // order, until none is left and null is returned.
    for (u32 i = 2; i < 8; i++) EXPECT_EQ(sfi_timer_entry_take(99), &sfi_timers.entries[i]);
    EXPECT_EQ(sfi_timer_entry_take(0), nullptr);
    // Entries 0 and 1 share interrupt 7: releasing entry 1 frees entry 1, not entry 0.
    sfi_timer_entry_release(t1);
    EXPECT_EQ(sfi_timers.in_use[0], 1u);
    EXPECT_EQ(sfi_timers.in_use[1], 0u);
    // A pointer that is none of the copies falls back to the first copy with its interrupt.
    sfi_timer_entry outside = sfi_timers.entries[0];
    sfi_timer_entry_release(&outside);
    EXPECT_EQ(sfi_timers.in_use[0], 0u);
}

TEST_F(sfi_test, devices_go_to_their_handlers_and_the_arrays_stay_bounded) {
    std::vector<u8> d;
    append(d, device(sfi_bus_spi, 1, 2, 0xff, "spi-display"));
    append(d, device(sfi_bus_controller, 0, 0, 4, "controller-dev"));
    append(d, device(sfi_bus_platform, 0, 0, 11, "sixteen_chars_rt"));
    append(d, device(9, 0, 0, 1, "strange-bus"));
    // Two more sensors than the array holds, spread over buses 0 to 2, to run past its end by more
    // than one.
    for (u32 i = 0; i < soc_array_max + 2; i++) append(d, device(sfi_bus_i2c, u8(i % 3), u16(0x10 + i), 5, "sensor"));
    firmware({table("DEVS", d)});
    ASSERT_EQ(walk(), 0);
    // The SPI, controller and platform entries make three, and the I2C array adds its full size.
    EXPECT_EQ(sfi_boot_value_get(), 3u + soc_array_max);  // the unknown bus and two sensors dropped
    EXPECT_EQ(soc_arrays.spi_count, 1u);
    // Interrupt 0xff in the table means none and becomes -1 in the record.
    EXPECT_EQ(soc_arrays.spi[0].irq, -1);
    EXPECT_EQ(soc_arrays.spi[0].chip_select, 2);
    EXPECT_EQ(soc_arrays.i2c_count, soc_array_max);
    // The platform device is registered at once, its name terminated, with its interrupt.
    board_device_record* rtc = board_device_find("sixteen_chars_rt", -1);
    ASSERT_NE(rtc, nullptr);
    ASSERT_EQ(rtc->resource_count, 1u);
    EXPECT_EQ(rtc->resources[0].start, 11u);
    EXPECT_EQ(rtc->resources[0].flags, resource_flag_irq);
    // The device has platform data but does not own it (data_owned is 0), so removing the device
    // must leave that data alone.
    EXPECT_NE(rtc->platform_data, nullptr);
    EXPECT_EQ(rtc->data_owned, 0);
    board_device_remove(rtc);
}

TEST_F(sfi_test, registration_binds_i2c_records_now_or_when_their_adapter_comes) {
    std::vector<u8> d;
    append(d, device(sfi_bus_i2c, 0, 0x36, 5, "now"));
    // Only bus 0 has an adapter at this point, so this record has to wait while "now" is created
    // at once.
    append(d, device(sfi_bus_i2c, 2, 0x37, 5, "later"));
    append(d, device(sfi_bus_spi, 0, 1, 6, "panel"));
    firmware({table("DEVS", d)});
    ASSERT_EQ(walk(), 0);
    board_device_record* keys = board_device_create("gpio-keys", -1);
    // Collecting only queues the device; it is registered, and found by name, through the arrays.
    ASSERT_EQ(soc_board_device_collect(keys), 0);
    soc_devices_register_arrays();
    // Board devices are added before the I2C devices are created.
    EXPECT_EQ(calls, (std::vector<std::string>{"add gpio-keys", "i2c 0 now"}));
    EXPECT_EQ(i2c_board_pending_count(), 1u);  // declared for bus 2, not dropped
    EXPECT_EQ(spi_board_declared_count(), 1u);
    EXPECT_EQ(chain_events, (std::vector<unsigned long>{1}));
    adapters_present = 3;
    // The arrival returns how many waiting devices it created, one here, and takes them off the
    // pending list.
    EXPECT_EQ(i2c_adapter_arrived(adapter_of(2)), 1);
    EXPECT_EQ(calls.back(), "i2c 2 later");
    EXPECT_EQ(i2c_board_pending_count(), 0u);
    // Announces event 2 and removes the collected devices, so they can no longer be found by name.
    sfi_devices_unregister_arrays();
    EXPECT_EQ(chain_events, (std::vector<unsigned long>{1, 2}));
    EXPECT_EQ(calls.back(), "remove gpio-keys");
    EXPECT_EQ(board_device_find("gpio-keys", -1), nullptr);
}

TEST_F(sfi_test, the_static_device_follows_the_chain_events) {
    // The handler is called directly with the chain's event numbers: 1 registers the device, 2
    // removes it.
    EXPECT_EQ(sfi_static_device_notify(nullptr, 1, nullptr), notify_ok);
    // The static object itself is in the list, not a copy of it.
    EXPECT_EQ(board_device_find("soc-static", -1), &sfi_static_device);
    EXPECT_NE(sfi_static_device_notify(nullptr, 1, nullptr) & notify_stop_mask, 0);  // twice: refused
    EXPECT_EQ(sfi_static_device_notify(nullptr, 2, nullptr), notify_ok);
    EXPECT_EQ(board_device_find("soc-static", -1), nullptr);
}

TEST_F(sfi_test, irq_slots_past_the_table_are_refused) {
    sfi_device_entry e = device(sfi_bus_platform, 0, 0, 42, "x");
    // Index 8 is the last slot of nine, and index 9 is the first to be refused with -22.
    EXPECT_EQ(sfi_irq_slot_record(&e, 8), 0);
    EXPECT_EQ(sfi_irq_slots[8], 42u);
    EXPECT_EQ(sfi_irq_slot_record(&e, 9), -22);
}

// Sets the four words that the rows below vary and leaves the rest of the record zero.
platform_ident_record ident(u16 w0, u16 w1, u16 w3, u16 w4) {
    platform_ident_record r{};
    r.ident_w0 = w0, r.ident_w1 = w1, r.ident_w3 = w3, r.ident_w4 = w4;
    return r;
}

TEST_F(sfi_test, the_board_variant_table_follows_the_identification_words) {
    // Words 0 and 1 must both be zero or no table is chosen. Word 3 then decides: 7 gives 4
    // entries, 4 and 5 give 26, and 2 and 3 give 6 subject to word 4. There 0, 1 and 0x8000 are
    // accepted while 2 and 0x8001 are not; with word 3 at 5, even a word 4 of 9 changes nothing.
    struct {
        platform_ident_record id;
        u32 count;
        bool table;
    } rows[] = {
        {ident(0, 0, 7, 0), 4, true},       {ident(0, 0, 4, 0), 26, true},      {ident(0, 0, 5, 9), 26, true},
        {ident(0, 0, 2, 1), 6, true},       {ident(0, 0, 2, 0), 6, true},       {ident(0, 0, 3, 0x8000), 6, true},
        {ident(0, 0, 3, 0x8001), 0, false}, {ident(0, 0, 2, 2), 0, false},      {ident(0, 1, 7, 0), 0, false},
        {ident(1, 0, 4, 0), 0, false},      {ident(0, 0, 9, 0), 0, false},
    };
    for (auto& r : rows) {
        platform_ident = r.id;
        // Registration succeeds even when no table fits; the device then carries a null table and
        // a count of 0.
        ASSERT_EQ(board_variant_device_register(), 0);
        board_device_record* dev = board_device_find(board_variant_device_name, -1);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(dev->platform_data_size, sizeof(board_variant_pdata));
        auto* pd = static_cast<board_variant_pdata*>(dev->platform_data);
        // The data points at the global identification record rather than holding a copy of it.
        EXPECT_EQ(pd->ident, &platform_ident);
        EXPECT_EQ(pd->count, r.count) << r.id.ident_w3 << " " << r.id.ident_w4;
        EXPECT_EQ(pd->table != nullptr, r.table);
        EXPECT_EQ(board_variant_device_register(), -22);  // already there
        // The name has to be free again, or the next row's registration would be refused like the
        // second one above.
        board_device_remove(dev);
    }
}

TEST_F(sfi_test, identification_files_and_the_command_line_placeholder) {
    // 22 bytes are six 16-bit words followed by ten single bytes.
    std::vector<u8> id(22, 0);
    u16 words[6] = {1, 2, 3, 4, 0x8005, 6};
    memcpy(id.data(), words, 12);
    for (u32 i = 0; i < 10; i++) id[12 + i] = u8(0xa0 + i);
    firmware({table("IDNT", id)});
    ASSERT_EQ(walk(), 0);
    char page[4096];
    long n = platform_ident_show(4, page);
    // Indexes 0 to 5 stand for the words, printed in decimal (0x8005 is 32773), index 6 for the
    // ten bytes in hexadecimal, and 7 is refused.
    EXPECT_EQ(std::string(page, size_t(n)), "32773\n");
    n = platform_ident_show(6, page);
    EXPECT_EQ(std::string(page, size_t(n)), "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9\n");
    EXPECT_EQ(platform_ident_show(7, page), -22);
    // Six words of four hexadecimal digits and five dots need 29 characters, and one more must be
    // free, so 30 dots are the least that will do. In the first row four dots remain after the
    // text. Words 0 and 1 appear in swapped order: 1, 2 is written as 0002.0001. A refused line
    // must come back unchanged.
    struct {
        const char* line;
        int rc;
        const char* after;
    } rows[] = {
        {"console=ttyS0 platform.ident=................................. platform.ident_end quiet", 0,
         "console=ttyS0 platform.ident=0002.0001.0003.0004.8005.0006.... platform.ident_end quiet"},
        {"platform.ident=................................. no end marker", -2,
         "platform.ident=................................. no end marker"},
        {"platform.ident=............................. platform.ident_end", -28,  // 29 dots: one too few
         "platform.ident=............................. platform.ident_end"},
        {"nothing here", -2, "nothing here"},
    };
    for (auto& r : rows) {
        char line[256];
        // The patch writes in place, so the literal is copied to a buffer it may change.
        snprintf(line, sizeof line, "%s", r.line);
        EXPECT_EQ(platform_ident_cmdline_patch(line, sizeof line), r.rc) << r.line;
        EXPECT_STREQ(line, r.after);
    }
}

TEST_F(sfi_test, board_services_reach_the_backend_and_the_absent_one_answers_no_device) {
    // Any non-zero level reaches the backend as 1.
    EXPECT_EQ(gpio_set_output(5, 7), 0);
    EXPECT_EQ(calls.back(), "out 5=1");
    EXPECT_EQ(gpio_line_to_irq(3), 35);
    supply_record* s = supply_get(nullptr, "vcc");
    EXPECT_FALSE(is_err(s));
    // A minimum above the maximum is refused before the backend is asked; the recorder would have
    // answered 0.
    EXPECT_EQ(supply_set_voltage(s, 1800000, 1200000), -22);
    soc_backend_install(nullptr);
    EXPECT_EQ(gpio_claim(1, "x"), -19);
    EXPECT_EQ(gpio_read(1), -19);
    EXPECT_EQ(ptr_err(supply_get(nullptr, "vcc")), -19);
    // The absent supply is an error pointer, not null. Passing it on unchecked gives -22, so the
    // service recognises it and does not follow it.
    EXPECT_EQ(supply_enable(supply_get(nullptr, "vcc")), -22);
    EXPECT_EQ(soc_osc_clock_set(0, 19200), -19);
    EXPECT_EQ(soc_power_switch(1), -19);
    // The adapter lookup reports absence with null, unlike supply_get with its error pointer.
    EXPECT_EQ(i2c_adapter_get(0), nullptr);
    // Board devices are ours: they work with no backend.
    board_device_info info = {};
    info.name = "dev";
    info.instance = 2;
    u32 data = 0x1234;
    info.data = &data;
    info.data_size = sizeof data;
    board_device_record* dev = board_device_register_full(&info);
    ASSERT_FALSE(is_err(dev));
    EXPECT_EQ(*static_cast<u32*>(dev->platform_data), 0x1234u);
    EXPECT_EQ(ptr_err(board_device_register_full(&info)), -17);  // the same name and instance
    // The name and instance are still taken at this point, so getting -22 and not -17 shows that
    // the resource check comes before the search for a duplicate.
    info.resource_count = 1;
    EXPECT_EQ(ptr_err(board_device_register_full(&info)), -22);  // a count without resources
    board_device_remove(dev);
}

}  // namespace
}  // namespace kern
