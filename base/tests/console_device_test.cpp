// The console device's input ring under any byte stream, its reads, poll mask and control
// answer, and the memory devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include "base/console_device.h"
#include "base/host/hw_fake.h"
#include "base/memory_devices.h"
#include "base/system_request.h"
#include "base/device_numbers.h"
#include "memory/space/address_space.h"
#include "vfs/files/open_file.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// Every test here works on the one global console_input ring and the one fake hardware state, so
// both are reset before and after each test. The user address limit is raised to the top of the
// address space because the tests pass ordinary host buffers as user buffers, and is put back
// afterwards because the thread record outlives the test.
struct console_device_test : ::testing::Test {
    void SetUp() override {
        console_ring_reset(&console_input);
        hw_fake_reset();
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;
    }
    void TearDown() override {
        hw_fake_reset();
        current_thread()->user_address_limit = saved_limit;
        console_ring_reset(&console_input);
    }
    u32 saved_limit = 0;
};

// Runs the ring against a simple model: sent holds the bytes the ring accepted, and received must
// end up equal to it. The fixed seed makes a failure repeatable. Bursts average about 600 bytes
// and reads about 350, so input outruns output and the full ring is reached.
TEST_F(console_device_test, ring_never_overruns_and_keeps_order_on_any_bytes) {
    std::mt19937 gen(7);
    std::vector<u8> sent, received;
    u32 dropped = 0;
    for (int round = 0; round < 400; round++) {
        int burst = int(gen() % 1200);
        for (int i = 0; i < burst; i++) {
            u8 b = u8(gen());
            if (console_ring_put(&console_input, b))
                sent.push_back(b);
            else
                dropped++;
            // Checked after every put, so an overrun fails at the byte that caused it and not
            // later, when the contents are compared.
            ASSERT_LE(console_input.head - console_input.tail, console_ring_size);
        }
        u8 out[700];
        // Peeking copies bytes without removing them. Consuming exactly the n that were copied is
        // what keeps the next peek from repeating or skipping input. The request can be 0.
        u32 n = console_ring_peek(&console_input, out, u32(gen() % sizeof out));
        received.insert(received.end(), out, out + n);
        console_ring_consume(&console_input, n);
    }
    // The last read has room for a whole ring, so a single peek collects all that the rounds left
    // behind.
    u8 out[console_ring_size];
    u32 n = console_ring_peek(&console_input, out, sizeof out);
    received.insert(received.end(), out, out + n);
    EXPECT_EQ(received, sent);  // what was kept arrives whole and in order
    EXPECT_GT(dropped, 0u);     // the full ring was met
    EXPECT_EQ(console_input.dropped, dropped);
}

u32 bytes_waiting;
// Answers the line status port with 0x61 while bytes wait and 0x60 when none do, so bit 0 tells
// the receiver to go on. Only a read of the data port uses up a byte. The count drops before the
// letter is chosen, so the last byte waiting reads as 'a'.
u8 scripted_uart(u16 port, int) {
    if (port == 0x3f8 + 5)
        return bytes_waiting ? 0x61 : 0x60;
    if (port == 0x3f8) {
        if (bytes_waiting)
            bytes_waiting--;
        return u8('a' + bytes_waiting % 26);
    }
    return 0;
}

TEST_F(console_device_test, receive_interrupt_fills_to_full_and_a_stuck_line_ends_the_burst) {
    hw_fake().port_reader = scripted_uart;
    bytes_waiting = 0;
    EXPECT_EQ(console_serial_receive(4, &console_input), 0);  // not ours: nothing waiting
    // A line that claims data for ever: each interrupt takes a bounded burst, the ring fills
    // and then drops, never passing its size.
    bytes_waiting = 100000;
    // Each call must stop after 64 bytes although the line still claims data. Forty calls take
    // 2560 of the 100000 bytes, so the script never runs dry.
    for (int i = 0; i < 40; i++) EXPECT_EQ(console_serial_receive(4, &console_input), 1);
    EXPECT_EQ(console_ring_fill(&console_input), console_ring_size);
    // Nothing reads the ring meanwhile, so of the 2560 bytes offered all but one ring's worth must
    // be counted as dropped.
    EXPECT_EQ(console_input.dropped, 40u * 64 - console_ring_size);
}

TEST_F(console_device_test, reads_poll_and_control_requests) {
    open_file f{};
    f.status_flags = 0x800;  // non-blocking
    char buf[8] = {};
    EXPECT_EQ(console_file_ops.read(&f, buf, sizeof buf, nullptr), -11);
    // Queued input adds the bits 0x41 to the mask: 0x104 before the puts, 0x145 after them.
    EXPECT_EQ(console_poll_mask(&console_input), 0x104u);
    for (char c : std::string("hello, world")) console_ring_put(&console_input, u8(c));
    EXPECT_EQ(console_poll_mask(&console_input), 0x145u);
    // A faulting buffer gets -14 and the input stays for the next read.
    current_thread()->user_address_limit = 0x1000;
    // The buffer lies on the host stack, far above the lowered limit of 0x1000, so the copy out is
    // refused.
    EXPECT_EQ(console_file_ops.read(&f, buf, sizeof buf, nullptr), -14);
    current_thread()->user_address_limit = 0xffffffff;
    EXPECT_EQ(console_file_ops.read(&f, buf, 5, nullptr), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // Twelve bytes were queued and five taken. A request for eight then returns the seven that are
    // left and does not wait for more.
    EXPECT_EQ(console_file_ops.read(&f, buf, sizeof buf, nullptr), 7);
    EXPECT_EQ(std::string(buf, 7), ", world");
    EXPECT_EQ(console_file_ops.ioctl(&f, 0x5401, 0), -25);
}

TEST_F(console_device_test, memory_devices_read_write_and_map) {
    open_file f{};
    std::vector<char> buf(3000, 'x');
    const file_ops* null = memory_device_ops(devnum::null_minor);
    const file_ops* zero = memory_device_ops(devnum::zero_minor);
    const file_ops* full = memory_device_ops(devnum::full_minor);
    const file_ops* urandom = memory_device_ops(devnum::urandom_minor);
    ASSERT_TRUE(null && zero && full && urandom);
    EXPECT_EQ(memory_device_ops(devnum::mem_minor), &physical_memory_ops);
    EXPECT_EQ(memory_device_ops(2), nullptr);
    EXPECT_EQ(null->read(&f, buf.data(), 3000, nullptr), 0);
    EXPECT_EQ(null->write(&f, buf.data(), 3000, nullptr), 3000);
    EXPECT_EQ(zero->read(&f, buf.data(), 3000, nullptr), 3000);
    // The buffer started as all 'x', so this count proves that the read wrote every byte.
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 3000);
    EXPECT_EQ(full->read(&f, buf.data(), 10, nullptr), 10);
    EXPECT_EQ(full->write(&f, buf.data(), 10, nullptr), -28);
    EXPECT_EQ(urandom->read(&f, buf.data(), 64, nullptr), 64);
    // Random bytes may include zeros, so the test asks only that not all 64 are zero. The earlier
    // reads left zeros here, so a read that stored nothing would fail.
    EXPECT_LT(std::count(buf.begin(), buf.begin() + 64, 0), 64);
    f.position = 1234;
    EXPECT_EQ(zero->seek(&f, 99, 1), 0);
    // The position becomes 0 whatever offset and origin are asked for. An ordinary relative seek
    // would give 1234 + 99 = 1333.
    EXPECT_EQ(f.position, 0);
    region_record r{};
    // A non-null pointer that is never followed, so that the clearing done by mmap can be seen.
    r.ops = reinterpret_cast<const region_operation_table*>(&r);
    EXPECT_EQ(zero->mmap(&f, &r), 0);
    EXPECT_EQ(r.ops, nullptr);  // private: anonymous memory
    // A faulting buffer: -14 when nothing was written.
    current_thread()->user_address_limit = 0x1000;
    EXPECT_EQ(zero->read(&f, buf.data(), 10, nullptr), -14);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// A line with a script of (line status, byte) pairs.
std::vector<std::pair<u8, u8>> line_script;
size_t line_at;
// Reading the status leaves the script where it is, and reading the data port moves to the next
// pair. The byte that comes with a break must therefore be read too, or the receiver would see the
// same break again. Past the end the line looks idle.
u8 scripted_line(u16 port, int) {
    if (port == 0x3f8 + 5) return line_at < line_script.size() ? line_script[line_at].first : 0x60;
    if (port == 0x3f8 && line_at < line_script.size()) return line_script[line_at++].second;
    return 0;
}
int key_seen = -1;
void note_key(int key) { key_seen = key; }
const system_request_handler test_key = {note_key, "test(q)", "test key"};

TEST_F(console_device_test, a_break_makes_the_next_byte_a_system_request_key) {
    ASSERT_EQ(system_request_register('q', &test_key), 0);
    hw_fake().port_reader = scripted_line;
    // "a", break, "q", "b": the ring gets "ab", the key runs once.
    line_script = {{0x61, 'a'}, {0x71, 0}, {0x61, 'q'}, {0x61, 'b'}};
    line_at = 0;
    // The fixture does not reset this flag. Left set by earlier input, it would turn the 'a' into
    // the key.
    console_break_seen = false;
    EXPECT_EQ(console_serial_receive(4, &console_input), 1);
    u8 out[8];
    EXPECT_EQ(console_ring_peek(&console_input, out, sizeof out), 2u);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 'b');
    EXPECT_EQ(key_seen, 'q');
    // A break at the end of a burst holds over to the next interrupt.
    console_ring_reset(&console_input);
    // The first half left 'q' here, which would satisfy the last check even if the key were never
    // run.
    key_seen = -1;
    line_script = {{0x71, 0}};
    line_at = 0;
    EXPECT_EQ(console_serial_receive(4, &console_input), 1);
    // This script holds no break of its own, so 'q' can count as a key only through state kept
    // from the previous call.
    line_script = {{0x61, 'q'}};
    line_at = 0;
    console_serial_receive(4, &console_input);
    EXPECT_EQ(key_seen, 'q');
    EXPECT_EQ(console_ring_fill(&console_input), 0u);
    system_request_unregister('q', &test_key);
}

// What the UART's registers hold, the divisor latch behind the data and interrupt ports.
u8 uart_regs[8], uart_latch[2];
// Bit 0x80 of register 3 decides whether the first two ports reach the latch or the ordinary
// registers. The subtraction wraps for ports below 0x3f8, so they fall outside the eight registers
// and read as 0.
u8 uart_read(u16 port, int) {
    u16 r = u16(port - 0x3f8);
    if (r < 2 && (uart_regs[3] & 0x80)) return uart_latch[r];
    return r < 8 ? uart_regs[r] : 0;
}
// Register 3 itself is never redirected, so the bit can be set to reach the latch and cleared
// again afterwards.
void uart_write(u16 port, u32 value, int) {
    u16 r = u16(port - 0x3f8);
    if (r < 2 && (uart_regs[3] & 0x80)) uart_latch[r] = u8(value);
    else if (r < 8) uart_regs[r] = u8(value);
}

// Suspend starts with the latch bit clear (register 3 is 0x03), so it has to switch the latch in
// to read the divisor. Resume must leave 0x03 again, which also shows that the latch was switched
// back out.
TEST_F(console_device_test, the_line_settings_come_back_after_a_sleep) {
    hw_fake().port_reader = uart_read;
    hw_fake().port_writer = uart_write;
    uart_latch[0] = 1, uart_latch[1] = 0;   // 115200 baud
    uart_regs[3] = 0x03, uart_regs[1] = 0x05, uart_regs[4] = 0x0b;
    EXPECT_EQ(console_uart_suspend(nullptr), 0);
    std::fill(std::begin(uart_regs), std::end(uart_regs), 0);   // lost while asleep
    // A divisor other than the saved one, so resume passes only if it really writes the latch.
    uart_latch[0] = 12, uart_latch[1] = 0;
    EXPECT_EQ(console_uart_resume(nullptr), 0);
    EXPECT_EQ(uart_latch[0], 1);
    EXPECT_EQ(uart_latch[1], 0);
    EXPECT_EQ(uart_regs[3], 0x03);
    EXPECT_EQ(uart_regs[1], 0x05);
    EXPECT_EQ(uart_regs[4], 0x0b);
}

}  // namespace
}  // namespace kern
