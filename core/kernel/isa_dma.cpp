// The ISA DMA channel registry. A claim wins the channel by exchanging its busy word and only
// then stores its name, so a listing running beside it can see a busy channel without one;
// a release forgets the name before it frees the channel, so a later claimant is never shown
// under the previous owner's name.
#include "core/kernel/isa_dma.h"

#include "base/init_calls.h"
#include "base/log.h"
#include "pseudofs/pifs.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

// Channel 4 links the second controller to the first: it is never free.
isa_dma_channel isa_dma_channels[isa_dma_channel_count] = {
    {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {1, "cascade"}, {0, nullptr}, {0, nullptr}, {0, nullptr},
};

int isa_dma_claim(u32 channel, const char* owner) {
    if (channel >= isa_dma_channel_count) return -einval;
    isa_dma_channel* c = &isa_dma_channels[channel];
    if (__atomic_exchange_n(&c->busy, 1u, __ATOMIC_ACQ_REL)) return -ebusy;
    __atomic_store_n(&c->owner, owner, __ATOMIC_RELEASE);
    return 0;
}

void isa_dma_release(u32 channel) {
    if (channel >= isa_dma_channel_count) {
        log_printf(KERN_ERR "isa dma: release of channel %u, which does not exist\n", channel);
        return;
    }
    isa_dma_channel* c = &isa_dma_channels[channel];
    __atomic_store_n(&c->owner, nullptr, __ATOMIC_RELEASE);
    if (!__atomic_exchange_n(&c->busy, 0u, __ATOMIC_ACQ_REL))
        log_printf(KERN_ERR "isa dma: release of free channel %u\n", channel);
}

int isa_dma_list_show(text_iterator* it, void*) {
    for (u32 i = 0; i < isa_dma_channel_count; i++) {
        const isa_dma_channel* c = &isa_dma_channels[i];
        if (!__atomic_load_n(&c->busy, __ATOMIC_ACQUIRE)) continue;
        const char* owner = __atomic_load_n(&c->owner, __ATOMIC_ACQUIRE);
        text_printf(it, "%2u: %s\n", i, owner ? owner : "(being claimed)");
    }
    return 0;
}

int isa_dma_list_open(inode_record*, open_file* file) { return text_single_open(file, isa_dma_list_show, nullptr); }

const file_ops isa_dma_list_ops = {
    .seek = text_seek, .read = text_read, .open = isa_dma_list_open, .release = text_single_release};

namespace {

int isa_dma_list_init() {
    return pifs_entry_make_with_data("dma", 0, nullptr, &isa_dma_list_ops, nullptr) ? 0 : -enomem;
}
KERN_INIT_CALL(isa_dma_list_init);

}  // namespace

}  // namespace kern
