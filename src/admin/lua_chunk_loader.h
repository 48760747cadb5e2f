#pragma once

// Text chunks handed to Lua's parser a piece at a time, for plugin states.
// The parser runs no hook, and some texts cost it time that grows with the
// square of their length (a long chain of `or`): between two pieces the
// work meter (lua_work_meter.h) spends the piece and looks at the alarm, so
// a parse ends with the call's budget like any other work of ours. An end
// raised there fails the load as a reader's error would.
//
// Text only: Lua's loader does not check precompiled chunks. A chunk whose
// first byte marks it as precompiled is refused, whatever mode is asked
// for, in the words Lua has for it under mode "t"; `mode` decides for text,
// so that a mode without "t" refuses it as Lua would.
//
// Each answers lua_load's status and leaves what lua_load leaves: the
// loaded function, or the error message.

#include <cstddef>
#include <string_view>

struct lua_State;

namespace tf {

inline constexpr std::size_t LUA_CHUNK_PIECE_BYTES = 256;

// `text` must stay where it is until the call returns (a string anchored on
// the stack, or text the caller holds).
int load_lua_text(lua_State* L, std::string_view text, const char* chunk_name, const char* mode);

// The chunk is what the function at `reader` answers, call after call,
// until it answers nil, nothing or an empty string; the error for anything
// else is "reader function must return a string". Uses one stack slot above
// the top while it runs.
int load_lua_text_from_reader(lua_State* L, int reader, const char* chunk_name, const char* mode);

// The file `file_name`, or the standard input for nullptr, as
// luaL_loadfilex reads it: a first line starting with '#' is skipped (its
// line still counts), a UTF-8 byte order mark before it too; the chunk is
// named "@" and the file name ("=stdin"). A file that cannot be opened or
// read fails with LUA_ERRFILE and "cannot open NAME: REASON" or "cannot read
// NAME: REASON".
int load_lua_text_file(lua_State* L, const char* file_name, const char* mode);

}  // namespace tf
