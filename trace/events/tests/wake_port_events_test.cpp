// The wake-port hooks fire the wake-port event: the port's device and its wake value, held on
// the hold and released on the release; a port without a device names none.
#include "base/device.h"
#include "platform_soc/board_builders.h"
#include "trace/events/power_events.h"
#include "trace/events/tests/event_fixture.h"

namespace kern {
namespace event_testing {
namespace {

class wake_port_events_test : public event_test {
protected:
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_wake_port_event});
        install_listed(&trace_event_wake_port_event);
    }
};

TEST_F(wake_port_events_test, hold_and_release_name_the_device_and_its_wake_value) {
    static device_record dev{};
    dev.name = "keypad";
    wake_port_record port{};
    spinlock_init(&port.lock, "wake_port");
    port.device = &dev;
    ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, "wake_port_event", 1), 0);
    wake_port_hold(&port);
    wake_port_release(&port);
    port.device = nullptr;
    wake_port_hold(&port);
    events_set_clear_by_name(nullptr, nullptr, "wake_port_event", 0);
    wake_port_release(&port);   // off: not recorded
    std::string text = listing();
    EXPECT_NE(text.find("wake_port_event: device=keypad driver= value=1\n"), std::string::npos) << text;
    size_t released = text.find("wake_port_event: device=keypad driver= value=0\n");
    EXPECT_NE(released, std::string::npos) << text;
    EXPECT_NE(text.find("wake_port_event: device= driver= value=1\n", released), std::string::npos) << text;
    EXPECT_EQ(text.find("value=0", text.find('\n', released)), std::string::npos) << text;   // the last release
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
