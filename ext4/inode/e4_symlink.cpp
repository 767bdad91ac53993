// Fast symbolic links: reading the inode ended the text with a zero inside the map words, so
// the walk and readlink take it from there.
#include "ext4/inode/e4_symlink.h"

#include "ext4/inode/e4_inode.h"
#include "ext4/xattr/e4_xattr.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/xattr_generic.h"

namespace kern {

void* e4_symlink_fast_follow(direntry* entry, void* state) {
    auto* s = static_cast<lookup_state*>(state);
    s->saved_names[s->depth] = reinterpret_cast<char*>(e4_i(entry->inode)->block_map);
    return nullptr;
}

namespace {

int fast_readlink(direntry* entry, char* user_buffer, int length) {
    return int(link_readlink_generic(entry, user_buffer, length));
}

}  // namespace

const inode_ops e4_fast_symlink_inode_ops = {
    .follow_link = e4_symlink_fast_follow,
    .read_link = fast_readlink,
    .setattr = e4_attr_change,
    .getattr = e4_attr_fetch,
    .set_xattr = xattr_generic_set,
    .get_xattr = xattr_generic_get,
    .list_xattr = e4_xattr_names_list,
    .remove_xattr = xattr_generic_remove,
};

}  // namespace kern
