# Build flavours of the project's C++ code.
#
#   image   freestanding 32-bit objects for the boot image (position-independent, no runtime)
#   host32  the same sources as 32-bit host code for GoogleTest, run through qemu-i386
#   native  the portable sources as 64-bit host code, for benchmarks and (in the fuzz
#           build, QUARN_FUZZ) libFuzzer with AddressSanitizer and UBSan
#
# QUARN_HOST is defined in the two host flavours: code that has a platform seam or a
# build-time constant uses it to let tests supply their own.

set(QUARN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(QUARN_WERROR)
  list(APPEND QUARN_WARNINGS -Werror)
endif()

set(QUARN_FREESTANDING_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-unwind-tables -fno-stack-protector -fno-threadsafe-statics -fno-common
  -nostdlib -nostdinc++ -mno-sse -mno-mmx -mno-3dnow -mno-80387 -fno-strict-aliasing)

# 32-bit protected-mode code of the image. It runs at whatever address it was loaded to
# and reaches its data PC-relatively, so it must not need a single relocation.
# Declarations are hidden as well (image/hidden_visibility.h), so extern data is reached
# relative to the GOT base, never through GOT entries.
set(QUARN_IMAGE_FLAGS -m32 -march=i686 -mtune=generic -O2 -fPIE -fvisibility=hidden
  -mno-red-zone ${QUARN_FREESTANDING_FLAGS}
  $<$<COMPILE_LANGUAGE:CXX,C>:--include=${PROJECT_SOURCE_DIR}/image/hidden_visibility.h>)

# The image's own components: no padding to align functions, loops and jump targets
# (it costs bytes and, where execution falls into it, instructions). Those whose speed
# does not matter (the UEFI stub, the core's console, text and table helpers) are
# optimised for size as well; the unpacking path keeps -O2. (The test kernel's objects
# keep QUARN_IMAGE_FLAGS alone, so that the payload stays what it was.)
set(QUARN_IMAGE_LAYOUT_FLAGS -falign-functions=1 -falign-jumps=1 -falign-loops=1 -falign-labels=1)
set(QUARN_IMAGE_SPEED_COMPONENTS extract_unpack)
set(QUARN_IMAGE_SIZE_COMPONENTS efistub_text efistub_main extract_core)

# 16-bit real-mode code of the setup program (run at a fixed offset in its segment).
set(QUARN_SETUP16_FLAGS -m16 -march=i386 -Os -fno-pic -fno-pie -DQUARN_SETUP16
  ${QUARN_FREESTANDING_FLAGS})

set(QUARN_HOST32_FLAGS -m32 -O1 -g -DQUARN_HOST -fno-strict-aliasing)
set(QUARN_NATIVE_FLAGS -O2 -g -DQUARN_HOST -fno-strict-aliasing)
set(QUARN_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
  -fno-omit-frame-pointer)
# A fuzz target's compile and link, on top of the native flags; the main build's probe of
# clang's runtime (quarn_fuzz_runtime_need) links with them as well.
set(QUARN_FUZZER_FLAGS ${QUARN_SANITIZE_FLAGS} -fsanitize=fuzzer)

set(QUARN_I386_LIBDIR /usr/lib/i386-linux-gnu)

# quarn_component(NAME SOURCES src... [NO_NATIVE] [NO_IMAGE] [INCLUDES dir...])
# Defines NAME_image (object library), NAME_host32 and NAME_native (static libraries).
# In the fuzz build only NAME_native exists, built with the fuzzer instrumentation.
function(quarn_component name)
  cmake_parse_arguments(C "NO_NATIVE;NO_IMAGE" "" "SOURCES;INCLUDES" ${ARGN})
  set(incs ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR} ${C_INCLUDES})
  if(QUARN_FUZZ)
    if(NOT C_NO_NATIVE)
      add_library(${name}_native STATIC ${C_SOURCES})
      target_include_directories(${name}_native PUBLIC ${incs})
      target_compile_options(${name}_native PRIVATE ${QUARN_WARNINGS} PUBLIC ${QUARN_NATIVE_FLAGS}
        ${QUARN_SANITIZE_FLAGS} -fsanitize=fuzzer-no-link)
    endif()
    return()
  endif()
  if(NOT C_NO_IMAGE)
    add_library(${name}_image OBJECT ${C_SOURCES})
    target_include_directories(${name}_image PUBLIC ${incs})
    target_compile_options(${name}_image PRIVATE ${QUARN_WARNINGS} ${QUARN_IMAGE_FLAGS})
    if(name IN_LIST QUARN_IMAGE_SPEED_COMPONENTS)
      target_compile_options(${name}_image PRIVATE ${QUARN_IMAGE_LAYOUT_FLAGS})
    elseif(name IN_LIST QUARN_IMAGE_SIZE_COMPONENTS)
      target_compile_options(${name}_image PRIVATE ${QUARN_IMAGE_LAYOUT_FLAGS} -Os)
    endif()
  endif()
  add_library(${name}_host32 STATIC ${C_SOURCES})
  target_include_directories(${name}_host32 PUBLIC ${incs})
  target_compile_options(${name}_host32 PRIVATE ${QUARN_WARNINGS} PUBLIC ${QUARN_HOST32_FLAGS})
  target_link_options(${name}_host32 PUBLIC -m32)
  if(NOT C_NO_NATIVE)
    add_library(${name}_native STATIC ${C_SOURCES})
    target_include_directories(${name}_native PUBLIC ${incs})
    target_compile_options(${name}_native PRIVATE ${QUARN_WARNINGS} PUBLIC ${QUARN_NATIVE_FLAGS})
  endif()
endfunction()

# quarn_freestanding_link(TARGET SCRIPT [link option...])
# Links a 32-bit program of our own that runs without an operating system (the test
# kernel, the test loader, the key enroller): static, no runtime, laid out by SCRIPT.
function(quarn_freestanding_link target script)
  target_link_options(${target} PRIVATE -m32 -nostdlib -static -no-pie -Wl,-T,${script}
    -Wl,--build-id=none -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments ${ARGN})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS ${script})
endfunction()

# quarn_host32_test(NAME SOURCES src... LIBS lib...)
# A GoogleTest program built as 32-bit host code and run by ctest through qemu-i386.
function(quarn_host32_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUARN_WARNINGS} ${QUARN_HOST32_FLAGS})
  target_link_options(${name} PRIVATE -m32)
  target_link_libraries(${name} PRIVATE ${T_LIBS}
    ${QUARN_I386_LIBDIR}/libgtest_main.a ${QUARN_I386_LIBDIR}/libgtest.a pthread)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${QUARN_QEMU_I386})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS host)
endfunction()

# quarn_fuzzer(NAME SOURCES src... LIBS lib... SECONDS n SEEDS dir)
# In the fuzz build: a libFuzzer program. In the main build: a ctest entry that runs it
# for a bounded time, starting from its seed folder (tests/*/seeds/NAME). A seed folder
# holds two kinds of input: files named for what they show, written by hand, a few for
# each part of the target's input grammar (the target's source describes it); and files
# named by their SHA-1, which reach the code edges that the named ones miss: the edge
# minimum (libFuzzer -merge=1 -use_counters=0 into the named files) of earlier long runs.
function(quarn_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS;SEEDS" "SOURCES;LIBS" ${ARGN})
  if(QUARN_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${QUARN_WARNINGS} ${QUARN_NATIVE_FLAGS} ${QUARN_FUZZER_FLAGS})
    target_link_options(${name} PRIVATE ${QUARN_FUZZER_FLAGS})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
  else()
    # The fuzz build (CMakeLists.txt) compiles with clang and links clang's libFuzzer and
    # sanitizer runtimes, which come in a package of their own.
    quarn_tests_need(fuzz.${name} PROGRAMS clang++ clang)
    if(NOT QUARN_TESTS_NEED_MET)
      return()
    endif()
    quarn_fuzz_runtime_need(fuzz.${name})
    if(NOT QUARN_TESTS_NEED_MET)
      return()
    endif()
    set_property(GLOBAL PROPERTY QUARN_FUZZ_BUILD_NEEDED ON)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    add_test(NAME fuzz.${name}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzzer ${QUARN_FUZZ_BINARY_DIR}/${rel}/${name}
              ${F_SECONDS} ${F_SEEDS} ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

# What the test groups need from the machine: programs, firmware and files that
# scripts/install-deps installs. A group names them with quarn_tests_need; whatever is
# missing fails the configure at its end (quarn_tests_verdict), each missing piece named
# with the groups that need it, so that a machine whose installation missed a package
# cannot go green by running less. QUARN_PARTIAL_SUITE leaves those groups out instead,
# for a developer who means to; with CI set (the CI environment variable, as
# scripts/test reads it) the whole suite is always required.
option(QUARN_PARTIAL_SUITE "Leave out the test groups whose programs or firmware are missing" OFF)
set(QUARN_OVMF32_CODE /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd CACHE FILEPATH
  "32-bit OVMF firmware for the UEFI boot tests")
set(QUARN_OVMF32_VARS /usr/share/OVMF/OVMF32_VARS_4M.fd CACHE FILEPATH
  "32-bit OVMF's empty variable store for the UEFI boot tests")
# The runners take the firmware from the environment (tests/boot-uefi/uefi_boot.py).
set(QUARN_OVMF32_ENVIRONMENT QUARN_OVMF32_CODE=${QUARN_OVMF32_CODE} QUARN_OVMF32_VARS=${QUARN_OVMF32_VARS})
set(QUARN_OVMF32_FILES ${QUARN_OVMF32_CODE} "32-bit OVMF firmware, QUARN_OVMF32_CODE"
  ${QUARN_OVMF32_VARS} "32-bit OVMF variable store, QUARN_OVMF32_VARS")

# quarn_tests_need(GROUP [PROGRAMS name...] [FILES path what [path what...]])
# Sets QUARN_TESTS_NEED_MET in the caller: TRUE when every program is found (its path in
# QUARN_PROGRAM_<name>, the name made an identifier) and every file exists; FALSE
# otherwise, the missing ones being recorded against GROUP (the tests' names).
# Also sets QUARN_TESTS_NEED_PATH, for the ENVIRONMENT_MODIFICATION of GROUP's tests. Their
# scripts call the programs by name, through PATH, and some of those call others in turn,
# while find_program also looks where PATH does not lead. So PATH starts with a folder of
# links to the found programs themselves, then the folders they were found in.
set(QUARN_TEST_PROGRAMS_DIR ${CMAKE_BINARY_DIR}/test-programs)
function(quarn_tests_need group)
  cmake_parse_arguments(N "" "" "PROGRAMS;FILES" ${ARGN})
  set(missing)
  set(dirs)
  file(MAKE_DIRECTORY ${QUARN_TEST_PROGRAMS_DIR})
  foreach(program ${N_PROGRAMS})
    string(MAKE_C_IDENTIFIER "QUARN_PROGRAM_${program}" var)
    find_program(${var} ${program})
    if(NOT ${var} OR NOT EXISTS "${${var}}")
      list(APPEND missing "${program}")
      file(REMOVE ${QUARN_TEST_PROGRAMS_DIR}/${program})
    else()
      file(CREATE_LINK "${${var}}" ${QUARN_TEST_PROGRAMS_DIR}/${program} SYMBOLIC)
      get_filename_component(dir "${${var}}" DIRECTORY)
      list(APPEND dirs "${dir}")
    endif()
  endforeach()
  # Each entry goes in front of those before it: the last one ends up first.
  set(environment)
  if(dirs)
    list(REMOVE_DUPLICATES dirs)
    list(REVERSE dirs)
    list(APPEND dirs ${QUARN_TEST_PROGRAMS_DIR})
  endif()
  foreach(dir ${dirs})
    list(APPEND environment "PATH=path_list_prepend:${dir}")
  endforeach()
  set(QUARN_TESTS_NEED_PATH "${environment}" PARENT_SCOPE)
  list(LENGTH N_FILES count)
  math(EXPR odd "${count} % 2")
  if(odd)
    message(FATAL_ERROR "quarn_tests_need(${group}): FILES takes pairs of a path and what it is")
  endif()
  while(count GREATER 0)
    list(POP_FRONT N_FILES path what)
    math(EXPR count "${count} - 2")
    if(NOT EXISTS "${path}")
      list(APPEND missing "${path} (${what})")
    endif()
  endwhile()
  quarn_tests_missing("${group}" ${missing})
  if(missing)
    set(QUARN_TESTS_NEED_MET FALSE PARENT_SCOPE)
  else()
    set(QUARN_TESTS_NEED_MET TRUE PARENT_SCOPE)
  endif()
endfunction()

# quarn_tests_missing(GROUP item...): records each item as missing, needed by GROUP, for
# quarn_tests_verdict.
function(quarn_tests_missing group)
  foreach(item ${ARGN})
    string(MAKE_C_IDENTIFIER "${item}" id)
    set_property(GLOBAL APPEND PROPERTY QUARN_MISSING "${item}")
    set_property(GLOBAL APPEND PROPERTY QUARN_NEEDED_BY_${id} "${group}")
  endforeach()
endfunction()

# quarn_fuzz_runtime_need(GROUP)
# Sets QUARN_TESTS_NEED_MET in the caller: whether the found clang++ links a fuzz target as
# the fuzz build will. It is asked to link one, since where it says its runtime is
# (--print-runtime-dir) need not be where its driver takes it from. A link that worked is
# remembered for that compiler and those flags; one that failed is tried again at the
# next configure, so that installing the package is enough.
function(quarn_fuzz_runtime_need group)
  set(compile ${QUARN_PROGRAM_clang__} -std=c++20 ${QUARN_WARNINGS} ${QUARN_NATIVE_FLAGS}
    ${QUARN_FUZZER_FLAGS})
  get_property(probed GLOBAL PROPERTY QUARN_FUZZ_RUNTIME_PROBED)
  if(NOT probed AND NOT QUARN_FUZZ_RUNTIME_LINKED STREQUAL "${compile}")
    set(dir ${CMAKE_BINARY_DIR}/fuzz-probe)
    file(WRITE ${dir}/probe.cpp [=[
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }
]=])
    execute_process(COMMAND ${compile} probe.cpp -o probe WORKING_DIRECTORY ${dir}
      RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    set(failure)
    if(result EQUAL 0)
      set(QUARN_FUZZ_RUNTIME_LINKED "${compile}" CACHE INTERNAL "The fuzz link that worked")
    else()
      # The package is named for clang's major version (scripts/install-deps names it alike).
      quarn_run(version ${QUARN_PROGRAM_clang__} -dumpversion)
      if(NOT version MATCHES "^[0-9]+")
        message(FATAL_ERROR "`${QUARN_PROGRAM_clang__} -dumpversion` printed no version: ${version}")
      endif()
      set(major ${CMAKE_MATCH_0})
      string(REGEX MATCHALL "[^\n]+" lines "${output}")
      if(NOT lines)
        set(lines "${result}")
      endif()
      list(SUBLIST lines 0 3 lines)
      list(JOIN lines " / " lines)
      string(CONCAT failure "clang's libFuzzer runtime (libclang-rt-${major}-dev), for "
        "${QUARN_PROGRAM_clang__}: a link with -fsanitize=fuzzer failed: ${lines}")
    endif()
    set_property(GLOBAL PROPERTY QUARN_FUZZ_RUNTIME_PROBED ON)
    set_property(GLOBAL PROPERTY QUARN_FUZZ_RUNTIME_FAILURE "${failure}")
  endif()
  get_property(failure GLOBAL PROPERTY QUARN_FUZZ_RUNTIME_FAILURE)
  if(failure)
    quarn_tests_missing("${group}" "${failure}")
    set(QUARN_TESTS_NEED_MET FALSE PARENT_SCOPE)
  else()
    set(QUARN_TESTS_NEED_MET TRUE PARENT_SCOPE)
  endif()
endfunction()

# quarn_run(VAR command...): VAR is what the command printed, without the trailing
# newline. A command that fails ends the configure, with what it said.
function(quarn_run var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
    ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "`${command}` failed (${result}):\n${output}${error}")
  endif()
  set(${var} "${output}" PARENT_SCOPE)
endfunction()

# quarn_test_names(VAR PREFIX CASE...): "PREFIX.CASE", or "PREFIX.{CASE,...}" for more
# than one case, for the messages.
function(quarn_test_names var prefix)
  list(JOIN ARGN "," cases)
  if(ARGC GREATER 3)
    set(cases "{${cases}}")
  endif()
  set(${var} "${prefix}.${cases}" PARENT_SCOPE)
endfunction()

# quarn_tests_verdict(): after every group has said what it needs. Fails the configure
# naming what is missing, or with QUARN_PARTIAL_SUITE outside CI says what is left out.
function(quarn_tests_verdict)
  get_property(missing GLOBAL PROPERTY QUARN_MISSING)
  if(NOT missing)
    return()
  endif()
  list(REMOVE_DUPLICATES missing)
  set(lines)
  foreach(item ${missing})
    string(MAKE_C_IDENTIFIER "${item}" id)
    get_property(groups GLOBAL PROPERTY QUARN_NEEDED_BY_${id})
    list(REMOVE_DUPLICATES groups)
    list(JOIN groups ", " groups)
    string(APPEND lines "\n  ${item}, needed by ${groups}")
  endforeach()
  set(ci "$ENV{CI}")
  if(QUARN_PARTIAL_SUITE AND ci STREQUAL "")
    message(WARNING "QUARN_PARTIAL_SUITE: tests left out, as this machine lacks what they need:${lines}")
  elseif(ci STREQUAL "")
    message(FATAL_ERROR "This machine lacks what these tests need:${lines}\n"
      "scripts/install-deps installs everything (as root); -DQUARN_PARTIAL_SUITE=ON leaves "
      "those tests out on purpose.")
  else()
    message(FATAL_ERROR "This machine lacks what these tests need:${lines}\n"
      "scripts/install-deps installs everything (as root). CI is set, so the whole suite "
      "must run: QUARN_PARTIAL_SUITE is not honoured.")
  endif()
endfunction()

# quarn_uefi_boot_tests(GROUP SCRIPT CASES case... [TIMEOUT s] [ARGS arg...] [PROGRAMS name...]
#                       [FILES path what...])
# Registers `SCRIPT CASE IMAGE [ARGS...]` (a python3 script of this folder) under 32-bit OVMF as the
# ctest entries boot.GROUP.CASE; each run has its own variable store copy, so they may run
# in parallel. They need QEMU, the firmware and the programs and files named
# (quarn_tests_need).
function(quarn_uefi_boot_tests group script)
  cmake_parse_arguments(U "" "TIMEOUT" "CASES;ARGS;PROGRAMS;FILES" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  quarn_test_names(names boot.${group} ${U_CASES})
  quarn_tests_need("${names}" PROGRAMS qemu-system-i386 ${U_PROGRAMS}
    FILES ${QUARN_OVMF32_FILES} ${U_FILES})
  if(NOT QUARN_TESTS_NEED_MET)
    return()
  endif()
  if(NOT U_TIMEOUT)
    set(U_TIMEOUT 240)
  endif()
  foreach(case ${U_CASES})
    add_test(NAME boot.${group}.${case}
      COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${case}
              ${CMAKE_BINARY_DIR}/quarn.img ${U_ARGS})
    set_tests_properties(boot.${group}.${case} PROPERTIES LABELS boot TIMEOUT ${U_TIMEOUT}
      ENVIRONMENT "${QUARN_OVMF32_ENVIRONMENT}" ENVIRONMENT_MODIFICATION "${QUARN_TESTS_NEED_PATH}")
  endforeach()
endfunction()
