/*
 * The bulk of the test kernel and its absolute pointers.
 *
 * The generated blobs give the payload a few MiB that compress unevenly (code-like runs,
 * text, incompressible stretches, zeros), so decoding in place really runs up against the
 * moved image. Their checksums are sealed into the ELF after linking.
 *
 * The pointer tables hold link-time kernel-virtual addresses: every word is named in the
 * relocation list, and the kernel checks that each one was moved by exactly the distance
 * between where it was linked and where it runs. They sit in all three loaded segments,
 * outside the checksummed ranges. The decoys look like kernel-virtual addresses but have
 * no relocation and must come through unchanged.
 */
#define TABLE_ENTRIES 2048
#define TABLE_STRIDE 1531

    .section .blob.text, "ax", @progbits
    .globl blob_text
    .hidden blob_text
blob_text:
    .incbin "blob_text.bin"
    .globl blob_text_end
    .hidden blob_text_end
blob_text_end:

    .section .blob.rodata, "a", @progbits
    .globl blob_rodata
    .hidden blob_rodata
blob_rodata:
    .incbin "blob_rodata.bin"

    .section .blob.data, "aw", @progbits
    .globl blob_data
    .hidden blob_data
blob_data:
    .incbin "blob_data.bin"

/* table_text[k] = blob_text + k * TABLE_STRIDE */
    .section .ptrtab.text, "ax", @progbits
    .balign 4
    .globl table_text
    .hidden table_text
table_text:
    .set k, 0
    .rept TABLE_ENTRIES
    .long blob_text + k * TABLE_STRIDE
    .set k, k + 1
    .endr

/* table_rodata[k] = blob_rodata + k * 97 */
    .section .ptrtab.rodata, "a", @progbits
    .balign 4
    .globl table_rodata
    .hidden table_rodata
table_rodata:
    .set k, 0
    .rept TABLE_ENTRIES
    .long blob_rodata + k * 97
    .set k, k + 1
    .endr

/* table_data[k] = blob_data + k * 31 */
    .section .ptrtab.data, "aw", @progbits
    .balign 4
    .globl table_data
    .hidden table_data
table_data:
    .set k, 0
    .rept TABLE_ENTRIES
    .long blob_data + k * 31
    .set k, k + 1
    .endr

/*
 * Odd cases, each {pointer word, expected target} checked by the kernel:
 * a pointer at an odd offset, pointers to code, to the zero-initialised area, to the
 * first byte of each blob and one past the end of the text blob, and two neighbours of
 * one word. Decoys follow.
 */
    .balign 4
    .globl odd_pointers
    .hidden odd_pointers
odd_pointers:
    .byte 0x5a
    .globl odd_pointer_unaligned
    .hidden odd_pointer_unaligned
odd_pointer_unaligned:
    .long blob_data + 3
    .byte 0xa5, 0x5a, 0xa5
    .globl odd_pointer_code
    .hidden odd_pointer_code
odd_pointer_code:
    .long _start
    .globl odd_pointer_bss
    .hidden odd_pointer_bss
odd_pointer_bss:
    .long bss_probe
    .globl odd_pointer_text_end
    .hidden odd_pointer_text_end
odd_pointer_text_end:
    .long blob_text_end
    .globl decoys
    .hidden decoys
decoys:
    .long 0xC1000000
    .long 0xC1000000 + 0x1000
    .long 0x01000000
    .long 0xC0FFFFFC
    .long 0
    .long 0xFFFFFFFF
    .globl decoys_end
    .hidden decoys_end
decoys_end:
