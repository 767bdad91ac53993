#pragma once
// The P4-family counter model. Each counter has a configuration control register (CCCR, at
// 0x360 + counter) and takes its event from one of several event-selection control registers
// (ESCRs) chosen by the CCCR's select field. An event's configuration word:
//
//   bit 63      thread bit: the word is set up for the second hardware thread
//   bits 57-62  index into the event table (where the ESCR's event select will go)
//   bits 41-56  event mask         bits 32-35  ESCR privilege bits (thread 0: 3 kernel, 2 user;
//                                               thread 1: 1 kernel, 0 user)
//   bits 0-31   CCCR value; its bits 0-5 name a precise metric, bit 9 marks an aliasable event
#include "x86/events/pmu.h"

namespace kern {

constexpr int p4_event_count = 46;
constexpr int p4_counter_count = 18;
constexpr int p4_metric_count = 10;

constexpr u64 p4_thread_bit = 1ull << 63;
constexpr u32 p4_cccr_enable = 1u << 12, p4_cccr_overflow = 1u << 31, p4_cccr_pmi_t0 = 1u << 26,
              p4_cccr_pmi_t1 = 1u << 27, p4_cccr_cascade = 1u << 30, p4_cccr_aliasable = 1u << 9,
              p4_cccr_precise = 1u << 7;
constexpr u32 p4_escr_os_t0 = 1u << 3, p4_escr_usr_t0 = 1u << 2, p4_escr_os_t1 = 1u << 1, p4_escr_usr_t1 = 1u << 0;

// The event table's names for the indices tests and the generic map use.
constexpr int p4_global_power_events = 0, p4_execution_event = 1, p4_instr_retired = 2, p4_bsq_cache_reference = 3,
              p4_retired_branch_type = 4, p4_mispred_branch_retired = 5, p4_fsb_data_activity = 6, p4_replay_event = 7,
              p4_instr_completed = 45;

struct p4_event_entry {
    u32 opcode;      // ESCR event select << 8 | the CCCR's ESCR select
    u32 escr[2];     // by thread
    u32 allowed_mask;  // event-mask bits (ESCR bits 9-24) the event knows
    u32 shared;      // counts for both threads whatever thread asked
    s8 counters[2][3];  // by thread, -1 ends
};
extern const p4_event_entry* const p4_events;  // p4_event_count entries

inline int p4_event_index(u64 config) { return int((config >> 57) & 0x3f); }
constexpr u64 p4_index_config(int index) { return u64(index) << 57; }

// This CPU's hardware thread (0, or 1 for the second CPU of a two-thread core).
int p4_thread_of(int cpu);
// The configuration moved to the other thread: interrupt and privilege bits exchanged.
u64 p4_thread_swap(u64 config);
int p4_schedule(pmc_cpu_hw* cpuc, int n, s32* assign);

}  // namespace kern
