// ext3's part of the access-control lists (the lists themselves are extfs/ext_acl.*): their
// transactions, and the new inode's security labels.
#include "extfs/ext3/e3_acl.h"


namespace kern {

namespace {

constexpr s32 acl_credits = 12;

}  // namespace

int e3_acl_transact(inode_record* inode, u32 type, pacl_record* acl) {
    int retries = 0, err;
    do {
        journal1_handle* h = e3_handle_start(inode->sb, acl_credits);
        if (is_err(h))
            return int(ptr_err(h));
        err = ext_acl_set(h, inode, type, acl);
        int e = e3_handle_stop("e3_acl_set", h);
        err = err ? err : e;
    } while (err == -enospc && e3_retry_alloc_check(inode->sb, &retries));
    return err;
}

int e3_acl_init(journal1_handle* h, inode_record* inode, inode_record* dir) { return ext_acl_init(h, inode, dir); }

int e3_acl_mode_apply(inode_record* inode) { return ext_acl_mode_apply(inode); }

int e3_security_init(journal1_handle* h, inode_record* inode, inode_record* dir, const char*) {
    return ext_xattr_security_init(h, inode, dir);
}

}  // namespace kern
