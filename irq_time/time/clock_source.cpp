// The clock-source registry, its selection, the conversion factors and the watchdog pass.
#include "irq_time/time/clock_source.h"

#include "base/hw.h"
#include "core/kernel/system_thread.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/tick_layer.h"
#include "irq_time/time/timekeeping.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/waits/mutex.h"
#include "sched/core/run_queue.h"
#include "sched/work/work_queue.h"

namespace kern {

// Ranks the registered counters by rating, chooses the one time keeping uses and hands a change to
// tk_clock_source_change. Adding, removing and re-rating take clock_source_mutex, update the
// sorted list and choose again; clock_source_choose has no effect until clock_sources_start. A
// timer compares sources that must be verified with a reference source; one that drifts is flagged
// under clock_watchdog_lock, and a thread then drops its rating to 0 under the mutex. The scaling
// functions turn a frequency into the multiplier and shift that make nanoseconds of a cycle count.
clock_source_record* clock_source_current;
char clock_source_override_name[32];
u32 clock_sources_ready;

namespace {

list_node clock_sources_by_rating = KERN_LIST_HEAD_INIT(clock_sources_by_rating);
// Guards the rating order and the selection. Where both are needed it is taken before
// clock_watchdog_lock, because it may sleep and a spinlock holder must not.
sleeping_mutex clock_source_mutex = SLEEPING_MUTEX_INIT(clock_source_mutex);

spinlock clock_watchdog_lock = SPINLOCK_INIT("clock_watchdog");
list_node clock_watchdog_list = KERN_LIST_HEAD_INIT(clock_watchdog_list);
clock_source_record* clock_watchdog_reference;
bool clock_watchdog_running;
wheel_timer clock_watchdog_timer;
// Counts reset requests. While it is above zero a pass just takes new samples and compares
// nothing; a pass that began that way takes one off.
u32 clock_watchdog_reset_pending;

void clock_watchdog_work_fn(work_item*);
work_item clock_watchdog_work = WORK_ITEM_INIT(clock_watchdog_work_fn);

// A pass covers about 50 ticks, half a second, so this allows a drift near 12.5 percent.
constexpr s64 watchdog_threshold_ns = 62'500'000;   // 1/16 s per pass
constexpr u32 watchdog_interval = 50;

u32 bits_of(u64 v) { return v ? 64 - u32(__builtin_clzll(v)) : 0; }

// Goes behind the last entry rated as high or higher: the list stays sorted from the best down,
// and equal ratings keep the order of arrival.
void insert_by_rating(clock_source_record* cs) {
    list_node* after = &clock_sources_by_rating;
    list_for_each_entry(c, &clock_sources_by_rating, clock_source_record, link) {
        if (c->rating >= cs->rating) after = &c->link;
    }
    list_add(&cs->link, after);
}

clock_source_record* first_source() {
    if (list_empty(&clock_sources_by_rating)) return nullptr;
    return list_first_entry(&clock_sources_by_rating, clock_source_record, link);
}

void clock_source_choose() {
    if (!clock_sources_ready) return;
    clock_source_record* best = first_source();
    if (!best) return;
    if (clock_source_override_name[0]) {
        list_for_each_entry(c, &clock_sources_by_rating, clock_source_record, link) {
            if (strcmp(c->name, clock_source_override_name)) continue;
            // In one-shot mode a source without clock_source_valid_for_hres is not accepted, so
            // the override is dropped and the rating decides.
            if (!(c->flags & clock_source_valid_for_hres) && tick_oneshot_mode_active()) {
                log_printf(KERN_WARNING "clock source %s cannot serve one-shot mode; not used\n", c->name);
                clock_source_override_name[0] = 0;
            } else {
                best = c;
            }
            break;
        }
    }
    if (best != clock_source_current) {
        log_printf(KERN_INFO "clock source: switching to %s\n", best->name);
        clock_source_current = best;
        tk_clock_source_change(best);
    }
}

void unsampled_all() {
    list_for_each_entry(c, &clock_watchdog_list, clock_source_record, watchdog_link)
        c->flags &= ~clock_source_watchdog_sampled;
}

// The re-rating of unstable sources sleeps on the registry's mutex: it runs in a thread of its
// own, started from the system work queue.
void watchdog_work_queue() {
    if (clock_sources_ready && system_work_queue_ready()) system_work_enqueue(&clock_watchdog_work);
}

// Needs clock_watchdog_lock held. The source is put on the watchdog list even if it was not being
// verified, because clock_watchdog_rerate looks for unstable sources there.
void mark_unstable_locked(clock_source_record* cs) {
    if (list_empty(&cs->watchdog_link)) list_add(&cs->watchdog_link, &clock_watchdog_list);
    cs->flags &= ~(clock_source_watchdog_sampled | clock_source_valid_for_hres);
    cs->flags |= clock_source_unstable;
    watchdog_work_queue();
}

void clock_watchdog_thread(void*) { clock_watchdog_rerate(); }

void clock_watchdog_work_fn(work_item*) {
    // Without a thread the unstable source keeps its rating until the work runs again.
    system_thread_run(clock_watchdog_thread, nullptr, "clocksource_wd", -1);
}

// The last step comes back to cpu itself; starting from max_cpus - 1 tries CPU 0 first.
int first_online_cpu_after(int cpu) {
    for (int i = 1; i <= max_cpus; i++) {
        int c = (cpu + i) % max_cpus;
        if (cpu_is_online(c)) return c;
    }
    return 0;
}

void clock_watchdog_timer_callback(u32) {
    spinlock_raw_acquire(&clock_watchdog_lock);
    if (!clock_watchdog_running) {
        spinlock_raw_release(&clock_watchdog_lock);
        return;
    }
    bool reset = __atomic_load_n(&clock_watchdog_reset_pending, __ATOMIC_ACQUIRE) != 0;
    clock_source_record* ref = clock_watchdog_reference;
    list_for_each_entry(cs, &clock_watchdog_list, clock_source_record, watchdog_link) {
        if (cs->flags & clock_source_unstable) {
            // Queued again on each pass, in case the work could not be queued or its thread not
            // started before.
            watchdog_work_queue();
            continue;
        }
        u64 csnow, refnow;
        {
            // An interrupt between the two reads would look like drift.
            irq_guard g;
            csnow = cs->read(cs);
            refnow = ref->read(ref);
        }
        if (!(cs->flags & clock_source_watchdog_sampled) || __atomic_load_n(&clock_watchdog_reset_pending, __ATOMIC_ACQUIRE)) {
            cs->watchdog_clock_sample = csnow;
            cs->watchdog_reference_sample = refnow;
            cs->flags |= clock_source_watchdog_sampled;
            continue;
        }
        // The mask makes the difference right across a wrap: with 32 bits, from 0xfffffff0 to 0x10
        // is 0x20 cycles.
        s64 ref_ns = s64((((refnow - cs->watchdog_reference_sample) & ref->mask) * ref->multiplier) >> ref->shift);
        s64 cs_ns = s64((((csnow - cs->watchdog_clock_sample) & cs->mask) * cs->multiplier) >> cs->shift);
        cs->watchdog_clock_sample = csnow;
        cs->watchdog_reference_sample = refnow;
        // A request that came in during this pass may concern these very reads; the new samples
        // are kept but not judged.
        if (!reset && __atomic_load_n(&clock_watchdog_reset_pending, __ATOMIC_ACQUIRE)) continue;
        s64 d = cs_ns - ref_ns;
        if (d > watchdog_threshold_ns || d < -watchdog_threshold_ns) {
            log_printf(KERN_WARNING "clock source %s drifts %lld ns from %s; marked unstable\n", cs->name, d,
                       ref->name);
            mark_unstable_locked(cs);
        } else if ((cs->flags & clock_source_continuous) && !(cs->flags & clock_source_valid_for_hres) &&
                   (ref->flags & clock_source_continuous)) {
            cs->flags |= clock_source_valid_for_hres;
            tick_clock_change_note();
        }
    }
    // Uses the value read at the start, so a request made during the pass stays for the next full
    // one.
    if (reset) __atomic_sub_fetch(&clock_watchdog_reset_pending, 1, __ATOMIC_ACQ_REL);
    // Moves to the next online CPU so that, over several passes, the sources are compared as read
    // from different CPUs.
    clock_watchdog_timer.expiry += watchdog_interval;
    timer_add_on_cpu(&clock_watchdog_timer, first_online_cpu_after(this_cpu_id()));
    spinlock_raw_release(&clock_watchdog_lock);
}

void clock_watchdog_add(clock_source_record* cs) {
    spinlock_irqsave_guard g(clock_watchdog_lock);
    if (cs->flags & clock_source_must_verify) {
        list_add(&cs->watchdog_link, &clock_watchdog_list);
        cs->flags &= ~clock_source_watchdog_sampled;
    } else {
        if (cs->flags & clock_source_continuous) cs->flags |= clock_source_valid_for_hres;
        // Only a source that needs no verifying can be the reference, and the highest rated wins.
        if (!clock_watchdog_reference || cs->rating > clock_watchdog_reference->rating) {
            clock_watchdog_reference = cs;
            unsampled_all();
        }
    }
    // The timer is started just when there is both a reference and something to check; removal and
    // re-rating stop it once either is gone.
    if (!clock_watchdog_running && clock_watchdog_reference && !list_empty(&clock_watchdog_list)) {
        clock_watchdog_timer.callback = clock_watchdog_timer_callback;
        clock_watchdog_timer.data = 0;
        wheel_timer_init(&clock_watchdog_timer);
        clock_watchdog_timer.expiry = u32(tick_count) + watchdog_interval;
        timer_add_on_cpu(&clock_watchdog_timer, first_online_cpu_after(max_cpus - 1));
        clock_watchdog_running = true;
    }
}

void registered(clock_source_record* cs) {
    // A record with null links, such as tick_clock_source, is made to point to itself, as the
    // later list_empty tests need.
    if (!cs->watchdog_link.next) list_init(&cs->watchdog_link);
    mutex_acquire(&clock_source_mutex);
    insert_by_rating(cs);
    clock_watchdog_add(cs);
    clock_source_choose();
    mutex_release(&clock_source_mutex);
}

}  // namespace

// Tries shifts from 32 down and takes the first whose multiplier lets max_seconds of cycles
// multiply within 64 bits. acc is the number of bits left for the multiplier, at most 32. From
// 1,000,000 to 1,000,000,000 over 600 s, shift 22 is the first to fit, with multiplier
// 4,194,304,000.
void clock_mult_shift_compute(u32* multiplier, u32* shift, u32 from, u32 to, u32 max_seconds) {
    u64 t = (u64(max_seconds) * from) >> 32;
    u32 acc = 32;
    while (t) {
        t >>= 1;
        acc--;
    }
    u32 s;
    u64 m = 0;
    for (s = 32; s > 0; s--) {
        m = ((u64(to) << s) + from / 2) / from;
        if (!(m >> acc)) break;
    }
    *multiplier = u32(m);
    *shift = s;
}

// Limits the cycles so that their product with the largest adjusted multiplier stays below 2^63,
// then converts with the smallest one and takes off an eighth, so the result errs short. For
// tick_clock_source the sum 2,841,600,000 has 32 bits, giving 2^31 cycles.
u64 clock_source_max_idle_ns(const clock_source_record* cs) {
    u64 sum = u64(cs->multiplier) + cs->max_adjustment;
    u64 c = sum ? u64(1) << (62 - (bits_of(sum) - 1)) : u64(1) << 63;
    if (c > cs->mask) c = cs->mask;
    u64 ns = (c * (cs->multiplier - cs->max_adjustment)) >> cs->shift;
    return ns - ns / 8;
}

void clock_source_set_freq(clock_source_record* cs, u32 scale, u32 frequency) {
    u64 sec = (cs->mask - cs->mask / 8) / frequency / scale;
    if (!sec) sec = 1;
    else if (sec > 600 && cs->mask > 0xffffffffull) sec = 600;
    clock_mult_shift_compute(&cs->multiplier, &cs->shift, frequency, 1000000000 / scale, u32(sec * scale));
    cs->max_adjustment = u32(u64(cs->multiplier) * 11 / 100);
    // Halving the multiplier and lowering the shift by one keeps the ratio. A 32-bit counter at 1
    // MHz starts at 4,194,304,000 with shift 22; with 11 percent on top it passes 32 bits, so it
    // becomes 2,097,152,000 with shift 21.
    while (u64(cs->multiplier) + cs->max_adjustment > 0xffffffffull || cs->multiplier < cs->max_adjustment) {
        cs->multiplier >>= 1;
        cs->shift--;
        cs->max_adjustment = u32(u64(cs->multiplier) * 11 / 100);
    }
    cs->max_idle_ns = clock_source_max_idle_ns(cs);
}

int clock_source_add(clock_source_record* cs) {
    cs->max_adjustment = u32(u64(cs->multiplier) * 11 / 100);
    if (u64(cs->multiplier) + cs->max_adjustment > 0xffffffffull)
        log_printf(KERN_WARNING "clock source %s: multiplier %u leaves no room for adjustment\n", cs->name,
                   cs->multiplier);
    cs->max_idle_ns = clock_source_max_idle_ns(cs);
    registered(cs);
    return 0;
}

int clock_source_add_with_freq(clock_source_record* cs, u32 scale, u32 frequency) {
    if (!frequency || !scale) return -einval;   // a zero frequency is never registered
    clock_source_set_freq(cs, scale, frequency);
    registered(cs);
    return 0;
}

void clock_source_remove(clock_source_record* cs) {
    mutex_acquire(&clock_source_mutex);
    {
        spinlock_irqsave_guard g(clock_watchdog_lock);
        if (cs->flags & clock_source_must_verify) {
            if (!list_empty(&cs->watchdog_link)) list_del_init(&cs->watchdog_link);
        } else if (cs == clock_watchdog_reference) {
            // Losing the reference means new samples and the best remaining source that needs no
            // verifying, if there is one.
            unsampled_all();
            clock_watchdog_reference = nullptr;
            list_for_each_entry(c, &clock_sources_by_rating, clock_source_record, link) {
                if (c == cs || (c->flags & clock_source_must_verify)) continue;
                if (!clock_watchdog_reference || c->rating > clock_watchdog_reference->rating)
                    clock_watchdog_reference = c;
            }
        }
        cs->flags &= ~clock_source_watchdog_sampled;
        if (clock_watchdog_running && (!clock_watchdog_reference || list_empty(&clock_watchdog_list))) {
            timer_cancel(&clock_watchdog_timer);
            clock_watchdog_running = false;
        }
    }
    list_del_init(&cs->link);
    if (clock_source_current == cs) {
        // Selection must not keep a removed source; choose from the rest.
        clock_source_record* best = first_source();
        if (best) {
            clock_source_current = best;
            tk_clock_source_change(best);
        }
    } else {
        clock_source_choose();
    }
    mutex_release(&clock_source_mutex);
}

// May sleep on the mutex. The entry is unlinked before its rating changes, so that
// insert_by_rating compares against a sorted list.
void clock_source_rating_change(clock_source_record* cs, s32 rating) {
    mutex_acquire(&clock_source_mutex);
    list_del_init(&cs->link);
    cs->rating = rating;
    insert_by_rating(cs);
    clock_source_choose();
    mutex_release(&clock_source_mutex);
}

// Just flags the source and queues the work, since the mutex can't be taken under a spinlock; the
// rating falls later in clock_watchdog_rerate. A second call does nothing while the flag is set.
void clock_source_flag_unstable(clock_source_record* cs) {
    spinlock_irqsave_guard g(clock_watchdog_lock);
    if (cs->flags & clock_source_unstable) return;
    if (!cs->watchdog_link.next) list_init(&cs->watchdog_link);
    mark_unstable_locked(cs);
}

// Works in two steps: under the spinlock it moves the unstable sources to a list of its own, then
// it re-rates them with just the mutex held. Rating 0 puts them behind tick_clock_source, which is
// rated 1.
void clock_watchdog_rerate() {
    mutex_acquire(&clock_source_mutex);
    list_node condemned;
    list_init(&condemned);
    {
        spinlock_irqsave_guard g(clock_watchdog_lock);
        for (list_node* n = clock_watchdog_list.next; n != &clock_watchdog_list;) {
            auto* cs = list_entry(n, clock_source_record, watchdog_link);
            n = n->next;
            if (!(cs->flags & clock_source_unstable)) continue;
            list_del(&cs->watchdog_link);
            list_add_tail(&cs->watchdog_link, &condemned);
        }
        if (clock_watchdog_running && (!clock_watchdog_reference || list_empty(&clock_watchdog_list))) {
            timer_cancel(&clock_watchdog_timer);
            clock_watchdog_running = false;
        }
    }
    while (!list_empty(&condemned)) {
        auto* cs = list_first_entry(&condemned, clock_source_record, watchdog_link);
        list_del_init(&cs->watchdog_link);
        list_del_init(&cs->link);
        cs->rating = 0;
        insert_by_rating(cs);
        clock_source_choose();
    }
    mutex_release(&clock_source_mutex);
}

void clock_sources_pause() {
    list_for_each_entry_reverse(c, &clock_sources_by_rating, clock_source_record, link)
        if (c->suspend) c->suspend(c);
}

void clock_sources_continue() {
    list_for_each_entry(c, &clock_sources_by_rating, clock_source_record, link)
        if (c->resume) c->resume(c);
    // Counters may have stopped or run on unequally during the pause, so the next pass takes new
    // samples.
    clock_watchdog_reset_request();
}

void clock_watchdog_reset_request() { __atomic_add_fetch(&clock_watchdog_reset_pending, 1, __ATOMIC_ACQ_REL); }

void clock_sources_start() {
    mutex_acquire(&clock_source_mutex);
    clock_sources_ready = 1;
    clock_source_choose();
    mutex_release(&clock_source_mutex);
}

// ---- settings files

namespace {
constexpr int page_text = 4096;
int room(int used) { return used < page_text ? page_text - used : 0; }
}  // namespace

int clock_source_available_show(char* buf) {
    mutex_acquire(&clock_source_mutex);
    int n = 0;
    bool oneshot = tick_oneshot_mode_active();
    list_for_each_entry(c, &clock_sources_by_rating, clock_source_record, link) {
        if (oneshot && !(c->flags & clock_source_valid_for_hres)) continue;
        n += snprintf(buf + n, size_t(room(n)), "%s ", c->name);
        // snprintf returns the length it wanted, not what it wrote; the clamp keeps the next start
        // inside the page.
        if (n > page_text) n = page_text;
    }
    n += snprintf(buf + n, size_t(room(n)), "\n");
    if (n > page_text) n = page_text;
    mutex_release(&clock_source_mutex);
    return n;
}

int clock_source_current_show(char* buf) {
    mutex_acquire(&clock_source_mutex);
    int n = snprintf(buf, page_text, "%s\n", clock_source_current ? clock_source_current->name : "");
    mutex_release(&clock_source_mutex);
    return n < page_text ? n : page_text - 1;
}

long clock_source_current_store(const char* buf, u32 count) {
    // Leaves room for the terminator: 31 characters at most, a newline counted. An empty name
    // clears the override.
    if (count >= sizeof(clock_source_override_name)) return -einval;
    mutex_acquire(&clock_source_mutex);
    u32 len = count;
    if (len && buf[len - 1] == '\n') len--;
    memcpy(clock_source_override_name, buf, len);
    clock_source_override_name[len] = 0;
    bool known = !len;
    list_for_each_entry(c, &clock_sources_by_rating, clock_source_record, link)
        if (!strcmp(c->name, clock_source_override_name)) known = true;
    if (!known) {
        // An unknown name is noted and ignored; selection goes on by rating.
        log_printf(KERN_INFO "clock source %s is not registered; ignored\n", clock_source_override_name);
        clock_source_override_name[0] = 0;
    }
    clock_source_choose();
    mutex_release(&clock_source_mutex);
    return long(count);
}

// ---- the tick clock source

u64 tick_clock_source_read(clock_source_record*) { return u32(tick_count); }

// One tick is 2,560,000,000 >> 8 = 10,000,000 ns. Rating 1 makes it a last resort, above just the
// sources re-rated to 0. Having no flags, it is not verified, so it can be the watchdog's
// reference, but it does not qualify for one-shot mode.
clock_source_record tick_clock_source = {
    .read = tick_clock_source_read,
    .last_cycle = 0,
    .mask = 0xffffffff,
    .multiplier = u32(10'000'000) << 8,   // ns per tick, shifted
    .shift = 8,
    .max_idle_ns = 0,
    .max_adjustment = 0,
    .name = "ticks",
    .link = {nullptr, nullptr},
    .rating = 1,
    .enable = nullptr,
    .disable = nullptr,
    .flags = 0,
    .suspend = nullptr,
    .resume = nullptr,
    .watchdog_link = {nullptr, nullptr},
    .watchdog_clock_sample = 0,
    .watchdog_reference_sample = 0,
};

u64 tick_count_read64() { return tick_count_read(); }

}  // namespace kern
