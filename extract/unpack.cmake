# The unpacking path of the extraction core: bump heap, LZMA-alone decoder, ELF placement
# and relocation, and the build-time layout values the image tool fills in.
quarn_component(extract_unpack SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lzma.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unpack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layout.cpp)
if(NOT QUARN_FUZZ)
  # Copy loops must stay loops: a memcpy/memmove call would lead back into the core.
  target_compile_options(extract_unpack_image PRIVATE -fno-tree-loop-distribute-patterns)
endif()
