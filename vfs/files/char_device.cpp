// The character-device registry: the region table, the objects the device-number map hands
// out, and the open path of character special files.
#include "vfs/files/char_device.h"

#include "base/lib/format.h"
#include "base/lib/string.h"
#include "memory/objects/sized_alloc.h"
#include "services/module.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

// Ties character device numbers to drivers through three kinds of record: regions that reserve
// number ranges under a name, objects that carry a driver's file_ops, and inodes that cache the
// object they opened. A driver reserves a range and then adds an object to chardev_devnum_map;
// chardev_register_whole does both. An open starts in chardev_default_file_ops, finds the object
// through the inode or the map, and puts the driver's ops into the file. chardev_mutex guards the
// region table, chardev_lock the inodes' cached pointers and the objects' inode lists. A cached
// pointer holds no reference, so an object's release must clear it.
chardev_region* chardev_major_table[chardev_major_slots];
sleeping_mutex chardev_mutex = SLEEPING_MUTEX_INIT(chardev_mutex);
spinlock chardev_lock = SPINLOCK_INIT("chardev_lock");
device_number_map chardev_devnum_map = {
    .slots = {}, .mutex = SLEEPING_MUTEX_INIT(chardev_devnum_map.mutex), .probe = chardev_module_probe};

namespace {

// Release of an object: every inode that still points at it forgets it.
void inodes_detach(chardev_object* cd) {
    spinlock_guard g(&chardev_lock);
    while (!list_empty(&cd->inodes)) {
        inode_record* inode = container_of(cd->inodes.next, inode_record, device_link);
        list_del_init(&inode->device_link);
        inode->special = nullptr;
    }
}

// The cast relies on obj being the first member of chardev_object. The storage belongs to whoever
// called chardev_object_init, so nothing is freed here.
void release_static(device_object* obj) { inodes_detach(reinterpret_cast<chardev_object*>(obj)); }
void release_dynamic(device_object* obj) {
    inodes_detach(reinterpret_cast<chardev_object*>(obj));
    object_free(obj);
}

int open_from_default(inode_record* inode, open_file* file) { return chardev_open(inode, file); }

// Both ranges are half-open, so neighbours do not collide: 0 to 4 and 4 to 8 share nothing, while
// 0 to 5 and 4 to 8 share minor 4.
bool ranges_overlap(u32 a, u32 an, u32 b, u32 bn) { return a < b + bn && b < a + an; }

// Walks [from, from + count) in pieces that stay within one major.
template <typename F>
int for_each_piece(u32 from, u32 count, F f) {
    // 64 bits, so a range that ends at the top of the 32-bit numbers does not wrap to 0 and end
    // the loop early.
    u64 end = u64(from) + count;
    for (u64 n = from; n < end;) {
        // The next multiple of 1 << 20, where the next major starts. From 0x5ffff0 with count 0x20
        // the pieces are 16 numbers of major 5 and 16 of major 6.
        u64 next = (n >> 20 << 20) + (1u << 20);
        if (next > end)
            next = end;
        // The first non-zero result stops the walk and is passed on; the pieces before it stay
        // done.
        if (int r = f(u32(n), u32(next - n)))
            return r;
        n = next;
    }
    return 0;
}

}  // namespace

const device_object_type chardev_object_type_static = {.release = release_static};
const device_object_type chardev_object_type_dynamic = {.release = release_dynamic};
const file_ops chardev_default_file_ops = {.open = open_from_default};

// Reserves a range within one major and returns its region, or an error pointer. Major 0 asks for
// a free one, searched from the highest slot down to 1.
chardev_region* chardev_region_register_core(u32 major, u32 base, u32 count, const char* name) {
    // Zeroed, so object stays null for a plain region; chardev_unregister_whole tells by it
    // whether there is an object to remove.
    auto* cd = static_cast<chardev_region*>(sized_alloc(sizeof(chardev_region), alloc_kernel | alloc_zero));
    if (!cd)
        return err_ptr<chardev_region>(-enomem);
    mutex_acquire(&chardev_mutex);
    if (major == 0) {
        for (u32 i = chardev_major_slots - 1; i > 0; i--)
            if (!chardev_major_table[i]) {
                major = i;
                break;
            }
        if (major == 0) {
            mutex_release(&chardev_mutex);
            object_free(cd);
            return err_ptr<chardev_region>(-ebusy);
        }
    }
    cd->major = major;
    cd->base_minor = base;
    cd->minor_count = count;
    size_t n = strnlen(name, sizeof cd->name - 1);
    memcpy(cd->name, name, n);
    cd->name[n] = 0;
    chardev_region** cp = &chardev_major_table[major % chardev_major_slots];
    // Each chain is sorted by major, then by first minor. The walk stops at the first region of
    // this major that starts at or after base or reaches past it. With 0 to 4 and 8 to 12 taken,
    // base 4 count 4 passes the first and goes in before the second; count 5 would share minor 8
    // and give -ebusy.
    for (; *cp; cp = &(*cp)->next) {
        chardev_region* c = *cp;
        if (c->major > major)
            break;
        if (c->major == major && (c->base_minor >= base || c->base_minor + c->minor_count > base))
            break;
    }
    // The region found may start before, at or after the new one: any shared minor collides.
    // Later regions of this major start above the found one and cannot reach back further
    // than it without overlapping it, so the one check suffices.
    if (*cp && (*cp)->major == major && ranges_overlap((*cp)->base_minor, (*cp)->minor_count, base, count)) {
        mutex_release(&chardev_mutex);
        object_free(cd);
        return err_ptr<chardev_region>(-ebusy);
    }
    cd->next = *cp;
    *cp = cd;
    mutex_release(&chardev_mutex);
    return cd;
}

// Unlinks the region that matches major, base and count exactly, and hands it to the caller to
// free. A part of a region does not match, and the result is then null.
chardev_region* chardev_region_remove(u32 major, u32 base, u32 count) {
    chardev_region* found = nullptr;
    mutex_acquire(&chardev_mutex);
    for (chardev_region** cp = &chardev_major_table[major % chardev_major_slots]; *cp; cp = &(*cp)->next) {
        chardev_region* c = *cp;
        if (c->major == major && c->base_minor == base && c->minor_count == count) {
            *cp = c->next;
            found = c;
            break;
        }
    }
    mutex_release(&chardev_mutex);
    return found;
}

int chardev_region_register(u32 from, u32 count, const char* name) {
    u32 done = 0;
    int r = for_each_piece(from, count, [&](u32 n, u32 len) {
        chardev_region* cd = chardev_region_register_core(device_major(n), device_minor(n), len, name);
        if (is_err(cd))
            return int(ptr_err(cd));
        done += len;
        return 0;
    });
    // done counts whole pieces, so undoing it from the same start splits at the same majors and
    // finds exactly the regions made here.
    if (r)
        chardev_region_unregister(from, done);
    return r;
}

// The number is stored only on success; on failure the caller's variable is left as it was.
int chardev_region_alloc(u32* out, u32 base, u32 count, const char* name) {
    chardev_region* cd = chardev_region_register_core(0, base, count, name);
    if (is_err(cd))
        return int(ptr_err(cd));
    *out = device_number_of(cd->major, base);
    return 0;
}

void chardev_region_unregister(u32 from, u32 count) {
    if (count == 0)
        return;
    // Needs the same start and count as the registration, since the pieces are looked up by exact
    // match.
    for_each_piece(from, count, [](u32 n, u32 len) {
        object_free(chardev_region_remove(device_major(n), device_minor(n), len));
        return 0;
    });
}

// Returns the chosen major when 0 was passed and 0 for a fixed one; a failure undoes the earlier
// steps.
int chardev_register_whole(u32 major, u32 base, u32 count, const char* name, const file_ops* ops) {
    chardev_region* cd = chardev_region_register_core(major, base, count, name);
    if (is_err(cd))
        return int(ptr_err(cd));
    chardev_object* obj = chardev_object_alloc();
    if (!obj) {
        object_free(chardev_region_remove(cd->major, base, count));
        return -enomem;
    }
    obj->owner = ops ? ops->owner : nullptr;
    obj->ops = ops;
    device_object_name_set(&obj->obj, cd->name);
    // Owner, ops and name are set before this, because an open can find the object as soon as it
    // is in the map.
    if (int r = chardev_add(obj, device_number_of(cd->major, base), count)) {
        device_object_put(&obj->obj);
        object_free(chardev_region_remove(cd->major, base, count));
        return r;
    }
    cd->object = obj;
    return major == 0 ? int(cd->major) : 0;
}

void chardev_unregister_whole(u32 major, u32 base, u32 count, const char*) {
    chardev_region* cd = chardev_region_remove(major, base, count);
    // The object leaves the map and loses the registration's reference; opens that hold their own
    // keep it alive.
    if (cd && cd->object)
        chardev_object_remove(cd->object);
    object_free(cd);
}

void chardev_object_init(chardev_object* cd, const file_ops* ops) {
    // Clears the whole object, so an owner or any other field has to be set after this call.
    memset(cd, 0, sizeof *cd);
    device_object_init(&cd->obj, &chardev_object_type_static);
    list_init(&cd->inodes);
    cd->ops = ops;
}

chardev_object* chardev_object_alloc() {
    auto* cd = static_cast<chardev_object*>(sized_alloc(sizeof(chardev_object), alloc_kernel | alloc_zero));
    if (!cd)
        return nullptr;
    device_object_init(&cd->obj, &chardev_object_type_dynamic);
    list_init(&cd->inodes);
    return cd;
}

device_object* chardev_map_match(u32, int*, void* data) { return &static_cast<chardev_object*>(data)->obj; }
// Takes the reference that a map lookup hands to chardev_open; -1 reports that the module or the
// object could not be held.
int chardev_map_lock(u32, void* data) { return chardev_object_get(static_cast<chardev_object*>(data)) ? 0 : -1; }

int chardev_add(chardev_object* cd, u32 dev, u32 count) {
    cd->dev = dev;
    cd->count = count;
    return device_map_add(&chardev_devnum_map, dev, count, nullptr, chardev_map_match, chardev_map_lock, cd);
}

void chardev_object_remove(chardev_object* cd) {
    device_map_remove(&chardev_devnum_map, cd->dev, cd->count);
    device_object_put(&cd->obj);
}

chardev_object* chardev_object_get(chardev_object* cd) {
    if (!cd)
        return nullptr;
    // The module is held before the object, and let go again if the object cannot be held, so the
    // caller gets both references or neither.
    if (!module_ref_try_get(cd->owner))
        return nullptr;
    if (!device_object_get(&cd->obj)) {
        module_ref_put(cd->owner);
        return nullptr;
    }
    return cd;
}

void chardev_object_put(chardev_object* cd) {
    if (!cd)
        return;
    // Read before the put, which may free the object. The module goes last, since its reference
    // covers the object's release.
    module_record* owner = cd->owner;
    device_object_put(&cd->obj);
    module_ref_put(owner);
}

void chardev_module_probe(u32 dev) {
    // Module names carry a fixed prefix, so a device number can only ever ask for a driver.
    char name[40];
    // The exact name is tried before the one for the whole major: major 8 minor 1 asks for
    // "chardev-8-1", then for "chardev-8".
    snprintf(name, sizeof name, "chardev-%u-%u", device_major(dev), device_minor(dev));
    if (module_load_request(name) != 0) {
        snprintf(name, sizeof name, "chardev-%u", device_major(dev));
        module_load_request(name);
    }
}

int chardev_open(inode_record* inode, open_file* file) {
    chardev_object* p;
    chardev_object* spare = nullptr;
    int r = 0;
    // An object's release needs this lock to clear the pointer, so a cached object cannot be freed
    // between reading the pointer and taking a reference.
    spinlock_acquire(&chardev_lock);
    p = static_cast<chardev_object*>(inode->special);
    if (p) {
        if (!chardev_object_get(p))
            r = -enxio;
    } else {
        // The lock is dropped for the lookup: the map has a sleeping mutex and a probe that may
        // load a module, and neither may run under a spinlock.
        spinlock_release(&chardev_lock);
        int index;
        device_object* obj = device_map_lookup(&chardev_devnum_map, inode->device_number, &index);
        if (!obj)
            return -enxio;
        auto* found = reinterpret_cast<chardev_object*>(obj);
        spinlock_acquire(&chardev_lock);
        // Another open of the same inode may have filled the pointer meanwhile. Its object is then
        // used, and the one just looked up becomes the spare.
        p = static_cast<chardev_object*>(inode->special);
        if (!p) {
            // The lookup's reference becomes this open's.
            inode->special = p = found;
            list_add(&inode->device_link, &found->inodes);
        } else {
            spare = found;
            if (!chardev_object_get(p))
                r = -enxio;
        }
    }
    spinlock_release(&chardev_lock);
    // Put after the unlock: a last put runs the release, which takes chardev_lock itself.
    chardev_object_put(spare);
    if (r)
        return r;
    const file_ops* ops = p->ops;
    // The file needs its own hold on the driver's module. Without one, the default ops are given
    // up too and the file is left with none.
    if (!ops || !module_ref_try_get(ops->owner)) {
        if (file->ops)
            module_ref_put(file->ops->owner);
        file->ops = nullptr;
        chardev_object_put(p);
        return -enxio;
    }
    if (file->ops)
        module_ref_put(file->ops->owner);
    // Installed before the driver's open runs, so that routine sees its own ops in the file and
    // may replace them.
    file->ops = ops;
    if (ops->open) {
        r = ops->open(inode, file);
        if (r) {
            chardev_object_put(p);
            return r;
        }
    }
    return 0;
}

// For an inode that goes away: it leaves the object's list, so a later release does not touch it.
// There is no reference to drop.
void chardev_inode_forget(inode_record* inode) {
    spinlock_guard g(&chardev_lock);
    if (inode->special) {
        list_del_init(&inode->device_link);
        inode->special = nullptr;
    }
}

// Prints one slot of the table, one line per region, so a major with several regions appears
// several times. An index past the table prints nothing.
int chardev_list_show(text_iterator* it, u32 index) {
    if (index >= chardev_major_slots)
        return 0;
    mutex_acquire(&chardev_mutex);
    for (chardev_region* cd = chardev_major_table[index]; cd; cd = cd->next)
        text_printf(it, "%3u %s\n", cd->major, cd->name);
    mutex_release(&chardev_mutex);
    return 0;
}

}  // namespace kern
