// The rest of the board hooks: the wireless devices' registration hooks, the host wake hook,
// the named line handed to a host driver, the data-table choosers and the board configuration
// device. Names, line names and table contents are ours (no board of ours ships them).
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/kernel_object.h"
#include "memory/objects/sized_alloc.h"
#include "platform_soc/board_builders.h"
#include "platform_soc/platform_glue.h"
#include "pseudofs/kofs.h"

namespace kern {

// ---- wireless devices

namespace {

struct wireless_slot {
    board_device_record device;
    wireless_device_data data;
};

wireless_slot wireless[wireless_hooks];

// Each hook's device, its line names (two, tried in order) and how it reads the host value.
struct wireless_shape {
    const char* device_name;
    const char* names[2];
    bool falls_back;  // the second field when the first is 0
};
constexpr wireless_shape shapes[wireless_hooks] = {
    {"wlan-sdio", {"wlan_en", "wlan_enable"}, true},
    {"bt-uart", {"bt_en", "bt_enable"}, true},
    {"gps-uart", {"gps_en", "gps_enable"}, false},
    {"fm-i2c", {nullptr, nullptr}, false},  // the preset line
};

int wireless_line(int which) {
    if (!shapes[which].names[0]) {
        if (wireless_preset_line < 0) {
            log_printf(KERN_ERR "%s: no line preset\n", shapes[which].device_name);
            return -enodev;
        }
        return wireless_preset_line;
    }
    for (const char* name : shapes[which].names) {
        int line = sfi_gpio_by_name(name);
        if (line >= 0) return line;
        log_printf(KERN_INFO "%s: no line %s\n", shapes[which].device_name, name);
    }
    return -1;
}

}  // namespace

int wireless_preset_line = -1;

int board_wireless_hook(int which, const wireless_caller_record* caller) {
    if (which < 0 || which >= wireless_hooks || !caller || !caller->host) return -einval;
    wireless_slot& s = wireless[which];
    if (s.device.added) return -eexist;
    const wireless_host_info* host = caller->host;
    s.data = {};
    s.data.value = shapes[which].falls_back && host->value == 0 ? host->second_value : host->value;
    s.data.line = wireless_line(which);
    if (which == 0) board_revision_quirk(&s.data.flags);
    s.device = {};
    strlcpy(s.device.name, shapes[which].device_name, sizeof s.device.name);
    s.device.instance = -1;
    s.device.platform_data = &s.data;
    s.device.platform_data_size = sizeof s.data;
    int rc = board_device_register(&s.device);
    if (rc) {
        log_printf(KERN_ERR "%s: not registered (%d)\n", shapes[which].device_name, rc);
        return rc;
    }
    board_post_register_hook();
    return 0;
}

const wireless_device_data* board_wireless_data(int which) {
    return which >= 0 && which < wireless_hooks ? &wireless[which].data : nullptr;
}

// ---- host wake

int board_host_wake(const wake_host_record* host, device_record* dev) {
    if (!host) {
        log_printf(KERN_INFO "host wake: no host\n");
        return 0;
    }
    if (host->flags & 1) {
        log_printf(KERN_INFO "host wake: the host wakes itself\n");
        return 0;
    }
    int rc = host->enable ? host->enable(dev, 1) : -enodev;
    if (rc) log_printf(KERN_ERR "host wake: enable failed (%d)\n", rc);
    return rc;
}

// ---- a named line for a host driver

namespace {
host_line_record host_line;
}

void* board_host_line_build(const sfi_device_entry*) {
    host_line = {sfi_gpio_by_name("host_wake"), u8(board_kind_b())};
    return &host_line;
}

// ---- data-table choosers: kind A's table or kind B's

int board_mode_global;

namespace {

constexpr u32 keys_a[] = {1, 2, 3, 4}, keys_b[] = {5, 6, 7, 8};
constexpr u32 touch_a[] = {480, 800}, touch_b[] = {600, 1024};
constexpr u32 audio_a[] = {48000, 2}, audio_b[] = {44100, 2};
constexpr u32 sensor_a[] = {0x1e, 0x68}, sensor_b[] = {0x0c, 0x69};

const board_data_table tables[board_table_kinds][2] = {
    {{"keys-a", keys_a, 4}, {"keys-b", keys_b, 4}},
    {{"touch-a", touch_a, 2}, {"touch-b", touch_b, 2}},
    {{"audio-a", audio_a, 2}, {"audio-b", audio_b, 2}},
    {{"sensor-a", sensor_a, 2}, {"sensor-b", sensor_b, 2}},
};

}  // namespace

const board_data_table* board_table_choose(board_table_kind kind) {
    if (u32(kind) >= board_table_kinds) return nullptr;
    const board_data_table* t = &tables[kind][board_kind_b() ? 1 : 0];
    log_printf(KERN_INFO "board: %s table\n", t->name);
    // The touch controller's driver takes its second mode with its table.
    if (kind == board_table_touch) board_mode_global = 2;
    return t;
}

// ---- board configuration device

namespace {

// The line names by SoC-kind index (1-3; 0 resolves none).
constexpr const char* config_line_names[board_config_lines] = {"cfg_rst", "cfg_irq", "cfg_wak", "cfg_pwr",
                                                              "cfg_led", "cfg_aud", "cfg_usb"};

board_config_record config_record;
board_device_record config_device;
kernel_object* config_object;
char config_soc_name[24], config_board_name[24];

long config_soc_show(kernel_object*, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%s\n", config_soc_name);
}
long config_board_show(kernel_object*, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%s\n", config_board_name);
}
kobj_attribute config_files[2] = {{{"soc_name", 0444}, config_soc_show, nullptr},
                                  {{"board_name", 0444}, config_board_show, nullptr}};

// The object of the two names, made the first time a configuration device is registered.
int config_object_publish() {
    if (config_object) return 0;
    kernel_object* firmware = kernel_object_create_and_add("firmware", nullptr);
    if (!firmware) return -enomem;
    kernel_object* dir = kernel_object_create_and_add("soc_board", firmware);
    if (!dir) return -enomem;
    for (kobj_attribute& f : config_files)
        if (int rc = kofs_attr_file_create(dir, &f.attr)) return rc;
    config_object = dir;
    return 0;
}

}  // namespace

void* board_config_build(const sfi_device_entry*) {
    config_record = {};
    const char* soc = nullptr;
    config_record.soc_kind_index = board_soc_name(&soc);
    config_record.board_kind_index = board_kind_b() ? 1 : 0;
    for (u32 i = 0; i < board_config_lines; i++) {
        strlcpy(config_record.lines[i].name, config_line_names[i], sizeof config_record.lines[i].name);
        config_record.lines[i].line = -1;
    }
    return &config_record;
}

int board_config_device_register(const sfi_device_entry* entry) {
    if (config_device.added) return -eexist;
    auto* built = static_cast<board_config_record*>(board_config_build(entry));
    if (built->soc_kind_index >= 4 || built->board_kind_index >= 2) return -einval;
    built->tables[0] = board_table_choose(board_table_keys);
    built->tables[1] = board_table_choose(board_table_touch);
    built->tables[2] = board_table_choose(built->soc_kind_index == 3 ? board_table_sensor : board_table_audio);
    // Only the SoC kinds the line table knows resolve their lines.
    if (built->soc_kind_index >= 1 && built->soc_kind_index <= 3)
        for (auto& l : built->lines) l.line = sfi_gpio_by_name(l.name);
    auto* copy = static_cast<board_config_record*>(sized_alloc(sizeof *built, alloc_kernel));
    if (!copy) return -enomem;
    memcpy(copy, built, sizeof *built);
    config_device = {};
    strlcpy(config_device.name, "board-config", sizeof config_device.name);
    config_device.instance = -1;
    config_device.platform_data = copy;
    config_device.platform_data_size = sizeof *copy;
    if (int rc = board_device_register(&config_device)) {
        log_printf(KERN_ERR "board configuration: not registered (%d)\n", rc);
        object_free(copy);
        config_device.platform_data = nullptr;
        return rc;
    }
    const char* soc = nullptr;
    board_soc_name(&soc);
    strlcpy(config_soc_name, soc, sizeof config_soc_name);
    static const char* const board_names[4] = {"unknown", "board-p", "board-q", "board-r"};
    strlcpy(config_board_name, board_names[board_name_choice(nullptr) & 3], sizeof config_board_name);
    // The names are a convenience: the device stands without them.
    if (int rc = config_object_publish()) log_printf(KERN_ERR "board configuration: no name files (%d)\n", rc);
    return 0;
}

void* board_config_handler(const sfi_device_entry* entry) {
    return board_config_device_register(entry) ? nullptr : config_device.platform_data;
}

void board_hooks_reset() {
    for (wireless_slot& s : wireless)
        if (s.device.added) board_device_unregister(&s.device);
    if (config_device.added) {
        void* data = config_device.platform_data;
        board_device_unregister(&config_device);
        object_free(data);
    }
    wireless_preset_line = -1;
    board_mode_global = 0;
}

}  // namespace kern
