// Module signature blocks: finding the block, checking it against the module keyring, the
// signed/unsigned decision, and the header checks of the module data. Every length and offset
// read from the image is checked against the bytes actually given, in 64-bit sums so that no
// 32-bit field can wrap past the end.
#include "services/module_signature.h"

#include "base/crypto/build_key.h"
#include "base/crypto/digest.h"
#include "base/init_calls.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/identity/capability.h"
#include "core/kernel/params.h"
#include "core/kernel/setting.h"
#include "core/log/taint.h"
#include "memory/objects/sized_alloc.h"
#include "x86/cpu/module_arch.h"

namespace kern {

const u8 signature_marker[signature_marker_length] = {'~', 'k', 'e', 'r', 'n', ' ', 'm', 'o', 'd', 'u',
                                                      'l', 'e', ' ', 's', 'i', 'g', 'n', 'a', 't', 'u',
                                                      'r', 'e', ' ', 'm', 'a', 'r', 'k', '\n'};
static_assert(signature_marker_length == 28);

u8 signature_enforce;
u8 modules_disabled;
constinit keyring_record module_keyring = KEYRING_INIT(module_keyring, "module_keyring");

namespace {

u32 load_be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u16 load_le16(const u8* p) { return u16(p[0] | p[1] << 8); }
u32 load_le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

constexpr char hex_digits[] = "0123456789abcdef";

// "signer: key id in hex", terminated; null when memory is short.
char* key_description_build(const u8* signer, u32 signer_length, const u8* key_id, u32 key_id_length) {
    auto* d = static_cast<char*>(sized_alloc(signer_length + 2 + 2 * key_id_length + 1, alloc_kernel));
    if (!d) return nullptr;
    memcpy(d, signer, signer_length);
    char* p = d + signer_length;
    *p++ = ':';
    *p++ = ' ';
    for (u32 i = 0; i < key_id_length; i++) {
        *p++ = hex_digits[key_id[i] >> 4];
        *p++ = hex_digits[key_id[i] & 15];
    }
    *p = 0;
    return d;
}

}  // namespace

int module_signature_verify(const u8* data, size_t n, const u8* block, size_t m) {
    if (m <= sizeof(module_signature_trailer)) return -ebadmsg;
    module_signature_trailer t;
    memcpy(&t, block + m - sizeof t, sizeof t);
    u64 rest = m - sizeof t;
    u32 signature_length = load_be32(t.signature_length);
    if (signature_length >= rest) return -ebadmsg;
    if (rest - signature_length != u64(t.signer_length) + t.key_id_length) return -ebadmsg;
    if (t.key_algorithm != 1 || t.key_id_type != 1) return -enopkg;
    if (t.digest_number >= digest_number_count || !digest_number_names[t.digest_number]) return -enopkg;

    // A shortage here is a shortage, not a missing key: it must not turn a signed module into
    // an unsigned one.
    char* description = key_description_build(block, t.signer_length, block + t.signer_length, t.key_id_length);
    if (!description) return -enomem;
    key_record* key = keyring_search(&module_keyring, &asymmetric_key_type, description, true);
    if (is_err(key)) {
        int err = int(ptr_err(key));
        log_printf(KERN_ERR "module signature: key \"%s\" not found: %d\n", description, err);
        object_free(description);
        return err == -eacces || err == -enotdir || err == -eagain ? -enokey : err;
    }
    object_free(description);

    int err;
    signature_record* sig = nullptr;
    big_integer* value = nullptr;
    digest_transform* tfm = digest_transform_alloc(digest_number_names[t.digest_number]);
    if (is_err(tfm)) {
        err = int(ptr_err(tfm));
        key_put(key);
        return err == -enoent ? -enopkg : err;
    }
    const digest_algorithm* a = tfm->algorithm;
    // The record, then the digest, then the transform's state (8-byte aligned).
    u32 state_at = (sizeof(signature_record) + a->digest_size + 7) & ~7u;
    sig = static_cast<signature_record*>(sized_alloc(state_at + a->state_size, alloc_kernel | alloc_zero));
    if (!sig) {
        digest_transform_free(tfm);
        key_put(key);
        return -enomem;
    }
    sig->digest_number = t.digest_number;
    sig->digest_size = u8(a->digest_size);
    sig->digest = reinterpret_cast<u8*>(sig + 1);
    void* state = reinterpret_cast<u8*>(sig) + state_at;
    a->init(state);
    a->update(state, data, n);
    a->final(state, sig->digest);
    digest_transform_free(tfm);

    const u8* field = block + t.signer_length + t.key_id_length;
    if (signature_length < 3 || u32(field[0] << 8 | field[1]) != signature_length - 2) {
        err = -ebadmsg;
    } else if (!(value = big_integer_from_bytes(field + 2, signature_length - 2))) {
        err = -enomem;
    } else {
        sig->values[0] = value;
        sig->value_count = 1;
        err = public_key_verify(key, sig);
    }
    big_integer_free(value);
    object_free(sig);
    key_put(key);
    return err;
}

bool module_signature_block_find(const u8* image, size_t length, size_t* n) {
    for (size_t at = 0; at < length; at++) {
        const void* hit = memchr(image + at, signature_marker[0], length - at);
        if (!hit) return false;
        at = size_t(static_cast<const u8*>(hit) - image);
        if (length - at < signature_marker_length) return false;
        if (!memcmp(image + at, signature_marker, signature_marker_length)) {
            *n = at;
            return true;
        }
    }
    return false;
}

int module_signature_check(const u8* image, size_t length, size_t* n, bool* is_signed) {
    *n = length;
    *is_signed = false;
    if (module_signature_block_find(image, length, n)) {
        size_t after = *n + signature_marker_length;
        int err = module_signature_verify(image, *n, image + after, length - after);
        if (!err) *is_signed = true;
        else if (err != -enokey) return err;
    }
    if (!*is_signed && __atomic_load_n(&signature_enforce, __ATOMIC_RELAXED)) return -enokey;
    return module_elf_header_check(image, *n);
}

int module_elf_header_check(const u8* d, size_t n) {
    if (n < sizeof(elf32_header)) return -enoexec;
    if (d[0] != 0x7f || d[1] != 'E' || d[2] != 'L' || d[3] != 'F') return -enoexec;
    if (load_le16(d + 16) != elf_type_relocatable) return -enoexec;
    u16 machine = load_le16(d + 18);
    if (machine != elf_machine_386 && machine != elf_machine_486) return -enoexec;
    if (load_le16(d + 46) != sizeof(elf32_section_header)) return -enoexec;
    u64 table_end = u64(load_le32(d + 32)) + u64(load_le16(d + 48)) * sizeof(elf32_section_header);
    return table_end <= n ? 0 : -enoexec;
}

namespace {

// A string table: a section past the first (whose place is never checked), within the
// object (checked before) and ending in its terminator.
bool strings_ok(const u8* d, u32 index, const elf32_section_header& s) {
    return index && s.type != elf_section_no_data && s.size && d[u64(s.offset) + s.size - 1] == 0;
}

}  // namespace

int module_image_sections_check(const u8* d, size_t n) {
    elf32_header h;
    memcpy(&h, d, sizeof h);
    u32 count = h.section_header_count;
    if (!count || h.section_name_index >= count) return -enoexec;
    // The table may be unaligned in the copy: read each header out.
    auto section = [&](u32 i) {
        elf32_section_header s;
        memcpy(&s, d + h.section_header_offset + u64(i) * sizeof s, sizeof s);
        return s;
    };
    for (u32 i = 1; i < count; i++) {
        elf32_section_header s = section(i);
        if (s.type != elf_section_no_data && u64(s.offset) + s.size > n) return -enoexec;
    }
    elf32_section_header names = section(h.section_name_index);
    if (!strings_ok(d, h.section_name_index, names)) return -enoexec;
    u32 symtab = 0;
    for (u32 i = 1; i < count; i++) {
        elf32_section_header s = section(i);
        if (s.name >= names.size) return -enoexec;
        if (s.type == elf_section_symbols) {
            if (s.entry_size != sizeof(elf32_symbol) || s.size % sizeof(elf32_symbol) || s.link >= count ||
                !strings_ok(d, s.link, section(s.link)))
                return -enoexec;
            if (!symtab) symtab = i;
        } else if (s.type == elf_section_relocations || s.type == elf_section_relocations_addend) {
            if (s.entry_size != (s.type == elf_section_relocations ? 8u : 12u) || s.size % s.entry_size ||
                s.link >= count || s.info >= count)
                return -enoexec;
        }
    }
    if (!symtab) return -enoexec;
    elf32_section_header st = section(symtab);
    elf32_section_header strings = section(st.link);
    for (u32 i = 0; i < st.size / sizeof(elf32_symbol); i++) {
        elf32_symbol sym;
        memcpy(&sym, d + st.offset + u64(i) * sizeof sym, sizeof sym);
        if (sym.name >= strings.size) return -enoexec;
        if (sym.section >= count && sym.section < elf_symbol_reserved) return -enoexec;
    }
    return 0;
}

void module_unsigned_taint(u32* taints) {
    taint_flag_add(1);
    *taints |= module_taint_unsigned_bit;
}

int signature_enforce_set(const char* text) {
    u8 value = 0;
    param_entry local = {.name = "signature_enforce", .ops = &param_ops_bool, .perm = 0, .level = 0, .arg = &value};
    if (int err = param_ops_bool.set(text, &local)) return err;
    if (value) {
        __atomic_store_n(&signature_enforce, u8(1), __ATOMIC_RELAXED);
        return 0;
    }
    return __atomic_load_n(&signature_enforce, __ATOMIC_RELAXED) ? -erofs : 0;
}

namespace {

int enforce_param_set(const char* value, const param_entry*) { return signature_enforce_set(value); }
int disabled_param_set(const char* value, const param_entry* e) {
    u8 v = 0;
    param_entry local = *e;
    local.arg = &v;
    if (int err = param_ops_bool.set(value, &local)) return err;
    if (v) __atomic_store_n(&modules_disabled, u8(1), __ATOMIC_RELAXED);
    else if (__atomic_load_n(&modules_disabled, __ATOMIC_RELAXED)) return -erofs;
    return 0;
}
int switch_param_get(char* buffer, const param_entry* e) { return param_ops_bool.get(buffer, e); }

// A one-way switch as a 0/1 tunable: reading shows it; writing 1 sets it, 0 while it is set
// is -30. Writers need the module capability.
int switch_setting(u8* flag, int (*set)(const char*), tunable_entry* e, int write, void* buffer, size_t* length,
                   u64* position) {
    static constexpr s32 zero = 0, one = 1;
    s32 value = write ? 0 : __atomic_load_n(flag, __ATOMIC_RELAXED);
    if (write && !capability_check(capability_sys_module)) return -eperm;
    tunable_entry local = *e;
    local.data = &value;
    local.max_length = 4;
    local.bound_min = &zero;
    local.bound_max = &one;
    int r = setting_int_vector_minmax(&local, write, buffer, length, position);
    if (r || !write) return r;
    return set(value ? "1" : "0");
}

int disabled_set_text(const char* text) {
    param_entry local = {.name = "modules_disabled", .ops = &modules_disabled_param_ops, .perm = 0, .level = 0,
                         .arg = &modules_disabled};
    return disabled_param_set(text, &local);
}

}  // namespace

const param_ops signature_enforce_param_ops = {enforce_param_set, switch_param_get, nullptr};
const param_ops modules_disabled_param_ops = {disabled_param_set, switch_param_get, nullptr};

int signature_enforce_setting(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    return switch_setting(&signature_enforce, signature_enforce_set, e, write, buffer, length, position);
}
int modules_disabled_setting(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    return switch_setting(&modules_disabled, disabled_set_text, e, write, buffer, length, position);
}

int module_keyring_fill() {
    static key_record build_key = {
        .link = {},
        .type = &asymmetric_key_type,
        .references = 0,
        .description = {},
        .public_key = {build_key_modulus, build_key_modulus_length, build_key_exponent, build_key_exponent_length},
        .release = nullptr,
    };
    if (build_key.references) return 0;
    strlcpy(build_key.description, build_key_description, sizeof build_key.description);
    return keyring_key_add(&module_keyring, &build_key);
}
KERN_INIT_CALL(module_keyring_fill);

}  // namespace kern
