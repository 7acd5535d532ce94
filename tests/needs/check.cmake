# cmake -DQUARN_SOURCE_DIR=... -DSCRATCH=... -DGENERATOR=... -P check.cmake
# Configures ./project with the fake clang++, as a developer leaving out on purpose what
# the machine lacks, then runs its test.
set(fake ${CMAKE_CURRENT_LIST_DIR}/fake/clang++)
file(REMOVE_RECURSE ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=CI
  ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/project -B ${SCRATCH} -G ${GENERATOR}
  -DQUARN_SOURCE_DIR=${QUARN_SOURCE_DIR} -DQUARN_PARTIAL_SUITE=ON
  -DQUARN_PROGRAM_clang__=${fake} -DQUARN_PROGRAM_clang=${fake}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The configure failed (${result}):\n${output}")
endif()

# A compiler that cannot link a fuzz target leaves the fuzz tests out, naming the runtime,
# the package of that compiler's version and what the linker said.
string(FIND "${output}" "clang's libFuzzer runtime (libclang-rt-42-dev), for ${fake}: a link with -fsanitize=fuzzer failed: ld: cannot find libclang_rt.fuzzer-x86_64.a, needed by fuzz.fuzz_probe" at)
if(at EQUAL -1)
  message(FATAL_ERROR "The configure does not name the missing libFuzzer runtime:\n${output}")
endif()

# The group's test finds the links to its programs first, then their folders.
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${SCRATCH} -R "^needs\\.path$" -V
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
get_filename_component(fake_dir ${fake} DIRECTORY)
string(FIND "${output}" "PATH=${SCRATCH}/test-programs:${fake_dir}:" at)
if(NOT result EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "needs.path does not run with ${SCRATCH}/test-programs, then ${fake_dir}, "
    "first in its PATH:\n${output}")
endif()
