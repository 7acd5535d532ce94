# The stub's main sequence and firmware services. They talk to the firmware directly, so
# only the 32-bit flavours exist (image and host tests against a fake firmware).
quarn_component(efistub_main NO_NATIVE SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/stub_globals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_protect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pci.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exit_boot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/initrd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/initrd_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secure_boot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random_seed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tpm_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graphics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keywait.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pci_rom.cpp)

if(NOT QUARN_FUZZ)
  # The jump to the kernel exists only in the image; host tests supply their own.
  target_sources(efistub_main_image PRIVATE ${CMAKE_CURRENT_LIST_DIR}/kernel_jump.S)
  target_compile_options(efistub_main_image PRIVATE -fno-tree-loop-distribute-patterns)
  foreach(lib efistub_text_host32 extract_unpack_host32 extract_core_host32)
    if(TARGET ${lib})
      target_link_libraries(efistub_main_host32 PUBLIC ${lib})
    endif()
  endforeach()
endif()
