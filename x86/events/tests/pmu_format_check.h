#pragma once
// The chosen model's format files against its configuration: every file reads
// "config:LOW-HIGH" or "config1:LOW-HIGH" (ranges separated by commas, a single bit alone),
// and for every bit of the raw selector (config) and of the extra selector (config1), an event
// whose selector adds only that bit to a base either is refused or has exactly the bits the
// files name programmed where the files say.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "x86/events/pmu.h"

namespace kern {

struct pmu_format_field {
    std::string name;
    int word;  // 0 config, 1 config1
    u64 mask;
};

// The files of x86_pmu.format_attrs, parsed; a text that does not parse fails the test.
inline std::vector<pmu_format_field> pmu_format_fields() {
    std::vector<pmu_format_field> fields;
    for (kofs_attribute** a = x86_pmu.format_attrs; a && *a; a++) {
        auto* k = reinterpret_cast<kobj_attribute*>(*a);
        char page[4096] = {};
        long n = k->show(nullptr, k, page);
        std::string text(page, n > 0 ? size_t(n) : 0);
        pmu_format_field f{(*a)->name, -1, 0};
        EXPECT_EQ((*a)->mode, 0444) << f.name;
        EXPECT_TRUE(!text.empty() && text.back() == '\n') << f.name << ": " << text;
        size_t colon = text.find(':');
        std::string word = text.substr(0, colon);
        f.word = word == "config" ? 0 : word == "config1" ? 1 : -1;
        EXPECT_NE(f.word, -1) << f.name << ": " << text;
        for (size_t at = colon + 1; colon != std::string::npos && at < text.size();) {
            size_t end = text.find_first_of(",\n", at);
            std::string range = text.substr(at, end - at);
            size_t dash = range.find('-');
            int low = std::stoi(range.substr(0, dash));
            int high = dash == std::string::npos ? low : std::stoi(range.substr(dash + 1));
            EXPECT_TRUE(low >= 0 && low <= high && high < 64) << f.name << ": " << text;
            for (int b = low; b <= high && b < 64; b++) {
                EXPECT_FALSE(f.mask & (1ull << b)) << f.name << " names bit " << b << " twice";
                f.mask |= 1ull << b;
            }
            at = end + 1;
        }
        EXPECT_NE(f.mask, 0u) << f.name;
        fields.push_back(f);
    }
    return fields;
}

// open(selector, selector1) gives the configured event or an error; `passed` are raw bits the
// configuration keeps without their being a field (internal markers). With `alone`, every
// named bit of config is accepted on its own (models whose raw selector has no further checks).
inline void pmu_format_check(const char* model, u64 base, u64 base1, u64 passed, bool alone,
                             const std::function<pmc_event*(u64, u64)>& open) {
    std::vector<pmu_format_field> fields = pmu_format_fields();
    ASSERT_FALSE(fields.empty()) << model;
    u64 named[2] = {0, 0};
    for (const auto& f : fields) {
        EXPECT_FALSE(named[f.word] & f.mask) << model << ": " << f.name << " overlaps another field";
        named[f.word] |= f.mask;
    }
    pmc_event* plain = open(base, base1);
    ASSERT_FALSE(is_err(plain)) << model << ": the base selector";
    u64 own = plain->hw.config;
    event_kernel_counter_release(plain);
    for (int word = 0; word < 2; word++) {
        for (int b = 0; b < 64; b++) {
            u64 bit = 1ull << b;
            if (word == 0 && (((base | own) & bit) || (passed & bit))) continue;
            if (word == 1 && (base1 & bit)) continue;
            pmc_event* e = word == 0 ? open(base | bit, base1) : open(base, base1 | bit);
            bool named_bit = named[word] & bit;
            if (is_err(e)) {
                // A refused bit of config1 is one the files do not name; config bits may be
                // refused by the model's checks whether named or not.
                if (word == 1) {
                    EXPECT_FALSE(named_bit) << model << ": config1 bit " << b << " named but refused";
                }
                continue;
            }
            bool taken = word == 0 ? (e->hw.config & bit) : (e->hw.extra_config & bit);
            EXPECT_EQ(taken, named_bit) << model << ": config" << (word ? "1" : "") << " bit " << b
                                        << (named_bit ? " named but not programmed" : " programmed but not named");
            event_kernel_counter_release(e);
        }
    }
    // A field naming bits the model refuses outright is wrong too.
    for (int b = 0; alone && b < 64; b++) {
        u64 bit = 1ull << b;
        if (!(named[0] & bit) || ((base | own) & bit)) continue;
        pmc_event* e = open(base | bit, base1);
        EXPECT_FALSE(is_err(e)) << model << ": config bit " << b << " named but always refused";
        if (!is_err(e)) event_kernel_counter_release(e);
    }
}

}  // namespace kern
