#pragma once
// Host fixture for the mapped ring and its records: event files mapped through fake regions,
// the deferred wake-ups run as an interrupt would, and the ring's bytes read back by position.
#include <cstring>
#include <vector>

#include "base/preempt.h"
#include "memory/space/address_space.h"
#include "trace/perf/pmc_ring.h"
#include "trace/perf/tests/pmc_fixture.h"
#include "x86/task/thread.h"

namespace kern {

class pmc_ring_fixture : public pmc_test {
protected:
    std::vector<region_record*> regions;

    // Runs the deferred wake-ups the writers queued (an interrupt would, in the kernel).
    static void deferred_run() {
        thread_record* t = current_thread();
        u32 f = irq_save();
        t->nesting_count += hardirq_unit;
        nmi_callback_run();
        t->nesting_count -= hardirq_unit;
        irq_restore(f);
    }
    void TearDown() override {
        deferred_run();
        for (region_record* r : regions) {
            if (r->ops) r->ops->close(r);
            delete r;
        }
        pmc_test::TearDown();
    }
    region_record* region(int fd, u32 pages, u32 flags = rf_shared | rf_read) {
        auto* r = new region_record{};
        r->start = 0x10000000;
        r->end = r->start + uptr(pages) * 4096;
        r->flags = flags;
        r->file = file_of(fd);
        regions.push_back(r);
        return r;
    }
    int map(int fd, u32 pages, u32 flags = rf_shared | rf_read) {
        region_record* r = region(fd, pages, flags);
        return file_of(fd)->ops->mmap(file_of(fd), r);
    }
    int sampler(u64 content, u64 flags = 0) {
        pmc_attributes* a = attr(pmc_kind_software, sw_page_faults);
        a->period_or_frequency = 1;
        a->sample_content = content;
        a->flags = flags;
        return open(a);
    }
    static pmc_ring* ring_of(pmc_event* e) { return static_cast<pmc_ring*>(e->ring); }
    // The record bytes at a head position (wrapping over the data area).
    static std::vector<u8> bytes_at(pmc_ring* r, u32 at, u32 n) {
        std::vector<u8> v(n);
        u32 size = ring_data_size(r);
        for (u32 i = 0; i < n; i++) {
            u32 o = (at + i) % size;
            v[i] = r->pages[o / 4096][o % 4096];
        }
        return v;
    }
    static std::vector<u64> words_at(pmc_ring* r, u32 at, u32 n) {
        auto b = bytes_at(r, at, n);
        std::vector<u64> w(n / 8);
        std::memcpy(w.data(), b.data(), n);
        return w;
    }
    static int put(pmc_event* e, u32 size, u8 fill) {
        pmc_output_handle h;
        int rc = event_output_begin(&h, e, size);
        if (rc) return rc;
        std::vector<u8> v(size, fill);
        ring_copy(&h, v.data(), size);
        event_output_end(&h);
        return 0;
    }
};

}  // namespace kern
