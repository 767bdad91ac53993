#pragma once
// Numbers of the base layer's own character devices, shared by the kernel, the programs of
// user/ and the root-volume tools (which read the "major:minor" pairs below). Freestanding:
// no other header.

namespace devnum {

// /dev/mem, /dev/null, /dev/zero, /dev/full, /dev/random, /dev/urandom: major 1.
constexpr unsigned memory_major = 1;
constexpr unsigned mem_minor = 1;       // 1:1
constexpr unsigned null_minor = 3;      // 1:3
constexpr unsigned zero_minor = 5;      // 1:5
constexpr unsigned full_minor = 7;      // 1:7
constexpr unsigned random_minor = 8;    // 1:8
constexpr unsigned urandom_minor = 9;   // 1:9

// /dev/tty (the caller's terminal) and /dev/console: major 5.
constexpr unsigned terminal_major = 5;
constexpr unsigned tty_minor = 0;       // 5:0
constexpr unsigned console_minor = 1;   // 5:1

// Miscellaneous devices, major 10: the quality-of-service classes (the processor's wake-up
// latency, network latency, network throughput).
constexpr unsigned misc_major = 10;
constexpr unsigned qos_cpu_latency_minor = 60;          // 10:60
constexpr unsigned qos_network_latency_minor = 61;      // 10:61
constexpr unsigned qos_network_throughput_minor = 62;   // 10:62

// The test image's software clock, a dynamic clock device: 240:0 (a major for local use, so
// no driver of the image claims it), and its control command that has the driver remove the
// clock, as a driver going away would.
constexpr unsigned test_clock_major = 240;
constexpr unsigned test_clock_minor = 0;
constexpr unsigned test_clock_remove = 0x7401;

// The kernel's internal encoding of a device number (major in the top 12 bits).
constexpr unsigned internal(unsigned major, unsigned minor) { return major << 20 | minor; }
// The encoding user programs pass to mknod and find in stat records.
constexpr unsigned user_encoding(unsigned major, unsigned minor) {
    return (minor & 0xff) | (major & 0xfff) << 8 | (minor & ~0xffu) << 12;
}

}  // namespace devnum
