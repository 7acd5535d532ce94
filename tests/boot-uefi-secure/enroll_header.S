/*
 * MZ and PE/COFF headers of the key-enrolling test program. One section holds its code,
 * data and zero-initialised area; file offsets equal image offsets (both aligned to a
 * page), so the flat binary of the link is the file. There is no relocation table: the
 * code is position-independent and holds no absolute address.
 */
	.section .header, "a"
	.ascii	"MZ"
	.fill	0x3c - 2, 1, 0
	.long	pe_header		/* linked at 0: the file offset */

pe_header:
	.ascii	"PE\0\0"
	.word	0x14c			/* Machine: i386 */
	.word	1			/* NumberOfSections */
	.long	0, 0, 0			/* TimeDateStamp, no symbol table */
	.word	optional_header_end - optional_header
	.word	0x306			/* executable, 32-bit, line numbers and debug info stripped */

optional_header:
	.word	0x10b			/* PE32 */
	.byte	0, 0
	.long	enroll_raw_size		/* SizeOfCode */
	.long	0, 0			/* SizeOfInitializedData, SizeOfUninitializedData */
	.long	efi_main		/* AddressOfEntryPoint (linked at 0: an image offset) */
	.long	enroll_section_start	/* BaseOfCode */
	.long	0			/* BaseOfData */
	.long	0			/* ImageBase */
	.long	ENROLL_ALIGNMENT	/* SectionAlignment */
	.long	ENROLL_ALIGNMENT	/* FileAlignment */
	.word	0, 0, 0, 0, 0, 0	/* OS, image and subsystem versions */
	.long	0			/* Win32VersionValue */
	.long	enroll_image_size	/* SizeOfImage */
	.long	enroll_section_start	/* SizeOfHeaders */
	.long	0			/* CheckSum */
	.word	10			/* Subsystem: EFI application */
	.word	0			/* DllCharacteristics */
	.long	0, 0, 0, 0		/* stack and heap reserve and commit */
	.long	0			/* LoaderFlags */
	.long	6			/* NumberOfRvaAndSizes */
	.fill	6 * 8, 1, 0		/* no imports, exports, resources, exceptions, certificates, relocations */
optional_header_end:

	.ascii	".text\0\0\0"
	.long	enroll_virtual_size	/* VirtualSize */
	.long	enroll_section_start	/* VirtualAddress */
	.long	enroll_raw_size		/* SizeOfRawData */
	.long	enroll_section_start	/* PointerToRawData */
	.long	0, 0
	.word	0, 0
	.long	0xe0000060		/* code, initialised data; readable, writable, executable */
