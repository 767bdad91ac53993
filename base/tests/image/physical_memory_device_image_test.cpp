// /dev/mem from user space (the boot with "test.rootmount"): /bin/physmem_probe reads the VGA
// ROM's signature, maps its page, peeks it through its own memory file, and is refused RAM,
// positions past the physical width and, without the capability, the open.
#include "base/image_test.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(physmem_probe_reads_and_maps_the_vga_rom_and_is_refused_ram) {
    if (!image_booted_with("test.rootmount")) return;
    static const char* const argv[] = {"/bin/physmem_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/physmem_probe", argv, envp), 42 << 8);
}

}  // namespace kern
