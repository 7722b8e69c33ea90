# How the test programs are compiled.
#
# A test file's own code only sets things up, drives the core and compares;
# the core and the fake cloud it drives are compiled with the build type's
# optimisation either way. So the test programs and their support library
# are compiled without optimisation and with line tables only (a crash or a
# sanitizer report still names file and line): the optimiser and full
# debug information took most of their compile time. For a debugger session
# in a test, configure with -DVELLIX_TEST_COMPILE_FLAGS="-O0 -g".
set(VELLIX_TEST_COMPILE_FLAGS "-O0 -gline-tables-only" CACHE STRING
    "Optimisation and debug information of the test programs' own code")

# The files of a test program are compiled a few at a time as one unit
# (CMake's unity build), so the templates they share (Asio's coroutines,
# the JSON records, GoogleTest's matchers) are instantiated once per batch
# instead of once per file. A failure still names the test file and line.
# Each file still compiles on its own: -DVELLIX_TEST_UNITY=OFF checks it.
option(VELLIX_TEST_UNITY "Compile the test programs' files in batches" ON)
set(VELLIX_TEST_UNITY_BATCH 6 CACHE STRING "Test files per unity batch")

separate_arguments(vellix_test_compile_flags UNIX_COMMAND "${VELLIX_TEST_COMPILE_FLAGS}")

# The sanitizer tree compiles everything with libFuzzer's coverage hooks for
# the fuzz targets' sake. Code that only the tests run (the test programs,
# their support library, the fake cloud) goes without: the sanitizers still
# check it, and the hooks only slowed its compiling.
set(VELLIX_TEST_ONLY_FLAGS "")
if(VELLIX_SANITIZE)
  set(VELLIX_TEST_ONLY_FLAGS -fno-sanitize=fuzzer-no-link)
endif()

# vellix_test_target(<target> [UNITY]): the test programs' compile flags,
# and for a program, its unity batches.
function(vellix_test_target target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "UNITY" "" "")
  target_compile_options(${target} PRIVATE ${vellix_test_compile_flags} ${VELLIX_TEST_ONLY_FLAGS})
  if(arg_UNITY AND VELLIX_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELLIX_TEST_UNITY_BATCH})
  endif()
endfunction()

# vellix_test_target_all(<dir> <regex>): vellix_test_target(... UNITY) for
# every executable named by <regex> defined in <dir> and the folders below,
# so a new test program gets it without an edit here.
function(vellix_test_target_all dir regex)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "${regex}")
      vellix_test_target(${target} UNITY)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    vellix_test_target_all(${subdir} "${regex}")
  endforeach()
endfunction()
