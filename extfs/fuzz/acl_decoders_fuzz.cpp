// Fuzz target for the access-list decoders: the volume's compact form, the version-2 wire form
// of the attribute calls and the network array form (over a buffer split into head, page and
// tail). Byte 0 picks the decoder (bits 0-1) and, for the network form, where the page starts
// (the rest of the byte); the remaining bytes are the value. Every list a decoder gives back is
// checked by pacl_well_formed and must encode again to a value that decodes to the same list
// (the compact form to the very bytes it came from; a network list when it is well formed); a
// well-formed one also goes through the mode equivalence, inheritance, a mode change and the
// access check, each keeping it well formed, and a sealed copy must answer the check as the
// walk does. A crash, a sanitizer report or a broken round trip is a finding.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "extfs/ext3/e3_mount.h"
#include "extfs/shared/ext_acl.h"
#include "extfs/fuzz/e2_volume_device.h"
#include "extfs/shared/netacl.h"
#include "sched/rcu/rcu.h"
#include "vfs/objects/inode.h"

namespace {

using namespace kern;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

bool same(const pacl_record* a, const pacl_record* b) {
    return a->count == b->count && !std::memcmp(a->entries, b->entries, a->count * sizeof(pacl_entry));
}

// An inode of someone else than the caller.
inode_record someone_elses() {
    inode_record node{};
    node.owner = 1000;
    node.group = 100;
    return node;
}

// What a well-formed list must survive.
void exercise(const pacl_record* acl) {
    if (pacl_well_formed(acl))
        return;
    u16 mode = 0;
    if (pacl_mode_equivalent(acl, &mode) < 0)
        finding("a well-formed list has no mode");
    inode_record node = someone_elses();
    node.mode = inode_mode_regular | mode;
    int r = pacl_check_access(&node, const_cast<pacl_record*>(acl), 4);
    if (r != 0 && r != -eacces)
        finding("a well-formed list gave neither grant nor refusal");
    pacl_record* copy = pacl_record_dup(acl, alloc_kernel);
    pacl_seal(copy);
    for (int want = 0; copy && want < 8; ++want)
        if (pacl_check_access(&node, copy, want) != pacl_check_access(&node, const_cast<pacl_record*>(acl), want))
            finding("a sealed list answers otherwise than its walk");
    pacl_release(copy);
    copy = pacl_record_dup(acl, alloc_kernel);
    u16 m = 0664;
    if (copy && pacl_inherit(&copy, alloc_kernel, &m) >= 0 && pacl_well_formed(copy))
        finding("inheritance broke a list");
    pacl_release(copy);
    copy = pacl_record_dup(acl, alloc_kernel);
    if (copy && !pacl_mode_apply(&copy, alloc_kernel, 0751) && pacl_well_formed(copy))
        finding("a mode change broke a list");
    pacl_release(copy);
}

void compact(const u8* data, u32 size) {
    pacl_record* acl = ext_acl_from_disk(data, size);
    if (!acl || is_err(acl))
        return;
    exercise(acl);
    int need = ext_acl_to_disk(acl, nullptr, 0);
    if (need != int(size))
        finding("a decoded compact list asks for another size");
    std::vector<u8> out(size);
    if (ext_acl_to_disk(acl, out.data(), size) != need || std::memcmp(out.data(), data, size))
        finding("a compact list does not encode to the bytes it came from");
    pacl_release(acl);
}

void wire(const u8* data, u32 size) {
    pacl_record* acl = pacl_wire_decode(data, size);
    if (!acl || is_err(acl))
        return;
    exercise(acl);
    int need = pacl_wire_encode(acl, nullptr, 0);
    std::vector<u8> out(size_t(need > 0 ? need : 0));
    if (need != int(size) || pacl_wire_encode(acl, out.data(), u32(need)) != need)
        finding("a wire list encodes to another size");
    pacl_record* back = pacl_wire_decode(out.data(), u32(need));
    if (!back || is_err(back) || !same(acl, back))
        finding("a wire list does not come back");
    pacl_release(back);
    pacl_release(acl);
}

// The value across a head, one page and a tail, so words straddle the seams.
struct split {
    std::vector<u8> head, tail;
    alignas(4096) u8 page[4096];
    u8* pages[1] = {page};
    xdr_buf buf{};
    split(const u8* data, u32 size, u32 head_len, u32 page_base) {
        head_len = head_len < size ? head_len : size;
        u32 page_len = size - head_len < 4096 - page_base ? size - head_len : 4096 - page_base;
        head.assign(data, data + head_len);
        std::memcpy(page + page_base, data + head_len, page_len);
        tail.assign(data + head_len + page_len, data + size);
        tail.resize(tail.size() + 1);  // never an empty vector: a zero-length tail keeps an address
        buf = {head.data(), head_len, pages, page_base, page_len, tail.data(), size - head_len - page_len};
    }
};

void network(const u8* data, u32 size, u8 shape) {
    u32 head_len = (shape & 0x1c) >> 2;  // 0..7
    u32 page_base = 4096 - 1 - (shape >> 5) * 4;
    split s(data, size, head_len, page_base);
    u32 count = 0;
    pacl_record* acl = nullptr;
    int used = netacl_decode(&s.buf, 0, &count, &acl);
    if (used < 0) {
        if (acl)
            finding("a refused network list was handed out");
        return;
    }
    if (u32(used) > size)
        finding("the network decoder read past the value");
    if (!acl)
        return;
    exercise(acl);
    if (pacl_well_formed(acl)) {
        pacl_release(acl);  // a malformed list need not keep its shape through the mask rule
        return;
    }
    inode_record node = someone_elses();
    std::vector<u8> out(8 + 12 * (acl->count + 1) + 4);
    xdr_buf ob{out.data(), u32(out.size()), nullptr, 0, 0, nullptr, 0};
    int wrote = netacl_encode(&ob, 0, &node, acl, true, 0);
    if (wrote >= 0) {
        pacl_record* back = nullptr;
        if (netacl_decode(&ob, 0, &count, &back) != wrote || !back || !same(acl, back))
            finding("a network list does not come back");
        pacl_release(back);
    }
    pacl_release(acl);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_set_sink(getenv("ACL_DECODERS_VERBOSE") ? ext_fuzz_log_to_stderr : ext_fuzz_log_drop);
    if (!ext_fuzz_world_build(&e3_fs_type, "ext3"))
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 + 16 * 1024)
        return 0;
    u32 n = u32(size - 1);
    switch (data[0] & 3) {
    case 0:
        compact(data + 1, n);
        break;
    case 1:
        wire(data + 1, n);
        break;
    default:
        network(data + 1, n, data[0]);
        break;
    }
    rcu_callbacks_run();
    return 0;
}
