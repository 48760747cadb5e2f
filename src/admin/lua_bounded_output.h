#pragma once

// io.write, the write method of file handles and os.date for plugin states.
// The stock ones loop in C, where no hook looks, over output that need not
// be held in memory: a write of a million arguments that are all the same
// long string writes that string a million times, and os.date spends a
// strftime call on every conversion of a format that may be tens of
// megabytes long, so one call of either runs for minutes. These write and
// answer what the stock ones do (results, error messages and number texts
// alike) and spend every byte and conversion on the work meter
// (lua_work_meter.h).

struct lua_State;

namespace tf {

// Replaces io.write, the file handles' write method and os.date in the
// state's libraries, which must be open.
void install_bounded_lua_output(lua_State* L);

}  // namespace tf
