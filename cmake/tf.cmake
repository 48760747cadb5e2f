# Helpers shared by every folder's CMakeLists.txt.

# -Wshadow=local is GCC's; clang's nearest is -Wshadow-uncaptured-local.
set(TF_WARNINGS -Wall -Wextra -Wpedantic $<IF:$<CXX_COMPILER_ID:GNU>,-Wshadow=local,-Wshadow-uncaptured-local> -Wnon-virtual-dtor)

# tf_library(<target> [DEPS <targets...>])
# A static library from every .cpp in the calling folder (recursively).
function(tf_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${target} STATIC ${sources} ${headers})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${TF_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# tf_test(<name> [DEPS <targets...>])
# One GoogleTest executable tf_<name>_tests from every .cpp in the calling folder.
function(tf_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target tf_${name}_tests)
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${TF_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} tf_test_support GTest::gmock GTest::gtest_main)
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
