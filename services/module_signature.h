#pragma once
// Module images as user space hands them over: an ELF32 relocatable object, optionally followed
// by a signature block (marker, signer name, key identifier, signature, trailer). The checks
// here run before the loader interprets any section.
#include "base/crypto/keyring.h"
#include "base/types.h"

namespace kern {

struct param_ops;
struct tunable_entry;

constexpr u32 signature_marker_length = 28;
extern const u8 signature_marker[signature_marker_length];

struct module_signature_trailer {
    u8 key_algorithm;  // 1
    u8 digest_number;  // 0..7, the build's digest numbering
    u8 key_id_type;    // 1
    u8 signer_length;
    u8 key_id_length;
    u8 padding[3];
    u8 signature_length[4];  // big-endian
};
static_assert(sizeof(module_signature_trailer) == 12);

extern u8 signature_enforce;
extern u8 modules_disabled;
extern keyring_record module_keyring;

// 0 when the block (block_length bytes after the marker) signs the first n bytes with a key
// of module_keyring; -74 malformed block, -65 unknown algorithm, identifier type or digest,
// -126 no usable key, -12 memory short, or the error of the digest or the check.
int module_signature_verify(const u8* data, size_t n, const u8* block, size_t block_length);
// The first marker whose 28 bytes lie wholly in the image: true with its offset in *n.
bool module_signature_block_find(const u8* image, size_t length, size_t* n);
// The signature decision and the header checks over a copied image: 0 with the module data's
// length in *n and whether it is signed; -126 unsigned under enforcement; -8 a bad header; or
// the signature check's error.
int module_signature_check(const u8* image, size_t length, size_t* n, bool* is_signed);
// The ELF32 header of the module data: 0 or -8.
int module_elf_header_check(const u8* data, size_t n);
// The section table of a header-checked object, as far as layout and relocation rely on it:
// every section with data within the object, names and string tables terminated and in range,
// symbol (16-byte) and relocation (8-byte) tables whole, their links and symbol section
// indices in range. 0 or -8.
int module_image_sections_check(const u8* data, size_t n);

// Taint for a module loaded unsigned: the system's flag 1, and the module's bit 2 in *taints.
constexpr u32 module_taint_unsigned_bit = 2;
void module_unsigned_taint(u32* taints);

// "y"/"n" (the base layer's booleans): true sets enforcement; false while set is -30.
int signature_enforce_set(const char* text);
// The switches as boot options and tunables: both can only be switched on.
extern const param_ops signature_enforce_param_ops;
extern const param_ops modules_disabled_param_ops;
int signature_enforce_setting(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
int modules_disabled_setting(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
// Start-up: the build's key into module_keyring.
int module_keyring_fill();

}  // namespace kern
