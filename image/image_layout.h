/*
 * Fixed offsets and sizes of the image file, shared by the assembly, the linker
 * scripts (through the C preprocessor) and quarn-mkimage.
 */
#ifndef QUARN_IMAGE_LAYOUT_H
#define QUARN_IMAGE_LAYOUT_H

#define MZ_TAG_OFFSET		0x38
#define MZ_TAG			0x818223cd
#define PE_HEADER_OFFSET	0x40
#define PE_SECTION_ALIGNMENT	0x1000
#define PE_FILE_ALIGNMENT	0x200
#define PE_SIZE_OF_HEADERS	0x1000
#define BOOT_HEADER_OFFSET	0x1f1
#define SETUP_ENTRY16_OFFSET	0x26c
#define SETUP_PART_SIZE		0x4000
#define SETUP_STACK_SIZE	0x400
#define KERNEL_ALIGNMENT	0x200000
#define MIN_ALIGNMENT_LOG2	0x0d

/* Protected-mode part (image offsets). */
#define ENTRY32_SIZE		148
/* The 32-bit displacement in the entry that the builder fills with init_size. */
#define ENTRY32_INIT_SIZE_FIELD	0x5b
#define ENTRY_GDT_SIZE		32
#define BOOT_STACK_SIZE		0x1000
#define IMAGE_PAGE_SIZE		0x1000

/* Offsets inside the boot parameter record used by the 32-bit entry. */
#define ZP_SCRATCH_END		0x1e8
#define ZP_KERNEL_ALIGNMENT	0x230

#define KERNEL_LOAD_ADDRESS	0x1000000
#define FLAT_DATA_SELECTOR	0x18

#endif
