// The kernel symbol table: lookups on a small hand-made table (aliases, the last symbol's end,
// formats), then every function of the linked kernel image at its first and last byte, as the
// toolchain's own reader lists them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "services/symbol_listing.h"
#include "services/symbol_table.h"
#include "vfs/objects/text_iterator.h"

namespace kern {
namespace {

// A table in the build's layout. Tokens 'a'..'z', '_' and digits stand for themselves; token 1
// is "lock" and token 2 "_table", so names exercise multi-character tokens.
struct built_table {
    // The arrays follow the table's format: one address per symbol, and in names one length byte
    // followed by that many token numbers. The view keeps pointers into these members, so they
    // must not change after the constructor and the object must not be copied.
    u32 count = 0;
    std::vector<u32> addresses;
    std::vector<u8> names;
    std::vector<u16> token_index;
    std::string tokens;
    std::vector<u32> markers;
    symbol_table_view view{};
    const symbol_table_view* saved = nullptr;

    // Takes symbols already sorted by address, each name led by its type letter, and makes the
    // table active for the object's lifetime. Without start-up bounds that area is empty, so the
    // last symbol runs to the image's end.
    built_table(const std::vector<std::pair<u32, std::string>>& symbols, uptr text_start, uptr image_end,
                uptr init_start = 0, uptr init_end = 0) {
        std::map<std::string, u8> multi = {{"lock", 1}, {"_table", 2}};
        std::vector<std::string> token_of(256);
        token_of[1] = "lock";
        token_of[2] = "_table";
        // Each printable character is its own token, so any name can be encoded even where no
        // longer token fits.
        for (int c = 32; c < 127; c++) token_of[c] = std::string(1, char(c));
        for (int t = 0; t < 256; t++) {
            // Records where the token's text begins before appending it. Token 0 takes just its
            // terminator, so token 1 begins at 1 and, after "lock" and its zero, token 2 at 6. The
            // whole text is 361 bytes, well within 16 bits.
            token_index.push_back(u16(tokens.size()));
            tokens += token_of[t];
            tokens += '\0';
        }
        for (size_t i = 0; i < symbols.size(); i++) {
            // One marker per 256 symbols, holding the byte offset of that symbol's length byte, so
            // that a lookup can skip ahead and then walk at most 255 records.
            if (i % 256 == 0) markers.push_back(u32(names.size()));
            addresses.push_back(symbols[i].first);
            std::vector<u8> enc;
            const std::string& n = symbols[i].second;
            for (size_t k = 0; k < n.size();) {
                bool merged = false;
                // Tries the long tokens at each position before falling back to a single
                // character. "Tspin_lock" becomes T, s, p, i, n, _ and token 1, seven bytes:
                // "_table" does not match at the underscore, so it stands for itself.
                for (auto& [text, number] : multi) {
                    if (n.compare(k, text.size(), text) == 0) {
                        enc.push_back(number);
                        k += text.size();
                        merged = true;
                        break;
                    }
                }
                if (!merged) enc.push_back(u8(n[k++]));
            }
            // The length is a single byte and counts tokens, not characters, so a name may take at
            // most 255 tokens.
            names.push_back(u8(enc.size()));
            names.insert(names.end(), enc.begin(), enc.end());
        }
        count = u32(symbols.size());
        // Set after all the vectors are filled, since growing one could move its data and leave
        // the view pointing at freed memory.
        view = {.count = &count, .addresses = addresses.data(), .names = names.data(),
                .token_index = token_index.data(), .token_table = tokens.data(), .markers = markers.data(),
                .text_start = reinterpret_cast<const char*>(text_start),
                .image_end = reinterpret_cast<const char*>(image_end),
                .init_start = reinterpret_cast<const char*>(init_start),
                .init_end = reinterpret_cast<const char*>(init_end)};
        // Keeps the table in use before, which the destructor puts back even when an assertion
        // leaves the test early.
        saved = symbol_table_active;
        symbol_table_active = &view;
    }
    ~built_table() { symbol_table_active = saved; }
};

std::string lookup(uptr addr, u32* size = nullptr, u32* offset = nullptr) {
    char buf[symbol_name_size];
    // Starts as a non-null value, so the check below shows that the lookup itself wrote null for a
    // kernel symbol.
    const char* module = "x";
    const char* n = symbol_lookup_address(addr, size, offset, &module, buf);
    if (n) {
        EXPECT_EQ(module, nullptr);
    }
    // Copies the name into a string before buf goes out of scope. "(none)" cannot be mistaken for
    // a symbol in these tables.
    return n ? n : "(none)";
}

std::string formatted(uptr addr, bool backtrace) {
    char buf[symbol_format_size];
    int len = backtrace ? symbol_format_backtrace(buf, addr) : symbol_format_with_offset(buf, addr);
    // The returned length has to equal the text's length without its terminator.
    EXPECT_EQ(size_t(len), strlen(buf));
    return buf;
}

TEST(symbol_table, aliases_sizes_and_bounds) {
    built_table t({{0x1000, "Tstart"},
                   {0x1010, "Tspin_lock"},
                   {0x1010, "Tspin_lock_alias"},
                   {0x1040, "tpage_table_walk"},
                   {0x2000, "Tinit_main"},
                   {0x2100, "dlast"}},
                  0x1000, 0x3000, 0x2000, 0x2800);
    u32 size = 0, offset = 0;
    EXPECT_EQ(lookup(0x1010, &size, &offset), "spin_lock");  // the first of aliases
    // The size runs to the next different address, past the alias at the same one: 0x1040 - 0x1010
    // = 0x30. Measuring to the next entry would give 0.
    EXPECT_EQ(size, 0x30u);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(lookup(0x103f, &size, &offset), "spin_lock");
    // The symbol's last byte, 0x103f - 0x1010 = 0x2f; one byte further belongs to the next name.
    EXPECT_EQ(offset, 0x2fu);
    EXPECT_EQ(lookup(0x1040), "page_table_walk");
    // The last symbol ends at the start-up area's end inside it, at the image's end outside.
    EXPECT_EQ(lookup(0x2200, &size, &offset), "last");
    // 0x2200 lies in the start-up area, which ends at 0x2800: 0x2800 - 0x2100 = 0x700.
    EXPECT_EQ(size, 0x700u);
    EXPECT_EQ(lookup(0x2900, &size, &offset), "last");
    // 0x2900 is past that area, so the same symbol now ends at 0x3000: 0x3000 - 0x2100 = 0xf00.
    // The size of the last symbol thus depends on the address asked for.
    EXPECT_EQ(size, 0xf00u);
    EXPECT_EQ(lookup(0x3000), "last");  // the end is inclusive
    EXPECT_EQ(lookup(0x3001), "(none)");
    EXPECT_EQ(lookup(0xfff), "(none)");
    // A search by name finds the second alias, which a lookup by address does not report.
    EXPECT_EQ(symbol_address_by_name("spin_lock_alias"), 0x1010u);
    EXPECT_EQ(symbol_address_by_name("page_table_walk"), 0x1040u);
    EXPECT_EQ(symbol_address_by_name("nothing"), 0u);
    char name[symbol_name_size];
    EXPECT_EQ(symbol_name_of_address(0x1044, name), 0);
    EXPECT_STREQ(name, "page_table_walk");
    EXPECT_NE(symbol_name_of_address(0x10, name), 0);  // not the kernel's: the modules' answer
    // The name buffer is left as an empty string on failure, so a caller that prints it anyway
    // reads no stale text.
    EXPECT_STREQ(name, "");
}

TEST(symbol_table, formats) {
    built_table t({{0x1000, "Tstart"}, {0x1010, "Tnext"}}, 0x1000, 0x1100);
    EXPECT_EQ(formatted(0x1004, false), "start+0x4/0x10");
    // The last symbol here has no start-up area to end in: 0x1100 - 0x1010 = 0xf0.
    EXPECT_EQ(formatted(0x1010, false), "next+0x0/0xf0");
    // A return address just past a call at a function's end names the calling function.
    EXPECT_EQ(formatted(0x1010, true), "start+0x10/0x10");
    EXPECT_EQ(formatted(0x50, false), "0x50");
    // Outside the table the address prints unchanged in both formats, without the one-byte step
    // back showing.
    EXPECT_EQ(formatted(0xc0001234, true), "0xc0001234");
}

TEST(symbol_table, names_past_a_marker_and_every_symbol_in_order) {
    std::vector<std::pair<u32, std::string>> symbols;
    // 700 symbols need three markers, at 0, 256 and 512. They lie 16 bytes apart, so the last
    // begins at 0x12bb0.
    for (u32 i = 0; i < 700; i++) symbols.push_back({0x10000 + 16 * i, "tf" + std::to_string(i)});
    built_table t(symbols, 0x10000, 0x20000);
    for (u32 i : {0u, 255u, 256u, 257u, 511u, 512u, 699u}) {
        u32 size, offset;
        // Asks for the last byte of each function, on both sides of the markers; an error of one
        // in the walk from a marker would give a neighbour's name.
        EXPECT_EQ(lookup(0x10000 + 16 * i + 15, &size, &offset), "f" + std::to_string(i));
        EXPECT_EQ(offset, 15u);
    }
    struct seen {
        u32 n = 0;
        bool ordered = true;
    } s;
    EXPECT_EQ(symbol_table_each(
                  [](void* d, const char* name, void*, uptr addr) {
                      auto* s = static_cast<seen*>(d);
                      // The flag can only go from true to false, so one name or address out of
                      // place is remembered to the end. The count so far serves as the expected
                      // index.
                      s->ordered &= std::string(name) == "f" + std::to_string(s->n) && addr == 0x10000 + 16 * s->n;
                      s->n++;
                      return 0;
                  },
                  &s),
              0);
    EXPECT_EQ(s.n, 700u);
    EXPECT_TRUE(s.ordered);
}

// ---- The linked image, against readelf ----

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    // An empty result stands for a command that could not start; the image test then fails at its
    // section check.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The name as the table keeps it: no kernel namespace, no parameter list.
std::string short_name(std::string s) {
    // Removes every occurrence, including those inside template arguments, not just a leading one.
    for (const char* cut : {"kern::", "(anonymous namespace)::"})
        for (size_t at; (at = s.find(cut)) != std::string::npos;) s.erase(at, strlen(cut));
    // Counts open brackets so that a parenthesis inside them does not end the name: "f<void
    // (*)(int)>(char)" keeps "f<void (*)(int)>" and is cut at the last list. The parenthesis
    // directly after "operator" is kept too, so operator() survives and only its parameters go.
    int depth = 0;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '<' || c == '{' || c == '[') depth++;
        else if (c == '>' || c == '}' || c == ']') depth = depth > 0 ? depth - 1 : 0;
        else if (c == '(' && depth == 0 && i > 0 && s.compare(i >= 8 ? i - 8 : 0, 8, "operator") != 0) {
            s.resize(i);
            break;
        }
    }
    return s.substr(0, symbol_name_size - 2);
}

struct elf_symbol {
    u32 value, size;
    std::string type, name;
};

TEST(symbol_table, every_function_of_the_kernel_image_by_its_first_and_last_byte) {
    const char* elf = KERN_IMAGE_ELF;
    std::ifstream in(elf, std::ios::binary);
    // The image is a separate build product; without it the test is skipped, not failed.
    if (!in) GTEST_SKIP() << "no kernel image at " << elf;
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // The table's section: where it lies in memory and in the file.
    u32 sec_addr = 0, sec_off = 0;
    std::istringstream sections(run(std::string("readelf -SW ") + elf));
    for (std::string line; std::getline(sections, line);) {
        // Starts after the bracket because readelf pads small section numbers, as in "[ 1]", which
        // would otherwise split into two words and shift the columns.
        std::istringstream w(line.substr(line.find(']') + 1));
        std::string name, type, addr, off;
        if (w >> name >> type >> addr >> off && name == "kernel_symbols") {
            sec_addr = u32(std::stoul(addr, nullptr, 16));
            sec_off = u32(std::stoul(off, nullptr, 16));
        }
    }
    ASSERT_NE(sec_addr, 0u);

    std::vector<elf_symbol> symbols;
    std::map<std::string, u32> named;
    std::istringstream table(run(std::string("readelf -sW -C ") + elf));
    for (std::string line; std::getline(table, line);) {
        std::istringstream w(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        // Keeps only lines whose first word is a number with a colon. The column header "Num:"
        // also ends in one, so it is excluded by name.
        if (!(w >> num >> value >> size >> type >> bind >> vis >> ndx) || num.back() != ':' || num == "Num:") continue;
        std::getline(w, name);
        name.erase(0, name.find_first_not_of(' '));
        // Values are hexadecimal without a prefix, but readelf may print a size in decimal or with
        // 0x; base 0 accepts both.
        elf_symbol s{u32(std::stoul(value, nullptr, 16)), u32(std::stoul(size, nullptr, 0)), type, name};
        named[name] = s.value;
        symbols.push_back(s);
    }
    // Turns an image address into a position in the file read above: a symbol 0x40 bytes into the
    // section lies at sec_off + 0x40. This holds only for symbols inside that section, and a
    // missing name throws.
    auto in_file = [&](const char* sym) { return file.data() + sec_off + (named.at(sym) - sec_addr); };
    u32 count = *reinterpret_cast<const u32*>(in_file("symbol_count"));
    // The arrays point into the file's bytes in this process, while the four bounds are addresses
    // in the image. Those serve for comparison only and point to nothing here.
    symbol_table_view view = {
        .count = &count,
        .addresses = reinterpret_cast<const u32*>(in_file("symbol_addresses")),
        .names = reinterpret_cast<const u8*>(in_file("symbol_names")),
        .token_index = reinterpret_cast<const u16*>(in_file("symbol_token_index")),
        .token_table = in_file("symbol_token_table"),
        .markers = reinterpret_cast<const u32*>(in_file("symbol_markers")),
        .text_start = reinterpret_cast<const char*>(uptr(named.at("kernel_text_start"))),
        .image_end = reinterpret_cast<const char*>(uptr(named.at("image_end"))),
        .init_start = reinterpret_cast<const char*>(uptr(named.at("init_text_start"))),
        .init_end = reinterpret_cast<const char*>(uptr(named.at("init_text_end")))};
    // A wrong section offset would most likely show here, before any lookup walks the arrays.
    ASSERT_GT(count, 1000u);
    const symbol_table_view* saved = symbol_table_active;
    symbol_table_active = &view;

    // Every name at each start address: an address may carry several.
    std::multimap<u32, std::string> at;
    for (auto& s : symbols) at.insert({s.value, short_name(s.name)});
    u32 checked = 0, wrong = 0;
    for (auto& s : symbols) {
        // A size of 0 has no last byte: start + size - 1 would fall before the function. Symbols
        // at or above the table's section are left out as well.
        if (s.type != "FUNC" || !s.size || s.value < named.at("kernel_text_start") || s.value >= sec_addr) continue;
        for (u32 a : {s.value, s.value + s.size - 1}) {
            u32 size = 0, offset = 0;
            std::string got = lookup(a, &size, &offset);
            // The function itself, or a label the image places inside it (an assembly
            // routine's second entry), with the offset from that name.
            auto next = at.upper_bound(s.value);
            // True when no other symbol starts inside the function. Only then must the reported
            // size cover the whole function; it may be larger, since the table measures to the
            // next symbol and so includes padding.
            bool whole = next == at.end() || next->first >= s.value + s.size;
            bool name_ok = false;
            // Accepts any name that starts between the function's start and the address asked for,
            // so aliases and inner labels pass, provided the offset is counted from that same
            // name.
            for (auto i = at.lower_bound(s.value); i != at.end() && i->first <= a; ++i)
                name_ok |= i->second == got && offset == a - i->first && (!whole || size >= s.size);
            if (!name_ok) {
                // Prints the first five mismatches in full and only counts the rest, so a broken
                // table does not flood the log.
                if (wrong++ < 5)
                    ADD_FAILURE() << std::hex << a << ": " << got << "+" << offset << "/" << size << ", readelf: "
                                  << s.name << " " << s.size;
            }
            checked++;
        }
    }
    // The view is local, so the old table goes back before it disappears; no assertion between the
    // switch and this line can return early.
    symbol_table_active = saved;
    // A lower bound, so that output which yields no functions cannot pass as zero errors.
    EXPECT_GT(checked, 2000u);
    EXPECT_EQ(wrong, 0u);
}

// The listing file's records rendered as its reads would: start, show, next until the end, or
// starting at a given position (a seek).
std::string listing_from(u64 from) {
    // Static to keep 64 KiB off the stack; it is reused by each call, and the text is copied out
    // before returning.
    static char buf[1 << 16];
    text_iterator it{};
    it.buffer = buf;
    it.size = sizeof buf;
    symbol_listing_iterator iter{};
    iter.show_addresses = 1;
    // The iterator walks the names by byte offset, so it has to begin at the offset of the first
    // symbol's record.
    iter.name_offset = symbol_table_active->markers[0];
    it.private_data = &iter;
    // Passed by address: start positions itself from it and next moves it on.
    u64 pos = from;
    for (void* r = symbol_listing_ops.start(&it, &pos); r; r = symbol_listing_ops.next(&it, r, &pos))
        EXPECT_EQ(symbol_listing_ops.show(&it, r), 0);
    // Called with null after the end is reached, as a reader does once next has no more records.
    symbol_listing_ops.stop(&it, nullptr);
    return std::string(buf, it.count);
}

TEST(symbol_listing, lines_in_table_order_and_a_seek_shows_the_same_lines) {
    std::vector<std::pair<u32, std::string>> symbols = {{0x1000, "Tstart"}, {0x1010, "tspin_lock"},
                                                         {0x1010, "Wspin_lock_alias"}};
    for (u32 i = 0; i < 600; i++) symbols.push_back({0x2000 + 16 * i, "dv" + std::to_string(i)});
    built_table t(symbols, 0x1000, 0x10000);
    std::string all = listing_from(0);
    // The 53 characters are two full lines of 17 and 21 plus 15 of the third. They show both
    // aliases listed, in table order, with their own type letters.
    EXPECT_EQ(all.substr(0, 53), "00001000 T start\n00001010 t spin_lock\n00001010 W spin");
    std::istringstream lines(all);
    std::vector<std::string> each;
    for (std::string l; std::getline(lines, l);) each.push_back(l + "\n");
    // Has to stop the test on a mismatch, since the fixed indexes below would read past the end.
    ASSERT_EQ(each.size(), symbols.size());
    EXPECT_EQ(each[258], "00002ff0 d v255\n");
    EXPECT_EQ(each[259], "00003000 d v256\n");
    // A jump to any position, before, on or past a marker, continues as the sequential read does.
    for (u64 from : {1u, 255u, 256u, 257u, 513u, 602u}) {
        // The expected text is built from the lines of the sequential read, so the seek is
        // measured against that and not against a second encoding.
        std::string tail;
        for (u64 i = from; i < each.size(); i++) tail += each[i];
        EXPECT_EQ(listing_from(from), tail) << from;
    }
    // The table holds 3 + 600 symbols, so 602 is the last valid position and 603 the first past
    // it.
    EXPECT_EQ(listing_from(603), "");  // past the last symbol: no module symbols here
}

}  // namespace
}  // namespace kern
