// Block-I/O tracing through a device's attributes: enable, category mask, pid and the sector
// range. A trace made here has no data channel: it feeds the block tracer plugin only.
#include "base/block/block_layer.h"
#include "base/block/partition_table.h"
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "core/identity/capability.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/mutex.h"
#include "trace/block/blk_trace.h"
#include "base/block/disk_files.h"
#include "pseudofs/kofs.h"
#include "vfs/block/block_device.h"

namespace kern {

namespace {

struct category_name {
    u16 mask;
    const char* name;
};
const category_name categories[] = {
    {blk_tc_read, "read"},       {blk_tc_write, "write"},       {blk_tc_flush, "flush"},     {blk_tc_sync, "sync"},
    {blk_tc_queue, "queue"},     {blk_tc_requeue, "requeue"},   {blk_tc_issue, "issue"},     {blk_tc_complete, "complete"},
    {blk_tc_fs, "fs"},           {blk_tc_pc, "pc"},             {blk_tc_notify, "notify"},   {blk_tc_ahead, "ahead"},
    {blk_tc_meta, "meta"},       {blk_tc_discard, "discard"},   {blk_tc_drv_data, "drv_data"},
};
static_assert(sizeof categories / sizeof categories[0] == 15);

constexpr u32 text_max = 256;

// A comma-separated list of names, or a number: 0 or -22.
int mask_parse(const char* text, u16* out) {
    u32 v;
    if (!parse_uint32(text, 0, &v)) {
        if (v > 0xffff) return -einval;
        *out = u16(v);
        return 0;
    }
    u32 mask = 0;
    const char* p = text;
    while (*p) {
        const char* end = strchr(p, ',');
        u32 n = end ? u32(end - p) : u32(strlen(p));
        bool found = false;
        for (const category_name& c : categories)
            if (strlen(c.name) == n && !strncmp(c.name, p, n)) {
                mask |= c.mask;
                found = true;
            }
        if (!found) return -einval;
        p += n;
        if (*p == ',') p++;
    }
    *out = u16(mask);
    return 0;
}

}  // namespace

long blk_attr_show(block_device_record* dev, int attr, char* page) {
    block_queue* q = dev->queue;
    if (!q) return -enxio;
    mutex_acquire(&dev->open_mutex);
    blk_trace_state* bt = __atomic_load_n(&q->trace_state, __ATOMIC_ACQUIRE);
    long n;
    if (attr == blk_attr_enable) {
        n = snprintf(page, 4096, "%u\n", bt ? 1u : 0u);
    } else if (!bt) {
        n = snprintf(page, 4096, "disabled\n");
    } else if (attr == blk_attr_act_mask) {
        n = 0;
        for (const category_name& c : categories)
            if (bt->category_mask & c.mask) n += snprintf(page + n, 4096 - size_t(n), "%s%s", n ? "," : "", c.name);
        n += snprintf(page + n, 4096 - size_t(n), "\n");
    } else if (attr == blk_attr_pid) {
        n = snprintf(page, 4096, "%u\n", bt->pid);
    } else if (attr == blk_attr_start_lba) {
        n = snprintf(page, 4096, "%llu\n", bt->first_sector);
    } else {
        n = snprintf(page, 4096, "%llu\n", bt->last_sector);
    }
    mutex_release(&dev->open_mutex);
    return n;
}

long blk_attr_store(block_device_record* dev, int attr, const char* text, u32 count) {
    if (attr < blk_attr_enable || attr > blk_attr_end_lba) return -einval;
    if (!capability_check(capability_sys_admin)) return -eperm;
    block_queue* q = dev->queue;
    if (!q) return -enxio;
    // The value without its line end; an empty write or one past the page says nothing.
    char value[text_max];
    u32 n = count;
    while (n && (text[n - 1] == '\n' || text[n - 1] == ' ')) n--;
    if (!n || n >= sizeof value) return -einval;
    memcpy(value, text, n);
    value[n] = 0;
    if (memchr(value, 0, n)) return -einval;
    u16 mask = 0;
    u64 number = 0;
    if (attr == blk_attr_act_mask) {
        if (mask_parse(value, &mask)) return -einval;
    } else if (parse_uint64(value, 0, &number)) {
        return -einval;
    }
    if (attr == blk_attr_pid && number > 0xffffffffull) return -einval;
    long r = 0;
    mutex_acquire(&dev->open_mutex);
    blk_trace_state* bt = __atomic_load_n(&q->trace_state, __ATOMIC_ACQUIRE);
    if (attr == blk_attr_enable) {
        if (number) r = bt ? -ebusy : blk_trace_setup_queue(q, dev);
        else r = bt ? blk_trace_remove(q) : -einval;
    } else {
        if (!bt) {
            r = blk_trace_setup_queue(q, dev);
            bt = __atomic_load_n(&q->trace_state, __ATOMIC_ACQUIRE);
        }
        if (!r && bt) {
            if (attr == blk_attr_act_mask) bt->category_mask = mask;
            else if (attr == blk_attr_pid) bt->pid = u32(number);
            else if (attr == blk_attr_start_lba) bt->first_sector = number;
            else bt->last_sector = number;
        }
    }
    mutex_release(&dev->open_mutex);
    return r ? r : long(count);
}

// ---- the trace/ directory of each disk and partition ----

namespace {

long trace_attr_show(kernel_object* obj, kobj_attribute* attr, char* page);
long trace_attr_store(kernel_object* obj, kobj_attribute* attr, const char* text, size_t count);

kobj_attribute trace_attrs[5] = {
    {{"enable", 0644}, trace_attr_show, trace_attr_store},    {{"act_mask", 0644}, trace_attr_show, trace_attr_store},
    {{"pid", 0644}, trace_attr_show, trace_attr_store},       {{"start_lba", 0644}, trace_attr_show, trace_attr_store},
    {{"end_lba", 0644}, trace_attr_show, trace_attr_store},
};
int attr_index(kobj_attribute* attr) { return int(attr - trace_attrs); }

long trace_attr_show(kernel_object* obj, kobj_attribute* attr, char* page) {
    block_device_record* dev = block_device_get_by_number(block_disk_object_number(obj));
    if (!dev) return -enomem;
    long r = blk_attr_show(dev, attr_index(attr), page);
    block_device_put(dev);
    return r;
}

long trace_attr_store(kernel_object* obj, kobj_attribute* attr, const char* text, size_t count) {
    block_device_record* dev = block_device_get_by_number(block_disk_object_number(obj));
    if (!dev) return -enomem;
    long r = blk_attr_store(dev, attr_index(attr), text, u32(count));
    block_device_put(dev);
    return r;
}

static_assert(blk_attr_end_lba == 4);
kofs_attribute* trace_attr_list[] = {&trace_attrs[0].attr, &trace_attrs[1].attr, &trace_attrs[2].attr,
                                     &trace_attrs[3].attr, &trace_attrs[4].attr, nullptr};

}  // namespace

const kofs_group blk_trace_attr_group = {.name = "trace", .is_visible = nullptr, .attrs = trace_attr_list};

}  // namespace kern
