#include "admin/lua_chunk_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <lua.hpp>

#include "admin/lua_work_meter.h"
#include "base/file_kind.h"

namespace tf {
namespace {

// What every reader keeps besides its text.
struct PieceCount {
  LuaWorkMeter* meter = nullptr;
  bool started = false;  // a piece was handed out
};

// Hands out the next piece of `rest`, spent on the meter first: the check
// may end the load here. A chunk whose first byte marks it as precompiled
// is refused before the parser sees it, whatever mode was asked for.
const char* next_piece(lua_State* L, std::string_view& rest, PieceCount& count, std::size_t* size) {
  const std::size_t piece = std::min(rest.size(), LUA_CHUNK_PIECE_BYTES);
  count.meter->spend(piece);
  count.meter->look();
  if (piece > 0 && !std::exchange(count.started, true) && rest.front() == LUA_SIGNATURE[0]) {
    lua_pushliteral(L, "attempt to load a binary chunk (mode is 't')");
    lua_error(L);
  }
  const char* at = rest.data();
  rest.remove_prefix(piece);
  *size = piece;
  return piece > 0 ? at : nullptr;
}

// The meter lives in the frame that calls lua_load, so that the units left
// go back to the thread whatever the parse did.
template <class Reader, const char* (*Next)(lua_State*, void*, std::size_t*)>
int load_counted(lua_State* L, Reader& reader, const char* chunk_name, const char* mode) {
  LuaWorkMeter meter(L);
  reader.count.meter = &meter;
  const int status = lua_load(L, Next, &reader, chunk_name, mode);
  meter.save();
  return status;
}

struct TextReader {
  std::string_view rest;
  PieceCount count;
};

const char* read_text(lua_State* L, void* data, std::size_t* size) {
  auto& reader = *static_cast<TextReader*>(data);
  return next_piece(L, reader.rest, reader.count, size);
}

struct FunctionReader {
  int function = 0;
  int anchor = 0;  // holds the string `rest` points into
  std::string_view rest;
  bool ended = false;
  PieceCount count;
};

const char* read_function(lua_State* L, void* data, std::size_t* size) {
  auto& reader = *static_cast<FunctionReader*>(data);
  if (reader.rest.empty() && !reader.ended) {
    luaL_checkstack(L, 2, "no room to read the chunk");
    lua_pushvalue(L, reader.function);
    reader.count.meter->save();
    lua_call(L, 0, 1);
    reader.count.meter->load();
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      reader.ended = true;
    } else {
      if (lua_type(L, -1) != LUA_TSTRING && lua_type(L, -1) != LUA_TNUMBER)
        luaL_error(L, "reader function must return a string");
      lua_replace(L, reader.anchor);
      std::size_t length = 0;
      const char* text = lua_tolstring(L, reader.anchor, &length);
      reader.rest = {text, length};
      reader.ended = length == 0;
    }
  }
  return next_piece(L, reader.rest, reader.count, size);
}

constexpr char BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";

struct FileReader {
  std::FILE* file = nullptr;
  char buffer[LUA_CHUNK_PIECE_BYTES];
  std::string_view rest;
  // Before the first piece: a mark and a '#' line may come first.
  bool started = false;
  bool in_first_line_comment = false;
  // The newline that ended a '#' line, not handed out yet: it goes before
  // a text chunk, so that lines keep their numbers, and not before a
  // precompiled one, which starts at its first byte.
  bool newline_held = false;
  int read_error = 0;
  PieceCount count;

  // Reads the next buffer into `rest`; false at the end or a read error.
  bool fill() {
    errno = 0;
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    if (got == 0 && std::ferror(file)) read_error = errno != 0 ? errno : EIO;
    rest = {buffer, got};
    return got > 0;
  }
};

const char* read_file(lua_State* L, void* data, std::size_t* size) {
  auto& reader = *static_cast<FileReader*>(data);
  std::string_view newline = "\n";
  for (;;) {
    if (reader.rest.empty() && !reader.fill()) {
      if (std::exchange(reader.newline_held, false)) return next_piece(L, newline, reader.count, size);
      *size = 0;
      return nullptr;
    }
    if (!reader.started) {
      reader.started = true;
      if (reader.rest.starts_with(BYTE_ORDER_MARK)) reader.rest.remove_prefix(std::strlen(BYTE_ORDER_MARK));
      if (reader.rest.empty() && !reader.fill()) continue;
      reader.in_first_line_comment = reader.rest.front() == '#';
    }
    if (reader.in_first_line_comment) {
      const std::size_t end = reader.rest.find('\n');
      reader.count.meter->spend(end == std::string_view::npos ? reader.rest.size() : end);
      if (end == std::string_view::npos) {
        reader.rest = {};
        continue;
      }
      reader.rest.remove_prefix(end + 1);
      reader.in_first_line_comment = false;
      reader.newline_held = true;
      continue;
    }
    if (std::exchange(reader.newline_held, false) && reader.rest.front() != LUA_SIGNATURE[0])
      return next_piece(L, newline, reader.count, size);
    return next_piece(L, reader.rest, reader.count, size);
  }
}

}  // namespace

int load_lua_text(lua_State* L, std::string_view text, const char* chunk_name, const char* mode) {
  TextReader reader;
  reader.rest = text;
  return load_counted<TextReader, read_text>(L, reader, chunk_name, mode);
}

int load_lua_text_from_reader(lua_State* L, int reader_index, const char* chunk_name, const char* mode) {
  FunctionReader reader;
  reader.function = lua_absindex(L, reader_index);
  luaL_checkstack(L, 1, "no room to read the chunk");
  lua_pushnil(L);
  reader.anchor = lua_gettop(L);
  const int status = load_counted<FunctionReader, read_function>(L, reader, chunk_name, mode);
  lua_remove(L, reader.anchor);
  return status;
}

int load_lua_text_file(lua_State* L, const char* file_name, const char* mode) {
  // Pushed before the file opens: nothing that may raise runs while it is open
  // but the parse, which is protected.
  if (file_name != nullptr) {
    lua_pushfstring(L, "@%s", file_name);
  } else {
    lua_pushliteral(L, "=stdin");
  }
  const int name_index = lua_gettop(L);
  const auto fail_because = [&](const char* what, const char* reason) {
    lua_pushfstring(L, "cannot %s %s: %s", what, lua_tostring(L, name_index) + 1, reason);
    lua_remove(L, name_index);
    return LUA_ERRFILE;
  };
  const auto fail = [&](const char* what, int error) { return fail_because(what, std::strerror(error)); };
  FileReader reader;
  if (file_name == nullptr) {
    reader.file = stdin;
  } else {
    // A regular file only, opened without waiting: a pipe at the name would
    // hold the game loop until something wrote to it. A folder reads as the
    // stock loader's does.
    const int fd = ::open(file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail("open", errno);
    struct stat info {};
    const int kind_error = ::fstat(fd, &info) != 0 ? errno : 0;
    if (kind_error != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      if (kind_error != 0) return fail("open", kind_error);
      if (S_ISDIR(info.st_mode)) return fail("read", EISDIR);
      return fail_because("open", not_a_regular_file(info.st_mode).message().c_str());
    }
    reader.file = ::fdopen(fd, "r");
    if (reader.file == nullptr) {
      const int error = errno;
      ::close(fd);
      return fail("open", error);
    }
  }
  const int status = load_counted<FileReader, read_file>(L, reader, lua_tostring(L, name_index), mode);
  if (file_name != nullptr) std::fclose(reader.file);
  if (reader.read_error != 0) {
    lua_settop(L, name_index);
    return fail("read", reader.read_error);
  }
  lua_remove(L, name_index);
  return status;
}

}  // namespace tf
