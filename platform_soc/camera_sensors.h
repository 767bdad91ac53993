#pragma once
// Camera sensors: the I2C record built from a firmware entry, the registry the camera driver
// reads, and each sensor kind's board operations (supplies, sensor clock, control lines, CSI
// receiver settings, power sequences). Six kinds, members 1-6 of one family.
#include "base/types.h"
#include "platform_soc/sfi_tables.h"
#include "platform_soc/soc_services.h"

namespace kern {

struct camsensor_entry {
    i2c_board_record record;
    int bus;
    void* (*handler)(const sfi_device_entry* entry);
    int parameter;
};

struct camsensor_registry {
    camsensor_entry* entries;
    const platform_ident_record* ident;
    u32 count;
};

struct camsensor_csi_record {
    s32 port, lanes, format, order;
};

// What a member's builder returns for the camera driver.
struct camsensor_platform_data {
    int (*power)(device_record* dev, int on);
    int (*clock)(device_record* dev, int on);
    int (*csi_builder)(device_record* dev, int attach);
    int (*supplies_get)(device_record* dev);
    void (*supplies_put)();
};

// The SFI handler of camera sensors: `builder` makes the platform data (null: none).
void camsensor_i2c_register(const sfi_device_entry* entry, void* (*builder)(const sfi_device_entry* entry));
camsensor_registry* camsensor_registry_get();
int camsensor_line_prepare(int line, const char* name, bool as_input, int initial);
int camsensor_csi_config(device_record* dev, int port, int lanes, int format, int order, int attach);

// Member n (1-6): its platform-data builder and its operations.
void* camsensor_pdata_build(int member);
int camsensor_power(int member, device_record* dev, int on);
int camsensor_clock(int member, device_record* dev, int on);
int camsensor_supplies_get(int member, device_record* dev);
void camsensor_supplies_put(int member);
int camsensor_csi_builder(int member, device_record* dev, int attach);
// Member 3's and 4's second operations (the extra line, the second supply switch).
int camsensor_aux(int member, device_record* dev, int on);

// The member's remembered state (tests).
struct camsensor_member_state {
    int lines[4];          // power-down, reset, and two extra lines; -1 = not claimed
    supply_record* supply[2];
    u8 supply_on[2];
    u8 prepared;
    int variant;           // member 1's module variant, 0 = not read yet
};
camsensor_member_state* camsensor_member(int member);
// The variant file member 1 reads, and its fallback (ours).
extern const char* camsensor_variant_path;
extern const char camsensor_variant_fallback[];
// Forgets the registry and every member's state (tests).
void camsensor_reset();
// Names of the built-in kinds (placeholders: no board of ours ships them).
extern const char* const camsensor_kind_names[6];

}  // namespace kern
