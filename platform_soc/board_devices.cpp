// Board devices, and the I2C and SPI devices a board declares. A created record is the
// creator's until it is added; an added one is on the board list until removed. Declarations
// of I2C devices whose adapter has not come yet wait in a list and are bound when it comes.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "memory/objects/sized_alloc.h"
#include "platform_soc/soc_services.h"

namespace kern {

namespace {

spinlock board_lock = SPINLOCK_INIT("board devices");
list_node board_added = KERN_LIST_HEAD_INIT(board_added);

// Bounded: a board declares a handful; past the bound a declaration is refused (-28).
constexpr u32 declared_max = 64;
spi_board_record spi_declared[declared_max];
u32 spi_declared_count;

struct pending_i2c {
    int bus;
    i2c_board_record board;
    u8 used;
};
pending_i2c i2c_pending[declared_max];

void name_copy(char (&to)[24], const char* from) {
    strncpy(to, from ? from : "", sizeof to - 1);
    to[sizeof to - 1] = 0;
}

void notify(board_device_record* dev, int added) {
    if (auto* ev = soc_backend()->board_device_event) ev(dev, added);
}

void record_free(board_device_record* dev) {
    if (!dev->allocated) return;
    object_free(dev->resources);
    if (dev->data_owned) object_free(dev->platform_data);
    object_free(dev);
}

}  // namespace

board_device_record* board_device_create(const char* name, int instance) {
    if (!name || !*name) return nullptr;
    auto* dev = static_cast<board_device_record*>(sized_alloc(sizeof(board_device_record), alloc_kernel | alloc_zero));
    if (!dev) return nullptr;
    name_copy(dev->name, name);
    device_record_init(&dev->dev, dev->name);
    dev->instance = instance < 0 ? -1 : instance;
    dev->allocated = 1;
    list_init(&dev->link);
    return dev;
}

int board_device_add_data(board_device_record* dev, const void* data, u32 size) {
    if (!dev || dev->added) return -einval;
    void* copy = nullptr;
    if (data && size) {
        copy = memory_duplicate(data, size, alloc_kernel);
        if (!copy) return -enomem;
    }
    if (dev->data_owned) object_free(dev->platform_data);
    dev->platform_data = copy;
    dev->platform_data_size = copy ? size : 0;
    dev->data_owned = copy != nullptr;
    return 0;
}

int board_device_add(board_device_record* dev) {
    if (!dev) return -einval;
    {
        spinlock_guard g(board_lock);
        if (dev->added) return -eexist;
        for (list_node* n = board_added.next; n != &board_added; n = n->next) {
            auto* other = container_of(n, board_device_record, link);
            if (other->instance == dev->instance && !strcmp(other->name, dev->name)) return -eexist;
        }
        list_add_tail(&dev->link, &board_added);
        dev->added = 1;
    }
    notify(dev, 1);
    return 0;
}

int board_device_register(board_device_record* dev) {
    if (!dev) return -einval;
    if (!dev->dev.name) device_record_init(&dev->dev, dev->name);
    if (dev->link.next == nullptr) list_init(&dev->link);
    return board_device_add(dev);
}

void board_device_put(board_device_record* dev) {
    if (!dev) return;
    KERN_ASSERT(!dev->added);
    record_free(dev);
}

void board_device_remove(board_device_record* dev) {
    if (!dev) return;
    bool was;
    {
        spinlock_guard g(board_lock);
        was = dev->added;
        if (was) {
            list_del_init(&dev->link);
            dev->added = 0;
        }
    }
    if (was) notify(dev, 0);
    record_free(dev);
}

void board_device_unregister(board_device_record* dev) {
    if (!dev || dev->allocated) return;
    board_device_remove(dev);
}

board_device_record* board_device_register_full(const board_device_info* info) {
    if (!info || !info->name) return err_ptr<board_device_record>(-einval);
    if (info->resource_count && !info->resources) return err_ptr<board_device_record>(-einval);
    board_device_record* dev = board_device_create(info->name, info->instance);
    if (!dev) return err_ptr<board_device_record>(-enomem);
    if (info->resource_count) {
        dev->resources = static_cast<resource_record*>(
            memory_duplicate(info->resources, sizeof(resource_record) * info->resource_count, alloc_kernel));
        if (!dev->resources) {
            board_device_put(dev);
            return err_ptr<board_device_record>(-enomem);
        }
        dev->resource_count = info->resource_count;
    }
    int rc = board_device_add_data(dev, info->data, info->data_size);
    if (rc == 0) {
        dev->dma_mask = info->dma_mask;
        if (info->dma_mask) dev->dev.dma_mask = &dev->dma_mask;
        rc = board_device_add(dev);
    }
    if (rc < 0) {
        board_device_put(dev);
        return err_ptr<board_device_record>(rc);
    }
    return dev;
}

board_device_record* board_device_find(const char* name, int instance) {
    if (!name) return nullptr;
    spinlock_guard g(board_lock);
    for (list_node* n = board_added.next; n != &board_added; n = n->next) {
        auto* dev = container_of(n, board_device_record, link);
        if (dev->instance == instance && !strcmp(dev->name, name)) return dev;
    }
    return nullptr;
}

void board_post_register_hook() {}

int spi_board_info_register(const spi_board_record* records, u32 count) {
    if (!records && count) return -einval;
    spinlock_guard g(board_lock);
    if (count > declared_max - spi_declared_count) return -enospc;
    for (u32 i = 0; i < count; i++) spi_declared[spi_declared_count++] = records[i];
    return 0;
}

u32 spi_board_declared_count() { return spi_declared_count; }
const spi_board_record* spi_board_declared(u32 index) {
    return index < spi_declared_count ? &spi_declared[index] : nullptr;
}

int i2c_board_info_register(int bus, const i2c_board_record* records, u32 count) {
    if (bus < 0 || (!records && count)) return -einval;
    spinlock_guard g(board_lock);
    u32 free_slots = 0;
    for (auto& p : i2c_pending) free_slots += !p.used;
    if (count > free_slots) return -enospc;
    u32 i = 0;
    for (auto& p : i2c_pending) {
        if (i == count) break;
        if (p.used) continue;
        p.bus = bus;
        p.board = records[i++];
        p.used = 1;
    }
    return 0;
}

int i2c_adapter_arrived(i2c_adapter_record* adapter) {
    if (!adapter) return -einval;
    int bus = soc_backend()->i2c_adapter_bus(adapter);
    if (bus < 0) return bus;
    int made = 0;
    for (auto& p : i2c_pending) {
        i2c_board_record board;
        {
            spinlock_guard g(board_lock);
            if (!p.used || p.bus != bus) continue;
            board = p.board;
            p.used = 0;
        }
        if (i2c_device_create(adapter, &board)) made++;
        else log_printf(KERN_ERR "i2c: bus %d: device %.20s at 0x%x not created\n", bus, board.type, board.address);
    }
    return made;
}

u32 i2c_board_pending_count() {
    spinlock_guard g(board_lock);
    u32 n = 0;
    for (auto& p : i2c_pending) n += p.used;
    return n;
}

void soc_services_reset() {
    for (;;) {
        board_device_record* dev = nullptr;
        {
            spinlock_guard g(board_lock);
            if (list_empty(&board_added)) break;
            dev = container_of(board_added.next, board_device_record, link);
        }
        board_device_remove(dev);
    }
    spinlock_guard g(board_lock);
    spi_declared_count = 0;
    for (auto& p : i2c_pending) p.used = 0;
    soc_backend_install(nullptr);
}

}  // namespace kern
