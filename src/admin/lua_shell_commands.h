#pragma once

// os.execute and io.popen as plugin states get them: each command runs in a
// shell of its own process group, started by our own spawn, writes to the
// console through the console relay (so never waits on a full console), and
// is waited for in a way the stop watchdog can end
// (end_running_plugin_command in lua_plugins.h). A plugin's own output
// takes the same way.

struct lua_State;

namespace tf {

// os.execute([command])
int lua_plugin_execute(lua_State* L);

// io.popen(prog [, mode])
int lua_plugin_popen(lua_State* L);

// Points print, io.write, io.stdout and io.stderr of the state (its io
// library open) at the plugins' console streams, which reach the console
// through the relay as the commands do, so never wait on a full console.
void lua_plugin_use_console_streams(lua_State* L);

}  // namespace tf
