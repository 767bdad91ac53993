// Building a loaded image: the segment checks, control pages, the pages that carry each
// segment until the relocation code moves them, and the entry list that says where they go.
#include "services/new_kernel_image.h"

#include "base/lib/string.h"
#include "base/linear_map.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "sched/waits/mutex.h"
#include "x86/cpu/replacement_kernel.h"

namespace kern {

kernel_image_record* loaded_new_kernel;
kernel_image_record* loaded_crash_kernel;
sleeping_mutex image_mutex = SLEEPING_MUTEX_INIT(image_mutex);
crash_range crash_reserved_range;

namespace {

constexpr int eaddrnotavail = 99;
constexpr u32 no_destination = ~0u;
// Control pages stay below the kernel's linear window, where the relocation code's identity
// mapping and the first kernel's view agree.
constexpr u32 control_pfn_limit = 0xbffff;
constexpr u64 control_addr_limit = 0xc0000000;

page_record* default_alloc(unsigned order) { return pages_alloc(alloc_kernel, order); }
void default_free(page_record* page, unsigned order) { pages_free_block(page, order); }

u64 page_phys(const page_record* p) { return u64(page_to_pfn(p)) << page_shift; }
u32* page_words(const page_record* p) { return static_cast<u32*>(page_address(p)); }

u64 seg_end(const image_segment& s) { return u64(s.dest) + s.mem_size; }

// Whether [start, end) meets any segment's destination.
bool is_destination_range(const kernel_image_record* image, u64 start, u64 end) {
    for (u32 i = 0; i < image->segment_count; i++) {
        const image_segment& s = image->segments[i];
        if (end > s.dest && start < seg_end(s)) return true;
    }
    return false;
}

// The source entry that goes to destination `dest`, or null.
u32* destination_used(kernel_image_record* image, u32 dest) {
    u32 current = 0;
    for (u32* e = &image->head; *e && !(*e & image_entry_done);) {
        u32 v = *e;
        if (v & image_entry_indirection) {
            e = static_cast<u32*>(phys_to_virt(v & ~0xfffu));
            continue;
        }
        if (v & image_entry_destination) {
            current = v & ~0xfffu;
        } else if (v & image_entry_source) {
            if (current == dest) return e;
            current += page_size;
        }
        e++;
    }
    return nullptr;
}

void page_list_release(list_node* list) {
    while (!list_empty(list)) {
        page_record* p = list_entry(list->next, page_record, link);
        list_del_init(&p->link);
        image_pages->free(p, unsigned(p->private_word));
    }
}

}  // namespace

const image_page_source image_pages_default = {default_alloc, default_free};
const image_page_source* image_pages = &image_pages_default;

int image_segments_copy(kernel_image_record** out, u32 entry, u32 count, const image_segment* user_segments) {
    auto* image = static_cast<kernel_image_record*>(sized_alloc(sizeof(kernel_image_record), alloc_kernel | alloc_zero));
    *out = image;
    if (!image) return -enomem;
    image->entry = &image->head;
    image->last_entry = &image->head;
    image->start = entry;
    image->control_page_next = ~0ull;
    list_init(&image->control_pages);
    list_init(&image->dest_pages);
    list_init(&image->unusable_pages);
    if (copy_from_user_space(image->segments, user_segments, count * sizeof(image_segment))) return -efault;
    image->segment_count = count;
    // Ends are summed in 64 bits: a segment reaching past 4 GB must not wrap to a small end.
    for (u32 i = 0; i < count; i++) {
        const image_segment& s = image->segments[i];
        u64 end = seg_end(s);
        if ((s.dest | end) & (page_size - 1) || end >= 0xffffffffull) return -eaddrnotavail;
    }
    for (u32 i = 0; i < count; i++)
        for (u32 j = 0; j < i; j++) {
            const image_segment &a = image->segments[i], &b = image->segments[j];
            if (seg_end(a) > b.dest && a.dest < seg_end(b)) return -einval;
        }
    for (u32 i = 0; i < count; i++)
        if (image->segments[i].buffer_size > image->segments[i].mem_size) return -einval;
    return 0;
}

int image_crash_checks(const kernel_image_record* image) {
    const crash_range r = crash_reserved_range;
    if (!r.end || image->start < r.start || image->start > r.end) return -eaddrnotavail;
    for (u32 i = 0; i < image->segment_count; i++) {
        const image_segment& s = image->segments[i];
        if (s.dest < r.start || seg_end(s) > r.end + 1) return -eaddrnotavail;
    }
    return 0;
}

page_record* image_control_pages_alloc(kernel_image_record* image, unsigned order) {
    u64 size = u64(page_size) << order;
    if (image->type == image_type_crash) {
        const crash_range r = crash_reserved_range;
        u64 start = (image->control_page_next + size - 1) & ~(size - 1);
        while (start + size - 1 <= r.end && start + size - 1 <= control_addr_limit) {
            u64 end = start + size;
            bool moved = false;
            for (u32 i = 0; i < image->segment_count; i++) {
                const image_segment& s = image->segments[i];
                if (end > s.dest && start < seg_end(s)) {
                    start = (seg_end(s) + size - 1) & ~(size - 1);
                    moved = true;
                    break;
                }
            }
            if (moved) continue;
            image->control_page_next = end;
            return pfn_to_page(u32(start >> page_shift));
        }
        return nullptr;
    }
    list_node extra;
    list_init(&extra);
    page_record* chosen = nullptr;
    while (page_record* p = image_pages->alloc(order)) {
        p->private_word = order;
        u32 pfn = page_to_pfn(p);
        u64 phys = page_phys(p);
        if (pfn + (1u << order) <= control_pfn_limit && !is_destination_range(image, phys, phys + size)) {
            list_add(&p->link, &image->control_pages);
            chosen = p;
            break;
        }
        list_add(&p->link, &extra);
    }
    page_list_release(&extra);
    return chosen;
}

page_record* image_page_for_destination(kernel_image_record* image, u32 dest) {
    list_for_each(n, &image->dest_pages) {
        page_record* p = list_entry(n, page_record, link);
        if (page_phys(p) == dest) {
            list_del_init(&p->link);
            return p;
        }
    }
    for (;;) {
        page_record* p = image_pages->alloc(0);
        if (!p) return nullptr;
        p->private_word = 0;
        u64 phys = page_phys(p);
        if (phys >> 32) {
            list_add(&p->link, &image->unusable_pages);
            continue;
        }
        if (phys == dest || !is_destination_range(image, phys, phys + page_size)) return p;
        // Someone's destination: when a source page already waits to go there, this page takes
        // its contents and its place, and the old source page (never a destination) serves.
        if (u32* old = destination_used(image, u32(phys))) {
            page_record* old_page = pfn_to_page(*old >> page_shift);
            memcpy(page_words(p), page_words(old_page), page_size);
            *old = u32(phys) | (*old & 0xfffu);
            return old_page;
        }
        list_add(&p->link, &image->dest_pages);
    }
}

int image_entry_add(kernel_image_record* image, u32 entry) {
    if (image->entry == image->last_entry) {
        page_record* p = image_page_for_destination(image, no_destination);
        if (!p) return -enomem;
        u32* words = page_words(p);
        memset(words, 0, page_size);
        *image->entry = u32(page_phys(p)) | image_entry_indirection;
        image->entry = words;
        image->last_entry = words + image_entries_per_page - 1;
    }
    *image->entry++ = entry;
    *image->entry = 0;
    return 0;
}

int image_segment_load(kernel_image_record* image, const image_segment* segment) {
    const u8* from = static_cast<const u8*>(segment->buffer);
    u32 left = segment->buffer_size;
    u32 addr = segment->dest & ~(page_size - 1);
    if (image->type == image_type_crash) {
        for (u32 done = 0; done < segment->mem_size; done += page_size, addr += page_size) {
            u8* to = static_cast<u8*>(phys_to_virt(addr));
            u32 n = left < page_size ? left : page_size;
            memset(to + n, 0, page_size - n);
            if (copy_from_user_space(to, from, n)) return -efault;
            from += n;
            left -= n;
        }
        return 0;
    }
    if (int err = image_entry_add(image, addr | image_entry_destination)) return err;
    image->destination = addr;
    for (u32 done = 0; done < segment->mem_size; done += page_size, addr += page_size) {
        page_record* p = image_page_for_destination(image, addr);
        if (!p) return -enomem;
        // On the list first, so that a failed copy leaves nothing for the caller to free.
        memset(page_words(p), 0, page_size);
        if (int err = image_entry_add(image, u32(page_phys(p)) | image_entry_source)) {
            image_pages->free(p, 0);
            return err;
        }
        image->destination += page_size;
        u32 n = left < page_size ? left : page_size;
        if (copy_from_user_space(page_words(p), from, n)) return -efault;
        from += n;
        left -= n;
    }
    return 0;
}

int image_prepare(kernel_image_record* image, u8 type) {
    image->type = type;
    if (type == image_type_crash) {
        image->control_page_next = crash_reserved_range.start;
        image->control_code_page = image_control_pages_alloc(image, 0);
    } else {
        image->control_code_page = image_control_pages_alloc(image, 0);
        if (image->control_code_page) image->swap_page = image_control_pages_alloc(image, 0);
    }
    if (!image->control_code_page || (type != image_type_crash && !image->swap_page)) {
        log_printf(KERN_ERR "new kernel: no control page\n");
        return -enomem;
    }
    return 0;
}

void image_free(kernel_image_record* image) {
    if (!image) return;
    // The source pages and the pages of the list itself.
    page_record* ind = nullptr;
    for (u32* e = &image->head; *e && !(*e & image_entry_done);) {
        u32 v = *e;
        if (v & image_entry_indirection) {
            if (ind) image_pages->free(ind, 0);
            ind = pfn_to_page(v >> page_shift);
            e = page_words(ind);
            continue;
        }
        if (v & image_entry_source) image_pages->free(pfn_to_page(v >> page_shift), 0);
        e++;
    }
    if (ind) image_pages->free(ind, 0);
    replacement_kernel_cleanup(image);
    page_list_release(&image->control_pages);
    page_list_release(&image->dest_pages);
    page_list_release(&image->unusable_pages);
    object_free(image);
}

}  // namespace kern
