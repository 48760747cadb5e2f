#include "admin/lua_shell_commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <lua.hpp>

#include "admin/lua_bounded_text.h"
#include "admin/lua_plugins.h"
#include "base/child_spawn.h"
#include "runtime/console_relay.h"

namespace tf {
namespace {

// The process group of the os.execute command running now (0: none); the
// stop watchdog ends it before it ends the process.
std::atomic<pid_t> g_plugin_command_group{0};
static_assert(std::atomic<pid_t>::is_always_lock_free,
              "the stop flags are set from a signal handler and read by the watchdog");

struct LuaCommandEnd {
  int error = 0;  // errno of a command that could not run
  int status = 0;
};

// Starts the command in a shell of its own process group, with the streams
// given (-1: nothing to read, the console relay's output); answers the errno
// of a failed start. The server's own input is never the command's: under
// supervision it is the control pipe, on a terminal the operator's console,
// and a command that reads would take their lines.
int lua_plugin_start_command(const char* command, int stdin_fd, int stdout_fd, pid_t& pid) noexcept {
  int nothing = -1;
  int error = 0;
  try {
    if (stdin_fd < 0) {
      nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (nothing < 0) return errno;
    }
    const CommandConsole console;
    ChildSpawn request;
    request.argv = {"/bin/sh", "-c", command};
    request.stdin_fd = stdin_fd >= 0 ? stdin_fd : nothing;
    request.stdout_fd = stdout_fd >= 0 ? stdout_fd : console.out();
    request.stderr_fd = console.err();
    request.group = ChildGroup::own_group;
    error = spawn_child(request, pid);
  } catch (...) {
    error = ENOMEM;
  }
  close_child_fd(nothing);
  return error;
}

// Waits for the command's end. While it runs, the stop watchdog can end it
// and whatever it started.
LuaCommandEnd lua_plugin_wait_command(pid_t pid) noexcept {
  LuaCommandEnd end;
  g_plugin_command_group.store(pid);
  // Waited for before it is reaped, so that the group's id cannot pass to
  // another process while the watchdog may still use it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  g_plugin_command_group.store(0);
  while (::waitpid(pid, &end.status, 0) < 0) {
    if (errno != EINTR) {
      end.error = errno;
      break;
    }
  }
  return end;
}

// What os.execute answers for a command's end; the close of an io.popen
// handle answers the same.
int lua_plugin_push_command_end(lua_State* L, const LuaCommandEnd& end) {
  if (end.error != 0) {
    luaL_pushfail(L);
    lua_pushstring(L, std::strerror(end.error));
    lua_pushinteger(L, end.error);
    return 3;
  }
  const bool exited = WIFEXITED(end.status);
  const int code = exited ? WEXITSTATUS(end.status) : WTERMSIG(end.status);
  if (exited && code == 0) {
    lua_pushboolean(L, 1);
  } else {
    luaL_pushfail(L);
  }
  lua_pushstring(L, exited ? "exit" : "signal");
  lua_pushinteger(L, code);
  return 3;
}

}  // namespace

// os.execute as Lua's own answers it, but waiting for the shell without
// ignoring SIGINT and SIGTERM as the C library's system() does: a stop asked
// for while a plugin waits here still reaches the server.
int lua_plugin_execute(lua_State* L) {
  const char* command = luaL_optstring(L, 1, nullptr);
  if (command == nullptr) {
    lua_pushboolean(L, ::access("/bin/sh", X_OK) == 0 ? 1 : 0);
    return 1;
  }
  pid_t pid = -1;
  LuaCommandEnd end;
  end.error = lua_plugin_start_command(command, -1, -1, pid);
  if (end.error == 0) end = lua_plugin_wait_command(pid);
  return lua_plugin_push_command_end(L, end);
}

namespace {

// A file handle of io.popen: the io library's stream, and the command its
// close waits for.
struct LuaCommandStream {
  luaL_Stream stream;
  pid_t pid;
};

int lua_plugin_close_command_stream(lua_State* L) {
  auto* handle = static_cast<LuaCommandStream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  std::fclose(handle->stream.f);
  return lua_plugin_push_command_end(L, lua_plugin_wait_command(handle->pid));
}

// Our end of the command's pipe as a stream; the errno of a failed start.
int lua_plugin_open_command_stream(LuaCommandStream& handle, const char* command, bool reading) noexcept {
  int ends[2] = {-1, -1};
  try {
    make_child_pipe(ends);
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  int& ours = ends[reading ? 0 : 1];
  int& theirs = ends[reading ? 1 : 0];
  int error = lua_plugin_start_command(command, reading ? -1 : theirs, reading ? theirs : -1, handle.pid);
  close_child_fd(theirs);
  if (error == 0) {
    handle.stream.f = ::fdopen(ours, reading ? "r" : "w");
    if (handle.stream.f != nullptr) return 0;
    // A command nobody can read or feed does not run on.
    error = errno;
    close_child_fd(ours);
    ::kill(-handle.pid, SIGKILL);
    lua_plugin_wait_command(handle.pid);
    return error;
  }
  close_child_fd(ours);
  return error;
}

}  // namespace

// io.popen as Lua's own answers it, but started as os.execute's commands
// are (our own spawn: no descriptor of the server's but the pipe, every
// signal at its default action, a group of its own) and closed by a wait
// that the stop watchdog can end.
int lua_plugin_popen(lua_State* L) {
  const char* command = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  const bool reading = std::strcmp(mode, "r") == 0;
  luaL_argcheck(L, reading || std::strcmp(mode, "w") == 0, 2, "invalid mode");
  auto* handle = static_cast<LuaCommandStream*>(lua_newuserdatauv(L, sizeof(LuaCommandStream), 0));
  // No close function yet: a handle whose start failed has nothing to close.
  handle->stream.f = nullptr;
  handle->stream.closef = nullptr;
  handle->pid = -1;
  luaL_setmetatable(L, LUA_FILEHANDLE);
  const int error = lua_plugin_open_command_stream(*handle, command, reading);
  if (error != 0) {
    errno = error;
    return luaL_fileresult(L, 0, command);
  }
  handle->stream.closef = &lua_plugin_close_command_stream;
  return 1;
}

void lua_plugin_use_console_streams(lua_State* L) {
  set_lua_print_stream(plugin_output_stream());
  if (lua_getglobal(L, LUA_IOLIBNAME) == LUA_TTABLE) {
    // io.write's default output is the same handle as io.stdout.
    for (const auto& [name, stream] :
         {std::pair{"stdout", plugin_output_stream()}, std::pair{"stderr", plugin_error_stream()}}) {
      lua_getfield(L, -1, name);
      auto* handle = static_cast<luaL_Stream*>(luaL_testudata(L, -1, LUA_FILEHANDLE));
      if (handle != nullptr && handle->closef != nullptr) handle->f = stream;
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
}

void end_running_plugin_command() noexcept {
  const pid_t group = g_plugin_command_group.exchange(0);
  if (group > 0) ::kill(-group, SIGKILL);
}

}  // namespace tf
