#pragma once
// In-image test cases. KERN_IMAGE_TEST(name) { ... } registers a case in the image_tests
// section; the runner calls every case at the end of start-up in the test image and reports
// each one on the serial console. image_expect* record a failure and let the case go on.
#include <type_traits>

#include "base/types.h"

namespace kern {

struct image_test_case {
    const char* name;
    void (*body)();
    u32 timing;  // 1: judges time, runs only in the boot whose guest clock follows instructions
};

extern "C" const image_test_case __start_image_tests[];
extern "C" const image_test_case __stop_image_tests[];

// Records a failed expectation of the running case and prints it.
void image_test_fail(const char* file, int line, const char* expr);
void image_test_fail_values(const char* file, int line, const char* expr, u64 a, u64 b);

template <typename T>
inline u64 image_test_value(T v) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uptr>(v);
    else
        return static_cast<u64>(v);
}

// Runs every case and leaves QEMU through isa-debug-exit with the verdict; returns (true when
// all passed) only when that device is absent.
bool image_tests_run();
// A fatal fault during the tests: reports the running case as failed and leaves QEMU.
void image_test_abort(const char* why);
// Whether the kernel command line holds this word (boot variants select cases with one).
bool image_booted_with(const char* word);
// Whether this boot carries the cases that mostly wait for seconds to pass (watchdog periods,
// write-back intervals): the default boot and the XSAVE model's. Every other full boot runs the
// same cases under another configuration, where those waits would prove nothing new.
bool image_slow_cases_here();

}  // namespace kern

#if KERN_IMAGE_TESTS
// Present only in the test image: start-up runs the cases when it finds this.
extern "C" __attribute__((weak, used)) const int image_test_build = 1;
#endif

#define KERN_IMAGE_TEST_KIND_(name, timing)                                                \
    static void kern_image_test_##name();                                                  \
    static const ::kern::image_test_case kern_image_test_rec_##name                        \
        __attribute__((section("image_tests"), used, aligned(4))) = {#name,                \
                                                                      kern_image_test_##name, \
                                                                      (timing)};           \
    static void kern_image_test_##name()

#define KERN_IMAGE_TEST(name) KERN_IMAGE_TEST_KIND_(name, 0)
// A case that compares clocks or measures shares of time: the host's load changes what such a
// case sees unless the guest's time follows its executed instructions. These run only in the
// boot with "test.timing" on the command line (under instruction counting), and only they do.
#define KERN_IMAGE_TIMING_TEST(name) KERN_IMAGE_TEST_KIND_(name, 1)

#define image_expect(cond)                                                                 \
    do {                                                                                   \
        if (!(cond)) ::kern::image_test_fail(__FILE__, __LINE__, #cond);                   \
    } while (0)

#define image_expect_eq(a, b)                                                              \
    do {                                                                                   \
        auto kern_a_ = (a);                                                                \
        auto kern_b_ = (b);                                                                \
        if (!(kern_a_ == kern_b_))                                                         \
            ::kern::image_test_fail_values(__FILE__, __LINE__, #a " == " #b,               \
                                           ::kern::image_test_value(kern_a_),              \
                                           ::kern::image_test_value(kern_b_));             \
    } while (0)
