// Cache events of the Intel models: [cache][operation][result] to the model's selector (event
// and unit mask), 0 where no event counts it, all ones where the combination means nothing.
// Processors with extra selector registers count the last level and the memory node through
// the offcore-response event (0x01b7): the request and response kinds it counts are its extra
// selector, kept in a second table of the same shape.
#include "x86/events/intel.h"

namespace kern {

namespace {
constexpr u64 no = 0, inv = pmc_cache_invalid;
}

// Core: loads and stores by line state (any, and I for a miss) in the first level and in the
// level-two cache, which is the last one.
const pmu_cache_table intel_core_cache = {
    {{0x0f40, 0x0140}, {0x0f41, 0x0141}, {0x104e, no}},  // L1D: loads, stores; prefetch requests
    {{0x0080, 0x0081}, {inv, inv}, {no, no}},            // L1I: reads, misses
    {{0x4f29, 0x4129}, {0x4f2a, 0x412a}, {no, no}},      // L2: this core's demand loads and stores
    {{0x0f40, 0x0208}, {0x0f41, 0x0808}, {no, no}},      // DTLB: loads, load misses; stores, store misses
    {{0x00c0, 0x1282}, {inv, inv}, {inv, inv}},          // ITLB: instructions retired; small and large misses
    {{0x00c4, 0x00c5}, {inv, inv}, {inv, inv}},          // branches retired, mispredicted
    {{no, no}, {no, no}, {no, no}},                      // node
};

// Atom: the first level counts accesses only.
const pmu_cache_table intel_atom_cache = {
    {{0x2140, no}, {0x2240, no}, {no, no}},          // L1D: loads, stores
    {{0x0380, 0x0280}, {inv, inv}, {no, no}},        // L1I: accesses, misses
    {{0x4f29, 0x4129}, {0x4f2a, 0x412a}, {no, no}},  // L2: this core's demand loads and stores
    {{0x2140, 0x0508}, {0x2240, 0x0608}, {no, no}},  // DTLB: loads, load misses; stores, store misses
    {{0x00c0, 0x0282}, {inv, inv}, {inv, inv}},      // ITLB: instructions retired, misses
    {{0x00c4, 0x00c5}, {inv, inv}, {inv, inv}},      // branches retired, mispredicted
    {{no, no}, {no, no}, {no, no}},                  // node
};

constexpr u64 offcore = 0x01b7;

// Nehalem and Westmere.
const pmu_cache_table intel_nehalem_cache = {
    {{0x010b, 0x0151}, {0x020b, 0x0251}, {0x014e, 0x024e}},  // L1D: loads, stores retired; lines in, modified
                                                             // lines in; prefetch requests, misses
    {{0x0380, 0x0280}, {inv, inv}, {no, no}},                // L1I: reads, misses
    {{offcore, offcore}, {offcore, offcore}, {offcore, offcore}},  // L3
    {{0x010b, 0x0108}, {0x020b, 0x010c}, {no, no}},  // DTLB: loads, load misses; stores, store misses retired
    {{0x01c0, 0x0185}, {inv, inv}, {inv, inv}},      // ITLB: instructions retired, misses
    {{0x00c4, 0x00c5}, {inv, inv}, {inv, inv}},      // branches retired, mispredicted
    {{offcore, offcore}, {offcore, offcore}, {offcore, offcore}},  // node
};

namespace {
// The offcore-response selector of Nehalem and Westmere: requests in bits 0-7, where the
// answer came from in bits 8-15.
constexpr u64 nhm_demand_read = 1u << 0, nhm_demand_rfo = 1u << 1, nhm_prefetch_read = 1u << 4,
              nhm_prefetch_rfo = 1u << 5;
constexpr u64 nhm_l3_hit = 0x7u << 8;  // the shared cache, clean or from another core's cache
constexpr u64 nhm_remote_cache = 1u << 12, nhm_remote_dram = 1u << 13, nhm_local_dram = 1u << 14,
              nhm_not_dram = 1u << 15;
constexpr u64 nhm_l3_miss = nhm_remote_cache | nhm_remote_dram | nhm_local_dram | nhm_not_dram;
constexpr u64 nhm_node_any = nhm_local_dram | nhm_remote_dram | nhm_remote_cache,
              nhm_node_remote = nhm_remote_dram | nhm_remote_cache;
constexpr u64 nhm_read = nhm_demand_read, nhm_write = nhm_demand_rfo,
              nhm_prefetch = nhm_prefetch_read | nhm_prefetch_rfo;
}  // namespace

const pmu_cache_table intel_nehalem_cache_extra = {
    {{no, no}, {no, no}, {no, no}},
    {{no, no}, {no, no}, {no, no}},
    {{nhm_read | nhm_l3_hit | nhm_l3_miss, nhm_read | nhm_l3_miss},
     {nhm_write | nhm_l3_hit | nhm_l3_miss, nhm_write | nhm_l3_miss},
     {nhm_prefetch | nhm_l3_hit | nhm_l3_miss, nhm_prefetch | nhm_l3_miss}},
    {{no, no}, {no, no}, {no, no}},
    {{no, no}, {no, no}, {no, no}},
    {{no, no}, {no, no}, {no, no}},
    {{nhm_read | nhm_node_any, nhm_read | nhm_node_remote},
     {nhm_write | nhm_node_any, nhm_write | nhm_node_remote},
     {nhm_prefetch | nhm_node_any, nhm_prefetch | nhm_node_remote}},
};

// Sandy Bridge. The memory node is left out: which supplier bits name the other socket's
// memory is not settled for every model of the family.
const pmu_cache_table intel_sandybridge_cache = {
    {{0x81d0, 0x0151}, {0x82d0, 0x0851}, {no, 0x024e}},  // L1D: loads, stores retired; lines in,
                                                         // modified lines in; prefetch misses
    {{no, 0x0280}, {inv, inv}, {no, no}},                // L1I: misses
    {{offcore, offcore}, {offcore, offcore}, {offcore, offcore}},  // L3
    {{0x81d0, 0x0108}, {0x82d0, 0x0149}, {no, no}},  // DTLB: loads, load walks; stores, store walks
    {{0x00c0, 0x0185}, {inv, inv}, {inv, inv}},      // ITLB: instructions retired, walks
    {{0x00c4, 0x00c5}, {inv, inv}, {inv, inv}},      // branches retired, mispredicted
    {{no, no}, {no, no}, {no, no}},                  // node
};

namespace {
// Its offcore-response selector: requests in bits 0-15, any answer bit 16, the supplier in
// bits 17-22 and the snoop outcome in bits 31-37; an answer from memory is a last-level miss.
constexpr u64 snb_demand_read = 1u << 0, snb_demand_rfo = 1u << 1, snb_prefetch_read = 1u << 4,
              snb_prefetch_rfo = 1u << 5, snb_prefetch_l3_read = 1u << 7, snb_prefetch_l3_rfo = 1u << 8;
constexpr u64 snb_any_answer = 1u << 16, snb_dram = 1u << 22, snb_snoop_any = 0x7full << 31;
constexpr u64 snb_l3_miss = snb_dram | snb_snoop_any;
constexpr u64 snb_read = snb_demand_read, snb_write = snb_demand_rfo,
              snb_prefetch = snb_prefetch_read | snb_prefetch_rfo | snb_prefetch_l3_read | snb_prefetch_l3_rfo;
}  // namespace

const pmu_cache_table intel_sandybridge_cache_extra = {
    {{no, no}, {no, no}, {no, no}},
    {{no, no}, {no, no}, {no, no}},
    {{snb_read | snb_any_answer, snb_read | snb_l3_miss},
     {snb_write | snb_any_answer, snb_write | snb_l3_miss},
     {snb_prefetch | snb_any_answer, snb_prefetch | snb_l3_miss}},
    {{no, no}, {no, no}, {no, no}},
    {{no, no}, {no, no}, {no, no}},
    {{no, no}, {no, no}, {no, no}},
    {{no, no}, {no, no}, {no, no}},
};

}  // namespace kern
