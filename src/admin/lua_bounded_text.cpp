#include "admin/lua_bounded_text.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <lua.hpp>

#include "admin/lua_pattern_matcher.h"
#include "admin/lua_work_meter.h"

namespace tf {
namespace {

// What may stand between '%' and a conversion's letter: flags, a width and a
// precision. The stock function reads every one of them there, in any
// order, and refuses a conversion with more than MODIFIERS_MOST.
constexpr std::string_view MODIFIER_CHARACTERS = "-+ #0123456789.";
constexpr std::size_t MODIFIERS_MOST = 20;
// One converted number, character or pointer: widths and precisions have
// two digits at most, and the longest item, "%99.99f" of the largest
// double, takes 410 bytes.
constexpr std::size_t ITEM_ROOM = 512;
// A conversion's own work, besides the bytes of a string it copies.
constexpr std::size_t CONVERSION_UNITS = 16;
// Pieces print writes, each spent on the meter first.
constexpr std::size_t PRINT_PIECE = 64 * 1024;

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A conversion as written in the format: '%', what stands before its letter
// and the letter, as a C string. A format that ends before the letter has
// the NUL there, as the stock function reads it.
class Conversion {
 public:
  Conversion(const char* modifiers, std::size_t modifiers_length, char letter)
      : letter_(letter), modifiers_length_(modifiers_length) {
    text_[0] = '%';
    std::memcpy(text_ + 1, modifiers, modifiers_length);
    text_[modifiers_length + 1] = letter;
    text_[modifiers_length + 2] = '\0';
  }

  const char* text() const { return text_; }
  char letter() const { return letter_; }
  bool modified() const { return modifiers_length_ > 0; }
  bool has_precision() const { return std::memchr(text_, '.', modifiers_length_ + 1) != nullptr; }

  // Flags only among `flags`, then a width of at most two digits (a zero
  // there is a flag), then, where a precision is allowed, '.' and at most
  // two digits; the letter right after.
  bool written_as(std::string_view flags, bool precision) const {
    const char* at = text_ + 1;
    while (*at != '\0' && flags.find(*at) != std::string_view::npos) ++at;
    if (*at != '0') at = after_digits(at);
    if (precision && *at == '.') at = after_digits(at + 1);
    return is_letter(*at);
  }

  // The text for snprintf, with `length_modifier` and then `letter` in
  // place of the letter.
  void form(char* out, const char* length_modifier, char letter) const {
    std::memcpy(out, text_, modifiers_length_ + 1);
    const std::size_t modifier_length = std::strlen(length_modifier);
    std::memcpy(out + modifiers_length_ + 1, length_modifier, modifier_length);
    out[modifiers_length_ + 1 + modifier_length] = letter;
    out[modifiers_length_ + 2 + modifier_length] = '\0';
  }
  void form(char* out, const char* length_modifier = "") const { form(out, length_modifier, letter_); }

 private:
  static const char* after_digits(const char* at) {
    for (int i = 0; i < 2 && is_digit(*at); ++i) ++at;
    return at;
  }

  char text_[MODIFIERS_MOST + 3];
  char letter_;
  std::size_t modifiers_length_;
};

// Room for a conversion's form with a length modifier.
constexpr std::size_t FORM_ROOM = MODIFIERS_MOST + 8;

// Writes one item into `item`; answers its length, cut to the room.
template <typename Value>
std::size_t format_item(char (&item)[ITEM_ROOM], const char* form, Value value) {
  const int written = std::snprintf(item, sizeof item, form, value);
  return static_cast<std::size_t>(std::clamp(written, 0, static_cast<int>(ITEM_ROOM) - 1));
}

template <typename Value>
void add_item(luaL_Buffer& buffer, const char* form, Value value) {
  char item[ITEM_ROOM];
  luaL_addlstring(&buffer, item, format_item(item, form, value));
}

void check_modifiers(lua_State* L, const Conversion& conversion, std::string_view flags, bool precision) {
  // The stock string.format's own words, as C names a conversion's text, for
  // one it does not take: a plugin may match them.
  if (!conversion.written_as(flags, precision))
    luaL_error(L, "invalid conversion specification: '%s'", conversion.text());
}

void add_integer(lua_State* L, luaL_Buffer& buffer, const Conversion& conversion, int argument,
                 std::string_view flags) {
  const lua_Integer value = luaL_checkinteger(L, argument);
  check_modifiers(L, conversion, flags, true);
  char form[FORM_ROOM];
  conversion.form(form, LUA_INTEGER_FRMLEN);
  add_item(buffer, form, static_cast<LUAI_UACINT>(value));
}

void add_float(luaL_Buffer& buffer, const Conversion& conversion, lua_Number value) {
  char form[FORM_ROOM];
  conversion.form(form, LUA_NUMBER_FRMLEN);
  add_item(buffer, form, static_cast<LUAI_UACNUMBER>(value));
}

// A byte %q writes as a decimal escape.
bool is_control(unsigned char c) {
  return c < 32 || c == 127;
}

// A string between double quotes that Lua reads back as the same bytes,
// spent a piece at a time as it is read. Runs of bytes that need no escape
// are copied whole.
void add_quoted(luaL_Buffer& buffer, std::string_view text, LuaWorkMeter& meter) {
  luaL_addchar(&buffer, '"');
  std::size_t run = 0;
  for (std::size_t piece = 0; piece < text.size(); piece += LUA_WORK_CHECK_UNITS) {
    const std::size_t piece_end = std::min<std::size_t>(text.size(), piece + LUA_WORK_CHECK_UNITS);
    meter.spend(piece_end - piece);
    for (std::size_t i = piece; i < piece_end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      const bool escaped_as_itself = c == '"' || c == '\\' || c == '\n';
      if (!escaped_as_itself && !is_control(c)) continue;
      luaL_addlstring(&buffer, text.data() + run, i - run);
      run = i + 1;
      if (escaped_as_itself) {
        luaL_addchar(&buffer, '\\');
        luaL_addchar(&buffer, static_cast<char>(c));
      } else {
        // A digit after the escape would be read as part of it.
        const bool digit_next = i + 1 < text.size() && is_digit(text[i + 1]);
        char escape[8];
        const int written = std::snprintf(escape, sizeof escape, digit_next ? "\\%03d" : "\\%d", c);
        luaL_addlstring(&buffer, escape, static_cast<std::size_t>(written));
      }
    }
  }
  luaL_addlstring(&buffer, text.data() + run, text.size() - run);
  luaL_addchar(&buffer, '"');
}

void add_literal(lua_State* L, luaL_Buffer& buffer, int argument, LuaWorkMeter& meter) {
  switch (lua_type(L, argument)) {
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* text = lua_tolstring(L, argument, &length);
      add_quoted(buffer, {text, length}, meter);
      return;
    }
    case LUA_TNUMBER: {
      if (lua_isinteger(L, argument)) {
        const lua_Integer value = lua_tointeger(L, argument);
        // The smallest integer has no decimal literal: its negation overflows.
        add_item(buffer, value == LUA_MININTEGER ? "0x%" LUA_INTEGER_FRMLEN "x" : "%" LUA_INTEGER_FRMLEN "d",
                 static_cast<LUAI_UACINT>(value));
        return;
      }
      const lua_Number value = lua_tonumber(L, argument);
      if (value == HUGE_VAL) {
        luaL_addstring(&buffer, "1e9999");
      } else if (value == -HUGE_VAL) {
        luaL_addstring(&buffer, "-1e9999");
      } else if (std::isnan(value)) {
        luaL_addstring(&buffer, "(0/0)");
      } else {
        // Hexadecimal, so that it reads back exactly.
        add_item(buffer, "%" LUA_NUMBER_FRMLEN "a", static_cast<LUAI_UACNUMBER>(value));
      }
      return;
    }
    case LUA_TNIL:
    case LUA_TBOOLEAN:
      luaL_tolstring(L, argument, nullptr);
      luaL_addvalue(&buffer);
      return;
    default:
      luaL_argerror(L, argument, "value has no literal form");
  }
}

// The argument as tostring makes it; only this may run Lua code (__tostring),
// with the meter's units handed back to the thread around it.
std::string_view text_of(lua_State* L, int argument, LuaWorkMeter& meter) {
  meter.save();
  std::size_t length = 0;
  const char* text = luaL_tolstring(L, argument, &length);
  meter.load();
  return {text, length};
}

void add_string(lua_State* L, luaL_Buffer& buffer, const Conversion& conversion, int argument,
                LuaWorkMeter& meter) {
  const std::string_view text = text_of(L, argument, meter);
  if (conversion.modified()) {
    // snprintf reads up to a NUL: the whole string is looked at, a piece at
    // a time, however little of it is written.
    const char* const end = text.data() + text.size();
    luaL_argcheck(L, first_byte(text.data(), end, meter, '\0') == end, argument, "string contains zeros");
    check_modifiers(L, conversion, "-", true);
    // A width cannot pad a string this long; without a precision it stays whole.
    if (conversion.has_precision() || text.size() < 100) {
      char form[FORM_ROOM];
      conversion.form(form);
      char item[ITEM_ROOM];
      const std::size_t length = format_item(item, form, text.data());
      // The buffer takes the item only with the string off the stack.
      lua_pop(L, 1);
      luaL_addlstring(&buffer, item, length);
      return;
    }
  }
  meter.spend(text.size());
  luaL_addvalue(&buffer);
}

void add_conversion(lua_State* L, luaL_Buffer& buffer, const Conversion& conversion, int argument,
                    LuaWorkMeter& meter) {
  // Some conversions look at their modifiers before their argument, others after,
  // as the stock function does: the first error found is the one raised.
  switch (conversion.letter()) {
    case 'c': {
      check_modifiers(L, conversion, "-", false);
      const lua_Integer value = luaL_checkinteger(L, argument);
      char form[FORM_ROOM];
      conversion.form(form);
      add_item(buffer, form, static_cast<int>(value));
      return;
    }
    case 'd':
    case 'i':
      add_integer(L, buffer, conversion, argument, "-+0 ");
      return;
    case 'u':
      add_integer(L, buffer, conversion, argument, "-0");
      return;
    case 'o':
    case 'x':
    case 'X':
      add_integer(L, buffer, conversion, argument, "-#0");
      return;
    case 'a':
    case 'A':
      check_modifiers(L, conversion, "-+ #0", true);
      add_float(buffer, conversion, luaL_checknumber(L, argument));
      return;
    case 'f':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      const lua_Number value = luaL_checknumber(L, argument);
      check_modifiers(L, conversion, "-+ #0", true);
      add_float(buffer, conversion, value);
      return;
    }
    case 'p': {
      check_modifiers(L, conversion, "-", false);
      char form[FORM_ROOM];
      const void* pointer = lua_topointer(L, argument);
      if (pointer != nullptr) {
        conversion.form(form);
        add_item(buffer, form, pointer);
      } else {
        // What has no address is written as a text, in the same width.
        conversion.form(form, "", 's');
        add_item(buffer, form, "(null)");
      }
      return;
    }
    case 'q':
      if (conversion.modified()) luaL_error(L, "specifier '%%q' cannot have modifiers");
      add_literal(L, buffer, argument, meter);
      return;
    case 's':
      add_string(L, buffer, conversion, argument, meter);
      return;
    default:
      luaL_error(L, "invalid conversion '%s' to 'format'", conversion.text());
  }
}

std::atomic<std::FILE*> g_print_stream{nullptr};

std::FILE* print_stream() {
  std::FILE* const stream = g_print_stream.load(std::memory_order_relaxed);
  return stream != nullptr ? stream : stdout;
}

void write_counted(std::FILE* out, const char* text, std::size_t length, LuaWorkMeter& meter) {
  while (length > 0) {
    const std::size_t piece = std::min(length, PRINT_PIECE);
    meter.spend(piece);
    std::fwrite(text, 1, piece, out);
    text += piece;
    length -= piece;
  }
}

}  // namespace

int lua_bounded_format(lua_State* L) {
  std::size_t format_length = 0;
  const char* at = luaL_checklstring(L, 1, &format_length);
  const char* const end = at + format_length;
  const int top = lua_gettop(L);
  int argument = 1;
  LuaWorkMeter meter(L);
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  for (;;) {
    const char* percent = first_byte(at, end, meter, '%');
    luaL_addlstring(&buffer, at, static_cast<std::size_t>(percent - at));
    if (percent == end) break;
    at = percent + 1;
    if (at < end && *at == '%') {
      luaL_addchar(&buffer, '%');
      ++at;
      continue;
    }
    if (++argument > top) return luaL_argerror(L, argument, "no value");
    std::size_t modifiers_length = 0;
    while (at + modifiers_length < end &&
           MODIFIER_CHARACTERS.find(at[modifiers_length]) != std::string_view::npos)
      ++modifiers_length;
    if (modifiers_length > MODIFIERS_MOST) return luaL_error(L, "invalid format (too long)");
    const char letter = at + modifiers_length < end ? at[modifiers_length] : '\0';
    const Conversion conversion(at, modifiers_length, letter);
    // Past the end only when the letter was missing, which the conversion refuses.
    at = std::min(at + modifiers_length + 1, end);
    meter.spend(CONVERSION_UNITS);
    add_conversion(L, buffer, conversion, argument, meter);
  }
  luaL_pushresult(&buffer);
  meter.save();
  return 1;
}

int lua_bounded_print(lua_State* L) {
  const int count = lua_gettop(L);
  std::FILE* const out = print_stream();
  LuaWorkMeter meter(L);
  for (int i = 1; i <= count; ++i) {
    const std::string_view text = text_of(L, i, meter);
    if (i > 1) std::fwrite("\t", 1, 1, out);
    write_counted(out, text.data(), text.size(), meter);
    lua_pop(L, 1);
  }
  std::fwrite("\n", 1, 1, out);
  std::fflush(out);
  meter.save();
  return 0;
}

void set_lua_print_stream(std::FILE* stream) {
  g_print_stream.store(stream, std::memory_order_relaxed);
}

}  // namespace tf
