/*
 * Runs the boot steps for user address spaces in sequence and halts when the zero page cannot be
 * made.
 */
#include "memory/space/address_space_startup.h"

#include "base/log.h"
#include "memory/space/high_map.h"
#include "memory/space/pagetable.h"
#include "x86/paging/page_table.h"

namespace kern {

void address_space_startup() {
    pte_supported_bits_setup();
    if (zero_page_init()) panic_halt("address spaces: no zero page");
    tlb_flush_vectors_register();
    high_map_init();
}

}  // namespace kern
