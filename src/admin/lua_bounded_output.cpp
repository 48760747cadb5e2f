#include "admin/lua_bounded_output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include <lua.hpp>

#include "admin/lua_tables.h"
#include "admin/lua_work_meter.h"

namespace tf {
namespace {

// io.output as the library made it: it answers the default output file,
// wherever the library keeps it. Out of a plugin's reach in the registry.
char LUA_OUTPUT_FUNCTION_KEY = 0;

// A long string is written a check's worth at a time, so that one argument
// of many megabytes is cut between pieces.
constexpr std::size_t WRITE_PIECE_BYTES = 16 * LUA_WORK_CHECK_UNITS;
// A number written, and the call to the C library that writes it.
constexpr std::size_t WRITE_NUMBER_UNITS = 64;

// Writes the value at `arg` to `file` as the io library does: numbers as
// LUA_INTEGER_FMT or LUA_NUMBER_FMT make them, anything else as a string.
// A number is written even after an earlier value failed; a string is not.
// Answers whether everything so far was written.
bool write_value(lua_State* L, std::FILE* file, int arg, bool written, LuaWorkMeter& meter) {
  if (lua_type(L, arg) == LUA_TNUMBER) {
    meter.spend(WRITE_NUMBER_UNITS);
    const int length =
        lua_isinteger(L, arg)
            ? std::fprintf(file, LUA_INTEGER_FMT, static_cast<LUAI_UACINT>(lua_tointeger(L, arg)))
            : std::fprintf(file, LUA_NUMBER_FMT, static_cast<LUAI_UACNUMBER>(lua_tonumber(L, arg)));
    return written && length > 0;
  }
  std::size_t length = 0;
  const char* text = luaL_checklstring(L, arg, &length);
  while (written && length > 0) {
    const std::size_t piece = std::min(length, WRITE_PIECE_BYTES);
    meter.spend(piece);
    written = std::fwrite(text, 1, piece, file) == piece;
    text += piece;
    length -= piece;
  }
  return written;
}

// Writes the values from `first` up to the file handle on top of the stack,
// which it answers; or fail, the message and the error number when a write
// failed.
int write_values(lua_State* L, std::FILE* file, int first) {
  const int last = lua_gettop(L) - 1;
  LuaWorkMeter meter(L);
  bool written = true;
  for (int arg = first; arg <= last; ++arg) written = write_value(L, file, arg, written, meter);
  meter.save();
  if (written) return 1;
  return luaL_fileresult(L, 0, nullptr);
}

// file:write(...)
int bounded_file_write(lua_State* L) {
  auto* stream = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  if (stream->closef == nullptr) return luaL_error(L, "attempt to use a closed file");
  lua_pushvalue(L, 1);
  return write_values(L, stream->f, 2);
}

// io.write(...)
int bounded_io_write(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &LUA_OUTPUT_FUNCTION_KEY);
  lua_call(L, 0, 1);
  auto* stream = static_cast<luaL_Stream*>(luaL_testudata(L, -1, LUA_FILEHANDLE));
  if (stream == nullptr || stream->closef == nullptr) return luaL_error(L, "default output file is closed");
  return write_values(L, stream->f, 1);
}

// ------------------------------------------------------------------ os.date

// The longest text one conversion may add, as the stock function allows.
constexpr std::size_t DATE_CONVERSION_BYTES = 250;
// A strftime call costs about as much as this many bytes copied.
constexpr std::size_t DATE_CONVERSION_UNITS = 256;

// The conversions of C99's strftime, plain and with their modifiers.
constexpr std::string_view DATE_PLAIN_CONVERSIONS = "aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%";
constexpr std::string_view DATE_E_CONVERSIONS = "cCxXyY";
constexpr std::string_view DATE_O_CONVERSIONS = "deHImMSuUVwWy";

// The length of the conversion at `at` (after its '%'), 0 when there is none.
std::size_t date_conversion_length(const char* at, std::size_t left) {
  if (left == 0) return 0;
  if (DATE_PLAIN_CONVERSIONS.find(at[0]) != std::string_view::npos) return 1;
  if (left < 2) return 0;
  if (at[0] == 'E' && DATE_E_CONVERSIONS.find(at[1]) != std::string_view::npos) return 2;
  if (at[0] == 'O' && DATE_O_CONVERSIONS.find(at[1]) != std::string_view::npos) return 2;
  return 0;
}

void set_date_field(lua_State* L, const char* key, int value, int delta) {
  lua_pushinteger(L, static_cast<lua_Integer>(value) + delta);
  lua_setfield(L, -2, key);
}

// The table "*t" answers.
void push_date_table(lua_State* L, const std::tm& parts) {
  lua_createtable(L, 0, 9);
  set_date_field(L, "year", parts.tm_year, 1900);
  set_date_field(L, "month", parts.tm_mon, 1);
  set_date_field(L, "day", parts.tm_mday, 0);
  set_date_field(L, "hour", parts.tm_hour, 0);
  set_date_field(L, "min", parts.tm_min, 0);
  set_date_field(L, "sec", parts.tm_sec, 0);
  set_date_field(L, "yday", parts.tm_yday, 1);
  set_date_field(L, "wday", parts.tm_wday, 1);
  if (parts.tm_isdst < 0) return;  // not known
  lua_pushboolean(L, parts.tm_isdst);
  lua_setfield(L, -2, "isdst");
}

// The text of a format; every byte and conversion spent on the meter.
void push_date_text(lua_State* L, const char* format, const char* end, const std::tm& parts) {
  LuaWorkMeter meter(L);
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  while (format < end) {
    if (*format != '%') {
      meter.spend(1);
      luaL_addchar(&buffer, *format++);
      continue;
    }
    ++format;
    const std::size_t length = date_conversion_length(format, static_cast<std::size_t>(end - format));
    if (length == 0) {
      luaL_argerror(L, 1, lua_pushfstring(L, "invalid conversion specifier '%%%s'", format));
      return;
    }
    meter.spend(DATE_CONVERSION_UNITS);
    char conversion[4] = {'%', format[0], length == 2 ? format[1] : '\0', '\0'};
    char* out = luaL_prepbuffsize(&buffer, DATE_CONVERSION_BYTES);
    luaL_addsize(&buffer, std::strftime(out, DATE_CONVERSION_BYTES, conversion, &parts));
    format += length;
  }
  luaL_pushresult(&buffer);
  meter.save();
}

std::time_t date_time_argument(lua_State* L, int arg) {
  const lua_Integer seconds = luaL_checkinteger(L, arg);
  luaL_argcheck(L, static_cast<std::time_t>(seconds) == seconds, arg, "time out-of-bounds");
  return static_cast<std::time_t>(seconds);
}

// os.date([format [, time]])
int bounded_os_date(lua_State* L) {
  std::size_t length = 0;
  const char* format = luaL_optlstring(L, 1, "%c", &length);
  const char* end = format + length;
  const std::time_t when = lua_isnoneornil(L, 2) ? std::time(nullptr) : date_time_argument(L, 2);
  std::tm parts{};
  const bool utc = *format == '!';
  if (utc) ++format;
  if ((utc ? gmtime_r(&when, &parts) : localtime_r(&when, &parts)) == nullptr)
    return luaL_error(L, "date result cannot be represented in this installation");
  // Compared as C text, as the stock function does: "*t" ends at a zero byte.
  if (std::strcmp(format, "*t") == 0) {
    push_date_table(L, parts);
  } else {
    push_date_text(L, format, end, parts);
  }
  return 1;
}

}  // namespace

void install_bounded_lua_output(lua_State* L) {
  if (lua_getglobal(L, LUA_IOLIBNAME) == LUA_TTABLE) {
    lua_getfield(L, -1, "output");
    lua_rawsetp(L, LUA_REGISTRYINDEX, &LUA_OUTPUT_FUNCTION_KEY);
    lua_set_function_field(L, "write", bounded_io_write);
  }
  lua_pop(L, 1);
  // The methods of file handles are the __index table of their metatable.
  if (luaL_getmetatable(L, LUA_FILEHANDLE) == LUA_TTABLE) {
    if (lua_getfield(L, -1, "__index") == LUA_TTABLE) lua_set_function_field(L, "write", bounded_file_write);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  if (lua_getglobal(L, LUA_OSLIBNAME) == LUA_TTABLE) lua_set_function_field(L, "date", bounded_os_date);
  lua_pop(L, 1);
}

}  // namespace tf
