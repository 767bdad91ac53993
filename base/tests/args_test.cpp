#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/lib/args.h"
#include "memory/host/testing/fake_node.h"

namespace {

std::vector<std::string> split(const char* s) {
    int argc = -1;
    char** argv = kern::split_args(s, &argc, kern::alloc_kernel);
    EXPECT_FALSE(kern::is_err_or_null(argv)) << s;
    if (kern::is_err_or_null(argv)) return {"<error>"};
    std::vector<std::string> words;
    for (int i = 0; i < argc; i++) words.push_back(argv[i]);
    EXPECT_EQ(argv[argc], nullptr);
    kern::free_args(argv);
    return words;
}

using words = std::vector<std::string>;

// The vectors come from the object allocator, so every case runs on a fake memory node.
class split_args : public kern::fake_slab_test {};

TEST_F(split_args, words_and_quotes) {
    EXPECT_EQ(split(""), words{});
    EXPECT_EQ(split("   \t\n"), words{});
    EXPECT_EQ(split("/sbin/helper"), words{"/sbin/helper"});
    EXPECT_EQ(split("  a  bb\tccc\n"), (words{"a", "bb", "ccc"}));
    EXPECT_EQ(split("run \"two words\" x"), (words{"run", "two words", "x"}));
    EXPECT_EQ(split("a'b c'd e"), (words{"ab cd", "e"}));
    EXPECT_EQ(split("\"\" x"), (words{"", "x"}));
    EXPECT_EQ(split("say \"it's\""), (words{"say", "it's"}));
}

TEST_F(split_args, unterminated_quote_is_rejected) {
    int argc = 7;
    char** argv = kern::split_args("a \"b c", &argc, kern::alloc_kernel);
    EXPECT_EQ(kern::ptr_err(argv), -22);
    EXPECT_EQ(argc, 7);
    kern::free_args(argv);  // an error value is ignored
    kern::free_args(nullptr);
}

}  // namespace
