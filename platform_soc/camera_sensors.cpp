// Camera sensors: registration from the firmware's I2C entries, and the six members' board
// operations. Every member follows one pattern (lines, supplies, clock, release of reset,
// each step followed by its wait); the table below holds what differs.
//
//   on:  reset 0, power-down 0, 1.8 V, 2.8 V, [power switch], clock, reset 1
//   off: 2.8 V, 1.8 V, [power switch], power-down off + release, reset 0 + release, clock off
//
// A supply is switched only when its flag changes, so a second power-on enables nothing.
// A failing step logs and returns its error; the steps done before it stay done.
#include "platform_soc/camera_sensors.h"

#include "base/lib/string.h"
#include "base/log.h"
#include "memory/objects/sized_alloc.h"
#include "platform_soc/platform_glue.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/inode.h"

namespace kern {

const char* const camsensor_kind_names[6] = {"camsens-m1", "camsens-m2", "camsens-m3",
                                            "camsens-m4", "camsens-m5", "camsens-m6"};
const char* camsensor_variant_path = "/etc/camera/variant";
const char camsensor_variant_fallback[] = "/lib/firmware/camera/variant";

namespace {

constexpr u32 clock_khz = 19200;
constexpr int uv_18 = 1800000, uv_28 = 2800000;
const char* const supply_names[2] = {"vcam18", "vcam28"};

struct member_desc {
    int powerdown;          // fixed line, or -1: by name
    const char* powerdown_name;
    int reset;
    const char* reset_name;
    int powerdown_off;      // the power-down line's level when off
    int supplies;           // 1: only 1.8 V
    u32 clock_output;
    camsensor_csi_record csi;
    bool power_switch;
    bool lookup_both_first; // both supplies looked up before either voltage
    bool log_clock;
    int reset_wait_ms;      // the wait after releasing reset
};

constexpr member_desc members[6] = {
    {162, "cam1_pwdn", -1, "cam1_reset", 1, 2, 1, {1, 4, 3, -1}, false, false, false, 10},
    {161, nullptr, 177, nullptr, 1, 2, 1, {1, 1, 12, 3}, false, false, false, 10},
    {52, nullptr, 111, nullptr, 1, 2, 1, {1, 2, 13, 1}, true, true, false, 10},
    {52, nullptr, -1, "cam4_reset", 1, 2, 1, {1, 2, 13, 3}, true, false, false, 20},
    {160, nullptr, 176, nullptr, 1, 1, 2, {0, 1, 13, 0}, false, false, true, 10},
    {160, nullptr, -1, "cam6_reset", 1, 2, 2, {0, 1, 13, 1}, false, false, true, 20},
};

// Member 1's lines that are plain GPIO while off and function 1 while on.
constexpr int member1_pins[6] = {19, 21, 23, 134, 135, 110};

camsensor_member_state states[6];
camsensor_registry registry;
u8 board_value6_cached, board_value6_read;

struct csi_slot {
    device_record* dev;
    camsensor_csi_record* record;
};
csi_slot csi_slots[6];

void reset_states() {
    for (auto& s : states) {
        s = {};
        for (int& l : s.lines) l = -1;
    }
}

u8 states_ready;  // the lines start as "not claimed" (-1), set on first use

const member_desc* desc_of(int member) {
    if (!states_ready) {
        reset_states();
        states_ready = 1;
    }
    return member >= 1 && member <= 6 ? &members[member - 1] : nullptr;
}

void wait_ms(u32 ms) { soc_sleep_ms(ms); }

int line_release(int* line) {
    if (*line >= 0) gpio_release(u32(*line));
    *line = -1;
    return 0;
}

// Member 1's module variant: board values first, then the first character of a small file
// that only the administrator can have written (else the fallback).
int member1_variant() {
    camsensor_member_state& s = states[0];
    if (s.variant) return s.variant;
    if (board_value_get(6) == 7 || board_value_get(7) == 5) s.variant = 2;
    char c = 0;
    for (const char* path : {camsensor_variant_path, camsensor_variant_fallback}) {
        open_file* f = open_by_kernel_path(path, 0, 0);
        if (is_err_or_null(f)) continue;
        const inode_record* inode = f->inode;
        const bool trusted = inode && inode->owner == 0 && !(inode->mode & 0002);
        if (trusted && kernel_read(f, 0, &c, 1) == 1 && (c == '1' || c == '2')) {
            file_put(f);
            break;
        }
        c = 0;
        file_put(f);
    }
    if (c) s.variant = c - '0';
    if (!s.variant) s.variant = 1;
    return s.variant;
}

int lines_prepare(int member) {
    const member_desc* d = desc_of(member);
    camsensor_member_state& s = states[member - 1];
    if (s.prepared) return 0;
    int rc = camsensor_line_prepare(d->powerdown, d->powerdown_name, false, 0);
    if (rc < 0) return rc;
    s.lines[0] = rc;
    rc = camsensor_line_prepare(d->reset, d->reset_name, false, 1);
    if (rc < 0) return rc;
    s.lines[1] = rc;
    // Members 4 and 6 read a board value (7 and 6) that tells their module's wiring; nothing
    // here differs by it yet, so it is only reported.
    if (member == 4) log_printf(KERN_DEBUG "camera 4: board value 7 is %u\n", board_value_get(7));
    if (member == 6) log_printf(KERN_DEBUG "camera 6: board value 6 is %u\n", u32(board_value6_cached));
    if (member == 4 && s.lines[2] < 0) {
        // Line 174 is read once, as an input.
        rc = camsensor_line_prepare(174, nullptr, true, 0);
        if (rc >= 0) {
            log_printf(KERN_DEBUG "camera 4: line 174 reads %d\n", gpio_read(174));
            s.lines[2] = rc;
        }
    }
    s.prepared = 1;
    return 0;
}

int supply_switch(int member, int which, bool on) {
    camsensor_member_state& s = states[member - 1];
    if (bool(s.supply_on[which]) == on) return 0;
    int rc = on ? supply_enable(s.supply[which]) : supply_disable(s.supply[which]);
    if (rc) {
        log_printf(KERN_ERR "camera %d: supply %s not switched %s (%d)\n", member, supply_names[which],
                   on ? "on" : "off", rc);
        return rc;
    }
    s.supply_on[which] = on;
    wait_ms(10);
    return 0;
}

void member1_pins_set(int function) {
    for (int line : member1_pins) {
        gpio_set_alt_function(u32(line), function);
        wait_ms(1);
    }
}

}  // namespace

// ---- registration

void camsensor_i2c_register(const sfi_device_entry* entry, void* (*builder)(const sfi_device_entry* entry)) {
    i2c_board_record record = {};
    memcpy(record.type, entry->name, 16);  // at most 16 characters; the rest stays 0
    record.address = entry->address;
    record.irq = entry->irq == sfi_irq_none ? 0 : entry->irq;
    log_printf(KERN_INFO "camera: bus %u %s irq %d address %#x\n", entry->host_number, record.type, record.irq,
               record.address);
    if (!builder) {
        log_printf(KERN_INFO "camera: %s has no builder\n", record.type);
        return;
    }
    record.platform_data = builder(entry);
    if (!board_value6_read) {
        board_value6_cached = u8(board_value_get(6));
        board_value6_read = 1;
    }
    // Bus addresses by sensor name (the firmware's are not always right).
    static const struct {
        const char* name;
        u16 address;
    } overrides[9] = {{"camsens-m1", 0x3c}, {"camsens-m2", 0x3c}, {"camsens-m3", 0x48},
                      {"camsens-m4", 0x36}, {"camsens-m5", 0x1a}, {"camsens-m6", 0x48},
                      {"camsens-x1", 0x24}, {"camsens-x2", 0x21}, {"camsens-x3", 0x21}};
    for (auto& o : overrides)
        if (!strncmp(record.type, o.name, 16)) {
            record.address = o.address;
            log_printf(KERN_INFO "camera: %s at address %#x\n", o.name, o.address);
        }
    int kind = -1;
    for (int k = 0; k < 6; k++)
        if (!strncmp(record.type, camsensor_kind_names[k], 16)) kind = k;
    if (kind < 0) {
        log_printf(KERN_INFO "camera: %s is no known sensor\n", record.type);
        return;
    }
    if (!registry.entries) {
        registry.entries = static_cast<camsensor_entry*>(sized_alloc(sizeof(camsensor_entry) * 6, alloc_kernel | alloc_zero));
        if (!registry.entries) {
            log_printf(KERN_ERR "camera: no room for the registry\n");
            return;
        }
        registry.ident = &platform_ident;
    }
    // One sensor per kind fits; more are logged and dropped.
    if (registry.count == 6) {
        log_printf(KERN_WARNING "camera: %s dropped: the registry is full\n", record.type);
        return;
    }
    camsensor_entry& e = registry.entries[registry.count++];
    e.record = record;
    e.bus = entry->host_number;
    e.handler = nullptr;
    e.parameter = kind + 1;
}

camsensor_registry* camsensor_registry_get() { return registry.entries ? &registry : nullptr; }

int camsensor_line_prepare(int line, const char* name, bool as_input, int initial) {
    if (line == -1) {
        line = name ? sfi_gpio_by_name(name) : -1;
        if (line < 0) {
            log_printf(KERN_INFO "camera: no line %s\n", name ? name : "(unnamed)");
            return -einval;
        }
    }
    if (gpio_claim(u32(line), name ? name : "camera")) {
        log_printf(KERN_INFO "camera: line %d busy\n", line);
        return -einval;
    }
    if (as_input ? gpio_set_input(u32(line)) : gpio_set_output(u32(line), initial)) {
        log_printf(KERN_INFO "camera: line %d direction not set\n", line);
        gpio_release(u32(line));
        return -einval;
    }
    return line;
}

int camsensor_csi_config(device_record* dev, int port, int lanes, int format, int order, int attach) {
    csi_slot* slot = nullptr;
    for (auto& s : csi_slots)
        if (s.dev == dev) slot = &s;
    if (!attach) {
        if (slot) {
            object_free(slot->record);
            *slot = {};
        }
        return 0;
    }
    if (!slot)
        for (auto& s : csi_slots)
            if (!s.dev && !slot) slot = &s;
    if (!slot) return 0;
    if (!slot->record) {
        slot->record = static_cast<camsensor_csi_record*>(sized_alloc(sizeof(camsensor_csi_record), alloc_kernel | alloc_zero));
        if (!slot->record) {
            log_printf(KERN_ERR "camera: no CSI record\n");
            return -enomem;
        }
    }
    slot->dev = dev;
    *slot->record = {port, lanes, format, order};
    log_printf(KERN_INFO "camera: CSI port %d lanes %d format %d order %d\n", port, lanes, format, order);
    return 0;
}

// ---- the members

int camsensor_supplies_get(int member, device_record* dev) {
    const member_desc* d = desc_of(member);
    if (!d) return -einval;
    camsensor_member_state& s = states[member - 1];
    const int uv[2] = {uv_18, uv_28};
    if (d->lookup_both_first)
        for (int i = 0; i < d->supplies; i++) s.supply[i] = supply_get(dev, supply_names[i]);
    int rc = 0;
    for (int i = 0; i < d->supplies; i++) {
        if (!d->lookup_both_first) s.supply[i] = supply_get(dev, supply_names[i]);
        if (is_err_or_null(s.supply[i])) {
            log_printf(KERN_ERR "camera %d: no supply %s\n", member, supply_names[i]);
            rc = is_err(s.supply[i]) ? int(ptr_err(s.supply[i])) : -enodev;
            continue;
        }
        rc = supply_set_voltage(s.supply[i], uv[i], uv[i]);
        if (rc) {
            log_printf(KERN_ERR "camera %d: supply %s voltage not set (%d)\n", member, supply_names[i], rc);
            supply_put(s.supply[i]);
            s.supply[i] = nullptr;
        }
    }
    return rc;
}

void camsensor_supplies_put(int member) {
    if (!desc_of(member)) return;
    camsensor_member_state& s = states[member - 1];
    for (auto& supply : s.supply) {
        supply_put(supply);
        supply = nullptr;
    }
}

int camsensor_clock(int member, device_record*, int on) {
    const member_desc* d = desc_of(member);
    if (!d) return -einval;
    if (d->log_clock) log_printf(KERN_INFO "camera %d: clock %s\n", member, on ? "on" : "off");
    return soc_osc_clock_set(d->clock_output, on ? clock_khz : 0);
}

int camsensor_csi_builder(int member, device_record* dev, int attach) {
    const member_desc* d = desc_of(member);
    if (!d) return -einval;
    return camsensor_csi_config(dev, d->csi.port, d->csi.lanes, d->csi.format, d->csi.order, attach);
}

int camsensor_power(int member, device_record* dev, int on) {
    const member_desc* d = desc_of(member);
    if (!d) return -einval;
    camsensor_member_state& s = states[member - 1];
    if (member == 1) member1_variant();
    int rc = lines_prepare(member);
    if (rc) return rc;
    if (on) {
        gpio_write(u32(s.lines[1]), 0);
        wait_ms(10);
        gpio_write(u32(s.lines[0]), 0);
        wait_ms(10);
        if (member == 1) member1_pins_set(1);
        for (int i = 0; i < d->supplies; i++)
            if ((rc = supply_switch(member, i, true))) return rc;
        if (d->power_switch) {
            soc_power_switch(1);
            wait_ms(10);
        }
        camsensor_clock(member, dev, 1);
        wait_ms(10);
        gpio_write(u32(s.lines[1]), 1);
        wait_ms(u32(d->reset_wait_ms));
        return 0;
    }
    for (int i = d->supplies - 1; i >= 0; i--)
        if ((rc = supply_switch(member, i, false))) return rc;
    if (d->power_switch) {
        soc_power_switch(0);
        wait_ms(10);
    }
    if (s.lines[0] >= 0) gpio_write(u32(s.lines[0]), d->powerdown_off);
    line_release(&s.lines[0]);
    if (s.lines[1] >= 0) gpio_write(u32(s.lines[1]), 0);
    line_release(&s.lines[1]);
    wait_ms(10);
    camsensor_clock(member, dev, 0);
    wait_ms(10);
    if (member == 1) {
        member1_pins_set(0);
        soc_delay_us(1000);
    }
    if (member == 3) line_release(&s.lines[3]);
    s.prepared = 0;
    return 0;
}

int camsensor_aux(int member, device_record*, int on) {
    camsensor_member_state* s = camsensor_member(member);
    if (!s) return -einval;
    if (member == 3) {
        // Line 161 low, 20 ms, high; released on power-down.
        if (!on) return line_release(&s->lines[3]);
        if (s->lines[3] < 0) {
            int rc = camsensor_line_prepare(161, nullptr, false, 0);
            if (rc < 0) return rc;
            s->lines[3] = rc;
        }
        gpio_write(161, 0);
        wait_ms(20);
        gpio_write(161, 1);
        return 0;
    }
    if (member == 4) {
        // The second operation switches the 2.8 V supply on its own.
        int rc = supply_switch(4, 1, on);
        if (!rc) wait_ms(1);
        return rc;
    }
    return -einval;
}

namespace {

template <int m>
struct member_ops {
    static int power(device_record* dev, int on) { return camsensor_power(m, dev, on); }
    static int clock(device_record* dev, int on) { return camsensor_clock(m, dev, on); }
    static int csi(device_record* dev, int attach) { return camsensor_csi_builder(m, dev, attach); }
    static int supplies(device_record* dev) { return camsensor_supplies_get(m, dev); }
    static void put() { camsensor_supplies_put(m); }
    static constexpr camsensor_platform_data data = {power, clock, csi, supplies, put};
};

const camsensor_platform_data* const member_data[6] = {
    &member_ops<1>::data, &member_ops<2>::data, &member_ops<3>::data,
    &member_ops<4>::data, &member_ops<5>::data, &member_ops<6>::data,
};

}  // namespace

void* camsensor_pdata_build(int member) {
    return desc_of(member) ? const_cast<camsensor_platform_data*>(member_data[member - 1]) : nullptr;
}

camsensor_member_state* camsensor_member(int member) { return desc_of(member) ? &states[member - 1] : nullptr; }

void camsensor_reset() {
    if (registry.entries) object_free(registry.entries);
    registry = {};
    board_value6_read = 0;
    for (auto& s : csi_slots) {
        if (s.record) object_free(s.record);
        s = {};
    }
    reset_states();
}

}  // namespace kern
