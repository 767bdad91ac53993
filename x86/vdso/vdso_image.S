/* The shared object the build linked (see x86/vdso/), kept in the image for the page that
 * start-up prepares. */
    .section .rodata
    .balign 4096
    .globl vdso_image_start, vdso_image_bytes
vdso_image_start:
    .incbin KERN_VDSO_IMAGE
vdso_image_end:
    .balign 4
vdso_image_bytes:
    .long vdso_image_end - vdso_image_start
    .previous
