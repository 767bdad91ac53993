// The attribute record as the open call takes it from user memory, and the checks on its bits
// and on the permission it asks for.
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "trace/perf/pmc.h"

namespace kern {

namespace {

// The caller learns the size we know.
int too_big(const void* user_attr) {
    void* size_word = reinterpret_cast<u8*>(const_cast<void*>(user_attr)) + 4;
    int rc = user_write_4(size_word, pmc_attr_size);
    return rc ? rc : -7;
}

}  // namespace

int event_attr_fetch(pmc_attributes* attr, const void* user_attr) {
    if (!user_range_ok(user_attr, pmc_attr_size_old)) return -14;
    u32 size = 0;
    const u8* base = static_cast<const u8*>(user_attr);
    if (int rc = user_read_4(base + 4, &size)) return rc;
    if (size == 0) size = pmc_attr_size_old;
    if (size > pmc_attr_size_max || size < pmc_attr_size_old) return too_big(user_attr);
    if (size > pmc_attr_size) {
        // A newer program's record: we accept it only when nothing past what we know is set.
        for (u32 at = pmc_attr_size; at < size; at++) {
            u8 b = 0;
            if (int rc = user_read_1(base + at, &b)) return rc;
            if (b) return too_big(user_attr);
        }
    }
    memset(attr, 0, sizeof(*attr));
    if (copy_from_user_space(attr, user_attr, size < pmc_attr_size ? size : pmc_attr_size)) return -14;
    attr->record_size = size;
    return 0;
}

int event_attr_check(pmc_attributes* attr, int pid, int cpu, u32 flags) {
    if (flags & ~open_flags_all) return -22;
    if (attr->flags & ~pmc_flags_all) return -22;
    if (attr->sample_content & ~sample_content_all) return -22;
    if (attr->read_layout & ~read_layout_all) return -22;
    bool admin = event_paranoia <= 1 || capability_check(capability_sys_admin);
    if (attr->sample_content & sample_branches) {
        u64 f = attr->branch_filter;
        if (f & ~branch_filter_all) return -22;
        if (!(f & branch_kinds)) return -22;
        if ((f & (branch_kernel | branch_hypervisor)) && !admin) return -13;
        if (!(f & branch_privileges)) {
            if (!(attr->flags & pmc_skip_kernel)) f |= branch_kernel;
            if (!(attr->flags & pmc_skip_user)) f |= branch_user;
            if (!(attr->flags & pmc_skip_hypervisor)) f |= branch_hypervisor;
            attr->branch_filter = f;
        }
    }
    if (!(attr->flags & pmc_skip_kernel) && !admin) return -13;
    if ((attr->flags & pmc_by_frequency) && attr->period_or_frequency > u64(event_max_sample_rate)) return -22;
    if ((flags & open_control_group) && (pid == -1 || cpu == -1)) return -22;
    return 0;
}

}  // namespace kern
