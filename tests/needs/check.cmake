# cmake -DQUARN_SOURCE_DIR=... -DSCRATCH=... -DGENERATOR=... -P check.cmake
# Configures ./project with the fake clang++, as a developer leaving out on purpose what
# the machine lacks, then runs its test; then configures the same build folder again, the
# fake's runtime still missing and then installed, and then with another compiler.
set(fake ${CMAKE_CURRENT_LIST_DIR}/fake/clang++)
# The other compiler: a copy of the fake elsewhere, its runtime missing.
set(other ${SCRATCH}-other-clang/clang++)
file(REMOVE_RECURSE ${SCRATCH} ${SCRATCH}-other-clang)
file(COPY ${fake} DESTINATION ${SCRATCH}-other-clang)
set(runtime_missing "clang's libFuzzer runtime (libclang-rt-42-dev), for ${fake}: a link with -fsanitize=fuzzer failed: ld: cannot find libclang_rt.fuzzer-x86_64.a, needed by fuzz.fuzz_probe")

# needs_configure(WHICH LINKS [COMPILER]): configures SCRATCH with COMPILER (the fake by
# default) as clang++ and clang, linking a fuzz target when LINKS is 1; `output` is what
# the configure said.
function(needs_configure which links)
  set(compiler ${fake})
  if(ARGC GREATER 2)
    set(compiler ${ARGV2})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=CI QUARN_FAKE_FUZZ_LINKS=${links}
    ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/project -B ${SCRATCH} -G ${GENERATOR}
    -DQUARN_SOURCE_DIR=${QUARN_SOURCE_DIR} -DQUARN_PARTIAL_SUITE=ON
    -DQUARN_PROGRAM_clang__=${compiler} -DQUARN_PROGRAM_clang=${compiler}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "The ${which} configure failed (${result}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

# fuzz_group_registered(WHICH YES): fails unless fuzz.fuzz_probe is one of the tests
# registered exactly when YES, needs.path being registered in either case and needs.absent
# in none.
function(fuzz_group_registered which yes)
  execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${SCRATCH} -N
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0 OR NOT output MATCHES "Test +#[0-9]+: needs\\.path\n")
    message(FATAL_ERROR "ctest -N does not list the tests after the ${which} configure:\n${output}")
  endif()
  if(output MATCHES "needs\\.absent")
    message(FATAL_ERROR "After the ${which} configure needs.absent is registered, though ld.quarn-absent is "
      "missing:\n${output}")
  endif()
  if(output MATCHES "Test +#[0-9]+: fuzz\\.fuzz_probe\n")
    set(registered YES)
  else()
    set(registered NO)
  endif()
  if(NOT registered STREQUAL yes)
    message(FATAL_ERROR "After the ${which} configure fuzz.fuzz_probe is registered: ${registered}, "
      "not ${yes}:\n${output}")
  endif()
endfunction()

# A compiler that cannot link a fuzz target leaves the fuzz tests out, naming the runtime,
# the package of that compiler's version and what the linker said.
needs_configure(first 0)
string(FIND "${output}" "${runtime_missing}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "The configure does not name the missing libFuzzer runtime:\n${output}")
endif()
fuzz_group_registered(first NO)
# A missing program is named with its group, and the group's programs that are there are not.
string(FIND "${output}" "ld.quarn-absent, needed by needs.absent" absent_at)
string(FIND "${output}" "clang++, needed by" present_at)
if(absent_at EQUAL -1 OR NOT present_at EQUAL -1)
  message(FATAL_ERROR "The configure does not name ld.quarn-absent alone as missing for needs.absent:\n${output}")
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

# A failed link is not remembered as one that worked: the group stays out at the next
# configure of the same build folder.
needs_configure(second 0)
string(FIND "${output}" "${runtime_missing}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "The second configure does not name the missing libFuzzer runtime:\n${output}")
endif()
fuzz_group_registered(second NO)

# Nor is it remembered as a failure: once the runtime is there, the next configure links
# and registers the group.
needs_configure(third 1)
string(FIND "${output}" "libFuzzer runtime" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "The configure after the runtime came still finds it missing:\n${output}")
endif()
fuzz_group_registered(third YES)

# A link that worked is remembered for its compiler alone: another one is probed again, and
# its runtime found missing, at the next configure of the same build folder.
needs_configure(fourth 0 ${other})
string(REPLACE "for ${fake}:" "for ${other}:" other_runtime_missing "${runtime_missing}")
string(FIND "${output}" "${other_runtime_missing}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "The configure with another compiler does not probe it, nor name its missing "
    "libFuzzer runtime:\n${output}")
endif()
fuzz_group_registered(fourth NO)
