# Every dependency but Lua comes from Debian packages (see scripts/setup.sh);
# Lua is built here from its release (cmake/lua.cmake).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(ENET REQUIRED IMPORTED_TARGET libenet)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(LIBB2 REQUIRED IMPORTED_TARGET libb2)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Operator plugins are Lua 5.4 scripts.
include(${CMAKE_CURRENT_LIST_DIR}/lua.cmake)
find_package(pugixml REQUIRED)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tf_asio INTERFACE)
target_include_directories(tf_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(tf_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Debian's Asio 1.22 looks for C++20 coroutines only under GCC; clang has them too.
target_compile_definitions(tf_asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
target_link_libraries(tf_asio INTERFACE Threads::Threads)

find_path(TSL_ORDERED_MAP_INCLUDE_DIR tsl/ordered_map.h REQUIRED)
add_library(tf_tsl INTERFACE)
target_include_directories(tf_tsl SYSTEM INTERFACE ${TSL_ORDERED_MAP_INCLUDE_DIR})

if(TF_BUILD_TESTS OR TF_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(TF_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
