// Crash notes as a crash kernel would find them: the four CPUs' register notes and the
// information note, laid into an ELF core file that readelf -n reads back; the information
// text's pieces and its cut at the maximum.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/lib/string.h"
#include "core/tests/identity_fixture.h"
#include "services/crash_notes.h"
#include "x86/entry/register_frame.h"

namespace kern {
namespace {

std::string run_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

size_t count_of(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) n++;
    return n;
}

// One note list without its closing empty note.
void append_notes(std::vector<u8>& out, const u32* notes) {
    const u8* p = reinterpret_cast<const u8*>(notes);
    for (;;) {
        u32 h[3];
        memcpy(h, p, 12);
        if (!h[0] && !h[1] && !h[2]) return;
        u32 len = 12 + ((h[0] + 3) & ~3u) + ((h[1] + 3) & ~3u);
        out.insert(out.end(), p, p + len);
        p += len;
    }
}

class crash_notes : public identity_test {
protected:
    void TearDown() override {
        crash_info_reset();
        identity_test::TearDown();
    }
};

TEST_F(crash_notes, register_notes_and_the_information_note_read_back_by_readelf) {
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        register_frame f = {};
        f.bx = 0x1000 + u32(cpu);
        f.ip = 0xc1200000 + 0x100 * u32(cpu);
        f.cs = 0xffff0060;  // only the low 16 bits are a segment
        f.sp = 0xc0801f00;
        crash_save_cpu_registers(&f, cpu);
    }
    register_frame spare = {};
    crash_save_cpu_registers(&spare, max_cpus);  // no such CPU: nothing written anywhere
    crash_save_cpu_registers(&spare, -1);
    crash_info_append("RELEASE=%s\n", "0.1.0");
    crash_time_note_save();

    // The register note's own layout: the running task's id, then the registers.
    const u8* d = reinterpret_cast<const u8*>(crash_cpu_notes[2]) + 12 + 8;
    u32 w;
    memcpy(&w, d + crash_status_pid, 4);
    EXPECT_EQ(w, u32(current_task()->id_number));
    memcpy(&w, d + crash_status_registers + 12 * 4, 4);
    EXPECT_EQ(w, 0xc1200200u);
    memcpy(&w, d + crash_status_registers + 13 * 4, 4);
    EXPECT_EQ(w, 0x60u);

    // An ELF core: header, one note segment, the notes.
    std::vector<u8> notes;
    for (int cpu = 0; cpu < max_cpus; cpu++) append_notes(notes, crash_cpu_notes[cpu]);
    append_notes(notes, static_cast<const u32*>(phys_to_virt(uptr(crash_info_note_physical()))));
    std::vector<u8> core(84, 0);
    const u8 ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    memcpy(core.data(), ident, sizeof ident);
    auto put16 = [&](u32 at, u16 v) { memcpy(core.data() + at, &v, 2); };
    auto put32 = [&](u32 at, u32 v) { memcpy(core.data() + at, &v, 4); };
    put16(16, 4);   // core file
    put16(18, 3);   // i386
    put32(20, 1);
    put32(28, 52);  // program headers
    put16(40, 52);
    put16(42, 32);
    put16(44, 1);
    put32(52, 4);   // a note segment
    put32(56, 84);
    put32(68, u32(notes.size()));
    core.insert(core.end(), notes.begin(), notes.end());
    std::string path = testing::TempDir() + "crash_notes_core";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(core.data(), 1, core.size(), f);
    fclose(f);
    std::string out = run_output("readelf -n " + path + " 2>&1");
    EXPECT_EQ(count_of(out, "NT_PRSTATUS"), 4u) << out;
    EXPECT_EQ(count_of(out, "0x00000090"), 4u) << out;
    EXPECT_EQ(count_of(out, crash_info_name), 1u) << out;
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    std::remove(path.c_str());
    std::string text(crash_info_text(), crash_info_text_size());
    EXPECT_EQ(text.rfind("RELEASE=0.1.0\nCRASHTIME=", 0), 0u) << text;
}

TEST_F(crash_notes, the_information_text_takes_80_characters_a_piece_and_stops_at_its_end) {
    std::string long_piece(200, 'x');
    crash_info_append("%s", long_piece.c_str());
    EXPECT_EQ(crash_info_text_size(), 80u);
    for (int i = 0; i < 40; i++) crash_info_append("%s", long_piece.c_str());
    u32 full = crash_info_text_size();
    EXPECT_LT(full, crash_info_note_max_size);
    EXPECT_EQ(full % 4, 0u);
    crash_info_append("more");
    EXPECT_EQ(crash_info_text_size(), full);
    crash_info_note_update();
    // The note and its closing empty note fit the buffer the notes file names.
    const u32* note = static_cast<const u32*>(phys_to_virt(uptr(crash_info_note_physical())));
    EXPECT_EQ(note[1], full);
    u32 end_words = (12 + 12 + full) / 4;
    EXPECT_LE((end_words + 3) * 4, crash_info_note_max_size);
    EXPECT_EQ(note[end_words] | note[end_words + 1] | note[end_words + 2], 0u);
}

}  // namespace
}  // namespace kern
