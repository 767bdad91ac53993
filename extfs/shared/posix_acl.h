#pragma once
// POSIX access-control lists: the in-memory record, the well-formedness rules, the mapping to
// and from the permission bits, the access check the path walk calls, and the version-2
// attribute form in which lists cross the attribute calls.
//
//   owner [named users, rising ids] owning group [named groups, rising ids] [mask] others
//
// Records are immutable once an inode publishes them: changes are made on a copy, and the
// last reference frees a record only after a grace period (lockless path walks read them).
// Publishing seals a record: a summary word (the owner's, owning group's, mask's and others'
// permissions and the named entries' counts) lets the access check skip the tag walk.
#include "base/types.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

struct credentials;
struct inode_record;

constexpr u16 pacl_user_obj = 0x01;
constexpr u16 pacl_user = 0x02;
constexpr u16 pacl_group_obj = 0x04;
constexpr u16 pacl_group = 0x08;
constexpr u16 pacl_mask = 0x10;
constexpr u16 pacl_other = 0x20;
constexpr u32 pacl_undefined_id = 0xFFFFFFFF;
constexpr u32 pacl_wire_version = 2;

struct pacl_entry {
    u16 tag;
    u16 perm;
    u32 id;
};
static_assert(sizeof(pacl_entry) == 8);

struct pacl_record {
    u32 refs;      // atomic
    u32 reserved;  // with refs, the grace-period link once the record goes
    u32 count;
    u32 summary;   // atomic; 0 until sealed, and on a list the check has to walk
    pacl_entry entries[];
};

void pacl_record_init(pacl_record* acl, u32 count);
pacl_record* pacl_record_alloc(u32 count, allocation_flags flags);
pacl_record* pacl_record_dup(const pacl_record* acl, allocation_flags flags);
pacl_record* pacl_from_permission_bits(u16 mode, allocation_flags flags);  // or -12
int pacl_well_formed(const pacl_record* acl);
// Fills the summary of a finished record before an inode publishes it (or again: the same
// word). A list that is not well formed, or has too many named entries, is left to the walk.
void pacl_seal(pacl_record* acl);
// 0 when the list says no more than the mode, 1 when it says more, -22; *mode (optional)
// gets the permission bits it implies.
int pacl_mode_equivalent(const pacl_record* acl, u16* mode);
// A new inode's access list from its directory's default list (released; *acl the copy).
int pacl_inherit(pacl_record** acl, allocation_flags flags, u16* mode);
// The list after a mode change (released; *acl the copy, or null on failure).
int pacl_mode_apply(pacl_record** acl, allocation_flags flags, u16 mode);
// The wire form: its size (a null buffer asks for it), or -34.
int pacl_wire_encode(const pacl_record* acl, void* buffer, u32 size);
// A list, null for none, or -22, -95, -12.
pacl_record* pacl_wire_decode(const void* value, u32 size);

// 0 when the list grants the mask, -13 when it denies it, -5 for a malformed list. The path
// walk takes -11 for "no list applies" before it calls here.
int pacl_check_access(inode_record* inode, void* list, int mask);
// The same for the running task whose credentials the caller has read already.
int pacl_check_access_as(const credentials* c, inode_record* inode, const void* list, int mask);
// References on a cached list.
void* pacl_hold(void* list);
void pacl_release(void* list);

}  // namespace kern
