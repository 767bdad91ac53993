#pragma once
// The eight channels of the legacy ISA DMA controllers, claimed by name so that two drivers
// never share one, and the listing of the claimed ones.
#include "base/types.h"

namespace kern {

struct inode_record;
struct open_file;
struct text_iterator;
struct file_ops;

constexpr u32 isa_dma_channel_count = 8;

struct isa_dma_channel {
    u32 busy;           // 0 or 1, changed only by atomic exchange
    const char* owner;  // stored after the claim won the channel; null until then
};

extern isa_dma_channel isa_dma_channels[isa_dma_channel_count];

// 0, -22 for a channel above 7, -16 when it is taken.
int isa_dma_claim(u32 channel, const char* owner);
// A bad channel or a free one is logged and nothing changes.
void isa_dma_release(u32 channel);

int isa_dma_list_show(text_iterator* it, void* unused);
int isa_dma_list_open(inode_record* inode, open_file* file);
extern const file_ops isa_dma_list_ops;

}  // namespace kern
