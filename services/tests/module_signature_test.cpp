// Module signature blocks made by tools/module-sign.py (openssl's signatures) over the test
// object: signed images are found and verified with the build's key; changed images, changed
// signatures, unknown keys, unknown algorithms and malformed blocks get the block's errors;
// enforcement refuses what is not signed.
#include <string>
#include <vector>

#include "base/lib/string.h"
#include "base/host/testing/setting_text.h"
#include "core/kernel/params.h"
#include "core/log/taint.h"
#include "core/tests/identity_fixture.h"
#include "memory/host/testing/fake_node.h"
#include "memory/objects/slab.h"
#include "services/module_signature.h"
#include "services/tests/module_test_support.h"

namespace kern {
namespace {

using namespace module_test;

// Signs a real object file with the host script, damages copies of the result byte by byte, and
// checks which error, length and signed flag come back. SetUp fills the module keyring and writes
// the object to a scratch folder; signed_image turns that file into a signed one, and check passes
// an image to the verifier. The enforcement flag, the keyring and the allocation hook are globals
// shared by the tests, so they are put back after use. A second fixture drives the two module
// switches through the command line and the tunable handlers.
class module_signature : public fake_slab_test {
protected:
    void SetUp() override {
        fake_slab_test::SetUp();
        ASSERT_EQ(module_keyring_fill(), 0);
        object = fixture_object();
        // A fixture file that can't be read comes back as an empty vector, so this stops the test
        // early. 52 bytes is the size of an ELF32 header alone.
        ASSERT_GT(object.size(), 52u);
        file_write(dir / "module.o", object);
    }
    void TearDown() override {
        // Written directly, because signature_enforce_set refuses to switch enforcement off.
        signature_enforce = 0;
        sized_alloc_fail_hook = nullptr;
        fake_slab_test::TearDown();
    }
    // The test object signed by the host script.
    std::vector<u8> signed_image(const std::string& key = KERN_MODULE_SIGNING_KEY, const char* digest = "sha256") {
        // The / of scratch_dir binds tighter than +, so both paths are complete before they are
        // joined to the command.
        run(std::string("python3 ") + KERN_TOOLS_DIR + "/module-sign.py --digest " + digest + " " + key + " " +
            dir / "module.o" + " " + dir / "signed.ko");
        // Each call overwrites signed.ko; the caller keeps its own copy of the bytes.
        return file_bytes(dir / "signed.ko");
    }
    int check(const std::vector<u8>& image, size_t* n = nullptr, bool* is_signed = nullptr) {
        size_t n_local;
        bool s_local;
        return module_signature_check(image.data(), image.size(), n ? n : &n_local, is_signed ? is_signed : &s_local);
    }
    scratch_dir dir;
    // The unsigned bytes. Their size is also the offset at which the marker starts in a signed
    // image.
    std::vector<u8> object;
};

TEST_F(module_signature, signed_images_verify_with_the_build_key) {
    for (const char* digest : {"sha256", "sha1"}) {
        std::vector<u8> image = signed_image(KERN_MODULE_SIGNING_KEY, digest);
        size_t n = 0;
        bool is_signed = false;
        EXPECT_EQ(check(image, &n, &is_signed), 0) << digest;
        EXPECT_TRUE(is_signed) << digest;
        EXPECT_EQ(n, object.size()) << digest;
    }
}

TEST_F(module_signature, a_change_before_the_marker_fails_and_the_padding_after_it_does_not) {
    std::vector<u8> image = signed_image();
    // Image bytes are what the digest covers.
    for (size_t at : {size_t(0x40), object.size() - 1}) {
        std::vector<u8> changed = image;
        // One flipped bit is enough. The two offsets are one near the start and the last byte
        // before the marker, so a digest that stopped one byte short would show.
        changed[at] ^= 1;
        EXPECT_EQ(check(changed), -ekeyrejected) << at;
    }
    // A bit of the signature value.
    std::vector<u8> changed = image;
    // The 12-byte trailer ends the image and the signature lies right before it, so 100 bytes
    // further back is inside the signature value.
    changed[image.size() - 12 - 100] ^= 0x80;
    EXPECT_EQ(check(changed), -ekeyrejected);
    // The trailer's padding is neither digested nor read.
    changed = image;
    // Byte 6 lies between the key id length at byte 4 and the signature length, which starts at
    // byte 8.
    changed[image.size() - 12 + 6] = 0x5a;
    bool is_signed = false;
    EXPECT_EQ(check(changed, nullptr, &is_signed), 0);
    EXPECT_TRUE(is_signed);
}

TEST_F(module_signature, unknown_keys_load_unsigned_unless_enforced) {
    run("openssl genrsa -out " + dir / "other.pem" + " 2048 2>/dev/null");
    std::vector<u8> image = signed_image(dir / "other.pem");
    size_t n = 0;
    // Starts as true, so that a check which never writes the flag is caught.
    bool is_signed = true;
    EXPECT_EQ(check(image, &n, &is_signed), 0);
    EXPECT_FALSE(is_signed);
    EXPECT_EQ(n, object.size());  // still cut at the marker
    signature_enforce = 1;
    EXPECT_EQ(check(image), -enokey);
    // An image without any block gets the same error as one signed by an unknown key.
    EXPECT_EQ(check(object), -enokey);

    // Filed under its exact description, the same key verifies.
    std::string text = run("python3 -B -c 'import sys; sys.path.insert(0, \"" + std::string(KERN_TOOLS_DIR) +
                           "\"); import module_sign_block as b; m, e = b.public_numbers(\"" + dir / "other.pem" +
                           "\"); print(b.key_description(b.build_signer, m)); print(m.hex())'");
    // The script prints two lines: the key's description, then its modulus in hex.
    std::string description = text.substr(0, text.find('\n'));
    std::string modulus_hex = text.substr(text.find('\n') + 1);
    std::vector<u8> modulus;
    // Stopping at i + 1 drops the newline print adds: a 256-byte modulus gives 513 characters, and
    // the last pair taken starts at 510.
    for (size_t i = 0; i + 1 < modulus_hex.size(); i += 2)
        modulus.push_back(u8(std::stoi(modulus_hex.substr(i, 2), nullptr, 16)));
    // 65537 in big-endian bytes, the exponent openssl genrsa uses by default.
    static const u8 exponent[] = {1, 0, 1};
    key_record key = {};
    key.type = &asymmetric_key_type;
    // One character short is another description.
    strlcpy(key.description, description.c_str(), description.size());
    // Points into the local modulus vector, which must stay unchanged while the key is in use.
    key.public_key = {modulus.data(), u32(modulus.size()), exponent, 3};
    ASSERT_EQ(keyring_key_add(&module_keyring, &key), 0);
    EXPECT_EQ(check(image), -enokey);
    keyring_key_remove(&module_keyring, &key);
    // With the whole field as its bound strlcpy keeps the full text; the bound used before, the
    // text's own length, left room for one character less and the terminator.
    strlcpy(key.description, description.c_str(), sizeof key.description);
    ASSERT_EQ(keyring_key_add(&module_keyring, &key), 0);
    is_signed = false;
    EXPECT_EQ(check(image, nullptr, &is_signed), 0);
    EXPECT_TRUE(is_signed);
    keyring_key_remove(&module_keyring, &key);
}

// The block is read from its end: trailer fields and lengths changed one at a time.
TEST_F(module_signature, malformed_blocks) {
    std::vector<u8> image = signed_image();
    const size_t trailer = image.size() - 12;
    const size_t block = object.size() + signature_marker_length;
    // Stores the highest byte first, as the trailer does: 0x102 becomes 0, 0, 1, 2.
    auto set_be32 = [](std::vector<u8>& v, size_t at, u32 x) {
        for (int i = 0; i < 4; i++) v[at + i] = u8(x >> (24 - 8 * i));
    };
    u32 sig_len = u32(image[trailer + 8]) << 24 | u32(image[trailer + 9]) << 16 | u32(image[trailer + 10]) << 8 |
                  image[trailer + 11];
    struct {
        const char* what;
        // A plain function pointer, which only lambdas without captures convert to; that is why
        // the offsets and set_be32 come in as arguments.
        void (*change)(std::vector<u8>&, size_t trailer, u32 sig_len, decltype(set_be32)&);
        int want;
    } cases[] = {
        {"signer one longer", [](auto& v, size_t t, u32, auto&) { v[t + 3]++; }, -ebadmsg},
        {"key id one shorter", [](auto& v, size_t t, u32, auto&) { v[t + 4]--; }, -ebadmsg},
        {"signature length one more", [](auto& v, size_t t, u32 s, auto& be) { be(v, t + 8, s + 1); }, -ebadmsg},
        {"signature length covering the block", [](auto& v, size_t t, u32, auto& be) { be(v, t + 8, 0xffffffff); },
         -ebadmsg},
        {"key algorithm 2", [](auto& v, size_t t, u32, auto&) { v[t] = 2; }, -enopkg},
        {"key id type 0", [](auto& v, size_t t, u32, auto&) { v[t + 2] = 0; }, -enopkg},
        {"digest number without a name", [](auto& v, size_t t, u32, auto&) { v[t + 1] = 5; }, -enopkg},
        {"digest number past the table", [](auto& v, size_t t, u32, auto&) { v[t + 1] = 8; }, -enopkg},
        {"count one off", [](auto& v, size_t t, u32 s, auto&) { v[t - s + 1]++; }, -ebadmsg},
    };
    for (auto& c : cases) {
        // A fresh copy for each case, so that every error comes from a single change.
        std::vector<u8> v = image;
        c.change(v, trailer, sig_len, set_be32);
        EXPECT_EQ(check(v), c.want) << c.what;
    }
    // The block cut short: a trailer of only 12 bytes, or less, after the marker.
    EXPECT_EQ(module_signature_verify(image.data(), object.size(), image.data() + block, 12), -ebadmsg);
    // The marker is still found, but the trailer is taken from the end, so each of its fields is
    // now read one byte early.
    std::vector<u8> cut(image.begin(), image.end() - 1);
    EXPECT_EQ(check(cut), -ebadmsg);
}

TEST_F(module_signature, marker_only_within_the_last_27_bytes_is_no_block) {
    std::vector<u8> image = object;
    // The image ends after 27 bytes of the marker, so nothing is cut off and n stays the full
    // size.
    image.insert(image.end(), signature_marker, signature_marker + 27);
    size_t n = 0;
    bool is_signed = true;
    EXPECT_EQ(check(image, &n, &is_signed), 0);
    EXPECT_FALSE(is_signed);
    EXPECT_EQ(n, image.size());
    // A marker whose first bytes repeat inside it is still found at its own offset.
    std::vector<u8> twice = signed_image();
    // 0x7e is the marker's own first byte. A search that gave up after this false start would miss
    // the real marker one byte later.
    twice.insert(twice.begin() + long(object.size()), 0x7e);
    EXPECT_TRUE(module_signature_block_find(twice.data(), twice.size(), &n));
    EXPECT_EQ(n, object.size() + 1);
}

// A memory shortage while the key's description is built is a shortage, never "no key".
TEST_F(module_signature, allocation_failure_is_enomem) {
    std::vector<u8> image = signed_image();
    // With enforcement off an unknown key would give 0, so -enomem below can only mean that the
    // shortage was reported.
    signature_enforce = 0;
    sized_alloc_fail_hook = [](size_t) { return true; };
    bool is_signed = false;
    EXPECT_EQ(check(image, nullptr, &is_signed), -enomem);
    sized_alloc_fail_hook = nullptr;
    // The same image verifies once memory is back: the failed attempt left nothing behind that
    // spoils the next.
    EXPECT_EQ(check(image, nullptr, &is_signed), 0);
    EXPECT_TRUE(is_signed);
}

TEST_F(module_signature, enforcement_switch_is_one_way) {
    // Off while already off changes nothing and is accepted; only going from on to off is refused.
    EXPECT_EQ(signature_enforce_set("n"), 0);
    EXPECT_EQ(signature_enforce, 0);
    EXPECT_EQ(signature_enforce_set("maybe"), -einval);
    EXPECT_EQ(signature_enforce_set("y"), 0);
    EXPECT_EQ(signature_enforce, 1);
    EXPECT_EQ(signature_enforce_set("0"), -erofs);
    EXPECT_EQ(signature_enforce_set("1"), 0);
    EXPECT_EQ(signature_enforce, 1);
}

TEST_F(module_signature, unsigned_taint) {
    // A bit set beforehand shows that the taint is added and not assigned: 0x1000 | 0x2 is 0x1002.
    u32 taints = 0x1000;
    module_unsigned_taint(&taints);
    EXPECT_EQ(taints, 0x1002u);
    // Bit 1 is set in the kernel-wide taint too, not just in the caller's mask.
    EXPECT_TRUE(taint_flag_test(1));
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// The two switches as boot options and tunables: either can be switched on, neither off; only
// the module capability may write them.
class module_switches : public identity_test {
protected:
    void TearDown() override {
        signature_enforce = modules_disabled = 0;
        identity_test::TearDown();
    }
};

TEST_F(module_switches, boot_options_and_tunables_only_switch_on) {
    char line[] = "console=ttyS0 module.signature_enforce=1 module.modules_disabled=y";
    EXPECT_EQ(builtin_params_from_command_line(line), 0);
    EXPECT_EQ(signature_enforce, 1);
    EXPECT_EQ(modules_disabled, 1);
    // Back to 0 by hand, since the loop below expects to start from off and the handlers would
    // refuse this.
    signature_enforce = modules_disabled = 0;

    tunable_entry disabled = {.name = "modules_disabled", .data = &modules_disabled, .max_length = 4, .mode = 0644,
                              .handler = modules_disabled_setting};
    tunable_entry enforce = {.name = "signature_enforce", .data = &signature_enforce, .max_length = 4, .mode = 0644,
                             .handler = signature_enforce_setting};
    for (tunable_entry* e : {&disabled, &enforce}) {
        u8* flag = static_cast<u8*>(e->data);
        EXPECT_EQ(setting_read_text(e), "0\n") << e->name;
        EXPECT_EQ(setting_write_text(e, "0"), 0) << e->name;
        // Only 0 and 1 are values, and a refused write leaves the flag as it was.
        EXPECT_EQ(setting_write_text(e, "2"), -einval) << e->name;
        EXPECT_EQ(*flag, 0) << e->name;
        EXPECT_EQ(setting_write_text(e, "1"), 0) << e->name;
        EXPECT_EQ(*flag, 1) << e->name;
        EXPECT_EQ(setting_read_text(e), "1\n") << e->name;
        EXPECT_EQ(setting_write_text(e, "0"), -erofs) << e->name;
        EXPECT_EQ(*flag, 1) << e->name;
    }
    become(1000, 1000, false);
    // Cleared first, so that a write that got through in spite of the error would show as 1.
    signature_enforce = 0;
    EXPECT_EQ(setting_write_text(&enforce, "1"), -eperm);
    EXPECT_EQ(signature_enforce, 0);
}

}  // namespace
}  // namespace kern
