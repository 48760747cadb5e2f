#pragma once

// string.format and print for plugin states. The stock ones run in C, where
// no hook looks, over as many arguments as the stack holds (about a
// million): string.format measures the whole of a string formatted with a
// precision or a width, so "%.0s" a million times over one 16 MiB string
// runs for minutes and holds no memory, and print writes every argument
// however long, so a million copies of one long string never end. These
// answer and write what the stock ones do (results and error messages
// alike, __tostring and __name used alike) and spend every byte they scan,
// copy or write on the work meter (lua_work_meter.h).

#include <cstdio>

struct lua_State;

namespace tf {

int lua_bounded_format(lua_State* L);
int lua_bounded_print(lua_State* L);

// Where print writes, for every state of the process (C's stdout until set).
void set_lua_print_stream(std::FILE* stream);

}  // namespace tf
