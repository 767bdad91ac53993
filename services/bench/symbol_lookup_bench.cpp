// Naming an address: the kernel's compressed table (one binary search, a seek of up to 255
// names from the nearest marker, one expansion) beside a std::map upper-bound lookup and a copy
// of the stored name, over the same 8000 symbols.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "services/symbol_table.h"

namespace {

using namespace kern;

// Measures how long it takes to turn an address inside a symbol into its name, in two ways over
// the same generated symbols. The table constructor encodes the names for symbol_lookup_address,
// while the map holds them in full from name_of. Both loops visit the symbols in the same order.
constexpr u32 symbol_total = 8000;

// 7919 shares no factor with 100000, so all 8000 names differ; symbol 13 gets 102947 % 100000 =
// 2947.
std::string name_of(u32 i) { return "subsystem_routine_" + std::to_string(i * 7919 % 100000) + "_part"; }
u32 address_of(u32 i) { return 0xc1200000 + i * 48; }

struct table {
    u32 count = symbol_total;
    std::vector<u32> addresses, markers;
    std::vector<u8> names;
    std::vector<u16> index;
    std::string tokens;
    symbol_table_view view{};
    table() {
        // Token 1 stands for "subsystem_routine_", token 2 for "_part"; the rest for themselves.
        std::vector<std::string> t(256);
        t[1] = "subsystem_routine_";
        t[2] = "_part";
        for (int c = 32; c < 127; c++) t[c] = std::string(1, char(c));
        for (int i = 0; i < 256; i++) {
            // Offsets count the terminators: token 0 is empty and takes one byte, so token 1
            // starts at 1 and token 2 at 1 + 19 = 20.
            index.push_back(u16(tokens.size()));
            tokens += t[i];
            tokens += '\0';
        }
        for (u32 i = 0; i < count; i++) {
            if (i % 256 == 0) markers.push_back(u32(names.size()));
            addresses.push_back(address_of(i));
            std::string digits = std::to_string(i * 7919 % 100000);
            // The length covers the letter, both tokens and the digits: symbol 1 is 7, 'T', 1,
            // '7', '9', '1', '9', 2.
            names.push_back(u8(digits.size() + 3));
            names.push_back('T');
            names.push_back(1);
            for (char c : digits) names.push_back(u8(c));
            names.push_back(2);
        }
        // Taken last, since growing a vector or string moves its data. The view points into this
        // object, which therefore must not be copied or moved.
        view = {&count, addresses.data(), names.data(), index.data(), tokens.data(), markers.data(),
                reinterpret_cast<const char*>(uptr(address_of(0))),
                reinterpret_cast<const char*>(uptr(address_of(count))), nullptr, nullptr};
    }
};

void symbol_lookup_table(benchmark::State& state) {
    static table t;
    symbol_table_active = &t.view;
    char buf[symbol_name_size];
    u32 i = 0, size, offset;
    for (auto _ : state) {
        // Modulo 8000 the step is 3761, which shares no factor with 8000: 0, 3761, 7522, 3283 and
        // so on through every symbol before any repeats.
        i = (i + 2654435761u) % symbol_total;
        const char* n = symbol_lookup_address(address_of(i) + 13, &size, &offset, nullptr, buf);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(symbol_lookup_table);

void symbol_lookup_map(benchmark::State& state) {
    static std::map<u32, std::string> m = [] {
        std::map<u32, std::string> r;
        for (u32 i = 0; i < symbol_total; i++) r[address_of(i)] = name_of(i);
        return r;
    }();
    char buf[symbol_name_size];
    u32 i = 0;
    for (auto _ : state) {
        i = (i + 2654435761u) % symbol_total;
        auto it = m.upper_bound(address_of(i) + 13);
        // upper_bound gives the first symbol past the address, or end for the last one. Stepping
        // back is valid because no address lies below the first symbol.
        --it;
        strncpy(buf, it->second.c_str(), sizeof buf - 1);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(symbol_lookup_map);

}  // namespace
