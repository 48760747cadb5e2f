# Helpers shared by every folder's CMakeLists.txt.

# -Wshadow=local is GCC's; clang's nearest is -Wshadow-uncaptured-local.
set(TF_WARNINGS -Wall -Wextra -Wpedantic $<IF:$<CXX_COMPILER_ID:GNU>,-Wshadow=local,-Wshadow-uncaptured-local> -Wnon-virtual-dtor)

# Build time. Every library and test program compiles in unity batches, and
# against one shared precompiled header of the standard and third-party headers
# most files include (gtest and gmock on top for the tests). Only the few
# files that use Asio, toml++ or nlohmann-json include those themselves: a
# library-wide precompiled header would put them into every file.
option(TF_UNITY_BUILD "Compile libraries and tests in unity batches" ON)
set(TF_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity batch")
set(TF_PCH_DEFAULT OFF)
# GCC only (so not the fuzz build): clang refuses a precompiled header built
# with other macro definitions than the file that uses it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TF_PCH_DEFAULT ON)
endif()
option(TF_PCH "Share precompiled standard and third-party headers" ${TF_PCH_DEFAULT})

# Test programs keep line tables only outside Debug builds: enough for a
# failing test's backtrace, and full debug info was two fifths of their
# compile time.
set(TF_TEST_FLAGS $<$<NOT:$<CONFIG:Debug>>:-g1>)
if(TF_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 misreads inlined std::string copies in large batches as
  # out-of-bounds accesses.
  list(APPEND TF_TEST_FLAGS -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)
endif()

set(TF_PCH_HEADERS
  <algorithm> <array> <chrono> <cmath> <cstddef> <cstdint> <deque> <filesystem> <functional> <limits>
  <map> <memory> <mutex> <optional> <set> <span> <stdexcept> <string> <string_view> <unordered_map>
  <utility> <variant> <vector> <fmt/format.h> <tsl/ordered_map.h>)

# tf_pch_donor(<target> <headers...>): an object library that only builds a
# precompiled header for other targets to reuse.
function(tf_pch_donor target)
  add_library(${target} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_donor.cpp)
  # The users' warning flags too: -Wpedantic changes the predefined macros.
  target_compile_options(${target} PRIVATE ${TF_WARNINGS} ${TF_PCH_DONOR_FLAGS})
  target_link_libraries(${target} PRIVATE fmt::fmt tf_tsl ${TF_PCH_DONOR_DEPS})
  target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()

if(TF_PCH)
  tf_pch_donor(tf_pch ${TF_PCH_HEADERS})
  if(TF_BUILD_TESTS)
    set(TF_PCH_DONOR_DEPS GTest::gmock)
    set(TF_PCH_DONOR_FLAGS ${TF_TEST_FLAGS})
    tf_pch_donor(tf_test_pch ${TF_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    unset(TF_PCH_DONOR_DEPS)
    unset(TF_PCH_DONOR_FLAGS)
  endif()
endif()

# The names a source file declares at file scope (no indentation, which is how
# this tree lays out namespaces): helpers in an anonymous namespace, such as
# each file's own log(), would clash when two files share a unity batch.
function(tf_file_scope_names source out)
  file(STRINGS ${source} lines REGEX "^([A-Za-z]|#define )")
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "^(namespace|TEST|INSTANTIATE|TYPED_TEST|using namespace|template|return|extern|public|private|protected)")
      continue()
    endif()
    # A using-declaration brings in the last name of its path (using test::DT;).
    if(line MATCHES "^using +[A-Za-z0-9_:]*::([A-Za-z_][A-Za-z0-9_]*) *;")
      list(APPEND names ${CMAKE_MATCH_1})
      continue()
    endif()
    if(line MATCHES "^(#define|struct|class|union|enum class|enum struct|enum|using) +([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names ${CMAKE_MATCH_2})
      continue()
    endif()
    string(REGEX REPLACE "[({;=[].*$" "" head "${line}")
    if(head MATCHES "([^:A-Za-z0-9_]|^)([A-Za-z_][A-Za-z0-9_]*) *$")
      list(APPEND names ${CMAKE_MATCH_2})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Unity batches of at most TF_UNITY_BATCH_SIZE files in which no two files
# declare the same file-scope name; each file joins the first batch it fits.
# With PARTS (folders), a batch holds the files of one part only.
function(tf_unity_groups target)
  cmake_parse_arguments(ARG "" "" "PARTS" ${ARGN})
  get_target_property(all_sources ${target} SOURCES)
  list(FILTER all_sources INCLUDE REGEX "\\.cpp$")
  if(NOT ARG_PARTS)
    set(ARG_PARTS WHOLE)
  endif()
  foreach(part IN LISTS ARG_PARTS)
    set(sources ${all_sources})
    set(prefix ${target})
    if(NOT part STREQUAL "WHOLE")
      set(sources)
      foreach(source IN LISTS all_sources)
        string(FIND "${source}" "${part}/" at)
        if(at EQUAL 0)
          list(APPEND sources ${source})
        endif()
      endforeach()
      file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR}/src ${part})
      string(REPLACE "/" "_" name "${name}")
      set(prefix ${target}_${name})
    endif()
    set(count 0)
    foreach(source IN LISTS sources)
      tf_file_scope_names(${source} names)
      set(chosen -1)
      foreach(i RANGE ${count})
        if(i EQUAL count OR chosen GREATER -1)
          break()
        endif()
        list(LENGTH group_${i}_files size)
        if(size GREATER_EQUAL TF_UNITY_BATCH_SIZE)
          continue()
        endif()
        set(shared ${group_${i}_names})
        list(REMOVE_ITEM shared ${names})
        list(LENGTH shared kept)
        list(LENGTH group_${i}_names all)
        if(kept EQUAL all)
          set(chosen ${i})
        endif()
      endforeach()
      if(chosen EQUAL -1)
        set(chosen ${count})
        math(EXPR count "${count} + 1")
      endif()
      list(APPEND group_${chosen}_files ${source})
      list(APPEND group_${chosen}_names ${names})
      set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${prefix}_${chosen})
    endforeach()
    foreach(i RANGE ${count})
      unset(group_${i}_files)
      unset(group_${i}_names)
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A batch is no longer each file's main file, so GCC would flag every type
  # that holds one of the file's anonymous-namespace types.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# tf_fast_build(<target> <pch donor> [PARTS <folders...>]): unity batches and the shared header.
function(tf_fast_build target donor)
  if(TF_UNITY_BUILD)
    tf_unity_groups(${target} ${ARGN})
  endif()
  if(TF_PCH)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()

# tf_library(<target> [FOLDERS <folders under src/...>] [EXCLUDE <regex>] [DEPS <targets...>])
# A static library from every .cpp in the calling folder (recursively), or in
# each of FOLDERS, less the files whose path matches EXCLUDE (a subfolder that
# builds on its own). A library of several folders batches each folder's
# files on their own.
function(tf_library target)
  cmake_parse_arguments(ARG "" "EXCLUDE" "FOLDERS;DEPS" ${ARGN})
  set(parts)
  if(ARG_FOLDERS)
    list(TRANSFORM ARG_FOLDERS PREPEND ${PROJECT_SOURCE_DIR}/src/ OUTPUT_VARIABLE folders)
    set(parts PARTS ${folders})
  else()
    set(folders ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(sources)
  set(headers)
  foreach(folder IN LISTS folders)
    file(GLOB_RECURSE folder_sources CONFIGURE_DEPENDS ${folder}/*.cpp)
    file(GLOB_RECURSE folder_headers CONFIGURE_DEPENDS ${folder}/*.h)
    list(APPEND sources ${folder_sources})
    list(APPEND headers ${folder_headers})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
    list(FILTER headers EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${target} STATIC ${sources} ${headers})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${TF_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  tf_fast_build(${target} tf_pch ${parts})
endfunction()

# tf_test(<name> [EXCLUDE <regex>] [DEPS <targets...>])
# One GoogleTest executable tf_<name>_tests from every .cpp in the calling
# folder, less the files whose path matches EXCLUDE.
function(tf_test name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  set(target tf_${name}_tests)
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${TF_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} tf_test_support GTest::gmock GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${TF_TEST_FLAGS})
  tf_fast_build(${target} tf_test_pch)
  target_compile_definitions(${target} PRIVATE
    TF_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TF_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TF_TEST_TMP=${PROJECT_BINARY_DIR}/test-tmp")
endfunction()

# tf_bench(<name> [DEPS <targets...>]): a Google Benchmark program bench_<name>.
function(tf_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}*.cpp)
  add_executable(bench_${name} ${sources})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()
