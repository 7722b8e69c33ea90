# Precompiled headers: the third-party headers nearly every file of a target
# parses (Asio's coroutine support, nlohmann-json, fmt, SQLiteCpp, the
# standard library's larger headers; GoogleTest for the test programs) are
# parsed once per target group instead of once per file.
#
# Every file still includes what it uses: a build with -DVELLIX_PCH=OFF
# compiles the same sources without them, and is how to check that.
#
# Groups, each compiled once per build tree and reused by targets compiled
# with the same flags (REUSE_FROM):
#   core   vellix_core
#   tests  vellix_test_support; every test program
#   bench  the first benchmark; the other benchmarks
# clang refuses a precompiled header made with other flags (a macro or
# -pthread the user lacks), so a target reuses one only where its flags
# match: the core's carries the private flags of GIO and libsecret, and the
# tests' GoogleTest's macros, which the fake cloud, the desktop shell, the
# headless driver and the fuzz targets lack. Those compile a few files each
# and go without.
option(VELLIX_PCH "Precompile the heavy third-party headers" ON)

set(VELLIX_PCH_CORE_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <ranges> <set> <string> <string_view>
  <unordered_map> <utility> <variant> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>
  <fmt/format.h>
  <nlohmann/json.hpp>
  <SQLiteCpp/Database.h> <SQLiteCpp/Statement.h>)

set(VELLIX_PCH_TESTS_HEADERS
  ${VELLIX_PCH_CORE_HEADERS}
  <fstream> <future> <thread>
  <boost/asio/use_future.hpp>
  <gtest/gtest.h>)

set(VELLIX_PCH_BENCH_HEADERS
  ${VELLIX_PCH_CORE_HEADERS}
  <benchmark/benchmark.h>)

# With clang, ccache can reuse a precompiled header (and the objects built
# with one) only if the header carries no time stamps of the files it was
# made from; ccache also needs CCACHE_SLOPPINESS=pch_defines,time_macros,
# which scripts/build sets. The flag only changes how a PCH is written.
if(VELLIX_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
endif()

# vellix_pch(<target> <group> [PROVIDER]): gives <target> the group's
# precompiled header. The provider compiles it; the other targets of the
# group reuse the provider's and must be compiled with the same flags.
function(vellix_pch target group)
  if(NOT VELLIX_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 arg "PROVIDER" "" "")
  if(arg_PROVIDER)
    string(TOUPPER ${group} upper)
    if(NOT VELLIX_PCH_${upper}_HEADERS)
      message(FATAL_ERROR "vellix_pch(${target} ${group}): no headers are listed for ${group}")
    endif()
    target_precompile_headers(${target} PRIVATE ${VELLIX_PCH_${upper}_HEADERS})
    set_property(GLOBAL PROPERTY VELLIX_PCH_PROVIDER_${group} ${target})
  else()
    get_property(provider GLOBAL PROPERTY VELLIX_PCH_PROVIDER_${group})
    if(NOT provider)
      message(FATAL_ERROR "vellix_pch(${target} ${group}): no target provides the ${group} headers yet")
    endif()
    target_precompile_headers(${target} REUSE_FROM ${provider})
  endif()
endfunction()

# vellix_pch_all(<dir> <group> <regex>): reuses the group's precompiled header
# in every C++ executable named by <regex> defined in <dir> and the folders
# below it, so a new program there gets it without an edit here. Targets that
# already have their own are left alone.
function(vellix_pch_all dir group regex)
  if(NOT VELLIX_PCH)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "${regex}" AND NOT own AND NOT reuse)
      vellix_pch(${target} ${group})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    vellix_pch_all(${subdir} ${group} "${regex}")
  endforeach()
endfunction()
