// The debug store: one area per CPU pointing at a branch-trace buffer and a precise-record
// buffer that the processor fills. Branch trace turns every taken branch into a sample; precise
// records give the registers of the sampled instruction, whose address is corrected with the
// newest branch record when the processor reports it one instruction late.
//
//   buffer base                      threshold            absolute maximum
//   | record | record | ...          |   (interrupt)      |
//   ^ index: where the processor writes next; reset to the base by each drain
#include "base/lib/insn_decode.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "core/kernel/cpu_hotplug.h"
#include "memory/cache/fault_safe_access.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "x86/events/intel.h"

namespace kern {


namespace {

constexpr s32 signal_input_available = 1;
constexpr u64 kernel_split = 0xc0000000;

// Serialises debugstore_buffers_alloc and debugstore_buffers_free. It is taken before the CPUs are
// held online and, being released by the ds_hold destructor, dropped after that hold has been
// given back.
sleeping_mutex ds_mutex = SLEEPING_MUTEX_INIT(ds_mutex);
struct ds_hold {
    ds_hold() { mutex_acquire(&ds_mutex); }
    ~ds_hold() { mutex_release(&ds_mutex); }
};
bool warned_no_event, warned_core_records, warned_nhm_records;
// One entry per CPU, null where that CPU has no buffer. The area keeps the buffer addresses only
// as numbers for the processor, so the free path works from these arrays.
void* bts_buffers[max_cpus];
void* pebs_buffers[max_cpus];

void* zeroed(u32 size) { return sized_alloc(size, alloc_kernel | alloc_zero); }

void buffer_free(void** slot) {
    if (*slot) object_free(*slot);
    *slot = nullptr;
}

// Runs on the CPU itself, with interrupts off: the register and the area pointer change together.
int area_point(void* area) {
    intel_cpu_hw* ic = &this_cpu(intel_cpu);
    ic->ds = static_cast<ds_area*>(area);
    // Cleared before the call below, because debugstore_register_point returns at once while the
    // flag is set and the register would stay on the previous area.
    ic->ds_register_set = 0;
    if (area) debugstore_register_point();
    else msr_write(msr_ds_area, 0);
    return 0;
}

// A null buffer leaves its half of the zero-filled area at zero. The precise half ends on a whole
// record: a 4096-byte buffer of 176-byte records would hold 23 of them and end at base + 4048.
void buffers_set(ds_area* ds, void* bts, void* pebs) {
    if (bts) {
        u64 base = uptr(bts);
        ds->bts_base = ds->bts_index = base;
        ds->bts_max = base + u64(bts_max_records) * sizeof(bts_record);
        // The interrupt comes bts_threshold_gap records before the end, which leaves room for the
        // branches taken until the drain runs.
        ds->bts_threshold = ds->bts_max - u64(bts_threshold_gap) * sizeof(bts_record);
    }
    if (pebs) {
        u64 base = uptr(pebs), size = intel_pmu.pebs_record_size;
        ds->pebs_base = ds->pebs_index = base;
        ds->pebs_max = base + (pebs_buffer_size / size) * size;
        // Every record raises the interrupt.
        ds->pebs_threshold = base + size;
    }
}

// A sample with the registers of the record: the interrupt frame with its ip, bp and sp.
void pebs_sample(pmc_event* e, register_frame* interrupted, const pebs_record_core* r) {
    pmu_counter_update(e);
    if (!pmu_counter_set_period(e)) return;
    // A copy, so that moving ip back to the sampled instruction does not alter the frame the
    // interrupt returns through. Registers not taken from the record keep their interrupted
    // values, or zero when there is no frame.
    register_frame f = interrupted ? *interrupted : register_frame{};
    f.ip = u32(r->ip);
    f.bp = u32(r->bp);
    f.sp = u32(r->sp);
    if (pmu_config_precision(e) >= 2 && pebs_address_correct(&f)) f.flags |= frame_flag_exact;
    else f.flags &= ~frame_flag_exact;
    pmc_sample_data sample;
    intel_sample_init(&sample, e, 0);
    if (event_overflow(e, 1, &sample, &f)) e->unit->stop(e, 0);
}

// Looks at counter 0 alone, which fits core_precise and atom_precise: both place their events on
// that counter only.
void pebs_drain_core(ds_area* ds, register_frame* frame) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    u64 at = ds->pebs_base, top = ds->pebs_index;
    // Reset ahead of the early returns, so records that have no usable event are discarded and not
    // met again by the next drain.
    ds->pebs_index = ds->pebs_base;
    if (!(cpuc->active_mask & 1)) return;
    pmc_event* e = cpuc->events[0];
    if (!e) {
        if (!warned_no_event) {
            warned_no_event = true;
            log_printf(KERN_WARNING "x86 counters: precise record without its event\n");
        }
        return;
    }
    if (!pmu_config_precision(e) || top <= at) return;
    u64 n = (top - at) / sizeof(pebs_record_core);
    if (!n) return;
    if (n > 1 && !warned_core_records) {
        warned_core_records = true;
        log_printf(KERN_WARNING "x86 counters: %llu precise records at once, the last one used\n", n);
    }
    pebs_sample(e, frame, reinterpret_cast<const pebs_record_core*>(uptr(at + (n - 1) * sizeof(pebs_record_core))));
}

// Matches each record to an event through its status bits, and lets a counter have one sample per
// drain. With counters 0 and 1 both precise, three records of status 1, 1 and 3 go to counter 0,
// to nobody, and to counter 1.
void pebs_drain_nhm(ds_area* ds, register_frame* frame) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    u64 at = ds->pebs_base, top = ds->pebs_index;
    ds->pebs_index = ds->pebs_base;
    if (top <= at) return;
    u64 n = (top - at) / sizeof(pebs_record_nhm);
    if (n > 4 && !warned_nhm_records) {
        warned_nhm_records = true;
        log_printf(KERN_WARNING "x86 counters: %llu precise records at once\n", n);
    }
    u64 used = 0;
    for (u64 i = 0; i < n; i++) {
        auto* r = reinterpret_cast<const pebs_record_nhm*>(uptr(at + i * sizeof(pebs_record_nhm)));
        pmc_event* e = nullptr;
        for (int bit = 0; bit < 4 && !e; bit++) {
            if (!(r->status & pmu_bit(bit)) || (used & pmu_bit(bit)) || !(cpuc->active_mask & pmu_bit(bit))) continue;
            pmc_event* candidate = cpuc->events[bit];
            if (!candidate || !pmu_config_precision(candidate)) continue;
            used |= pmu_bit(bit);
            e = candidate;
        }
        if (e) pebs_sample(e, frame, &r->core);
    }
}

}  // namespace

// 16 bytes of code at an address, in the overflow NMI: kernel code through the fault-safe read
// (a module's may be gone), user code through the copy that takes no fault.
bool intel_code_fetch(u8* out, u64 address) {
    if (address >= kernel_split) return fault_safe_kernel_read(out, reinterpret_cast<const void*>(uptr(address)), 16) == 0;
    return copy_from_user_space_nofault(out, reinterpret_cast<const void*>(uptr(address)), 16) == 0;
}
// Both pebs_address_correct and branch_classify read instructions through this pointer, so a
// replacement affects the two of them. It must fill all 16 bytes or return false.
bool (*intel_code_read)(u8* out, u64 address) = intel_code_fetch;

// Writes the register once per area and does nothing on later calls. intel_enable_all calls it
// each time, which covers a CPU that was offline when its area was assigned.
void debugstore_register_point() {
    intel_cpu_hw* ic = &this_cpu(intel_cpu);
    if (!ic->ds || ic->ds_register_set) return;
    msr_write(msr_ds_area, uptr(ic->ds));
    ic->ds_register_set = 1;
}

// Returns 0 even when memory runs out; what was obtained shows in bts_active and pebs_active. Each
// feature is all or nothing across the possible CPUs: one failed trace buffer turns branch trace
// off everywhere, while precise records may still go on. A failed area turns off both.
int debugstore_buffers_alloc() {
    if (!intel_pmu.bts_present && !intel_pmu.pebs_present) return 0;
    ds_hold hold;
    cpus_hold_online();
    intel_pmu.bts_active = intel_pmu.pebs_active = 0;
    bool bts = intel_pmu.bts_present, pebs = intel_pmu.pebs_present;
    void* areas[max_cpus] = {};
    for (int cpu = 0; cpu < max_cpus && (bts || pebs); cpu++) {
        if (!(cpu_possible_word & (1u << cpu))) continue;
        areas[cpu] = zeroed(sizeof(ds_area));
        if (!areas[cpu]) {
            bts = pebs = false;
            break;
        }
        if (bts && !(bts_buffers[cpu] = zeroed(bts_buffer_size))) bts = false;
        if (pebs && !(pebs_buffers[cpu] = zeroed(pebs_buffer_size))) pebs = false;
    }
    // Runs for every CPU, since a failure on a late one must also give back what the earlier ones
    // received. An area survives as long as one of the two features does.
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!bts) buffer_free(&bts_buffers[cpu]);
        if (!pebs) buffer_free(&pebs_buffers[cpu]);
        if (!bts && !pebs) buffer_free(&areas[cpu]);
        if (areas[cpu]) buffers_set(static_cast<ds_area*>(areas[cpu]), bts_buffers[cpu], pebs_buffers[cpu]);
    }
    intel_pmu.bts_active = bts;
    intel_pmu.pebs_active = pebs;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!areas[cpu]) continue;
        // The register belongs to its own CPU, so an online one has to set it itself. For an
        // offline one the pointer is enough until it starts counting.
        if (cpu_is_online(cpu)) call_on_cpu(cpu, area_point, areas[cpu]);
        else per_cpu(intel_cpu, cpu).ds = static_cast<ds_area*>(areas[cpu]);
    }
    cpus_release_online();
    return 0;
}

void debugstore_buffers_free() {
    if (!intel_pmu.bts_present && !intel_pmu.pebs_present) return;
    ds_hold hold;
    cpus_hold_online();
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        void* area = per_cpu(intel_cpu, cpu).ds;
        if (!area) continue;
        // The register must let go of the area before the memory is freed, or the processor could
        // go on writing records into it.
        if (cpu_is_online(cpu)) call_on_cpu(cpu, area_point, nullptr);
        per_cpu(intel_cpu, cpu).ds = nullptr;
        per_cpu(intel_cpu, cpu).ds_register_set = 0;
        object_free(area);
        buffer_free(&bts_buffers[cpu]);
        buffer_free(&pebs_buffers[cpu]);
    }
    intel_pmu.bts_active = intel_pmu.pebs_active = 0;
    cpus_release_online();
}

void bts_enable(pmc_event* e) {
    u64 v = msr_read(msr_debug_control) | debugctl_trace_messages | debugctl_bts | debugctl_bts_interrupt;
    if (!(e->hw.config & evsel_kernel)) v |= debugctl_bts_no_kernel;
    if (!(e->hw.config & evsel_user)) v |= debugctl_bts_no_user;
    msr_write(msr_debug_control, v);
}

void bts_disable() {
    if (!this_cpu(intel_cpu).ds) return;
    msr_write(msr_debug_control, msr_read(msr_debug_control) & ~debugctl_bts_all);
}

// Callers stop the trace first, so resetting the index before the records are read does not let
// new ones overwrite them. Returns 1 when there was something to deliver, which the interrupt
// handler counts as handled.
int bts_drain() {
    ds_area* ds = this_cpu(intel_cpu).ds;
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    pmc_event* e = cpuc->events[pmu_branch_trace_index];
    if (!ds || !intel_pmu.bts_active || !e) return 0;
    u64 at = ds->bts_base, top = ds->bts_index;
    if (top <= at) return 0;
    ds->bts_index = ds->bts_base;
    e->hw.last_period = e->hw.sample_period;
    for (; at + sizeof(bts_record) <= top; at += sizeof(bts_record)) {
        auto* r = reinterpret_cast<const bts_record*>(uptr(at));
        register_frame f = {};
        f.ip = u32(r->from);
        // Only the privilege level of the selector is filled in: 0 for a kernel source, 3 for a
        // user one.
        f.cs = r->from >= kernel_split ? 0 : 3;
        pmc_sample_data sample;
        sample_data_init(&sample, r->to, e->hw.last_period);
        if (e->overflow_handler) {
            e->overflow_handler(e, &sample, &f);
        } else {
            event_sample_prepare(&sample, e, &f);
            event_sample_write(&sample, e);
        }
    }
    e->hw.interrupts++;
    e->signal_reason = signal_input_available;
    return 1;
}

void pebs_drain(register_frame* frame) {
    ds_area* ds = this_cpu(intel_cpu).ds;
    if (!ds || !intel_pmu.pebs_active) return;
    if (intel_pebs_format() == 0) pebs_drain_core(ds, frame);
    else pebs_drain_nhm(ds, frame);
}

// Returns 1 when frame->ip names the sampled instruction, 0 when that cannot be established, in
// which case ip is left as it was. It relies on lbr_read having filled the stack earlier in the
// same interrupt.
int pebs_address_correct(register_frame* frame) {
    if (!intel_pebs_traps()) return 1;
    const lbr_stack* s = &this_cpu(intel_cpu).lbr;
    if (!s->count) return 0;
    u64 from = s->entries[0].from, to = s->entries[0].to, ip = frame->ip;
    if (!from || !to) return 0;
    if ((to >= kernel_split) != (ip >= kernel_split)) return 0;
    // The walk only goes forward and covers at most 4096 bytes, which bounds the time spent in the
    // interrupt.
    if (ip < to || ip - to > 4096) return 0;
    // Nothing ran between the branch target and ip, so the sampled instruction is the branch
    // itself.
    if (ip == to) {
        frame->ip = u32(from);
        return 1;
    }
    // Walk forward from the branch target; the instruction ending at ip is the sampled one.
    u64 at = to, previous = to;
    // With a target of 0x1000 and instructions of 2, 3 and 5 bytes, an ip of 0x1005 is reached
    // after two steps and previous is 0x1002. An ip of 0x1004 would be stepped over, and the
    // correction fails.
    while (at < ip) {
        u8 code[16];
        if (!intel_code_read(code, at)) return 0;
        insn_info insn;
        int length = insn_decode(code, 16, &insn);
        if (length <= 0) return 0;
        previous = at;
        at += u64(length);
    }
    if (at != ip) return 0;
    frame->ip = u32(previous);
    return 1;
}

}  // namespace kern
