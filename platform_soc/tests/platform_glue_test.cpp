// The platform glue against a fake host-bridge configuration space and a scripted system
// controller: the message bus's words, the windows' ends, the routing entry's place, the
// restart when idle (and its giving up), the straps, the clients and the table overrides.
#include <string>
#include <vector>

#include "base/host/hw_fake.h"
#include "platform_soc/platform_glue.h"
#include "platform_soc/sfi_tables.h"
#include "platform_soc/soc_controller.h"
#include "sched/work/tests/work_fixture.h"

namespace kern {
namespace {

std::vector<std::string> config_writes;  // "reg=value" of bus 0, device 0
u32 config_address;
u32 data_value = 0xabcd1234;

// Plays the host bridge's address and data port pair: a 32-bit write to 0xcf8 latches the address,
// and one to 0xcfc is logged under the register latched last. Writes of other widths or to other
// ports leave no trace.
void port_write(u16 port, u32 value, int width) {
    if (port == 0xcf8 && width == 4) config_address = value;
    else if (port == 0xcfc && width == 4) {
        char text[40];
        // The mask keeps the register offset and drops the enable bit and the device number, so an
        // address of 0x800000d0 is logged as "d0".
        snprintf(text, sizeof text, "%x=%x", config_address & 0xfc, value);
        config_writes.push_back(text);
        hw_fake().port_value[0xcfc] = data_value;  // the data register reads as the bus answers
    }
}

// What the scripted controller answers when asked whether it is busy; zero lets a restart go
// ahead.
int busy_answer;
std::vector<std::string> commands;
std::vector<std::string> register_writes;
// Commands are logged as hexadecimal command and decimal sub-command, register writes with both
// numbers in decimal. Register 0x7a is the one that reads as non-zero.
const soc_controller_ops controller = {
    .command = [](u32 c, u32 sub, const u32*, u32, u32*, u32) {
        char text[24];
        snprintf(text, sizeof text, "%x/%u", c, sub);
        commands.push_back(text);
        return 0;
    },
    .register_read = [](u32 a, u8* v) {
        *v = a == 0x7a ? 0x3 : 0;
        return 0;
    },
    .register_write = [](u32 a, u8 v) {
        register_writes.push_back(std::to_string(a) + "=" + std::to_string(v));
        return 0;
    },
    .busy = [] { return busy_answer; },
    .restart_prepare = [] { return 0; },
};

std::vector<u32> handled_lengths;
int record_table(const sfi_table_header* t) {
    handled_lengths.push_back(t->length);
    // A value the override code has no reason to return by itself, so a 7 from sfi_table_override
    // shows that the handler's result was passed through.
    return 7;
}

class platform_glue_test : public work_test {
protected:
    void SetUp() override {
        work_test::SetUp();
        hw_fake().port_value[0xcfc] = data_value;
        hw_fake().port_writer = port_write;
        config_writes.clear();
        commands.clear();
        register_writes.clear();
        handled_lengths.clear();
        busy_answer = 0;
        soc_controller_install(&controller);
        platform_glue_reset();
        sfi_tables_forget();
    }
    // Undoes each global the tests touch, the command line included, so that the next test starts
    // with no controller, no tables and no port hook.
    void TearDown() override {
        hw_fake().port_value[0xcfc] = 0;
        hw_fake().port_writer = nullptr;
        soc_controller_install(nullptr);
        platform_glue_reset();
        sfi_tables_forget();
        soc_command_line = nullptr;
        work_test::TearDown();
    }
};

TEST_F(platform_glue_test, message_bus_words) {
    msgbus_write(4, 0x1234, 0x55);
    // The address 0x1234 is split: 0x1200 goes to the extended register d8, and 0x34 into the
    // control word 0x110434f0, between port 04 and the byte enables f0. The control word is
    // written last because that write starts the transaction, so data and extended address must
    // already be in place.
    EXPECT_EQ(config_writes, (std::vector<std::string>{"d4=55", "d8=1200", "d0=110434f0"}));
    config_writes.clear();
    EXPECT_EQ(msgbus_read(4, 0x1234), 0xabcd1234u);
    // A read differs in its opcode, 0x10 for 0x11, and writes no data word; the answer comes from
    // the data register afterwards.
    EXPECT_EQ(config_writes, (std::vector<std::string>{"d8=1200", "d0=100434f0"}));
    config_writes.clear();
    msgbus_read(2, 0x10);  // no extended address for a low register
    EXPECT_EQ(config_writes, (std::vector<std::string>{"d0=100210f0"}));
    u32 v;
    // The checked call depends on the chip kind, while the raw msgbus_read above worked with no
    // kind set.
    EXPECT_EQ(soc_message_bus_read(4, 0x10, &v), -19);  // no SoC: no bus
    soc_chip_kind = 2;
    EXPECT_EQ(soc_message_bus_read(4, 0x10, &v), 0);
    soc_chip_kind = 0;
}

TEST_F(platform_glue_test, windows_end_before_base_plus_size_and_routing_entries) {
    const char* name = nullptr;
    soc_chip_kind = 2;
    // The name is the test's evidence of a match: it is preset to null and stays null when no
    // window holds the address.
    soc_pci_device_by_mmio(0xffa28000, &name);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "uart");
    name = nullptr;
    soc_pci_device_by_mmio(0xffa29000, &name);  // base + size
    EXPECT_EQ(name, nullptr);
    soc_chip_kind = 0;
    EXPECT_EQ(soc_pci_device_by_mmio(0xffa28000, &name), nullptr);
    // 31 << 3 | 2 is device 31, function 2, packed as 250.
    EXPECT_EQ(soc_pci_irq_route_offset(31 << 3 | 2), 0x5eu);
}

TEST_F(platform_glue_test, restart_when_idle_and_when_the_controller_stays_busy) {
    EXPECT_EQ(soc_restart_when_idle(), 0);
    EXPECT_EQ(commands, (std::vector<std::string>{"f1/0"}));
    soc_restart_boot_flag_set("");
    EXPECT_EQ(soc_restart(), 0);
    EXPECT_EQ(commands.back(), "f3/0");
    // A controller that never goes idle ends the wait with -110, a timeout, which callers can tell
    // from the -19 of an absent controller.
    busy_answer = 1;
    EXPECT_EQ(soc_restart_when_idle(), -110);
    soc_controller_install(nullptr);
    EXPECT_EQ(soc_restart_when_idle(), -19);
}

TEST_F(platform_glue_test, straps_and_clients) {
    EXPECT_EQ(board_pmic_strap_read(), 1);
    // The log is decimal: register 114 is 0x72, written first with 12 and then with 8, and the
    // order counts.
    EXPECT_EQ(register_writes, (std::vector<std::string>{"114=12", "114=8"}));
    EXPECT_EQ(board_values[3], 1u);
    EXPECT_EQ(board_strap_read(), -19);  // no GPIO controller
    board_values[2] = 0x55;
    // Reading a value merges it into its copy rather than replacing it: bit 11 (0x800) was set
    // before, and 0x855 is left afterwards.
    board_value_copies[2] = 1u << 11;
    EXPECT_EQ(board_value_get(2), 0x55u);
    EXPECT_EQ(board_value_copies[2], 0x55u | 1u << 11);
    EXPECT_EQ(soc_ipc_device_register(), 0);
    EXPECT_EQ(soc_ipc_client_count(), 14u);
}

TEST_F(platform_glue_test, table_overrides_by_signature_and_identification) {
    struct {
        const char* line;
        u32 length;
    } timers[] = {{"sfi.timers=a", 56}, {"x sfi.timers=b", 56}, {"", 56}};
    for (auto& t : timers) {
        soc_command_line = t.line;
        handled_lengths.clear();
        EXPECT_EQ(sfi_table_override("MTMR", record_table), 7);
        EXPECT_EQ(handled_lengths, (std::vector<u32>{t.length}));
    }
    // No override exists for the system table itself, so it gets the same -22 as the unknown
    // signature at the end.
    EXPECT_EQ(sfi_table_override("SYST", record_table), -22);
    EXPECT_EQ(sfi_table_override("DEVS", record_table), -22);  // not the board the tables are for
    platform_ident.ident_w3 = 7;
    handled_lengths.clear();
    EXPECT_EQ(sfi_table_override("DEVS", record_table), 7);
    EXPECT_EQ(sfi_table_override("GPIO", record_table), 7);
    // A table's length counts its 24-byte header: 149 is 125 bytes of entries after it, and 24 is
    // a GPIO table with no entries at all.
    EXPECT_EQ(handled_lengths, (std::vector<u32>{149, 24}));
    EXPECT_EQ(sfi_table_override("ZZZZ", record_table), -22);
}

}  // namespace
}  // namespace kern
