/*
 * The first bytes of the file: the MZ stub header, the PE/COFF headers with their
 * section table, the 0xff fill and the boot-protocol header. Values that depend on the
 * payload and the linked protected-mode part are left 0 here; quarn-mkimage fills them
 * (and --inspect checks them). Everything else is fixed by the file format.
 */
#include "image_layout.h"

	.section .header, "a"

mz_header:
	.ascii	"MZ"
	.fill	MZ_TAG_OFFSET - 2, 1, 0
	.long	MZ_TAG
	.long	PE_HEADER_OFFSET

pe_header:
	.ascii	"PE\0\0"
	/* COFF file header */
	.word	0x14c			/* Machine: i386 */
	.word	3			/* NumberOfSections */
	.long	0			/* TimeDateStamp */
	.long	0			/* PointerToSymbolTable */
	.long	1			/* NumberOfSymbols (no table is present) */
	.word	optional_header_end - optional_header
	.word	0x306			/* executable, 32-bit, line numbers and debug info stripped */

optional_header:
	.word	0x10b			/* PE32 */
	.byte	2, 20			/* linker version */
	.long	0			/* SizeOfCode (filled) */
	.long	0			/* SizeOfInitializedData (filled) */
	.long	0			/* SizeOfUninitializedData */
	.long	0			/* AddressOfEntryPoint (filled) */
	.long	SETUP_PART_SIZE		/* BaseOfCode */
	.long	0			/* BaseOfData */
	.long	0			/* ImageBase */
	.long	PE_SECTION_ALIGNMENT
	.long	PE_FILE_ALIGNMENT
	.word	0, 0			/* operating system version */
	.word	3, 0			/* image version */
	.word	0, 0			/* subsystem version */
	.long	0			/* Win32VersionValue */
	.long	0			/* SizeOfImage (filled) */
	.long	PE_SIZE_OF_HEADERS
	.long	0			/* CheckSum */
	.word	10			/* Subsystem: EFI application */
	.word	0x100			/* DllCharacteristics: NX compatible */
	.long	0, 0, 0, 0		/* stack and heap reserve and commit */
	.long	0			/* LoaderFlags */
	.long	6			/* NumberOfRvaAndSizes */
	.fill	6 * 8, 1, 0		/* no imports, exports, resources, exceptions, certificates, relocations */
optional_header_end:

section_table:
	.ascii	".setup\0\0"
	.long	SETUP_PART_SIZE - PE_SIZE_OF_HEADERS	/* VirtualSize */
	.long	PE_SIZE_OF_HEADERS			/* VirtualAddress */
	.long	SETUP_PART_SIZE - PE_SIZE_OF_HEADERS	/* SizeOfRawData */
	.long	PE_SIZE_OF_HEADERS			/* PointerToRawData */
	.long	0, 0
	.word	0, 0
	.long	0x42000040		/* initialised data, discardable, readable */

	.ascii	".text\0\0\0"
	.long	0			/* VirtualSize (filled) */
	.long	SETUP_PART_SIZE		/* VirtualAddress */
	.long	0			/* SizeOfRawData (filled) */
	.long	SETUP_PART_SIZE		/* PointerToRawData */
	.long	0, 0
	.word	0, 0
	.long	0x60000020		/* code, executable, readable */

	.ascii	".data\0\0\0"
	.long	0			/* VirtualSize (filled) */
	.long	0			/* VirtualAddress (filled) */
	.long	0			/* SizeOfRawData (filled) */
	.long	0			/* PointerToRawData (filled) */
	.long	0, 0
	.word	0, 0
	.long	0xc0000040		/* initialised data, readable, writable */
section_table_end:

	.fill	BOOT_HEADER_OFFSET - (section_table_end - mz_header), 1, 0xff

	.globl	setup_header
	.type	setup_header, @object
setup_header:
	.byte	SETUP_PART_SIZE / 512 - 1	/* setup_sects */
	.word	1			/* root_flags */
	.long	0			/* syssize (filled) */
	.word	0			/* ram_size */
	.word	0xffff			/* vid_mode: normal */
	.word	0			/* root_dev */
	.word	0xaa55			/* boot_flag */
	.byte	0xeb, setup_entry16 - 1f	/* jump to the 16-bit entry after the header */
1:	.ascii	"HdrS"
	.word	0x020f			/* protocol version */
	.long	0			/* realmode_swtch */
	.word	0x1000			/* start_sys_seg */
	.word	quarn_version_text - 0x200	/* kernel_version */
	.byte	0			/* type_of_loader */
	.byte	0x01			/* loadflags: loaded high */
	.word	0x8000			/* setup_move_size */
	.long	0x100000		/* code32_start */
	.long	0			/* ramdisk_image */
	.long	0			/* ramdisk_size */
	.long	0			/* bootsect_kludge */
	.word	setup_bss_end + SETUP_STACK_SIZE - 0x200	/* heap_end_ptr */
	.byte	0			/* ext_loader_ver */
	.byte	0			/* ext_loader_type */
	.long	0			/* cmd_line_ptr */
	.long	0x7fffffff		/* initrd_addr_max */
	.long	KERNEL_ALIGNMENT	/* kernel_alignment */
	.byte	1			/* relocatable_kernel */
	.byte	MIN_ALIGNMENT_LOG2	/* min_alignment */
	.word	0			/* xloadflags */
	.long	0x7ff			/* cmdline_size */
	.long	0			/* hardware_subarch */
	.quad	0			/* hardware_subarch_data */
	.long	ENTRY32_SIZE		/* payload_offset */
	.long	0			/* payload_length (filled) */
	.quad	0			/* setup_data */
	.quad	0x1000000		/* pref_address */
	.long	0			/* init_size (filled) */
	.long	0			/* handover_offset */
	.long	0			/* kernel_info_offset (filled) */
	.size	setup_header, . - setup_header
setup_entry16:
	.if (setup_entry16 - mz_header) != SETUP_ENTRY16_OFFSET
	.error "the boot header does not end where the 16-bit entry starts"
	.endif
	.if (setup_header - mz_header) != BOOT_HEADER_OFFSET
	.error "the boot header is not at its fixed offset"
	.endif

	/* The signature closes the setup program's data (the linker script puts it last). */
	.section .setup_signature, "a"
	.globl	setup_signature
	.type	setup_signature, @object
setup_signature:
	.long	0x5a5aaa55
	.size	setup_signature, 4

	.section .note.GNU-stack, "", @progbits
