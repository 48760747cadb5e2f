#pragma once

// The standard libraries as plugin states get them: the functions the host
// lends a state in place of the stock ones. load, loadfile, dofile and
// require's searcher of Lua files load text only, a piece at a time; pcall
// and xpcall run no message handler once a call has to end; coroutine.resume,
// close and wrap point the budget alarm at the coroutine they run and never
// reset one the stop was raised on; setmetatable and collectgarbage leave a
// plugin's finalizers to our queue (lua_finalizer_queue.h); warn says
// nothing; the debug functions that write into what the host relies on are
// refused, and debug.getmetatable answers a copy of file handles' metatable.
// os.execute and io.popen come from lua_shell_commands.h.

struct lua_State;

namespace tf {

// Puts our functions in place of the stock ones in a state whose standard
// libraries are open.
void lua_plugin_change_libraries(lua_State* L);

}  // namespace tf
