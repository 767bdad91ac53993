#pragma once
// A small ring, a capturing console and quiet defaults for the kernel log tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "core/log/console.h"
#include "core/log/kernel_log.h"
#include "x86/task/thread.h"

namespace kern::testing {

struct captured_line {
    std::string text;
};

// A console that records what it is given.
struct capture_console {
    console_driver con = {};
    std::string text;
    int writes = 0;

    explicit capture_console(const char* name, u16 flags = 0, s16 index = -1) {
        snprintf(con.name, sizeof(con.name), "%s", name);
        con.write = write;
        con.flags = flags;
        con.index = index;
    }
    static void write(console_driver* c, const char* t, u32 n) {
        auto* self = reinterpret_cast<capture_console*>(c);
        self->text.append(t, n);
        self->writes++;
    }
};
static_assert(offsetof(capture_console, con) == 0);

inline u64 fixed_clock() { return 1'500'000'000ull; }

class log_test : public ::testing::Test {
protected:
    static constexpr u32 ring_size = 256;
    alignas(64) char ring[ring_size] = {};

    void SetUp() override {
        console_state_reset();
        saved_ring = log_ring;
        saved_ring_size = log_ring_size;
        log_ring_setup(ring, ring_size);
        log_print_time = 0;
        console_level = 7;
        default_message_level = 4;
        minimum_console_level = 1;
        saved_console_level = -1;
        console_ignore_level = 0;
        keep_boot_consoles = 0;
        log_restricted = 0;
        // The cases run without a task of their own: the log's actions are theirs to take
        // (log_action_access_test checks the kernel's own capability test).
        saved_capability_test = log_capability_test;
        log_capability_test = [](int) { return 1; };
        log_clock_ns = fixed_clock;
        log_set_sink(log_store_formatted);
        // Test buffers live high in a 32-bit process: let the reads reach them.
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;
    }
    u32 saved_limit = 0;
    int (*saved_capability_test)(int) = nullptr;
    char* saved_ring = nullptr;
    u32 saved_ring_size = 0;
    void TearDown() override {
        current_thread()->user_address_limit = saved_limit;
        log_capability_test = saved_capability_test;
        log_set_sink(nullptr);
        log_ring_setup(saved_ring, saved_ring_size);   // the ring member goes with the test
        console_state_reset();
    }
    // The logged text, oldest first.
    std::string logged() {
        std::string s(log_logged_count, '\0');
        int n = log_ring_copy_out(s.data(), 0, int(s.size()));
        s.resize(n < 0 ? 0 : size_t(n));
        return s;
    }
};

}  // namespace kern::testing
