// Instruction lengths judged by objdump: the decoder's walk over a blob of varied 32-bit code
// must start each instruction where objdump's disassembly of the same bytes does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "x86/events/intel.h"

namespace kern {
namespace {

// objdump's instruction starts in the bytes read as i386 code (continuation lines of long
// instructions carry no mnemonic).
std::vector<u32> objdump_starts(const u8* bytes, size_t n, bool* bad) {
    char path[] = "/tmp/kern-decode-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    FILE* f = fdopen(fd, "wb");
    fwrite(bytes, 1, n, f);
    fclose(f);
    std::string command = std::string("objdump -D -b binary -m i386 ") + path;
    std::vector<u32> starts;
    FILE* p = popen(command.c_str(), "r");
    char line[512];
    while (p && fgets(line, sizeof line, p)) {
        unsigned at;
        char* first_tab = strchr(line, '\t');
        if (!first_tab || sscanf(line, " %x:", &at) != 1) continue;
        char* second_tab = strchr(first_tab + 1, '\t');
        if (!second_tab) continue;
        if (strstr(second_tab, "(bad)")) *bad = true;
        starts.push_back(at);
    }
    if (p) pclose(p);
    remove(path);
    return starts;
}

const u8 blob[] = {
    0x55,                                      // push %ebp
    0x89, 0xe5,                                // mov %esp,%ebp
    0x83, 0xec, 0x18,                          // sub $0x18,%esp
    0x8b, 0x45, 0x08,                          // mov 0x8(%ebp),%eax
    0x8b, 0x04, 0x24,                          // mov (%esp),%eax
    0x8b, 0x44, 0x24, 0x08,                    // mov 0x8(%esp),%eax
    0x8b, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00,  // mov 0x100(%esp),%eax
    0x8b, 0x04, 0x85, 0x00, 0x10, 0x00, 0x00,  // mov 0x1000(,%eax,4),%eax
    0x8b, 0x05, 0x00, 0x20, 0x00, 0x00,        // mov 0x2000,%eax
    0xc7, 0x45, 0xfc, 0x01, 0x00, 0x00, 0x00,  // movl $1,-4(%ebp)
    0x66, 0xc7, 0x45, 0xfc, 0x01, 0x00,        // movw $1,-4(%ebp)
    0xc6, 0x45, 0xfb, 0x02,                    // movb $2,-5(%ebp)
    0x81, 0xc4, 0x00, 0x01, 0x00, 0x00,        // add $0x100,%esp
    0x66, 0x81, 0xc4, 0x00, 0x01,              // add $0x100,%sp
    0x69, 0xc0, 0x10, 0x00, 0x00, 0x00,        // imul $16,%eax,%eax
    0x6b, 0xc0, 0x10,                          // imul $16,%eax,%eax
    0xf6, 0xc1, 0x01,                          // test $1,%cl
    0xf7, 0xc1, 0x01, 0x00, 0x00, 0x00,        // test $1,%ecx
    0xf7, 0xd9,                                // neg %ecx
    0xf6, 0x75, 0x08,                          // divb 8(%ebp)
    0xa1, 0x00, 0x30, 0x00, 0x00,              // mov 0x3000,%eax
    0x67, 0xa1, 0x00, 0x30,                    // addr16 mov 0x3000,%eax
    0x67, 0x8b, 0x46, 0x08,                    // addr16 mov 8(%bp),%eax
    0x67, 0x8b, 0x06, 0x00, 0x40,              // addr16 mov 0x4000,%eax
    0xb8, 0x01, 0x00, 0x00, 0x00,              // mov $1,%eax
    0x66, 0xb8, 0x01, 0x00,                    // mov $1,%ax
    0xb0, 0x01,                                // mov $1,%al
    0x6a, 0x01,                                // push $1
    0x68, 0x00, 0x01, 0x00, 0x00,              // push $0x100
    0xe8, 0x00, 0x00, 0x00, 0x00,              // call
    0xe9, 0x00, 0x00, 0x00, 0x00,              // jmp
    0xeb, 0x00,                                // jmp short
    0x74, 0x00,                                // je short
    0xe3, 0x00,                                // jecxz
    0x0f, 0x84, 0x00, 0x00, 0x00, 0x00,        // je near
    0x0f, 0xb6, 0xc0,                          // movzbl %al,%eax
    0x0f, 0xaf, 0xc1,                          // imul %ecx,%eax
    0x0f, 0xa2,                                // cpuid
    0x0f, 0x31,                                // rdtsc
    0x0f, 0x34,                                // sysenter
    0x0f, 0x35,                                // sysexit
    0xcd, 0x80,                                // int $0x80
    0xcc,                                      // int3
    0xc2, 0x04, 0x00,                          // ret $4
    0xc8, 0x10, 0x00, 0x00,                    // enter $16,$0
    0xc9,                                      // leave
    0x9a, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00,  // lcall
    0xea, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00,  // ljmp
    0x66, 0xea, 0x00, 0x00, 0x08, 0x00,        // ljmpw
    0xf3, 0xa5,                                // rep movsl
    0xf0, 0x0f, 0xb1, 0x0a,                    // lock cmpxchg %ecx,(%edx)
    0x64, 0xa1, 0x00, 0x00, 0x00, 0x00,        // mov %fs:0,%eax
    0x65, 0x8b, 0x0d, 0x10, 0x00, 0x00, 0x00,  // mov %gs:0x10,%ecx
    0xd9, 0x45, 0x08,                          // flds 8(%ebp)
    0xdd, 0x1c, 0x24,                          // fstpl (%esp)
    0xde, 0xc9,                                // fmulp
    0x0f, 0x1f, 0x44, 0x00, 0x00,              // nopl 0(%eax,%eax)
    0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00,  // nopw 0(%eax,%eax)
    0x66, 0x0f, 0x6f, 0xc1,                    // movdqa %xmm1,%xmm0
    0x0f, 0x28, 0xc1,                          // movaps %xmm1,%xmm0
    0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08,        // palignr $8,%xmm1,%xmm0
    0x66, 0x0f, 0x38, 0x00, 0xc1,              // pshufb %xmm1,%xmm0
    0x0f, 0xc2, 0xc1, 0x01,                    // cmpltps %xmm1,%xmm0
    0x66, 0x0f, 0x73, 0xd8, 0x04,              // psrldq $4,%xmm0
    0xc5, 0xf9, 0x6f, 0xc1,                    // vmovdqa %xmm1,%xmm0
    0xc4, 0xe3, 0x79, 0x0f, 0xc1, 0x08,        // vpalignr $8,%xmm1,%xmm0,%xmm0
    0xc4, 0xe2, 0x79, 0x00, 0xc1,              // vpshufb %xmm1,%xmm0,%xmm0
    0xc5, 0x05, 0x02,                          // lds (%edx),%eax - ModRM below 0xc0: not VEX
    0x8d, 0x74, 0x26, 0x00,                    // lea 0(%esi,%eiz,1),%esi
    0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00,  // lea 0(%esi,%eiz,1),%esi
    0x66, 0x90,                                // xchg %ax,%ax
    0x0f, 0xba, 0xe0, 0x03,                    // bt $3,%eax
    0xc0, 0xe0, 0x02,                          // shl $2,%al
    0xd1, 0xe0,                                // shl %eax
    0xd4, 0x0a,                                // aam
    0xa8, 0x01,                                // test $1,%al
    0xa9, 0x01, 0x00, 0x00, 0x00,              // test $1,%eax
    0xff, 0xd0,                                // call *%eax
    0xff, 0x24, 0x85, 0x00, 0x10, 0x00, 0x00,  // jmp *0x1000(,%eax,4)
    0xff, 0x15, 0x00, 0x20, 0x00, 0x00,        // call *0x2000
    0x0f, 0x0b,                                // ud2
    0xcf,                                      // iret
    0xc3,                                      // ret
};

TEST(instruction_length, agrees_with_objdump) {
    bool bad = false;
    std::vector<u32> expected = objdump_starts(blob, sizeof blob, &bad);
    ASSERT_FALSE(expected.empty()) << "objdump gave nothing";
    ASSERT_FALSE(bad) << "the blob holds bytes objdump cannot read";
    std::vector<u32> walked;
    for (u32 at = 0; at < sizeof blob;) {
        walked.push_back(at);
        u8 window[16] = {};
        u32 left = u32(sizeof blob) - at;
        __builtin_memcpy(window, blob + at, left < 16 ? left : 16);
        int n = instruction_length(window, int(left < 16 ? left : 16));
        ASSERT_GT(n, 0) << "no length at offset " << at;
        at += u32(n);
    }
    EXPECT_EQ(walked, expected);
}

TEST(instruction_length, short_input_and_too_many_prefixes_give_0) {
    const struct {
        const char* name;
        std::vector<u8> bytes;
    } cases[] = {
        {"an immediate cut off", {0xb8, 0x01, 0x00}},
        {"a ModRM byte missing", {0x8b}},
        {"a SIB byte missing", {0x8b, 0x04}},
        {"a two-byte opcode cut off", {0x0f}},
        {"prefixes only", {0x66, 0x66, 0xf3}},
        {"longer than 15 bytes", {0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x81, 0xc4, 0, 1,
                                  0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(instruction_length(c.bytes.data(), int(c.bytes.size())), 0) << c.name;
}

}  // namespace
}  // namespace kern
