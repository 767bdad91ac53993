// Listing directories. A plain directory is read block by block with the position as a
// byte offset. An indexed (or one-block, which may become indexed) directory is read in hash
// order with the position derived from the name hash, so a listing stays stable while leaves
// split under it: the names of one or more leaves are gathered into a per-open-file tree
// ordered by (major, minor) hash and handed out from there.
//
//   position = major hash >> 1; end of directory = 0x7FFFFFFF
#include "base/lib/rbtree.h"
#include "base/lib/string.h"
#include "extfs/ext2/e2_dir_page.h"
#include "extfs/shared/ext_dir.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

constexpr s64 end32 = 0x7FFFFFFF;
constexpr s64 end64 = 0x7FFFFFFFFFFFFFFF;
constexpr u32 hash_none = 0xFFFFFFFF;

struct ext_dir_cached_name {
    u32 hash;
    u32 minor;
    rbtree_node link;
    ext_dir_cached_name* chain;  // names of the same major and minor hash
    u32 inode;
    u8 name_len;
    u8 file_type;
    char name[];
};

struct ext_dir_cursor {
    rbtree_root tree;
    rbtree_node* current;
    ext_dir_cached_name* pending;  // rest of a chain the reader had no room for
    s64 last_position;
    u32 hash;
    u32 minor;
    u32 next_hash;
};

// Positions: 32-bit readers get the major hash halved; 64-bit ones (when the volume offers
// them) the halved major hash above the minor hash.
//
//   32-bit: position = major >> 1                 end 0x7FFFFFFF
//   64-bit: position = (major >> 1) << 32 | minor  end 0x7FFFFFFFFFFFFFFF
bool wide(const ext_dir_volume* v, const open_file* file) {
    return v->wide_cookies && (file->mode & ext_dir_open_hash64) && !(file->mode & ext_dir_open_hash32);
}
s64 hash_to_position(bool w, u32 hash, u32 minor) {
    return w ? s64((u64(hash >> 1) << 32) | minor) : s64(hash >> 1);
}
u32 position_to_hash(bool w, s64 pos) { return w ? u32((u64(pos) >> 32) << 1) : u32(u64(pos) << 1); }
u32 position_to_minor(bool w, s64 pos) { return w ? u32(u64(pos)) : 0; }
u32 block_size(inode_record* dir) { return dir->sb->block_size; }

void tree_free(ext_dir_cursor* c) {
    rbtree_node* n = c->tree.node;
    while (n) {
        if (n->left) {
            n = n->left;
            continue;
        }
        if (n->right) {
            n = n->right;
            continue;
        }
        rbtree_node* parent = rbtree_parent(n);
        if (parent) {
            if (parent->left == n)
                parent->left = nullptr;
            else
                parent->right = nullptr;
        }
        ext_dir_cached_name* name = rbtree_entry(n, ext_dir_cached_name, link);
        while (name) {
            ext_dir_cached_name* next = name->chain;
            object_free(name);
            name = next;
        }
        n = parent;
    }
    c->tree.node = nullptr;
    c->current = nullptr;
    c->pending = nullptr;
}

int name_store(ext_dir_cursor* c, u32 hash, u32 minor, const e4_disk_dir_entry* e) {
    auto* n = static_cast<ext_dir_cached_name*>(sized_alloc(sizeof(ext_dir_cached_name) + e->name_len + 1u, alloc_kernel | alloc_zero));
    if (!n)
        return -enomem;
    n->hash = hash;
    n->minor = minor;
    n->inode = e->inode;
    n->name_len = e->name_len;
    n->file_type = e->file_type;
    memcpy(n->name, e->name, e->name_len);
    rbtree_node** link = &c->tree.node;
    rbtree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        ext_dir_cached_name* t = rbtree_entry(parent, ext_dir_cached_name, link);
        if (hash == t->hash && minor == t->minor) {
            n->chain = t->chain;
            t->chain = n;
            return 0;
        }
        bool left = hash < t->hash || (hash == t->hash && minor < t->minor);
        link = left ? &parent->left : &parent->right;
    }
    rbtree_link_node(&n->link, parent, link);
    rbtree_insert_fixup(&n->link, &c->tree);
    return 0;
}

// Stores the block's live names at or above the start pair; the count, or an error. A block
// that fails the check was reported and holds nothing that can be listed.
int leaf_to_tree(const ext_dir_volume* v, ext_dir_cursor* c, inode_record* dir, u32 block, const e3_hash_info* base,
                 u32 start, u32 start_minor) {
    int err = 0;
    block_buffer* b = ext_dir_block_read(v, nullptr, dir, block, 0, &err);
    if (!b)
        return err == -eio ? 0 : err;
    const u8* p = ext_dir_bytes(b);
    u32 bs = block_size(dir);
    int count = 0;
    for (u32 off = 0; off + ext_dir_entry_header <= bs; off += e2_dir_entry_at(p, off)->rec_len) {
        const e4_disk_dir_entry* e = e2_dir_entry_at(p, off);
        if (!e->inode)
            continue;
        e3_hash_info h = *base;
        e3_name_hash(e->name, e->name_len, &h);
        if (h.major < start || (h.major == start && h.minor < start_minor))
            continue;
        if ((err = name_store(c, h.major, h.minor, e))) {
            buffer_release(b);
            return err;
        }
        ++count;
    }
    buffer_release(b);
    return count;
}

// The names of the leaves from the start hash on: the count (0: nothing left), or an error
// (ext_hidx_broken when the index cannot be used).
int fill_tree(const ext_dir_volume* v, ext_dir_cursor* c, inode_record* dir, u32 start, u32 start_minor,
              u32* next_hash) {
    if (!(__atomic_load_n(v->ops->flags(dir), __ATOMIC_RELAXED) & ext_iflag_index)) {
        e3_hash_info h = ext_hidx_default_info(v);
        *next_hash = hash_none;
        return leaf_to_tree(v, c, dir, 0, &h, start, start_minor);
    }
    e3_hash_info h{start, start_minor, 0, nullptr};
    ext_hidx_path path{};
    int err = 0;
    ext_hidx_frame* f = ext_hidx_descend(v, nullptr, dir, &h, &path, &err);
    if (!f)
        return err;
    int count = 0;
    // "." and ".." live in the root, at hashes 0 and 2.
    block_buffer* root = path.frames[0].buffer;
    const e4_disk_dir_entry* dot = e2_dir_entry_at(ext_dir_bytes(root), 0);
    if (!start && !start_minor) {
        if ((err = name_store(c, 0, 0, dot)))
            goto out;
        ++count;
    }
    if (start < 2 || (start == 2 && !start_minor)) {
        if ((err = name_store(c, 2, 0, e2_dir_entry_at(ext_dir_bytes(root), dot->rec_len))))
            goto out;
        ++count;
    }
    for (;;) {
        int r = leaf_to_tree(v, c, dir, ext_hidx_block(f->at), &h, start, start_minor);
        if (r < 0) {
            err = r;
            goto out;
        }
        count += r;
        u32 hash = hash_none;
        r = ext_hidx_next_block(v, dir, ext_hidx_step_always, &path, &hash);
        *next_hash = hash;
        if (r < 0) {
            err = r;
            goto out;
        }
        f = &path.frames[path.depth - 1];
        if (r == 0) {
            *next_hash = hash_none;
            break;
        }
        if (count && !(hash & ext_hidx_continued))
            break;
    }
out:
    ext_hidx_frames_release(&path);
    return err ? err : count;
}

// Hands out a chain of names, all at the position of the chain's hashes; 1 when the reader
// refused one (kept as pending).
int chain_fill(const ext_dir_volume* v, open_file* file, ext_dir_cursor* c, ext_dir_cached_name* n, void* context,
               dir_fill_fn fill) {
    bool types = v->disk->incompat_features & ext_incompat_filetype;
    s64 pos = hash_to_position(wide(v, file), n->hash, n->minor);
    for (; n; n = n->chain) {
        u32 type = types ? ext_dir_type_of_file_type(n->file_type) : 0;
        if (fill(context, n->name, n->name_len, pos, n->inode, type)) {
            file->position = pos;
            c->pending = n;
            return 1;
        }
    }
    return 0;
}

// Moves the cursor past the current node; 1 when the listing ended.
int cursor_step(const ext_dir_volume* v, open_file* file, ext_dir_cursor* c) {
    c->current = rbtree_next(c->current);
    if (c->current) {
        ext_dir_cached_name* n = rbtree_entry(c->current, ext_dir_cached_name, link);
        c->hash = n->hash;
        c->minor = n->minor;
        return 0;
    }
    if (c->next_hash == hash_none) {
        file->position = ext_dir_hash_end(v, file);
        return 1;
    }
    c->hash = c->next_hash;
    c->minor = 0;
    return 0;
}

int hash_order_read(const ext_dir_volume* v, open_file* file, void* context, dir_fill_fn fill) {
    inode_record* dir = file->inode;
    bool w = wide(v, file);
    auto* c = static_cast<ext_dir_cursor*>(file->private_data);
    if (!c) {
        c = static_cast<ext_dir_cursor*>(sized_alloc(sizeof(ext_dir_cursor), alloc_kernel | alloc_zero));
        if (!c)
            return -enomem;
        c->hash = position_to_hash(w, file->position);
        c->minor = position_to_minor(w, file->position);
        c->last_position = file->position;
        file->private_data = c;
    }
    if (file->position == ext_dir_hash_end(v, file))
        return 0;
    if (file->position != c->last_position) {
        // A seek: start over from the hash the position names.
        tree_free(c);
        c->hash = position_to_hash(w, file->position);
        c->minor = position_to_minor(w, file->position);
    }
    int err = 0;
    if (c->pending) {
        ext_dir_cached_name* n = c->pending;
        c->pending = nullptr;
        if (chain_fill(v, file, c, n, context, fill))
            goto done;
        if (cursor_step(v, file, c))
            goto done;
    } else if (!c->current) {
        c->current = rbtree_first(&c->tree);
    }
    for (;;) {
        if (!c->current || file->version != dir->version) {
            tree_free(c);
            file->version = dir->version;
            int r = fill_tree(v, c, dir, c->hash, c->minor, &c->next_hash);
            if (r < 0) {
                err = r;
                break;
            }
            if (r == 0) {
                file->position = ext_dir_hash_end(v, file);
                break;
            }
            c->current = rbtree_first(&c->tree);
        }
        ext_dir_cached_name* n = rbtree_entry(c->current, ext_dir_cached_name, link);
        c->hash = n->hash;
        c->minor = n->minor;
        if (chain_fill(v, file, c, n, context, fill))
            break;
        if (cursor_step(v, file, c))
            break;
    }
done:
    c->last_position = file->position;
    return err;
}

int linear_read(const ext_dir_volume* v, open_file* file, void* context, dir_fill_fn fill) {
    inode_record* dir = file->inode;
    u32 bits = v->block_bits, bs = block_size(dir);
    bool types = v->disk->incompat_features & ext_incompat_filetype;
    int quiet = 0;
    while (file->position < inode_size_read(dir)) {
        s64 pos = file->position;
        u64 n = u64(pos) >> bits;
        u32 offset = u32(pos & (bs - 1));
        int err = 0;
        block_buffer* b = ext_dir_block_read(v, nullptr, dir, n, quiet, &err);
        if (!b) {
            // Skip what cannot be read (reported once a call): the names of the other blocks
            // are still listed.
            quiet = 1;
            file->position = s64(n + 1) << bits;
            continue;
        }
        const u8* p = ext_dir_bytes(b);
        if (file->version != dir->version) {
            // The directory changed since the last call: start at an entry boundary.
            if (offset)
                offset = e2_dir_offset_revalidate(p, offset, bs);
            file->version = dir->version;
        }
        while (offset + ext_dir_rec_len(1) <= bs) {
            const e4_disk_dir_entry* e = e2_dir_entry_at(p, offset);
            if (e->inode) {
                u32 type = types ? ext_dir_type_of_file_type(e->file_type) : 0;
                if (fill(context, e->name, e->name_len, (s64(n) << bits) + offset, e->inode, type)) {
                    file->position = (s64(n) << bits) + offset;
                    buffer_release(b);
                    return 0;
                }
            }
            offset += e->rec_len;
        }
        buffer_release(b);
        file->position = s64(n + 1) << bits;
    }
    return 0;
}

// Hash order for an indexed directory, and for a one-block one (it may become indexed while
// it is read: the positions stay the same hashes).
bool hash_order(const ext_dir_volume* v, inode_record* dir) {
    if (!ext_dir_feature_index(v))
        return false;
    return (__atomic_load_n(v->ops->flags(dir), __ATOMIC_RELAXED) & ext_iflag_index) ||
           ext_dir_blocks(v, dir) == 1;
}

}  // namespace

s64 ext_dir_hash_end(const ext_dir_volume* v, const open_file* file) { return wide(v, file) ? end64 : end32; }

int ext_dir_entries_read(const ext_dir_volume* v, open_file* file, void* context, dir_fill_fn fill) {
    inode_record* dir = file->inode;
    if (hash_order(v, dir)) {
        int r = hash_order_read(v, file, context, fill);
        if (r != ext_hidx_broken)
            return r;
        // Only in memory: the next change decides what the disk keeps. The listing starts
        // over in block order.
        __atomic_fetch_and(v->ops->flags(dir), ~ext_iflag_index, __ATOMIC_RELAXED);
        ext_dir_release(dir, file);
        file->position = 0;
    }
    return linear_read(v, file, context, fill);
}

s64 ext_dir_seek(const ext_dir_volume* v, open_file* file, s64 offset, int whence) {
    if (!hash_order(v, file->inode))
        return seek_generic(file, offset, whence);
    s64 end = ext_dir_hash_end(v, file);
    if (whence == seek_end) {
        if (offset > 0)
            return -einval;
        offset += end;
        whence = seek_set;
    }
    return seek_with_size_limit(file, offset, whence, end);
}

int ext_dir_release(inode_record*, open_file* file) {
    auto* c = static_cast<ext_dir_cursor*>(file->private_data);
    if (c) {
        tree_free(c);
        object_free(c);
        file->private_data = nullptr;
    }
    return 0;
}

}  // namespace kern
