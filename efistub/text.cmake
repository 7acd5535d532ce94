# The stub's text side. The portable sources (formatter, console text handling, option,
# video option and number-list parsing, command-line conversion) reach the firmware only
# through the seams declared in text_firmware.h, so they also build as 64-bit code for
# the fuzzers (efistub_text_pure). The firmware-facing sources implement those seams
# and the TPM measurement.
set(QUARN_EFISTUB_TEXT_PURE_SOURCES)
foreach(src printf.cpp console.cpp options.cpp video_options.cpp intlist.cpp cmdline.cpp)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    list(APPEND QUARN_EFISTUB_TEXT_PURE_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endif()
endforeach()
set(QUARN_EFISTUB_TEXT_FIRMWARE_SOURCES)
foreach(src text_firmware.cpp tpm.cpp fatal_printf.cpp)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    list(APPEND QUARN_EFISTUB_TEXT_FIRMWARE_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endif()
endforeach()

# Everything, for the image and the 32-bit host tests.
quarn_component(efistub_text NO_NATIVE
  SOURCES ${QUARN_EFISTUB_TEXT_PURE_SOURCES} ${QUARN_EFISTUB_TEXT_FIRMWARE_SOURCES})
# The portable part alone, for the fuzzers (64-bit, sanitizers).
quarn_component(efistub_text_pure NO_IMAGE SOURCES ${QUARN_EFISTUB_TEXT_PURE_SOURCES})

if(TARGET extract_core_native)
  target_link_libraries(efistub_text_pure_native PUBLIC extract_core_native)
endif()
if(NOT QUARN_FUZZ)
  # No loop may turn into a call of memcpy/memset behind our back in the image.
  target_compile_options(efistub_text_image PRIVATE -fno-tree-loop-distribute-patterns)
  if(TARGET extract_core_host32)
    target_link_libraries(efistub_text_host32 PUBLIC extract_core_host32)
    target_link_libraries(efistub_text_pure_host32 PUBLIC extract_core_host32)
  endif()
endif()
