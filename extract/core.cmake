# The extraction core apart from the unpacking path. The sources that the 16-bit setup
# program compiles again (string.cpp, number.cpp, cmdline.cpp, cpu.cpp) hold nothing
# but the shared helpers; the core-only parts sit in their own files.
set(QUARN_EXTRACT_CORE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/string.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/memory.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/console.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/saved_zero_page.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/number.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cmdline.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cmdline_zero_page.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_memory.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cpu.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cpu_feature.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/acpi.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)

quarn_component(extract_core SOURCES ${QUARN_EXTRACT_CORE_SOURCES})

if(NOT QUARN_FUZZ)
  # Keep GCC from turning the copy and fill loops into calls of memcpy/memset, which
  # lead back to these very routines in the image.
  target_compile_options(extract_core_image PRIVATE -fno-tree-loop-distribute-patterns)

  # The image's side of the platform seam: ports, physical memory, halt, CPU state.
  add_library(extract_x86_image OBJECT
    ${CMAKE_CURRENT_SOURCE_DIR}/x86/ports.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/x86/platform.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/x86/cpu_seam.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/x86/libc_symbols.cpp)
  target_include_directories(extract_x86_image PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  target_compile_options(extract_x86_image PRIVATE ${QUARN_WARNINGS} ${QUARN_IMAGE_FLAGS}
    -fno-tree-loop-distribute-patterns)
endif()
