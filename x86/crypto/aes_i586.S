/*
 * AES on the general registers. A round makes each new column j from byte k of old column j+k
 * (j-k when decrypting) looked up in table k, XORed together with the round key: SubBytes,
 * ShiftRows and MixColumns at once. The rounds are unrolled and hold no branch; the only one
 * before them chooses where the key length enters the sequence.
 *
 * The state s0..s3 stays in eax, ebx, ecx, edx, whose two low bytes are addressable; esi and
 * edi gather new columns and ebp indexes the tables. Two stack slots hold the round-key
 * pointer and one finished column.
 *
 * Entered with stack arguments: context, destination, source.
 */

#define ENCRYPT_KEYS	0
#define DECRYPT_KEYS	240
#define KEY_LENGTH	480
#define KEYS_SLOT	0	/* round-key pointer */
#define PARK_SLOT	4	/* finished column 0 */
#define FRAME		8
#define ARGS		(16 + 4)	/* four saved registers, the return address */

/*
 * One round: table set t, round-key offsets k0..k3 of new columns 0..3, and the registers
 * (letters a..d) holding s0..s3. Each old column gives byte 0 to new column j, byte 1 to j-1,
 * byte 2 to j-2, byte 3 to j-3. Bytes 2 and 3 are reached by rotating the register by 16,
 * so each column's two low bytes are taken before its high ones:
 *
 *   half 1, new columns 0 (esi) and 3 (edi):  s0.b0 s0.b1 s3.b0 s1.b1 | s1.b2 s3.b3 s2.b2 s2.b3
 *   half 2, new columns 1 (esi) and 2 (s2):   s0.b2 s0.b3 s1.b3 s3.b2 | s2.b0 s2.b1 s1.b0 s3.b1
 *
 * Between the halves the rests of s0 (high half) and s2 (low half) are packed into s0's
 * register, which frees s2's for new column 2, and column 0 is parked on the stack.
 */
.macro round t, k0, k1, k2, k3, r0, r1, r2, r3
	movl	KEYS_SLOT(%esp), %ebp
	movl	\k0(%ebp), %esi
	movl	\k3(%ebp), %edi
	movzbl	%\r0\()l, %ebp
	xorl	\t(,%ebp,4), %esi
	movzbl	%\r0\()h, %ebp
	xorl	\t+1024(,%ebp,4), %edi
	movzbl	%\r3\()l, %ebp
	xorl	\t(,%ebp,4), %edi
	movzbl	%\r1\()h, %ebp
	xorl	\t+1024(,%ebp,4), %esi
	rorl	$16, %e\r1\()x
	rorl	$16, %e\r3\()x
	rorl	$16, %e\r2\()x
	movzbl	%\r1\()l, %ebp
	xorl	\t+2048(,%ebp,4), %edi
	movzbl	%\r3\()h, %ebp
	xorl	\t+3072(,%ebp,4), %esi
	movzbl	%\r2\()l, %ebp
	xorl	\t+2048(,%ebp,4), %esi
	movzbl	%\r2\()h, %ebp
	xorl	\t+3072(,%ebp,4), %edi
	shrl	$16, %e\r0\()x
	andl	$0xffff0000, %e\r2\()x
	orl	%e\r2\()x, %e\r0\()x
	movl	%esi, PARK_SLOT(%esp)
	movl	KEYS_SLOT(%esp), %ebp
	movl	\k1(%ebp), %esi
	movl	\k2(%ebp), %e\r2\()x
	movzbl	%\r0\()l, %ebp
	xorl	\t+2048(,%ebp,4), %e\r2\()x
	movzbl	%\r0\()h, %ebp
	xorl	\t+3072(,%ebp,4), %esi
	movzbl	%\r1\()h, %ebp
	xorl	\t+3072(,%ebp,4), %e\r2\()x
	movzbl	%\r3\()l, %ebp
	xorl	\t+2048(,%ebp,4), %esi
	shrl	$16, %e\r0\()x
	shrl	$16, %e\r1\()x
	shrl	$16, %e\r3\()x
	movzbl	%\r0\()l, %ebp
	xorl	\t(,%ebp,4), %e\r2\()x
	movzbl	%\r0\()h, %ebp
	xorl	\t+1024(,%ebp,4), %esi
	movzbl	%\r1\()l, %ebp
	xorl	\t(,%ebp,4), %esi
	movzbl	%\r3\()h, %ebp
	xorl	\t+1024(,%ebp,4), %e\r2\()x
	movl	PARK_SLOT(%esp), %e\r0\()x
	movl	%esi, %e\r1\()x
	movl	%edi, %e\r3\()x
.endm

/* Round n reads the key words 16n bytes past the pointer, set so that round 14 is the last. */
.macro encrypt_round t, n
	round	\t, (16*(\n)), (16*(\n)+4), (16*(\n)+8), (16*(\n)+12), a, b, c, d
.endm

/* Decryption is the forward round with s1 and s3 exchanged: s(j+k) becomes s(j-k). */
.macro decrypt_round t, n
	round	\t, (16*(\n)), (16*(\n)+12), (16*(\n)+8), (16*(\n)+4), a, d, c, b
.endm

/*
 * Load the source XORed with round key 0 of the schedule at offset keys, then enter the round
 * sequence: 14 rounds at name, 12 at name_12, 10 at name_10, with the key pointer moved back
 * by the rounds skipped.
 */
.macro prologue keys, name
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	ARGS(%esp), %edi
	movl	ARGS+8(%esp), %esi
	movl	0(%esi), %eax
	movl	4(%esi), %ebx
	movl	8(%esi), %ecx
	movl	12(%esi), %edx
	xorl	\keys(%edi), %eax
	xorl	\keys+4(%edi), %ebx
	xorl	\keys+8(%edi), %ecx
	xorl	\keys+12(%edi), %edx
	leal	\keys(%edi), %esi
	movl	KEY_LENGTH(%edi), %edi
	subl	$FRAME, %esp
	cmpl	$24, %edi
	jb	3f
	je	2f
	movl	%esi, KEYS_SLOT(%esp)
	jmp	\name
2:	subl	$32, %esi
	movl	%esi, KEYS_SLOT(%esp)
	jmp	\name\()_12
3:	subl	$64, %esi
	movl	%esi, KEYS_SLOT(%esp)
	jmp	\name\()_10
.endm

.macro epilogue
	addl	$FRAME, %esp
	movl	ARGS+4(%esp), %esi
	movl	%eax, 0(%esi)
	movl	%ebx, 4(%esi)
	movl	%ecx, 8(%esi)
	movl	%edx, 12(%esi)
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
.endm

	.text

	.globl	aes_block_encrypt
	.type	aes_block_encrypt, @function
	.p2align 4
aes_block_encrypt:
	prologue ENCRYPT_KEYS, aes_encrypt_rounds
aes_encrypt_rounds:
	encrypt_round aes_forward_tables, 1
	encrypt_round aes_forward_tables, 2
aes_encrypt_rounds_12:
	encrypt_round aes_forward_tables, 3
	encrypt_round aes_forward_tables, 4
aes_encrypt_rounds_10:
	.irp n, 5, 6, 7, 8, 9, 10, 11, 12, 13
	encrypt_round aes_forward_tables, \n
	.endr
	encrypt_round aes_forward_last_tables, 14
	epilogue
	.size	aes_block_encrypt, . - aes_block_encrypt

	.globl	aes_block_decrypt
	.type	aes_block_decrypt, @function
	.p2align 4
aes_block_decrypt:
	prologue DECRYPT_KEYS, aes_decrypt_rounds
aes_decrypt_rounds:
	decrypt_round aes_inverse_tables, 1
	decrypt_round aes_inverse_tables, 2
aes_decrypt_rounds_12:
	decrypt_round aes_inverse_tables, 3
	decrypt_round aes_inverse_tables, 4
aes_decrypt_rounds_10:
	.irp n, 5, 6, 7, 8, 9, 10, 11, 12, 13
	decrypt_round aes_inverse_tables, \n
	.endr
	decrypt_round aes_inverse_last_tables, 14
	epilogue
	.size	aes_block_decrypt, . - aes_block_decrypt

/* The cryptographic layer's transform record holds the context 48 bytes in. */
#define CONTEXT_IN_TRANSFORM	48

	.globl	aes_transform_encrypt
	.type	aes_transform_encrypt, @function
aes_transform_encrypt:
	addl	$CONTEXT_IN_TRANSFORM, 4(%esp)
	jmp	aes_block_encrypt
	.size	aes_transform_encrypt, . - aes_transform_encrypt

	.globl	aes_transform_decrypt
	.type	aes_transform_decrypt, @function
aes_transform_decrypt:
	addl	$CONTEXT_IN_TRANSFORM, 4(%esp)
	jmp	aes_block_decrypt
	.size	aes_transform_decrypt, . - aes_transform_decrypt

	.globl	aes_context_encrypt
	.type	aes_context_encrypt, @function
aes_context_encrypt:
	jmp	aes_block_encrypt
	.size	aes_context_encrypt, . - aes_context_encrypt

	.globl	aes_context_decrypt
	.type	aes_context_decrypt, @function
aes_context_decrypt:
	jmp	aes_block_decrypt
	.size	aes_context_decrypt, . - aes_context_decrypt

	.section .note.GNU-stack, "", @progbits
