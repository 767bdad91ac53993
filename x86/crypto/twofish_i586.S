/*
 * Twofish on the general registers, sixteen unrolled rounds without a branch. The block's
 * words a, b, c, d stay in eax, ebx, ecx, edx (each round's two F inputs need byte lanes);
 * ebp holds the context, esi indexes the tables, edi gathers the first g, and one stack slot
 * holds the word F goes into while its register gathers the second. Rather than swap the halves after each round, the rounds
 * alternate which register pair feeds F.
 *
 * Entered with stack arguments: context, destination, source.
 */

#define TABLES		0
#define WHITENING	4096
#define ROUND_KEYS	4128
#define ARGS		(16 + 4)	/* four saved registers, the return address */
#define C_SLOT		0

/*
 * g of register x (a letter a..d) into register out: byte i goes through table ti. g(x) takes
 * bytes 0..3 through tables 0..3; g(x rotated left by 8) takes them through tables 1, 2, 3, 0,
 * so the rotation costs nothing. Bytes 2 and 3 are reached by rotating x by 16 and back.
 */
.macro g x, out, t0, t1, t2, t3
	movzbl	%\x\()l, %esi
	movl	TABLES+1024*(\t0)(%ebp,%esi,4), \out
	movzbl	%\x\()h, %esi
	xorl	TABLES+1024*(\t1)(%ebp,%esi,4), \out
	rorl	$16, %e\x\()x
	movzbl	%\x\()l, %esi
	xorl	TABLES+1024*(\t2)(%ebp,%esi,4), \out
	movzbl	%\x\()h, %esi
	xorl	TABLES+1024*(\t3)(%ebp,%esi,4), \out
	rorl	$16, %e\x\()x
.endm

/*
 * F of round n from a and b: edi = g(a) + g(b <<< 8) + k[2n], esi = g(a) + 2 g(b <<< 8) +
 * k[2n+1]. The keys go onto g(a) while g(b) is still loading, so that one add or lea follows
 * the second g. c is parked on the stack meanwhile so that its register can gather g(b); it
 * was made a round earlier, so its trip through the slot is off the F path.
 */
.macro f n, a, b, c
	movl	%e\c\()x, C_SLOT(%esp)
	g	\a, %edi, 0, 1, 2, 3
	g	\b, %e\c\()x, 1, 2, 3, 0
	movl	%edi, %esi
	addl	ROUND_KEYS+8*(\n)(%ebp), %edi
	addl	ROUND_KEYS+8*(\n)+4(%ebp), %esi
	addl	%e\c\()x, %edi
	leal	(%esi,%e\c\()x,2), %esi
.endm

/* c = (c ^ F0) >>> 1, d = (d <<< 1) ^ F1 */
.macro encrypt_round n, a, b, c, d
	f	\n, \a, \b, \c
	roll	$1, %e\d\()x
	xorl	%esi, %e\d\()x
	movl	C_SLOT(%esp), %e\c\()x
	xorl	%edi, %e\c\()x
	rorl	$1, %e\c\()x
.endm

/* The inverse: c = (c <<< 1) ^ F0, d = (d ^ F1) >>> 1 */
.macro decrypt_round n, a, b, c, d
	f	\n, \a, \b, \c
	xorl	%esi, %e\d\()x
	rorl	$1, %e\d\()x
	movl	C_SLOT(%esp), %e\c\()x
	roll	$1, %e\c\()x
	xorl	%edi, %e\c\()x
.endm

.macro prologue
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	ARGS(%esp), %ebp
	movl	ARGS+8(%esp), %esi
	subl	$4, %esp
.endm

/* Store the four registers in the order given, XORed with whitening words w..w+3; return 1. */
.macro epilogue w, r0, r1, r2, r3
	addl	$4, %esp
	movl	ARGS+4(%esp), %esi
	xorl	WHITENING+4*(\w)(%ebp), %e\r0\()x
	xorl	WHITENING+4*(\w)+4(%ebp), %e\r1\()x
	xorl	WHITENING+4*(\w)+8(%ebp), %e\r2\()x
	xorl	WHITENING+4*(\w)+12(%ebp), %e\r3\()x
	movl	%e\r0\()x, 0(%esi)
	movl	%e\r1\()x, 4(%esi)
	movl	%e\r2\()x, 8(%esi)
	movl	%e\r3\()x, 12(%esi)
	movl	$1, %eax
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
.endm

	.text

	.globl	twofish_block_encrypt
	.type	twofish_block_encrypt, @function
	.p2align 4
twofish_block_encrypt:
	prologue
	movl	0(%esi), %eax
	movl	4(%esi), %ebx
	movl	8(%esi), %ecx
	movl	12(%esi), %edx
	xorl	WHITENING(%ebp), %eax
	xorl	WHITENING+4(%ebp), %ebx
	xorl	WHITENING+8(%ebp), %ecx
	xorl	WHITENING+12(%ebp), %edx
	.irp n, 0, 2, 4, 6, 8, 10, 12, 14
	encrypt_round (\n), a, b, c, d
	encrypt_round (\n)+1, c, d, a, b
	.endr
	/* the last round's swap undone: c, d, a, b */
	epilogue 4, c, d, a, b
	.size	twofish_block_encrypt, . - twofish_block_encrypt

	.globl	twofish_block_decrypt
	.type	twofish_block_decrypt, @function
	.p2align 4
twofish_block_decrypt:
	prologue
	movl	0(%esi), %ecx
	movl	4(%esi), %edx
	movl	8(%esi), %eax
	movl	12(%esi), %ebx
	xorl	WHITENING+16(%ebp), %ecx
	xorl	WHITENING+20(%ebp), %edx
	xorl	WHITENING+24(%ebp), %eax
	xorl	WHITENING+28(%ebp), %ebx
	.irp n, 14, 12, 10, 8, 6, 4, 2, 0
	decrypt_round (\n)+1, c, d, a, b
	decrypt_round (\n), a, b, c, d
	.endr
	epilogue 0, a, b, c, d
	.size	twofish_block_decrypt, . - twofish_block_decrypt

/* The cryptographic layer's transform record holds the context 48 bytes in. */
#define CONTEXT_IN_TRANSFORM	48

	.globl	twofish_transform_encrypt
	.type	twofish_transform_encrypt, @function
twofish_transform_encrypt:
	addl	$CONTEXT_IN_TRANSFORM, 4(%esp)
	jmp	twofish_block_encrypt
	.size	twofish_transform_encrypt, . - twofish_transform_encrypt

	.globl	twofish_transform_decrypt
	.type	twofish_transform_decrypt, @function
twofish_transform_decrypt:
	addl	$CONTEXT_IN_TRANSFORM, 4(%esp)
	jmp	twofish_block_decrypt
	.size	twofish_transform_decrypt, . - twofish_transform_decrypt

	.section .note.GNU-stack, "", @progbits
