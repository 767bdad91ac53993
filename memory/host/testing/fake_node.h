#pragma once
// A fake memory node inside the test process's linear window: a DMA zone of frames
// 256..4095 and a normal zone of 4096..frame_limit, whose end is not aligned to the largest
// block, so merges near it must not read beyond the record array.
#include <vector>

#include "base/host/hw_fake.h"
#include "base/host/testing/linear_window.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/slab.h"
#include "memory/pages/zone_setup.h"

namespace kern {

constexpr u32 fake_first_pfn = 256;
constexpr u32 fake_dma_end = 4096;
constexpr u32 fake_frame_limit = 8000;

// Gives host threads 1..3 per-CPU areas of their own (once per process).
void fake_cpus_setup();

// Builds the node; frames [hole_start, hole_end) stay out of the allocator.
void fake_node_build(bool with_slab, u32 hole_start = 0, u32 hole_end = 0);

// Every page-allocator invariant; returns a description of the first broken one, or "".
std::string page_allocator_check();

// Free pages on buddy lists plus pages on every CPU's lists.
u32 free_pages_everywhere();

class fake_node_test : public linear_window_test {
protected:
    void SetUp() override {
        linear_window_test::SetUp();
        fake_cpus_setup();
        host_set_current_cpu(0);
        fake_node_build(with_slab());
    }
    virtual bool with_slab() { return false; }
};

class fake_slab_test : public fake_node_test {
protected:
    bool with_slab() override { return true; }
};

}  // namespace kern
