// Module images that are not what they claim: one table of broken copies of the test object,
// each refused with -8 by the header or section checks. Then relocation: the test object's
// sections laid out in a sandbox, relocated, and compared with what ld makes of the same
// object at the same addresses.
#include <cinttypes>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "services/module_signature.h"
#include "services/tests/module_test_support.h"

namespace kern {
namespace {

using namespace module_test;

int image_check(const std::vector<u8>& o) {
    int r = module_elf_header_check(o.data(), o.size());
    return r ? r : module_image_sections_check(o.data(), o.size());
}

void put16(std::vector<u8>& o, size_t at, u16 v) { memcpy(&o[at], &v, 2); }
void put32(std::vector<u8>& o, size_t at, u32 v) { memcpy(&o[at], &v, 4); }

TEST(module_image, the_test_object_passes_and_readelf_agrees) {
    std::vector<u8> o = fixture_object();
    EXPECT_EQ(image_check(o), 0);
    // The section count and the relocation sections as readelf sees them.
    std::string sections = run(std::string("readelf -SW ") + KERN_MODULE_FIXTURE);
    elf32_header h = header_of(o);
    EXPECT_NE(sections.find("There are " + std::to_string(h.section_header_count) + " section headers"),
              std::string::npos);
    for (const char* name : {".rel.text", ".rel.data", ".rel.text.other", ".symtab", ".strtab"})
        EXPECT_NE(section_index(o, name), 0u) << name;
}

TEST(module_image, broken_images_are_refused) {
    const std::vector<u8> good = fixture_object();
    std::vector<u8> g = good;
    const elf32_header h = header_of(g);
    const u32 shoff = h.section_header_offset;
    auto sh = [&](u32 index, u32 field_offset) { return size_t(shoff + index * 40 + field_offset); };
    const u32 symtab = section_index(g, ".symtab"), strtab = section_index(g, ".strtab");
    const u32 reltext = section_index(g, ".rel.text"), text = section_index(g, ".text");
    const elf32_section_header st = section_table(g)[symtab], strs = section_table(g)[strtab];
    const elf32_section_header names = section_table(g)[h.section_name_index];

    using change = std::function<void(std::vector<u8>&)>;
    const std::pair<const char*, change> cases[] = {
        {"shorter than a header", [](auto& o) { o.resize(51); }},
        {"cut inside the section table", [&](auto& o) { o.resize(shoff + 40 * 3); }},
        {"bad magic", [](auto& o) { o[1] = 'e'; }},
        {"an executable, not relocatable", [](auto& o) { put16(o, 16, 2); }},
        {"a foreign machine", [](auto& o) { put16(o, 18, 62); }},
        {"section entries of 41 bytes", [](auto& o) { put16(o, 46, 41); }},
        // 32-bit sums would wrap these back into the image.
        {"section table offset wrapping", [&](auto& o) { put32(o, 32, u32(-40)); }},
        {"section data wrapping", [&](auto& o) { put32(o, sh(text, 16), 0xfffffff0u), put32(o, sh(text, 20), 0x20); }},
        {"section data past the end", [&](auto& o) { put32(o, sh(text, 20), u32(o.size())); }},
        {"symbols of 24 bytes", [&](auto& o) { put32(o, sh(symtab, 36), 24); }},
        {"symbol table not whole entries", [&](auto& o) { put32(o, sh(symtab, 20), st.size - 8); }},
        {"relocations of 12 bytes", [&](auto& o) { put32(o, sh(reltext, 36), 12); }},
        {"relocation target out of range", [&](auto& o) { put32(o, sh(reltext, 28), h.section_header_count); }},
        {"symbol strings out of range", [&](auto& o) { put32(o, sh(symtab, 24), h.section_header_count); }},
        // Section 0's place is never checked: it is no string table, whatever it claims.
        {"symbol strings in section 0",
         [&](auto& o) { put32(o, sh(symtab, 24), 0), put32(o, sh(0, 16), 0x7fff0000), put32(o, sh(0, 20), 0x100); }},
        {"section names index out of range", [&](auto& o) { put16(o, 50, h.section_header_count); }},
        {"section name offset out of range", [&](auto& o) { put32(o, sh(text, 0), names.size); }},
        {"section names unterminated", [&](auto& o) { o[names.offset + names.size - 1] = 'x'; }},
        {"symbol names unterminated", [&](auto& o) { o[strs.offset + strs.size - 1] = 'x'; }},
        {"symbol name offset out of range", [&](auto& o) { put32(o, st.offset + 16, strs.size); }},
        {"symbol section out of range", [&](auto& o) { put16(o, st.offset + 16 + 14, h.section_header_count); }},
        {"no symbol table", [&](auto& o) { put32(o, sh(symtab, 4), 1); }},
    };
    for (auto& [what, f] : cases) {
        std::vector<u8> o = good;
        f(o);
        EXPECT_EQ(image_check(o), -enoexec) << what;
    }
    // The checks read nothing of the copy past its end: a correct prefix of each length too.
    for (size_t n = 0; n < good.size(); n += 7) {
        std::vector<u8> o(good.begin(), good.begin() + long(n));
        EXPECT_NE(image_check(o), 0) << n;
    }
}

// The object's sections in a sandbox as the loader lays them out, its symbols resolved.
struct sandbox {
    std::vector<u8> object;
    std::vector<u8> memory = std::vector<u8>(0x4000);
    std::map<std::string, u32> imports{{"imported_value", 0xc8a01234u}, {"imported_function", 0xc8a05670u}};
    elf32_section_header* sections = nullptr;
    u32 count = 0, symtab = 0;

    sandbox() : object(fixture_object()) {
        elf32_header h = header_of(object);
        count = h.section_header_count;
        sections = section_table(object);
        u32 at = 0;
        for (u32 i = 1; i < count; i++) {
            elf32_section_header& s = sections[i];
            if (s.type == elf_section_symbols) symtab = i;
            if (!(s.flags & elf_section_allocated)) {
                s.address = u32(uptr(object.data() + s.offset));
                continue;
            }
            u32 align = s.alignment ? s.alignment : 1;
            at = (at + align - 1) & ~(align - 1);
            s.address = u32(uptr(memory.data() + at));
            if (s.type != elf_section_no_data) memcpy(memory.data() + at, object.data() + s.offset, s.size);
            at += s.size;
        }
        const char* strings = reinterpret_cast<const char*>(uptr(sections[sections[symtab].link].address));
        auto* symbols = reinterpret_cast<elf32_symbol*>(uptr(sections[symtab].address));
        for (u32 i = 1; i < sections[symtab].size / 16; i++) {
            elf32_symbol& sym = symbols[i];
            if (sym.section == elf_symbol_undefined) sym.value = imports.at(strings + sym.name);
            else if (sym.section < count) sym.value += sections[sym.section].address;
        }
    }
    int relocate_all() {
        for (u32 i = 1; i < count; i++)
            if (sections[i].type == elf_section_relocations && (sections[sections[i].info].flags & elf_section_allocated))
                if (int r = module_rel_relocate(sections, nullptr, symtab, i, nullptr)) return r;
        return 0;
    }
    std::vector<u8> bytes_of(u32 index) {
        auto* p = reinterpret_cast<const u8*>(uptr(sections[index].address));
        return {p, p + sections[index].size};
    }
};

TEST(module_relocation, matches_ld_at_the_same_addresses) {
    sandbox box;
    ASSERT_EQ(box.relocate_all(), 0);
    // Both relocation types are in the object (readelf's view).
    std::string relocs = run(std::string("readelf -rW ") + KERN_MODULE_FIXTURE);
    EXPECT_NE(relocs.find("R_386_32"), std::string::npos);
    EXPECT_NE(relocs.find("R_386_PC32"), std::string::npos);

    scratch_dir dir;
    std::string script = "SECTIONS {\n";
    std::vector<std::string> placed;
    const char* names = reinterpret_cast<const char*>(uptr(box.sections[header_of(box.object).section_name_index].address));
    for (u32 i = 1; i < box.count; i++) {
        if (!(box.sections[i].flags & elf_section_allocated) || !box.sections[i].size) continue;
        char line[256];
        snprintf(line, sizeof line, "  %s 0x%x : { *(%s) }\n", names + box.sections[i].name, box.sections[i].address,
                 names + box.sections[i].name);
        script += line;
        placed.push_back(names + box.sections[i].name);
    }
    script += "  /DISCARD/ : { *(*) }\n}\n";
    FILE* f = fopen((dir / "layout.ld").c_str(), "w");
    fputs(script.c_str(), f);
    fclose(f);
    std::string defs;
    for (auto& [name, value] : box.imports) defs += " --defsym=" + name + "=" + std::to_string(value);
    run("ld -m elf_i386 --no-warn-rwx-segments -T " + dir / "layout.ld" + defs + " -o " + dir / "linked" + " " + KERN_MODULE_FIXTURE);
    for (const std::string& name : placed) {
        run("objcopy -O binary --only-section=" + name + " " + dir / "linked" + " " + dir / "section.bin");
        EXPECT_EQ(box.bytes_of(section_index(box.object, name.c_str())), file_bytes(dir / "section.bin")) << name;
    }
}

TEST(module_relocation, places_and_symbols_outside_their_tables_are_refused) {
    struct {
        const char* what;
        u32 offset_from_end;  // 0: keep the entry's offset
        u32 offset;           // 0: keep
        u32 symbol;           // 0: keep
        u32 type;             // 0: keep
        int want;
    } cases[] = {
        {"last whole word", 4, 0, 0, 0, 0},
        {"word crossing the end", 3, 0, 0, 0, -enoexec},
        {"offset whose sum wraps", 0, 0xfffffffeu, 0, 0, -enoexec},
        {"symbol past the table", 0, 0, 1u << 20, 0, -enoexec},
        {"unknown type", 0, 0, 0, 4, -enoexec},
    };
    for (auto& c : cases) {
        sandbox box;
        u32 rel = section_index(box.object, ".rel.text");
        elf32_section_header& r = box.sections[rel];
        auto* entries = reinterpret_cast<elf32_relocation*>(uptr(r.address));
        u32 last = r.size / 8 - 1;
        std::vector<u8> before = box.bytes_of(r.info);
        if (c.offset_from_end) entries[last].offset = box.sections[r.info].size - c.offset_from_end;
        if (c.offset) entries[last].offset = c.offset;
        if (c.symbol) entries[last].info = (entries[last].info & 0xff) | (c.symbol << 8);
        if (c.type) entries[last].info = (entries[last].info & ~0xffu) | c.type;
        EXPECT_EQ(module_rel_relocate(box.sections, nullptr, box.symtab, rel, nullptr), c.want) << c.what;
        if (c.want) {
            // The entries before it stay applied; the refused one wrote nothing past the section.
            EXPECT_NE(box.bytes_of(r.info), before) << c.what;
        }
    }
}

TEST(module_relocation, empty_section_and_pc_relative_to_itself) {
    sandbox box;
    u32 rel = section_index(box.object, ".rel.text");
    elf32_section_header& r = box.sections[rel];
    std::vector<u8> before = box.bytes_of(r.info);
    u32 size = r.size;
    r.size = 0;
    EXPECT_EQ(module_rel_relocate(box.sections, nullptr, box.symtab, rel, nullptr), 0);
    EXPECT_EQ(box.bytes_of(r.info), before);
    r.size = size;
    // A PC-relative word against a symbol whose value is the place itself gains 0.
    auto* entries = reinterpret_cast<elf32_relocation*>(uptr(r.address));
    auto* symbols = reinterpret_cast<elf32_symbol*>(uptr(box.sections[box.symtab].address));
    r.size = 8;
    entries[0].info = (1u << 8) | elf_reloc_386_pc32;
    u32 place = box.sections[r.info].address + entries[0].offset;
    symbols[1].value = place;
    EXPECT_EQ(module_rel_relocate(box.sections, nullptr, box.symtab, rel, nullptr), 0);
    EXPECT_EQ(box.bytes_of(r.info), before);
}

}  // namespace
}  // namespace kern
