/*
 * Calls into the backend table become text lines in one shared event list, which a test compares
 * with what it expects. install() has to run first: it clears what an earlier test left and hands
 * the table over. The callbacks then append through add() and use the same static clock, levels
 * and failure switch. Afterwards only() picks out events, and remove() withdraws the table but
 * leaves the events readable.
 */
#pragma once
// A board backend for host tests that records every call as "time call(args)" with a virtual
// time in microseconds; waits advance that time. GPIO levels are a table the test fills.
#include <map>
#include <string>
#include <vector>

#include "base/lib/format.h"
#include "platform_soc/soc_services.h"

namespace kern {

// Everything is static because the callbacks are captureless lambdas, which have no object to
// reach state through.
struct soc_recorder {
    static inline u64 now_us;
    static inline std::vector<std::string> events;
    static inline std::map<u32, int> levels;    // what gpio_read answers (0 when unset)
    static inline int fail_enable_of = -1;      // supply index whose enable fails
    static inline bool log_waits = false;
    // The addresses serve as identities: they are compared here, not dereferenced.
    static inline supply_record* supplies[2] = {reinterpret_cast<supply_record*>(0x1000),
                                                reinterpret_cast<supply_record*>(0x2000)};

    // The time prefix takes at most 21 characters, so room for the call remains; text beyond 95
    // characters is cut and the event is still recorded.
    static void add(const char* fmt, ...) __attribute__((format(printf, 1, 2))) {
        char text[96];
        int n = snprintf(text, sizeof text, "%llu ", (unsigned long long)now_us);
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text + n, sizeof text - u32(n), fmt, ap);
        va_end(ap);
        events.push_back(text);
    }
    static int supply_index(supply_record* s) { return s == supplies[0] ? 0 : s == supplies[1] ? 1 : -1; }

    static const soc_backend_ops* ops() {
        static const soc_backend_ops table = {
            .gpio_claim = [](u32 l, const char*) { add("claim %u", l); return 0; },
            .gpio_release = [](u32 l) { add("release %u", l); },
            .gpio_set_input = [](u32 l) { add("input %u", l); return 0; },
            .gpio_set_output = [](u32 l, int v) { add("output %u=%d", l, v); levels[l] = v; return 0; },
            .gpio_write = [](u32 l, int v) { add("write %u=%d", l, v); levels[l] = v; },
            .gpio_read = [](u32 l) { return levels[l]; },
            .gpio_read_sleepable = [](u32 l) { return levels[l]; },
            .gpio_set_alt_function = [](u32 l, int f) { add("function %u=%d", l, f); return 0; },
            .gpio_line_to_irq = [](u32 l) { return int(l) + 256; },
            .supply_get = [](device_record*, const char* name) {
                add("supply_get %s", name);
                // Every name except vcam18 gets supply 1, so two such names share an index in the
                // events.
                return std::string(name) == "vcam18" ? supplies[0] : supplies[1];
            },
            .supply_set_voltage = [](supply_record* s, int lo, int hi) { add("voltage %d %d-%d", supply_index(s), lo, hi); return 0; },
            .supply_enable = [](supply_record* s) {
                // Logged before the result is chosen, so a failed enable shows up in the events
                // too.
                add("enable %d", supply_index(s));
                return supply_index(s) == fail_enable_of ? -5 : 0;
            },
            .supply_disable = [](supply_record* s) { add("disable %d", supply_index(s)); return 0; },
            .supply_put = [](supply_record* s) { add("put %d", supply_index(s)); },
            .osc_clock_set = [](u32 out, u32 khz) { add("clock %u=%u", out, khz); return 0; },
            .power_switch = [](int on) { add("switch %d", on); return 0; },
            .i2c_adapter_get = [](int) -> i2c_adapter_record* { return nullptr; },
            .i2c_device_create = [](i2c_adapter_record*, const i2c_board_record*) -> i2c_client_record* { return nullptr; },
            .i2c_adapter_bus = [](i2c_adapter_record*) { return -19; },
            .board_device_event = nullptr,
            .delay_us = [](u32 us) {
                // Stamped with the time at which the wait begins: a 50 us delay at 100 logs "100
                // delay 50", and the next event carries 150.
                if (log_waits) add("delay %u", us);
                now_us += us;
            },
            .sleep_us = [](u32 us) {
                if (log_waits) add("sleep %u", us);
                now_us += us;
            },
        };
        return &table;
    }
    static void install() {
        now_us = 0;
        events.clear();
        levels.clear();
        fail_enable_of = -1;
        log_waits = false;
        soc_backend_install(ops());
    }
    static void remove() { soc_backend_install(nullptr); }
    // The events whose call name starts with one of the prefixes.
    static std::vector<std::string> only(std::initializer_list<const char*> prefixes) {
        std::vector<std::string> v;
        for (auto& e : events) {
            // Drops the time, so "150 write 5=1" is matched as "write 5=1"; the prefix "write 5"
            // accepts "write 50=1" as well.
            std::string call = e.substr(e.find(' ') + 1);
            for (const char* p : prefixes)
                if (call.rfind(p, 0) == 0) {
                    v.push_back(e);
                    // Stops at the first match so that an event fitting two prefixes is listed
                    // once.
                    break;
                }
        }
        return v;
    }
};

}  // namespace kern
