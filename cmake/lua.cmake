# Lua 5.4.7 as released, built here as the static library tf_lua. Debian 12's
# liblua5.4 (5.4.4 with a later fix for the concatenation code) reads and
# writes freed stack memory when a __concat metamethod grows the stack in a
# concatenation of three or more values; 5.4.5 and later are sound.
#
# scripts/fetch_lua.sh fetches the release tarball once into downloads/; only
# the checksum in cmake/lua.sha256 is accepted. Nothing of it is kept in the
# repository.
#
# Compiled as C, as Debian's own library is: a Lua error is a longjmp, which
# the plugin host is written for. Its C functions hold no object with a
# destructor across a call that may raise, turn C++ errors into Lua errors
# where Lua calls them, and some are noexcept or catch everything; compiled
# as C++, a Lua error would be an exception that those catch blocks swallow
# or that ends the process in a noexcept function.

file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/lua.sha256 tf_lua_pin LIMIT_COUNT 1)
if(NOT tf_lua_pin MATCHES "^([0-9a-f]+)  (.+)$")
  message(FATAL_ERROR "cmake/lua.sha256: expected '<sha256>  <file name>'")
endif()
set(TF_LUA_SHA256 ${CMAKE_MATCH_1})
set(TF_LUA_TARBALL ${PROJECT_SOURCE_DIR}/downloads/${CMAKE_MATCH_2} CACHE FILEPATH
  "The Lua 5.4.7 release tarball (scripts/fetch_lua.sh fetches it)")

if(NOT EXISTS ${TF_LUA_TARBALL})
  message(FATAL_ERROR "${TF_LUA_TARBALL} is missing: run bash scripts/fetch_lua.sh (scripts/setup.sh runs it)")
endif()
file(SHA256 ${TF_LUA_TARBALL} tf_lua_actual)
if(NOT tf_lua_actual STREQUAL TF_LUA_SHA256)
  message(FATAL_ERROR "${TF_LUA_TARBALL} has sha256 ${tf_lua_actual}, not the pinned ${TF_LUA_SHA256}: "
    "remove it and run bash scripts/fetch_lua.sh")
endif()
# A new tarball configures again.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${TF_LUA_TARBALL} ${PROJECT_SOURCE_DIR}/cmake/lua.sha256)

set(tf_lua_root ${CMAKE_BINARY_DIR}/lua)
set(tf_lua_stamp ${tf_lua_root}/${TF_LUA_SHA256}.extracted)
if(NOT EXISTS ${tf_lua_stamp})
  file(REMOVE_RECURSE ${tf_lua_root})
  file(ARCHIVE_EXTRACT INPUT ${TF_LUA_TARBALL} DESTINATION ${tf_lua_root} PATTERNS lua-5.4.7/src)
  file(TOUCH ${tf_lua_stamp})
endif()
set(tf_lua_src ${tf_lua_root}/lua-5.4.7/src)
if(NOT EXISTS ${tf_lua_src}/lapi.c)
  message(FATAL_ERROR "${TF_LUA_TARBALL} holds no lua-5.4.7/src")
endif()

# Users see the public headers only.
set(tf_lua_include ${tf_lua_root}/include)
file(COPY ${tf_lua_src}/lua.h ${tf_lua_src}/luaconf.h ${tf_lua_src}/lualib.h ${tf_lua_src}/lauxlib.h
  ${tf_lua_src}/lua.hpp DESTINATION ${tf_lua_include})

# The module search paths of Debian's Lua 5.4, so that a plugin's require
# still finds the Lua modules Debian packages install.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(tf_lua_multiarch_cdir "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/lua/5.4/?.so;")
endif()
file(CONFIGURE OUTPUT ${tf_lua_root}/module_paths.h CONTENT [[
#define LUA_PATH_DEFAULT \
  "/usr/local/share/lua/5.4/?.lua;/usr/local/share/lua/5.4/?/init.lua;" \
  "/usr/local/lib/lua/5.4/?.lua;/usr/local/lib/lua/5.4/?/init.lua;" \
  "/usr/share/lua/5.4/?.lua;/usr/share/lua/5.4/?/init.lua;./?.lua;./?/init.lua"
#define LUA_CPATH_DEFAULT \
  "/usr/local/lib/lua/5.4/?.so;@tf_lua_multiarch_cdir@/usr/lib/lua/5.4/?.so;" \
  "/usr/local/lib/lua/5.4/loadall.so;./?.so"
]] @ONLY)

set(tf_lua_sources)
foreach(name IN ITEMS
    lapi lcode lctype ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate lstring ltable ltm
    lundump lvm lzio lauxlib lbaselib lcorolib ldblib liolib lmathlib loadlib loslib lstrlib ltablib lutf8lib
    linit)
  list(APPEND tf_lua_sources ${tf_lua_src}/${name}.c)
endforeach()
add_library(tf_lua STATIC ${tf_lua_sources})
set_target_properties(tf_lua PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
# The release's own configuration for Linux, with the 5.3 compatibility
# functions it builds with by default; the headers are read the same way
# wherever they are included.
target_compile_definitions(tf_lua PUBLIC LUA_COMPAT_5_3 LUA_USE_LINUX)
set_source_files_properties(${tf_lua_src}/loadlib.c PROPERTIES
  COMPILE_OPTIONS "-include;${tf_lua_root}/module_paths.h")
target_include_directories(tf_lua SYSTEM PUBLIC ${tf_lua_include})
target_link_libraries(tf_lua PUBLIC m ${CMAKE_DL_LIBS})
if(TF_SANITIZE_THREAD)
  # ThreadSanitizer follows longjmp but not the _longjmp Lua uses on POSIX
  # systems: every Lua error would leave the frames it jumps over on the
  # sanitizer's record of the call stack, which then only grows until the
  # sanitizer's own check stops the program.
  file(CONFIGURE OUTPUT ${tf_lua_root}/iso_jumps.h CONTENT [[
#include <setjmp.h>
#define LUAI_THROW(L, c) longjmp((c)->b, 1)
#define LUAI_TRY(L, c, a) if (setjmp((c)->b) == 0) { a }
#define luai_jmpbuf jmp_buf
]])
  set_source_files_properties(${tf_lua_src}/ldo.c PROPERTIES COMPILE_OPTIONS "-include;${tf_lua_root}/iso_jumps.h")
endif()
# A C module a plugin loads (require of a .so, package.loadlib) takes the
# Lua API from the executable, which therefore exports it; tf_server links
# the whole archive, so the API is all there.
file(CONFIGURE OUTPUT ${tf_lua_root}/exports.list CONTENT "{ lua_*; luaL_*; luaopen_*; };")
target_link_options(tf_lua INTERFACE LINKER:--export-dynamic-symbol-list=${tf_lua_root}/exports.list)
