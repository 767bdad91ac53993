// The network array form of access lists. A three-entry list goes out with a mask equal to
// the owning group's bits, and such a mask is dropped again coming in.
#include "extfs/shared/netacl.h"

#include "base/lib/sort.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

// Moves an access list between a pacl_record and an xdr_buf, as a count word followed by an XDR
// array of 12-byte elements. netacl_encode and netacl_decode deal with the count, the limit and
// the mask, and the XDR array code calls back for the single elements. A context on the stack
// carries what a callback needs: the inode and list going out, the record being built coming in.
// Decoding sorts once the array is complete, because the mask test looks at fixed positions.
struct encode_context {
    inode_record* inode;
    const pacl_record* acl;
    u32 type_flag;
};

void put_word(u8* p, u32 w) {
    p[0] = u8(w >> 24);
    p[1] = u8(w >> 16);
    p[2] = u8(w >> 8);
    p[3] = u8(w);
}
u32 get_word(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }

// The owner's and owning group's entries name no id, so the inode's ids go out for them; a mask or
// others entry sends 0.
int netacl_entry_encode(xdr_array_desc* d, void* element, u32 index) {
    auto* c = static_cast<encode_context*>(d->context);
    const pacl_entry& e = c->acl->entries[index];
    u32 id = 0;
    if (e.tag == pacl_user_obj)
        id = c->inode->owner;
    else if (e.tag == pacl_group_obj)
        id = c->inode->group;
    else if (e.tag == pacl_user || e.tag == pacl_group)
        id = e.id;
    u8* p = static_cast<u8*>(element);
    put_word(p, e.tag | c->type_flag);
    put_word(p + 4, id);
    put_word(p + 8, e.perm & 7u);
    return 0;
}

struct decode_context {
    pacl_record* acl;
};

int netacl_entry_decode_alloc(xdr_array_desc* d, void* element, u32 index) {
    auto* c = static_cast<decode_context*>(d->context);
    // The record is allocated at the first element, when the array length is known, so an empty
    // array leaves the list null. Testing the length first keeps a count from the wire from asking
    // for a huge record.
    if (!c->acl) {
        if (d->array_len > netacl_max_entries)
            return -einval;
        c->acl = pacl_record_alloc(d->array_len, alloc_kernel);
        if (!c->acl)
            return -enomem;
    }
    const u8* p = static_cast<const u8*>(element);
    u32 type = get_word(p) & ~netacl_default_flag;
    u32 id = get_word(p + 4);
    u32 perm = get_word(p + 8);
    pacl_entry& e = c->acl->entries[index];
    if (type < 1 || type > 32)
        return -einval;
    switch (type) {
    case pacl_user_obj:
    case pacl_user:
    case pacl_group_obj:
    case pacl_group:
    case pacl_other:
        if (perm & ~7u)
            return -einval;
        break;
    // Extra bits in a mask are cut off, while in the other entries they fail the decode.
    case pacl_mask:
        perm &= 7;
        break;
    default:
        return -einval;
    }
    e = {u16(type), u16(perm), id};
    return 0;
}

// Tag values rise in the order pacl_well_formed expects, from 0x01 for the owner to 0x20 for
// others. Ids are compared, not subtracted, since a u32 difference need not fit an int.
int entry_compare(const void* x, const void* y) {
    const auto* a = static_cast<const pacl_entry*>(x);
    const auto* b = static_cast<const pacl_entry*>(y);
    if (a->tag != b->tag)
        return a->tag < b->tag ? -1 : 1;
    return a->id < b->id ? -1 : a->id > b->id ? 1 : 0;
}

}  // namespace

int netacl_encode(xdr_buf* buf, u32 offset, inode_record* inode, const pacl_record* acl, bool entries,
                  u32 type_flag) {
    u32 n = 0;
    // Three entries count as four because of the mask added below. The count word says so even
    // when `entries` is false and the array goes out empty.
    if (acl && acl->count)
        n = acl->count < 4 ? 4 : acl->count;
    if (n > netacl_max_entries)
        return -einval;
    if (xdr_buf_word_write(buf, offset, n))
        return -einval;
    // A minimal list goes out with the mask the group bits imply.
    pacl_entry four[4];
    alignas(pacl_record) u8 store[sizeof(pacl_record) + sizeof four];
    pacl_record* sent = const_cast<pacl_record*>(acl);
    if (entries && acl && acl->count == 3) {
        sent = reinterpret_cast<pacl_record*>(store);
        pacl_record_init(sent, 4);
        const pacl_entry* g = nullptr;
        for (u32 i = 0; i < 3; ++i)
            if (acl->entries[i].tag == pacl_group_obj)
                g = &acl->entries[i];
        sent->entries[0] = acl->entries[0];
        sent->entries[1] = acl->entries[1];
        // Third place keeps the tags rising: permissions 6, 4, 0 go out as 6, 4, mask 4, 0.
        sent->entries[2] = {pacl_mask, g ? g->perm : u16(0), pacl_undefined_id};
        sent->entries[3] = acl->entries[2];
    } else if (entries && acl && acl->count < 3) {
        return -einval;  // not a list any file system keeps
    }
    encode_context c{inode, sent, type_flag};
    xdr_array_desc d{12, entries ? n : 0, netacl_entry_encode, &c};
    int err = xdr_buf_array_encode(buf, offset + 4, &d);
    if (err)
        return err;
    return int(8 + 12 * d.array_len);
}

int netacl_decode(const xdr_buf* buf, u32 offset, u32* count, pacl_record** acl_out) {
    u32 n = 0;
    if (xdr_buf_word_read(buf, offset, &n) || n > netacl_max_entries)
        return -einval;
    decode_context c{nullptr};
    xdr_array_desc d{12, 0, acl_out ? netacl_entry_decode_alloc : nullptr, &c};
    int err = xdr_buf_array_decode(buf, offset + 4, &d);
    if (!err && d.array_len > netacl_max_entries)
        err = -einval;
    if (err) {
        pacl_release(c.acl);
        return err;
    }
    if (acl_out) {
        pacl_record* acl = c.acl;
        // The count word and the array's own length must agree.
        if (d.array_len != n) {
            pacl_release(acl);
            return -einval;
        }
        if (acl) {
            sort_array(acl->entries, acl->count, sizeof(pacl_entry), entry_compare, nullptr);
            for (u32 i = 0; i < acl->count; ++i) {
                pacl_entry& e = acl->entries[i];
                // The wire may carry real ids here, as the encoder sends the owner's; in memory
                // these entries hold the undefined id.
                if (e.tag != pacl_user && e.tag != pacl_group)
                    e.id = pacl_undefined_id;
            }
            // Four sorted entries with these tags leave no room for a named one, so an equal mask
            // limits nothing. A mask of 4 beside a group of 6 does, and stays.
            if (acl->count == 4 && acl->entries[2].tag == pacl_mask &&
                acl->entries[1].tag == pacl_group_obj && acl->entries[2].perm == acl->entries[1].perm) {
                acl->entries[2] = acl->entries[3];
                acl->count = 3;
            }
        }
        *acl_out = acl;
    }
    if (count)
        *count = n;
    return int(8 + 12 * d.array_len);
}

}  // namespace kern
