// The power unit's debug files and parameters: state lists, the statistics report, the status
// words decoded, the summary, the statistics buffer, and the control writes (idle states,
// reset, buffer switch, islands, standby-mode switch). A write that is not understood gives
// -22 (a failing copy -14) and changes nothing.
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/pci/pci.h"
#include "base/user_copy.h"
#include "platform_soc/soc_pmu.h"
#include "pseudofs/debug_fs.h"
#include "sched/work/work_queue.h"
#include "services/early_suspend.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

constexpr const char* switch_words[2] = {"off", "on"};
constexpr const char reset_word[] = "reset";
u32 periodic_seconds = 60;
delayed_work_item periodic_work;
early_suspend_handler suspend_handler;
u8 late_setup_done;

// The three numbers of an island write; -22 unless exactly `want` of them.
int numbers_parse(const char* text, u32 count, u32 limit, u32* out, int want) {
    if (count == 0 || count > limit) return -einval;
    char copy[32];
    memcpy(copy, text, count);
    copy[count] = 0;
    int got = 0;
    char* p = copy;
    while (*p) {
        while (*p == ' ' || *p == '\n' || *p == '\t') p++;
        if (!*p) break;
        if (got == want) return -einval;
        char* end = p;
        while (*end && *end != ' ' && *end != '\n' && *end != '\t') end++;
        const char saved = *end;
        *end = 0;
        if (parse_uint32(p, 0, &out[got])) return -einval;
        got++;
        *end = saved;
        p = end;
    }
    return got == want ? 0 : -einval;
}

}  // namespace

long soc_pmu_reset_write(const char* text, u32 count) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    const u32 n = u32(strlen(reset_word));
    if (!ctx || !(count == n || (count == n + 1 && text[n] == '\n')) || memcmp(text, reset_word, n)) return -einval;
    semaphore_take(&ctx->command_sem);
    memset(ctx->states, 0, sizeof ctx->states);
    memset(ctx->wake_counters, 0, sizeof ctx->wake_counters);
    memset(ctx->residency, 0, sizeof ctx->residency);
    ctx->current_state = 0;
    ctx->time_base_ns = soc_pmu_clock_ns();
    semaphore_release(&ctx->command_sem);
    return long(count);
}

long soc_pmu_stats_switch_write(const char* text, u32 count) {
    for (int on = 0; on < 2; on++) {
        const u32 n = u32(strlen(switch_words[on]));
        // The written length is the word's and its newline.
        if (count == n + 1 && !memcmp(text, switch_words[on], n)) {
            int rc = soc_pmu_stats_switch(on);
            return rc ? rc : long(count);
        }
    }
    return -einval;
}

long soc_pmu_island_write(const char* text, u32 count) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!ctx) return -einval;
    u32 v[3];
    if (ctx->model == soc_model_bus) {
        if (numbers_parse(text, count, 31, v, 3)) return -einval;
        if (v[0] == 0) {
            for (pci_device_record* d = pci_device_iterate(pci_any_id, pci_any_id, nullptr); d;
                 d = pci_device_iterate(pci_any_id, pci_any_id, d)) {
                // Put devices in D0 into D3hot through their power-management capability.
                u32 pos = pci_config_read8(d->bus, d->devfn, 0x34) & 0xfc;
                for (u32 steps = 0; pos >= 0x40 && steps < 48; steps++) {
                    if (pci_config_read8(d->bus, d->devfn, pos) == 1) {
                        u16 control = pci_config_read16(d->bus, d->devfn, pos + 4);
                        if ((control & 3) == 0) pci_config_write16(d->bus, d->devfn, pos + 4, u16(control | 3));
                        break;
                    }
                    pos = pci_config_read8(d->bus, d->devfn, pos + 1) & 0xfc;
                }
            }
            return long(count);
        }
        int rc = soc_island_state_set(v[1], int(v[2]), v[0]);
        return rc ? rc : long(count);
    }
    if (numbers_parse(text, count, 19, v, 2)) return -einval;
    if (v[1] > 1) return -einval;
    soc_island_power_request(v[0], int(v[1]), 0);
    return long(count);
}

int soc_pmu_upgrade_mode_set(const char* text) {
    if (!text || (text[0] != '0' && text[0] != '1') || (text[1] && !(text[1] == '\n' && !text[2]))) return -einval;
    soc_pmu_upgrade_mode = u16(text[0] - '0');
    return 0;
}

int soc_pmu_param_s0ix_set(int value) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    soc_pmu_feature_deep_idle = value ? 1 : 0;
    if (!soc_pmu_ready || !ctx || ctx->model != soc_model_s0ix) return 0;
    const bool on = soc_pmu_feature_deep_idle;
    ctx->enabled_state_mask = on ? 0xfffffc1e : 0xffffffde;
    const s32 value_us = on ? -1 : 1039;
    if (qos_request_active(&ctx->latency_request)) qos_request_update(&ctx->latency_request, value_us);
    else qos_request_add(&ctx->latency_request, qos_class_cpu_latency, value_us);
    return 0;
}

int soc_pmu_param_wakeup_set(int value) {
    soc_pmu_feature_wakeup = value ? 1 : 0;
    // The unit's wake-up source is the base layer's; with nothing holding one here there is
    // nothing to release.
    return 0;
}

int soc_pmu_qos_setup() {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!ctx || (ctx->model != soc_model_s0ix && ctx->model != soc_model_bus)) return 0;
    if (!soc_pmu_feature_deep_idle) ctx->enabled_state_mask = 0xffffffde;
    if (!qos_request_active(&ctx->latency_request)) qos_request_add(&ctx->latency_request, qos_class_cpu_latency, -1);
    return 0;
}

// ---- the report

u32 soc_pmu_stats_report(char* buf, u32 size) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!size) return 0;
    buf[0] = 0;
    if (!ctx) return 0;
    u32 len = 0;
    auto add = [&](const char* fmt, auto... args) {
        if (len + 1 >= size) return;
        int n = snprintf(buf + len, size - len, fmt, args...);
        if (n > 0) len = len + u32(n) < size ? len + u32(n) : size - 1;
    };
    const u64 since = soc_pmu_clock_ns() - ctx->time_base_ns;
    for (u32 s = 1; s <= 4; s++) {
        const u64 t = ctx->states[s].residency_ns;
        // Share in thousandths of a percent: t * 100 / since, three decimals.
        const u64 milli = since ? t * 100000 / since : 0;
        add("state %u: %llu.%03llu%% entries %llu\n", s, (unsigned long long)(milli / 1000),
            (unsigned long long)(milli % 1000), (unsigned long long)ctx->states[s].entries);
    }
    for (u32 s = 0; s < pmu_states; s++) {
        const soc_pmu_state_record& r = ctx->states[s];
        add("state %u: kinds %llu %llu %llu not-ready %u %u\n", s, (unsigned long long)r.events[0],
            (unsigned long long)r.events[1], (unsigned long long)r.events[2], r.not_ready[0], r.not_ready[1]);
        for (u32 w = 0; w < pmu_wake_sources; w++)
            if (ctx->wake_counters[w][s]) add("  wake %u: %u\n", w, ctx->wake_counters[w][s]);
    }
    return len;
}

void soc_pmu_periodic_report() {
    static char text[2048];
    soc_pmu_stats_report(text, sizeof text);
    log_printf(KERN_INFO "pmu statistics:\n%s", text);
}

namespace {

void periodic_run(work_item*) {
    soc_pmu_periodic_report();
    system_work_enqueue_delayed(&periodic_work, periodic_seconds * 100);
}

// ---- the files

struct pmu_file {
    const char* name;
    u16 mode;
    int (*show)(text_iterator* it);
    long (*write)(const char* text, u32 count);
};

int states_show(text_iterator* it, bool enabled) {
    const u32 mask = soc_pmu_ctx->enabled_state_mask;
    for (u32 s = 1; s <= 10; s++)
        if (!(mask & 1u << (s - 1)) == enabled) text_printf(it, "%u\n", s);
    return 0;
}

int status_show(text_iterator* it) {
    semaphore_take(&soc_pmu_ctx->command_sem);
    soc_pmu_config_record r;
    soc_pmu_sss_read(&r);
    semaphore_release(&soc_pmu_ctx->command_sem);
    for (u32 w = 0; w < 4; w++) {
        text_printf(it, "status %u: %#010x\n", w, r.words[w]);
        // Fields named by their logical device number (the unit's own names are not ours).
        for (u32 f = 0; f < 16; f++) text_printf(it, "  dev%02u: D%u\n", w * 16 + f, r.words[w] >> (2 * f) & 3);
    }
    return 0;
}

int report_show(text_iterator* it) {
    static char text[2048];
    soc_pmu_stats_report(text, sizeof text);
    return text_puts(it, text);
}

int summary_show(text_iterator* it) {
    report_show(it);
    for (u32 s = 0; s < pmu_states; s++)
        for (u32 b = 0; b < 64; b++)
            if (soc_pmu_ctx->states[s].blockers[b]) text_printf(it, "blocker state %u dev%02u: %u\n", s, b, soc_pmu_ctx->states[s].blockers[b]);
    return status_show(it);
}

int residency_show(text_iterator* it) {
    for (pci_device_record* d = pci_device_iterate(pci_any_id, pci_any_id, nullptr); d;
         d = pci_device_iterate(pci_any_id, pci_any_id, d)) {
        if ((d->class_code >> 16) == 6) continue;  // bridges
        int index, bit, word, managed;
        if (soc_pmu_device_lookup(d, &index, &bit, &word, &managed) || !managed) continue;
        const soc_pmu_device_residency& r = soc_pmu_ctx->residency[index];
        const u64 total = r.low_power_ns + r.on_ns;
        text_printf(it, "%02x.%x %d low %llu%% on %llu%%\n", d->devfn >> 3, d->devfn & 7, index,
                    (unsigned long long)(total ? r.low_power_ns * 100 / total : 0),
                    (unsigned long long)(total ? r.on_ns * 100 / total : 0));
    }
    return 0;
}

int buffer_show(text_iterator* it) {
    soc_pmu_stats_buffer* b = soc_pmu_buffer;
    if (!b) return 0;
    text_printf(it, "%s\n", b->enabled ? "on" : "off");
    for (u32 s = 1; s <= 4; s++) {
        const u32 n = b->samples[s] ? b->samples[s] : 1;
        text_printf(it, "state %u entry %llu/%llu/%llu us exit %llu/%llu/%llu us\n", s,
                    (unsigned long long)(b->entry_latency[s].minimum / 1000),
                    (unsigned long long)(b->entry_latency[s].maximum / 1000),
                    (unsigned long long)(b->entry_latency[s].total / n / 1000),
                    (unsigned long long)(b->exit_latency[s].minimum / 1000),
                    (unsigned long long)(b->exit_latency[s].maximum / 1000),
                    (unsigned long long)(b->exit_latency[s].total / n / 1000));
        text_printf(it, "  counters %llu %llu\n", (unsigned long long)b->counters[s][0].last,
                    (unsigned long long)b->counters[s][1].last);
    }
    for (u32 i = 0; i < 6; i++) text_printf(it, "step %u: %llu ns\n", i, (unsigned long long)b->step_time[i]);
    return 0;
}

int bus_island_show(text_iterator* it) {
    if (soc_pmu_ctx_b)
        text_printf(it, "standby entries %llu time %llu\n", (unsigned long long)soc_pmu_ctx_b->standby_entries,
                    (unsigned long long)soc_pmu_ctx_b->standby_time);
    for (pci_device_record* d = pci_device_iterate(pci_any_id, pci_any_id, nullptr); d;
         d = pci_device_iterate(pci_any_id, pci_any_id, d))
        text_printf(it, "%02x.%x D%d\n", d->devfn >> 3, d->devfn & 7, soc_pmu_device_power_state(d));
    return 0;
}

long enable_write(const char* t, u32 n) { return soc_pmu_state_enable_write(t, n, true); }
long disable_write(const char* t, u32 n) { return soc_pmu_state_enable_write(t, n, false); }
long upgrade_write(const char* t, u32 n) {
    char copy[4] = {};
    if (n == 0 || n > 2) return -einval;
    memcpy(copy, t, n);
    int rc = soc_pmu_upgrade_mode_set(copy);
    return rc ? rc : long(n);
}
int upgrade_show(text_iterator* it) { return text_printf(it, "%u\n", soc_pmu_upgrade_mode); }

const pmu_file common_files[] = {
    {"enabled_states", 0400, [](text_iterator* it) { return states_show(it, true); }, nullptr},
    {"disabled_states", 0400, [](text_iterator* it) { return states_show(it, false); }, nullptr},
    {"statistics", 0400, report_show, nullptr},
    {"device_residency", 0400, residency_show, nullptr},
    {"status", 0400, status_show, nullptr},
    {"summary", 0400, summary_show, nullptr},
    {"reset", 0200, nullptr, soc_pmu_reset_write},
    {"upgrade_mode", 0600, upgrade_show, upgrade_write},
};
const pmu_file qos_files[] = {
    {"enable_state", 0200, nullptr, enable_write},
    {"disable_state", 0200, nullptr, disable_write},
};
const pmu_file buffer_file = {"statistics_buffer", 0600, buffer_show, soc_pmu_stats_switch_write};
const pmu_file port_island_file = {"islands", 0200, nullptr, soc_pmu_island_write};
const pmu_file bus_island_file = {"islands", 0600, bus_island_show, soc_pmu_island_write};

int file_show(text_iterator* it, void* data) { return static_cast<const pmu_file*>(data)->show(it); }

int file_open(inode_record* inode, open_file* file) {
    auto* f = static_cast<const pmu_file*>(inode->private_data);
    file->private_data = const_cast<pmu_file*>(f);
    if (!f->show) return 0;
    return text_single_open(file, file_show, const_cast<pmu_file*>(f));
}

long file_write(open_file* file, const char* user_buffer, u32 count, s64*) {
    const pmu_file* f = static_cast<const pmu_file*>(file->inode->private_data);
    if (!f->write) return -einval;
    char text[32];
    if (count == 0 || count >= sizeof text) return -einval;
    if (copy_from_user_space(text, user_buffer, count)) return -efault;
    text[count] = 0;
    return f->write(text, count);
}

int file_release(inode_record* inode, open_file* file) {
    auto* f = static_cast<const pmu_file*>(inode->private_data);
    return f->show ? text_single_release(inode, file) : 0;
}

const file_ops pmu_file_ops = {.seek = text_seek, .read = text_read, .write = file_write, .open = file_open, .release = file_release};

direntry* pmu_dir;

int file_add(const pmu_file* f) {
    direntry* e = debug_fs_file_create(f->name, f->mode, pmu_dir, const_cast<pmu_file*>(f), &pmu_file_ops);
    return is_err(e) ? int(ptr_err(e)) : 0;
}

}  // namespace

int soc_pmu_late_setup() {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!soc_pmu_ready || !ctx || late_setup_done) return 0;
    pmu_dir = debug_fs_dir_create("pmu", nullptr);
    if (is_err(pmu_dir)) return int(ptr_err(pmu_dir));
    for (u32 i = 0; i < 3; i++) file_add(&common_files[i]);
    if (ctx->model == soc_model_b && soc_pmu_stats_setup() == 0) file_add(&buffer_file);
    delayed_work_init(&periodic_work, periodic_run);
    system_work_enqueue_delayed(&periodic_work, periodic_seconds * 100);
    late_setup_done = 1;
    for (u32 i = 3; i < sizeof common_files / sizeof common_files[0]; i++)
        if (file_add(&common_files[i])) log_printf(KERN_INFO "pmu: file %s not made\n", common_files[i].name);
    if (ctx->model == soc_model_a || ctx->model == soc_model_b) file_add(&port_island_file);
    if (ctx->model == soc_model_bus) file_add(&bus_island_file);
    if ((ctx->model == soc_model_s0ix || ctx->model == soc_model_bus) && soc_pmu_feature_deep_idle)
        for (const pmu_file& f : qos_files) file_add(&f);
    soc_pmu_qos_setup();
    suspend_handler.level = 100;
    suspend_handler.suspend = [](early_suspend_handler*) { soc_pmu_early_suspend(); };
    suspend_handler.resume = [](early_suspend_handler*) { soc_pmu_late_resume(); };
    early_suspend_register(&suspend_handler);
    return 0;
}

}  // namespace kern
