// The start-up walk of the SoC firmware tables. Every length, count and checksum is checked
// before a byte behind it is read: the tables are outside input, and a bad one is skipped (a
// bad system table means none), never trusted.
#include "base/lib/string.h"
#include "base/log.h"
#include "memory/objects/sized_alloc.h"
#include "platform_soc/platform_glue.h"
#include "platform_soc/sfi_tables.h"

namespace kern {

// These globals start zeroed and return to zero in sfi_tables_forget, so a reader before any walk
// finds empty counts and null pointers.
sfi_gpio_view sfi_gpio_table;
sfi_timer_table sfi_timers;
soc_registration_arrays soc_arrays;
platform_ident_record platform_ident;
u32 soc_chip_kind;

namespace {

constexpr u32 header_size = sizeof(sfi_table_header);
// No table of a board comes near these; larger lengths are taken as corrupt.
constexpr u32 system_table_max = header_size + 8 * 64;
constexpr u32 table_max = 64 * 1024;

u32 boot_value;  // device entries handed to their handlers

// The tables the system table named, for the standard parser.
struct table_place {
    // Four raw characters with no terminator, hence memcmp over 4 bytes instead of a string
    // compare.
    char signature[4];
    u64 address;
    u32 length;
};
// One place for each address the largest system table can name: 8 * 64 payload bytes / 8 = 64.
table_place places[64];
u32 place_count;
// Set by sfi_tables_walk just before it reads the named tables and kept afterwards for
// sfi_table_parse, so the caller's operations must outlive the walk. Null makes the parser answer
// -enoent.
const sfi_memory_ops* walk_memory;

// The sum wraps at 256 and includes the checksum byte itself: if the other bytes add up to 0xf0, a
// checksum of 0x10 brings it to 0.
bool checksum_ok(const u8* p, u32 length) {
    u8 sum = 0;
    for (u32 i = 0; i < length; i++) sum = u8(sum + p[i]);
    return sum == 0;
}

const sfi_table_header* header_of(const u8* p) { return reinterpret_cast<const sfi_table_header*>(p); }

bool signature_is(const sfi_table_header* h, const char* sig) { return !memcmp(h->signature, sig, 4); }

// Whether [p, p + length) holds a whole table of this signature: a length the view covers, a
// payload of whole entries and a zero byte sum.
bool table_ok(const u8* p, u32 available, const char* sig, u32 entry_size, u32 max_length) {
    // The length field can be read only once the view is known to hold a whole header.
    if (available < header_size) return false;
    const sfi_table_header* h = header_of(p);
    if (sig && !signature_is(h, sig)) return false;
    u32 length = h->length;
    // The lower bound must come before the subtraction below, which is unsigned and would wrap for
    // a length under 24. With 25-byte entries, 149 passes (24 + 5 * 25) and 150 fails with 1 byte
    // left over.
    if (length < header_size || length > available || length > max_length) return false;
    if (entry_size && (length - header_size) % entry_size) return false;
    return checksum_ok(p, length);
}

// A firmware name may fill all 16 bytes without a NUL; the 17th byte makes it printable and
// comparable.
void copy_name(char (&to)[17], const char (&from)[16]) {
    memcpy(to, from, 16);
    to[16] = 0;
}

// The first entry matching both name and bus type wins, so one name can have a separate builder
// per bus. Null means no builder, which device_entry_hand accepts.
const device_builder_entry* builder_find(const device_builder_entry* builders, u32 count,
                                         const sfi_device_entry* e) {
    char name[17];
    copy_name(name, e->name);
    for (u32 i = 0; i < count; i++)
        if (builders[i].name && builders[i].bus_type == e->bus_type && !strncmp(builders[i].name, name, 16))
            return &builders[i];
    return nullptr;
}

void device_entry_hand(const sfi_device_entry* e, const device_builder_entry* builder) {
    char name[17];
    copy_name(name, e->name);
    // The controller handler calls the builder itself; platform devices take no builder data.
    bool bus_device = e->bus_type == sfi_bus_spi || e->bus_type == sfi_bus_i2c;
    void* data = bus_device && builder && builder->handler ? builder->handler(e) : nullptr;
    switch (e->bus_type) {
    case sfi_bus_spi: {
        if (soc_arrays.spi_count == soc_array_max) {
            log_printf(KERN_WARNING "sfi: SPI device %s dropped: more than %u\n", name, soc_array_max);
            return;
        }
        spi_board_record& r = soc_arrays.spi[soc_arrays.spi_count++];
        // Clearing the record also supplies the terminator: strncpy below fills at most all but
        // the last byte, which stays 0.
        memset(&r, 0, sizeof r);
        strncpy(r.alias, name, sizeof r.alias - 1);
        r.platform_data = data;
        // The firmware's 0xff becomes -1, while any other value, such as 5, passes through
        // unchanged.
        r.irq = e->irq == sfi_irq_none ? -1 : e->irq;
        r.max_speed_hz = e->max_frequency;
        r.bus_number = e->host_number;
        r.chip_select = e->address;
        break;
    }
    case sfi_bus_i2c: {
        if (soc_arrays.i2c_count == soc_array_max) {
            log_printf(KERN_WARNING "sfi: I2C device %s dropped: more than %u\n", name, soc_array_max);
            return;
        }
        u32 i = soc_arrays.i2c_count++;
        i2c_board_record& r = soc_arrays.i2c[i];
        memset(&r, 0, sizeof r);
        strncpy(r.type, name, sizeof r.type - 1);
        r.address = e->address;
        r.platform_data = data;
        r.irq = e->irq == sfi_irq_none ? -1 : e->irq;
        // The bus number lives in a parallel array, so i2c_bus[i] belongs to i2c[i] and both must
        // keep the same index.
        soc_arrays.i2c_bus[i] = e->host_number;
        break;
    }
    case sfi_bus_controller:
        sfi_device_entry_print(e, builder);
        break;
    case sfi_bus_platform:
        sfi_platform_device_add(e);
        break;
    default:
        log_printf(KERN_NOTICE "sfi: device %s: unknown bus type %u skipped\n", name, e->bus_type);
        return;
    }
    // Reached only by entries that were stored or passed on; dropped ones and unknown bus types
    // have returned earlier.
    boot_value++;
}

void devices_walk(const u8* p, const device_builder_entry* builders, u32 builder_count) {
    // The division is exact because table_ok has refused partial entries: a length of 149 gives
    // 125 / 25 = 5.
    u32 n = (header_of(p)->length - header_size) / sizeof(sfi_device_entry);
    for (u32 i = 0; i < n; i++) {
        sfi_device_entry e;
        // The handlers get a pointer to this stack copy, which is valid for this iteration only.
        memcpy(&e, p + header_size + i * sizeof e, sizeof e);
        device_entry_hand(&e, builder_find(builders, builder_count, &e));
    }
}

// Duplicates the entries because table_read unmaps its view on return. The copy belongs to
// sfi_gpio_table until sfi_tables_forget frees it. An empty table or a failed allocation leaves
// the view at null and 0.
int gpio_keep(const u8* p) {
    u32 n = (header_of(p)->length - header_size) / sizeof(sfi_gpio_entry);
    sfi_gpio_table = {nullptr, 0};
    if (n == 0) return 0;
    auto* copy = static_cast<sfi_gpio_entry*>(memory_duplicate(p + header_size, n * sizeof(sfi_gpio_entry), alloc_kernel));
    if (!copy) return -enomem;
    sfi_gpio_table = {copy, s32(n)};
    return 0;
}

void timers_keep(const u8* p) {
    u32 n = (header_of(p)->length - header_size) / sizeof(sfi_timer_entry);
    if (n > sfi_timer_max) log_printf(KERN_WARNING "sfi: %u platform timers, the first %u kept\n", n, sfi_timer_max);
    // The copy below uses the clamped count, so a table of 10 timers fills the 8 slots and goes no
    // further.
    sfi_timers.count = n < sfi_timer_max ? n : sfi_timer_max;
    memcpy(sfi_timers.entries, p + header_size, sfi_timers.count * sizeof(sfi_timer_entry));
    for (u32& f : sfi_timers.in_use) f = 0;
}

// A table named by the system table: checked whole, then read. Skipped (with a line) when bad.
struct table_seen {
    // A flag is set only when a table passes its checks, so a malformed table does not block a
    // later good one of the same kind.
    bool devices, gpio, timers, ident;
};

// Maps twice: the header alone to learn the length, then the whole table once that length is
// within bounds.
void table_read(const sfi_memory_ops* memory, u64 address, table_seen& seen, const device_builder_entry* builders,
                u32 builder_count) {
    const u8* h = memory->map(address, header_size);
    if (!h) {
        log_printf(KERN_WARNING "sfi: table at %#llx not readable\n", (unsigned long long)address);
        return;
    }
    // A copy, since the length and signature are still needed after the header view is given back.
    sfi_table_header head;
    memcpy(&head, h, sizeof head);
    memory->unmap(h, header_size);
    if (head.length < header_size || head.length > table_max) {
        log_printf(KERN_WARNING "sfi: table at %#llx: length %u refused\n", (unsigned long long)address, head.length);
        return;
    }
    const u8* p = memory->map(address, head.length);
    if (!p) return;
    // Recorded whatever the signature, so sfi_table_parse can also find tables this walk has no
    // use for. Only the length range and byte sum are checked here, not the entry size.
    if (place_count < KERN_ARRAY_SIZE(places) && checksum_ok(p, head.length)) {
        memcpy(places[place_count].signature, head.signature, 4);
        places[place_count].address = address;
        places[place_count++].length = head.length;
    }
    struct kind {
        const char* sig;
        u32 entry_size;
        bool table_seen::*flag;
    };
    static const kind kinds[] = {
        {"DEVS", sizeof(sfi_device_entry), &table_seen::devices},
        {"GPIO", sizeof(sfi_gpio_entry), &table_seen::gpio},
        {"MTMR", sizeof(sfi_timer_entry), &table_seen::timers},
        {"IDNT", sizeof(platform_ident_record), &table_seen::ident},
    };
    const kind* k = nullptr;
    for (const kind& c : kinds)
        if (signature_is(header_of(p), c.sig)) k = &c;
    if (!k) {
        // Tables this code has no use for are left alone.
    } else if (seen.*(k->flag)) {
        log_printf(KERN_WARNING "sfi: second %.4s table ignored\n", k->sig);
    } else if (!table_ok(p, head.length, k->sig, k->entry_size, table_max) ||
               (k->flag == &table_seen::ident && head.length != header_size + sizeof(platform_ident_record))) {
        log_printf(KERN_WARNING "sfi: %.4s table at %#llx malformed, skipped\n", k->sig, (unsigned long long)address);
    } else {
        // An IDNT table gets here only at exactly 24 + 22 = 46 bytes, so a single record is
        // copied.
        seen.*(k->flag) = true;
        if (k->flag == &table_seen::devices) devices_walk(p, builders, builder_count);
        else if (k->flag == &table_seen::gpio) gpio_keep(p);
        else if (k->flag == &table_seen::timers) timers_keep(p);
        else memcpy(&platform_ident, p + header_size, sizeof platform_ident);
    }
    memory->unmap(p, head.length);
}

// The system table's address: at `exact`, or the first checked one in the area.
u64 system_table_find(const sfi_memory_ops* memory, u64 from, u32 size, u64 exact) {
    // An exact address is final: when its table fails a check the result is 0, and the area is not
    // scanned instead.
    if (exact) {
        const u8* h = memory->map(exact, header_size);
        if (!h) return 0;
        u32 length = header_of(h)->length;
        bool sig = signature_is(header_of(h), "SYST");
        memory->unmap(h, header_size);
        if (!sig || length < header_size || length > system_table_max) return 0;
        const u8* p = memory->map(exact, length);
        if (!p) return 0;
        bool ok = table_ok(p, length, "SYST", 8, system_table_max);
        memory->unmap(p, length);
        return ok ? exact : 0;
    }
    const u8* area = memory->map(from, size);
    if (!area) return 0;
    u64 found = 0;
    // Each candidate must lie wholly inside the area. With a size of 64, offsets 0, 16 and 32 are
    // tried, but not 48, as 48 + 24 exceeds 64.
    for (u32 off = 0; off + header_size <= size && !found; off += 16)
        if (table_ok(area + off, size - off, "SYST", 8, system_table_max)) found = from + off;
    memory->unmap(area, size);
    return found;
}

}  // namespace

u32 soc_chip_kind_of_model(u32 model) {
    // Ours: the generations with a memory-mapped unit and port islands are kind 2, the one with
    // islands behind the message bus kind 3, the one with S0ix commands kind 4.
    switch (model) {
    case 0x27:
    case 0x35:
        return 2;
    case 0x37:
        return 3;
    case 0x4a:
        return 4;
    default:
        return 0;
    }
}

// Pointers are released before the memory holding them is cleared, since the loop needs
// device_count and the array. A second call finds nulls and zero counts and releases nothing.
void sfi_tables_forget() {
    if (sfi_gpio_table.first) object_free(sfi_gpio_table.first);
    sfi_gpio_table = {nullptr, 0};
    memset(&sfi_timers, 0, sizeof sfi_timers);
    for (u32 i = 0; i < soc_arrays.device_count; i++) board_device_put(soc_arrays.devices[i]);
    memset(&soc_arrays, 0, sizeof soc_arrays);
    memset(&platform_ident, 0, sizeof platform_ident);
    for (u32& s : sfi_irq_slots) s = 0;
    soc_chip_kind = 0;
    boot_value = 0;
    place_count = 0;
    walk_memory = nullptr;
}

// Maps the recorded table again for the length of the handler call, so the handler must not keep
// the pointer. sfi_table_override takes -enoent as its cue for a built-in table, whether it comes
// from a failed lookup, a failed mapping or the handler.
int sfi_table_parse(const char* signature, sfi_table_handler handler) {
    if (!signature || !handler || !walk_memory) return -enoent;
    for (u32 i = 0; i < place_count; i++) {
        if (memcmp(places[i].signature, signature, 4)) continue;
        const u8* p = walk_memory->map(places[i].address, places[i].length);
        if (!p) return -enoent;
        int rc = handler(header_of(p));
        walk_memory->unmap(p, places[i].length);
        return rc;
    }
    return -enoent;
}

// Stores the pointer itself; sfi_tables_forget later puts the device. On an error nothing is
// stored and the device stays with the caller.
int soc_board_device_collect(board_device_record* dev) {
    if (!dev) return -einval;
    if (soc_arrays.device_count == soc_array_max) {
        log_printf(KERN_WARNING "sfi: board device %s dropped: more than %u\n", dev->name, soc_array_max);
        return -enospc;
    }
    soc_arrays.devices[soc_arrays.device_count++] = dev;
    return 0;
}

// Starts from a cleared state, so a repeated walk does not add to the previous one. A named table
// that is unreadable or malformed is passed over without failing the walk.
int sfi_tables_walk(const sfi_memory_ops* memory, u64 from, u32 size, u64 exact,
                    const device_builder_entry* builders, u32 builder_count, u32 cpu_model) {
    sfi_tables_forget();
    if (!memory) return -einval;
    u64 syst = system_table_find(memory, from, size, exact);
    if (!syst) return -enoent;
    const u8* h = memory->map(syst, header_size);
    if (!h) return -enoent;
    u32 length = header_of(h)->length;
    memory->unmap(h, header_size);
    const u8* p = memory->map(syst, length);
    if (!p) return -enoent;
    // The walk reads the entries from a copy: the view of the system table is given back
    // before the other tables are mapped.
    u32 n = (length - header_size) / 8;
    // Sized for the largest system table accepted: (536 - 24) / 8 = 64.
    u64 addresses[64];
    memcpy(addresses, p + header_size, n * 8);
    memory->unmap(p, length);
    table_seen seen = {};
    walk_memory = memory;
    for (u32 i = 0; i < n; i++) table_read(memory, addresses[i], seen, builders, builder_count);
    // Set after the loop, so builders and device handlers run during the walk still see kind 0. An
    // unknown model keeps the tables, and the walk still returns 0.
    soc_chip_kind = soc_chip_kind_of_model(cpu_model);
    if (!soc_chip_kind) log_printf(KERN_NOTICE "sfi: tables found on CPU model %#x, which is no SoC of ours\n", cpu_model);
    return 0;
}

u32 sfi_boot_value_get() { return boot_value; }
bool soc_chip_kind_is_2() { return soc_chip_kind == 2; }

}  // namespace kern
