/* One page: headers and dynamic tables first, the code at 0x400 (the kernel's offsets). */
SECTIONS {
    . = SIZEOF_HEADERS;
    .hash : { *(.hash) } :text
    .gnu.hash : { *(.gnu.hash) } :text
    .dynsym : { *(.dynsym) } :text
    .dynstr : { *(.dynstr) } :text
    .gnu.version : { *(.gnu.version) } :text
    .gnu.version_d : { *(.gnu.version_d) } :text
    .gnu.version_r : { *(.gnu.version_r) } :text
    .dynamic : { *(.dynamic) } :text :dynamic
    . = 0x400;
    .text : { *(.text) } :text
    /DISCARD/ : { *(.data*) *(.bss*) *(.note*) *(.comment) *(.eh_frame*) }
}

PHDRS {
    text PT_LOAD FILEHDR PHDRS FLAGS(5);
    dynamic PT_DYNAMIC FLAGS(4);
}
