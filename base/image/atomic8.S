/*
 * Eight-byte atomics for the compiler's own calls. Without SSE or x87 an i686 has no atomic
 * 64-bit load or store, so the compiler calls these; each is a lock cmpxchg8b loop. They are
 * library calls: arguments on the stack whatever -mregparm says, result in edx:eax.
 */
	.text

/* u64 __atomic_load_8(const void* p, int order) */
	.globl __atomic_load_8
	.type __atomic_load_8, @function
__atomic_load_8:
	pushl %ebx
	pushl %esi
	movl 12(%esp), %esi
	xorl %eax, %eax
	xorl %edx, %edx
	xorl %ebx, %ebx
	xorl %ecx, %ecx
	lock cmpxchg8b (%esi)		/* writes back the same value or fails: either way edx:eax = *p */
	popl %esi
	popl %ebx
	ret
	.size __atomic_load_8, . - __atomic_load_8

/* void __atomic_store_8(void* p, u64 v, int order); u64 __atomic_exchange_8(same) */
	.globl __atomic_store_8
	.type __atomic_store_8, @function
	.globl __atomic_exchange_8
	.type __atomic_exchange_8, @function
__atomic_store_8:
__atomic_exchange_8:
	pushl %ebx
	pushl %esi
	movl 12(%esp), %esi
	movl 16(%esp), %ebx
	movl 20(%esp), %ecx
	movl (%esi), %eax
	movl 4(%esi), %edx
1:	lock cmpxchg8b (%esi)
	jnz 1b
	popl %esi
	popl %ebx
	ret
	.size __atomic_store_8, . - __atomic_store_8

/* bool __atomic_compare_exchange_8(void* p, u64* expected, u64 desired, bool weak, int, int) */
	.globl __atomic_compare_exchange_8
	.type __atomic_compare_exchange_8, @function
__atomic_compare_exchange_8:
	pushl %ebx
	pushl %esi
	pushl %edi
	movl 16(%esp), %esi
	movl 20(%esp), %edi
	movl 24(%esp), %ebx
	movl 28(%esp), %ecx
	movl (%edi), %eax
	movl 4(%edi), %edx
	lock cmpxchg8b (%esi)
	je 1f
	movl %eax, (%edi)
	movl %edx, 4(%edi)
	xorl %eax, %eax
	jmp 2f
1:	movl $1, %eax
2:	popl %edi
	popl %esi
	popl %ebx
	ret
	.size __atomic_compare_exchange_8, . - __atomic_compare_exchange_8

/*
 * Read-modify-write: FETCH returns the old value, OP_FETCH the new one.
 * op applies (ebx:ecx = edx:eax op v) with v at 20/24(%esp) after three pushes.
 */
.macro rmw name, ret_new, lo_op, hi_op
	.globl \name
	.type \name, @function
\name:
	pushl %ebx
	pushl %esi
	pushl %edi
	movl 16(%esp), %esi
	movl (%esi), %eax
	movl 4(%esi), %edx
1:	movl %eax, %ebx
	movl %edx, %ecx
	\lo_op 20(%esp), %ebx
	\hi_op 24(%esp), %ecx
	lock cmpxchg8b (%esi)
	jnz 1b
	.if \ret_new
	movl %ebx, %eax
	movl %ecx, %edx
	.endif
	popl %edi
	popl %esi
	popl %ebx
	ret
	.size \name, . - \name
.endm

	rmw __atomic_fetch_add_8, 0, addl, adcl
	rmw __atomic_add_fetch_8, 1, addl, adcl
	rmw __atomic_fetch_sub_8, 0, subl, sbbl
	rmw __atomic_sub_fetch_8, 1, subl, sbbl
	rmw __atomic_fetch_and_8, 0, andl, andl
	rmw __atomic_and_fetch_8, 1, andl, andl
	rmw __atomic_fetch_or_8, 0, orl, orl
	rmw __atomic_or_fetch_8, 1, orl, orl
	rmw __atomic_fetch_xor_8, 0, xorl, xorl
	rmw __atomic_xor_fetch_8, 1, xorl, xorl

	.section .note.GNU-stack, "", @progbits
