#pragma once
// Handing the machine to a loaded image: identity tables for the control page, the copy of the
// relocation code into it, the jump; and the crash shut-down that quiets the machine first.
#include "base/types.h"

namespace kern {

struct kernel_image_record;
struct page_record;
struct register_frame;

constexpr u32 relocate_code_size = 2048;
// Control page offsets the relocation code keeps its state at.
constexpr u32 control_saved_sp = 0x800;
constexpr u32 control_identity_table = 0x814;
constexpr u32 control_swap_page = 0x818;
constexpr u32 control_head = 0x81c;
constexpr u32 control_physical_entry = 0x7d;
constexpr u32 control_virtual_return = 0x129;

// Which of the image's five table pages is which.
enum : int { table_top = 0, table_middle_virt = 1, table_leaf_virt = 2, table_middle_phys = 3, table_leaf_phys = 4 };

int replacement_kernel_prepare(kernel_image_record* image);
void replacement_kernel_cleanup(kernel_image_record* image);
void identity_table_set_one(page_record* top, page_record* middle, page_record* leaf, u32 virt, u32 phys);
// The four words the relocation code gets: control page physical and virtual, identity table,
// swap page (left as it is for a crash image).
void replacement_handover_fill(const kernel_image_record* image, u32 list[4]);
void replacement_kernel_jump(kernel_image_record* image);
void crash_shutdown_native(register_frame* frame);
void crash_info_arch_append();

extern u8 crash_in_progress;

}  // namespace kern
