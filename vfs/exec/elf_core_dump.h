#pragma once
// The ELF format's core-dump routine and the pieces a test can check alone.
#include "base/types.h"

namespace kern {

struct region_record;

// The dump routine of the ELF format (its parameters: core_dump_parameters): 1 when a dump
// was started, 0 when nothing was written.
int elf_core_dump_write(void* parameters);
// Bytes of the region that go into a dump under the filter bits: 0, a page or the whole region.
// gate: the space's gate region (dumped whole). *is_elf_header (may be null) is set when the
// answer depended on the region's first word.
u32 core_region_dump_size(const region_record* r, u32 filter, const region_record* gate, bool* is_elf_header);
// A note's bytes in the file: the 12-byte header, the name and the data, each padded to 4.
u32 core_note_size(const char* name, u32 data_size);

}  // namespace kern
