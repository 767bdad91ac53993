/* User programs the image tests place in fresh address spaces. */
    .section .rodata
    .balign 16
    .globl user_entry_probe_start, user_entry_probe_end
user_entry_probe_start:
    .incbin KERN_USER_ENTRY_PROBE
user_entry_probe_end:
    .balign 16
    .globl user_fault_probe_start, user_fault_probe_end
user_fault_probe_start:
    .incbin KERN_USER_FAULT_PROBE
user_fault_probe_end:
    .balign 16
    .globl user_ldt_probe_start, user_ldt_probe_end
user_ldt_probe_start:
    .incbin KERN_USER_LDT_PROBE
user_ldt_probe_end:
    .previous
