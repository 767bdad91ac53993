// The exec request on host: the argument area of a fresh address space filled from user
// arrays (the string and count limits, the order strings land in), and the nesting limit of
// format loaders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/tests/identity_fixture.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "memory/space/pagetable.h"
#include "memory/objects/sized_alloc.h"
#include "memory/tests/address_space_fixture.h"
#include "vfs/exec/exec.h"
#include "vfs/exec/exec_internal.h"

namespace kern {
namespace {

class exec_request_test : public identity_test {
protected:
    exec_request* request = nullptr;
    void SetUp() override {
        identity_test::SetUp();
        ASSERT_EQ(zero_page_init(), 0);
        request = static_cast<exec_request*>(sized_alloc(sizeof(exec_request), alloc_kernel | alloc_zero));
        ASSERT_NE(request, nullptr);
        ASSERT_EQ(exec_mm_init(request), 0);
    }
    void TearDown() override {
        if (request->new_space) address_space_put(request->new_space);
        object_free(request);
        identity_test::TearDown();
    }
    // A string of `length` bytes with its terminator, placed in user memory.
    const char* user_string(u32 at, u32 length, char fill) {
        memset(user_good + at, fill, length - 1);
        user_good[at + length - 1] = 0;
        return reinterpret_cast<const char*>(user_good + at);
    }
    const char* const* user_array(u32 at, const std::vector<const char*>& v) {
        auto** a = reinterpret_cast<const char**>(user_good + at);
        for (size_t i = 0; i < v.size(); i++) a[i] = v[i];
        a[v.size()] = nullptr;
        return a;
    }
    std::string area_string(u32 address) {
        std::string s;
        for (;; address++) {
            u8* b = walk_byte(request->new_space, address);
            if (!b || !*b) return s;
            s.push_back(char(*b));
        }
    }
};

TEST_F(exec_request_test, a_fresh_area_is_one_page_at_the_top) {
    region_record* r = request->stack_region;
    EXPECT_EQ(r->start, 0xbffff000u);
    EXPECT_EQ(r->end, 0xc0000000u);
    EXPECT_EQ(r->flags, 0x118173u);
    EXPECT_EQ(request->arg_top, 0xbffffffcu);
}

TEST_F(exec_request_test, strings_land_below_each_other_in_array_order) {
    const char* name = "/bin/prog";
    ASSERT_EQ(exec_strings_copy_kernel(1, &name, request), 0);
    u32 name_at = request->arg_top;
    auto env = user_array(0, {user_string(64, 4, 'e'), user_string(128, 3, 'f')});
    auto argv = user_array(256, {user_string(320, 2, 'a'), user_string(384, 5000, 'b')});
    ASSERT_EQ(exec_count_strings(argv), 2);
    ASSERT_EQ(exec_count_strings(env), 2);
    ASSERT_EQ(exec_strings_copy(2, env, request), 0);
    ASSERT_EQ(exec_strings_copy(2, argv, request), 0);
    // From the argument top up: the arguments, the environment, the file name.
    u32 at = request->arg_top;
    std::vector<std::string> want = {"a", std::string(4999, 'b'), "eee", "ff", "/bin/prog"};
    for (auto& w : want) {
        EXPECT_EQ(area_string(at), w);
        at += u32(w.size()) + 1;
    }
    EXPECT_EQ(at, name_at + 10);
    EXPECT_EQ(at, 0xbffffffcu);
    // The area grew down over two more pages and the region with it.
    EXPECT_LE(request->stack_region->start, request->arg_top & ~0xfffu);
}

TEST_F(exec_request_test, string_and_array_limits) {
    // 131072 bytes with the terminator is accepted, one more is too long.
    const char* ok = user_string(0, 131072, 'x');
    auto a = user_array(200000, {ok});
    EXPECT_EQ(exec_strings_copy(1, a, request), 0);
    const char* too_long = user_string(0, 131073, 'y');
    a = user_array(200000, {too_long});
    EXPECT_EQ(exec_strings_copy(1, a, request), -e2big);
    // A pointer into the top page or an array past the limit is a bad address.
    auto bad = user_array(200000, {reinterpret_cast<const char*>(0xfffff001u)});
    EXPECT_EQ(exec_count_strings(bad), -efault);
    EXPECT_EQ(exec_strings_copy(1, bad, request), -efault);
    EXPECT_EQ(exec_count_strings(reinterpret_cast<const char* const*>(user_bad)), -efault);
    auto unterminated = user_array(200000, {reinterpret_cast<const char*>(user_bad)});
    EXPECT_EQ(exec_strings_copy(1, unterminated, request), -efault);
    EXPECT_EQ(exec_count_strings(nullptr), 0);
}

// A format that runs the search again for the "interpreter" it names, as scripts do.
int nested_calls;
int nesting_load(exec_request* request, register_frame* frame) {
    nested_calls++;
    return exec_handler_search(request, frame);
}
exec_format nesting_format = {{}, nullptr, nesting_load, nullptr, nullptr, 0};

TEST_F(exec_request_test, the_seventh_nested_loader_is_refused) {
    ASSERT_EQ(exec_format_register(&nesting_format, 1), 0);
    nested_calls = 0;
    EXPECT_EQ(exec_handler_search(request, nullptr), -eloop);
    // Depths 0 to 5 ran a loader; the search at depth 6 gave -40.
    EXPECT_EQ(nested_calls, 6);
    EXPECT_EQ(request->recursion_depth, 0u);
    exec_format_unregister(&nesting_format);
    EXPECT_EQ(exec_format_register(nullptr, 0), -einval);
}

}  // namespace
}  // namespace kern
