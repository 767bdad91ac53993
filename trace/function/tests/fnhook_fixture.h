#pragma once
// Function-tracer test support: an executable page of small functions built as the compiler
// builds a traced one (frame set-up, then a 5-byte call of entry_trace_hook), a site table for
// them, and a small symbol table naming them, in place of the kernel's.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/host/hw_fake.h"
#include "memory/host/testing/fake_node.h"
#include "base/percpu.h"
#include "core/process/task_record.h"
#include "trace/function/fnhook.h"
#include "trace/function_trace.h"

namespace kern {
namespace fnhook_testing {

// push %ebp; mov %esp,%ebp; call entry_trace_hook; pop %ebp; ret
constexpr u32 fn_stride = 16, site_offset = 3;

struct function_page {
    u8* base = nullptr;
    int count = 0;
    std::vector<uptr> sites;

    explicit function_page(int n) : count(n) {
        base = static_cast<u8*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (int i = 0; i < n; i++) {
            u8* f = base + i * fn_stride;
            f[0] = 0x55;
            f[1] = 0x89;
            f[2] = 0xe5;
            f[3] = 0xe8;
            u32 disp = u32(uptr(entry_trace_hook)) - u32(uptr(f + 8));
            std::memcpy(f + 4, &disp, 4);
            f[8] = 0x5d;
            f[9] = 0xc3;
            sites.push_back(uptr(f + site_offset));
        }
    }
    ~function_page() { munmap(base, 4096); }
    using fn = void (*)();
    void call(int i) const { reinterpret_cast<fn>(base + i * fn_stride)(); }
    uptr site(int i) const { return sites[size_t(i)]; }
    bool is_nop(int i) const { return !std::memcmp(base + i * fn_stride + 3, fnhook_nop_form(), 5); }
    uptr call_target(int i) const {
        const u8* s = base + i * fn_stride + 3;
        if (s[0] != 0xe8) return 0;
        s32 d;
        std::memcpy(&d, s + 1, 4);
        return uptr(s + 5) + u32(d);
    }
};

// Symbol names for the page's functions: site i is "name[i]", of module "mods[i]" (or kernel).
inline std::map<uptr, std::pair<std::string, std::string>> fake_symbols;
inline const char* fake_symbol_of(uptr ip, char* buf, const char** module) {
    auto it = fake_symbols.find(ip);
    if (it == fake_symbols.end()) return nullptr;
    std::strcpy(buf, it->second.first.c_str());
    *module = it->second.second.empty() ? nullptr : it->second.second.c_str();
    return buf;
}

// The page's functions named by `names` ("module:name" for a module's), converted to no-ops
// with the symbol seam pointing at them; everything back at the end.
struct traced_functions {
    std::unique_ptr<function_page> page;
    u32 saved_limit = 0;

    void start(const std::vector<std::string>& names) {
        fnhook_forget();
        page = std::make_unique<function_page>(int(names.size()));
        fake_symbols.clear();
        for (size_t i = 0; i < names.size(); i++) {
            auto colon = names[i].find(':');
            if (colon == std::string::npos) fake_symbols[page->site(int(i))] = {names[i], ""};
            else fake_symbols[page->site(int(i))] = {names[i].substr(colon + 1), names[i].substr(0, colon)};
        }
        fnhook_symbol_of = fake_symbol_of;
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffffu;
        ASSERT_EQ(fnhook_sites_convert_new(nullptr, page->sites.data(), page->sites.data() + page->sites.size()), 0);
    }
    void stop() {
        current_thread()->user_address_limit = saved_limit;
        fnhook_forget();
        page.reset();
    }
    int index_of(const std::string& name) const {
        for (int i = 0; i < page->count; i++)
            if (fake_symbols[page->site(i)].first == name) return i;
        return -1;
    }
};

inline const std::vector<std::string> default_names = {"alpha", "beta", "gamma", "delta_one", "delta_two",
                                                       "mod1:epsilon", "mod1:zeta"};

class fnhook_test : public fake_slab_test {
protected:
    std::vector<task_record> tasks_;
    task_record* saved_task0_ = nullptr;
    traced_functions fns_;

    void SetUp() override {
        fake_slab_test::SetUp();
        saved_task0_ = per_cpu(running_task, 0);
        tasks_.resize(max_cpus);
        for (int cpu = 0; cpu < max_cpus; cpu++) per_cpu(running_task, cpu) = &tasks_[size_t(cpu)];
        fns_.start(default_names);
    }
    void TearDown() override {
        fns_.stop();
        per_cpu(running_task, 0) = saved_task0_;
        for (int cpu = 1; cpu < max_cpus; cpu++) per_cpu(running_task, cpu) = nullptr;
        fake_slab_test::TearDown();
    }
    function_page& page() { return *fns_.page; }
    int index_of(const std::string& name) const { return fns_.index_of(name); }
};

}  // namespace fnhook_testing
}  // namespace kern
