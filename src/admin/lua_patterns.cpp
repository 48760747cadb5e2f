#include "admin/lua_patterns.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <lua.hpp>

#include "admin/lua_bounded_loops.h"
#include "admin/lua_bounded_text.h"
#include "admin/lua_byte_words.h"
#include "admin/lua_pattern_matcher.h"
#include "admin/lua_pattern_program.h"

static_assert(LUA_VERSION_NUM == 504, "the bounded library functions answer as Lua 5.4's");

namespace tf {
namespace {

constexpr std::string_view PATTERN_SPECIALS = "^$*+?.([%-";
constexpr std::array<bool, 256> IS_PATTERN_SPECIAL = [] {
  std::array<bool, 256> special{};
  for (const char c : PATTERN_SPECIALS) special[static_cast<unsigned char>(c)] = true;
  return special;
}();
// In a haystack of at least MEMMEM_HAYSTACK_MIN bytes, needles up to
// MEMMEM_NEEDLE_MAX bytes are looked for with memmem over windows of a
// check's worth of starts (a window reads its starts plus the needle). In
// shorter haystacks memmem's setup costs more than it saves.
constexpr std::size_t MEMMEM_HAYSTACK_MIN = 256;
constexpr std::size_t MEMMEM_NEEDLE_MAX = 4096;
// In a haystack shorter than this, needles of two bytes or more are looked
// for a word of starts at a time, by their first two bytes: most places of
// the first byte fail at the second, and memchr costs more to call for each
// of them than such a haystack takes to scan.
constexpr std::size_t WORD_SEARCH_HAYSTACK_MAX = 64;
// Patterns up to this length compile into the caller's frame.
constexpr std::size_t INLINE_PATTERN_MAX = 48;
// A C function starts with more than LUA_MINSTACK free stack slots. Besides
// its captures a call pushes at most VALUES_BESIDES_CAPTURES values (the find
// positions, a long pattern's userdata, gsub's buffer and replacement
// function), so up to CAPTURES_WITHOUT_STACK_CHECK captures fit without
// asking, with a slot to spare: lua_checkstack could not fail for them.
constexpr int VALUES_BESIDES_CAPTURES = 4;
constexpr int CAPTURES_WITHOUT_STACK_CHECK = LUA_MINSTACK - VALUES_BESIDES_CAPTURES - 1;

// A compiled pattern: short ones in this object, long ones in a userdata
// left on the Lua stack for the rest of the call.
class CompiledPattern {
 public:
  PatternProgram compile(lua_State* L, std::string_view pattern, bool anchor, LuaWorkMeter& meter) {
    if (pattern.size() <= INLINE_PATTERN_MAX)
      return compile_pattern(pattern, anchor, arena_, ARENA_SIZES, meter);
    const PatternSizes sizes = measure_pattern(pattern, anchor, meter);
    void* storage = lua_newuserdatauv(L, sizes.bytes(), 0);
    return compile_pattern(pattern, anchor, storage, sizes, meter);
  }

 private:
  static constexpr PatternSizes ARENA_SIZES = PatternSizes::at_most(INLINE_PATTERN_MAX);
  alignas(PatternItem) unsigned char arena_[ARENA_SIZES.bytes()];
};

// luaL_checklstring's answer with one call into Lua when the argument is a
// string or a number, which is nearly always; the check raises the error
// otherwise.
const char* string_argument(lua_State* L, int arg, std::size_t& length) {
  if (const char* text = lua_tolstring(L, arg, &length)) return text;
  return luaL_checklstring(L, arg, &length);
}

// luaL_optinteger's answer with fewer calls into Lua; the check raises the
// error for a value that is no integer.
lua_Integer integer_argument(lua_State* L, int arg, lua_Integer absent) {
  if (lua_type(L, arg) <= LUA_TNIL) return absent;
  int converted = 0;
  const lua_Integer value = lua_tointegerx(L, arg, &converted);
  return converted != 0 ? value : luaL_checkinteger(L, arg);
}

// A string position argument (1-based, negative from the end) as an offset
// into a string of `length` bytes; may be past its end.
std::size_t start_offset(lua_Integer position, std::size_t length) {
  if (position > 0) return static_cast<std::size_t>(position) - 1;
  if (position == 0 || static_cast<std::size_t>(-(position + 1)) >= length) return 0;
  return length - static_cast<std::size_t>(-position);
}

bool has_specials(std::string_view pattern, LuaWorkMeter& meter) {
  const auto special = [](unsigned char c) { return IS_PATTERN_SPECIAL[c]; };
  const char* const end = pattern.data() + pattern.size();
  return first_accepted(pattern.data(), end, meter, special) != end;
}

// Whether the needle goes on at `at` as it began: its bytes from `from` on,
// compared a check's worth at a time.
bool rest_matches(const char* at, std::string_view needle, std::size_t from, LuaWorkMeter& meter) {
  for (; from < needle.size(); from += LUA_WORK_CHECK_UNITS) {
    const std::size_t piece = std::min<std::size_t>(needle.size() - from, LUA_WORK_CHECK_UNITS);
    meter.spend(piece);
    if (std::memcmp(at + from, needle.data() + from, piece) != 0) return false;
  }
  return true;
}

// plain_search in a haystack shorter than WORD_SEARCH_HAYSTACK_MAX, for a
// needle of two bytes or more that fits in it. A word of starts reads its
// own bytes and the word one byte on.
const char* word_plain_search(std::string_view haystack, std::string_view needle, LuaWorkMeter& meter) {
  const auto first = static_cast<unsigned char>(needle[0]);
  const auto second = static_cast<unsigned char>(needle[1]);
  const char* at = haystack.data();
  const char* const end = haystack.data() + haystack.size();
  const char* const last = end - needle.size() + 1;
  if constexpr (BYTE_WORDS) {
    for (; static_cast<std::size_t>(end - at) > BYTE_WORD_SIZE; at += BYTE_WORD_SIZE) {
      meter.spend(BYTE_WORD_SIZE);
      ByteWord places = bytes_equal(load_byte_word(at), first) & bytes_equal(load_byte_word(at + 1), second);
      for (; places != 0; places &= places - 1) {
        const char* place = at + first_marked_byte(places);
        if (place >= last) return nullptr;
        if (rest_matches(place, needle, 2, meter)) return place;
      }
    }
  }
  for (; at < last; ++at) {
    meter.spend(1);
    if (static_cast<unsigned char>(at[0]) == first && static_cast<unsigned char>(at[1]) == second &&
        rest_matches(at, needle, 2, meter)) {
      return at;
    }
  }
  return nullptr;
}

// The first place of `needle` in `haystack`, or null. Short needles in long
// haystacks go to memmem a window of starts at a time, and short haystacks
// to word_plain_search; otherwise each place of the needle's first byte is
// compared a piece at a time, so that no call goes far without spending what
// it read.
const char* plain_search(std::string_view haystack, std::string_view needle, LuaWorkMeter& meter) {
  if (needle.empty()) return haystack.data();
  if (needle.size() > haystack.size()) return nullptr;
  if (haystack.size() < WORD_SEARCH_HAYSTACK_MAX && needle.size() >= 2) {
    return word_plain_search(haystack, needle, meter);
  }
  const std::size_t starts = haystack.size() - needle.size() + 1;
  if (haystack.size() >= MEMMEM_HAYSTACK_MIN && needle.size() <= MEMMEM_NEEDLE_MAX) {
    for (std::size_t from = 0; from < starts; from += LUA_WORK_CHECK_UNITS) {
      const std::size_t window =
          std::min<std::size_t>(starts - from, LUA_WORK_CHECK_UNITS) + needle.size() - 1;
      meter.spend(window);
      if (const void* hit = memmem(haystack.data() + from, window, needle.data(), needle.size())) {
        return static_cast<const char*>(hit);
      }
    }
    return nullptr;
  }
  const auto first = static_cast<unsigned char>(needle[0]);
  const char* const last = haystack.data() + starts;
  for (const char* at = haystack.data();; at += 1) {
    at = first_byte(at, last, meter, first);
    if (at == last) return nullptr;
    if (rest_matches(at, needle, 1, meter)) return at;
  }
}

// Capture `index` of `match`, or the whole match for index 0 of a pattern
// without captures.
void push_capture(lua_State* L, const PatternMatcher& matcher, int index, PatternSpan match,
                  LuaWorkMeter& meter) {
  if (index >= matcher.capture_count()) {
    if (index != 0) luaL_error(L, "invalid capture index %%%d", index + 1);
    meter.spend(static_cast<std::size_t>(match.end - match.start) + 1);
    lua_pushlstring(L, match.start, static_cast<std::size_t>(match.end - match.start));
    return;
  }
  const PatternCapture& capture = matcher.capture(index);
  if (capture.length == PatternCapture::UNCLOSED) luaL_error(L, "unfinished capture");
  if (capture.length == PatternCapture::POSITION) {
    meter.spend(1);
    lua_pushinteger(L, capture.start - matcher.subject_begin() + 1);
    return;
  }
  meter.spend(static_cast<std::size_t>(capture.length) + 1);
  lua_pushlstring(L, capture.start, static_cast<std::size_t>(capture.length));
}

// Every capture; the whole match instead when there are none and `whole`.
int push_captures(lua_State* L, const PatternMatcher& matcher, PatternSpan match, bool whole,
                  LuaWorkMeter& meter) {
  const int count = matcher.capture_count() == 0 && whole ? 1 : matcher.capture_count();
  if (count > CAPTURES_WITHOUT_STACK_CHECK) luaL_checkstack(L, count, "too many captures");
  for (int i = 0; i < count; ++i) push_capture(L, matcher, i, match, meter);
  return count;
}

int push_fail(lua_State* L, const LuaWorkMeter& meter) {
  meter.save();
  luaL_pushfail(L);
  return 1;
}

int find_or_match(lua_State* L, bool find) {
  std::size_t subject_length = 0;
  std::size_t pattern_length = 0;
  const char* subject = string_argument(L, 1, subject_length);
  const char* pattern = string_argument(L, 2, pattern_length);
  const std::size_t init = start_offset(integer_argument(L, 3, 1), subject_length);
  LuaWorkMeter meter(L);
  if (init > subject_length) return push_fail(L, meter);
  const std::string_view rest(subject + init, subject_length - init);
  const std::string_view needle(pattern, pattern_length);

  if (find && (lua_toboolean(L, 4) || !has_specials(needle, meter))) {
    const char* hit = plain_search(rest, needle, meter);
    if (hit == nullptr) return push_fail(L, meter);
    meter.save();
    lua_pushinteger(L, hit - subject + 1);
    lua_pushinteger(L, static_cast<lua_Integer>(static_cast<std::size_t>(hit - subject) + pattern_length));
    return 2;
  }

  CompiledPattern compiled;
  const PatternProgram program = compiled.compile(L, needle, true, meter);
  PatternMatcher matcher(L, program, {subject, subject_length}, meter);
  PatternSpan match{};
  if (!matcher.next(rest.data(), nullptr, match)) return push_fail(L, meter);
  int results = 0;
  if (find) {
    lua_pushinteger(L, match.start - subject + 1);
    lua_pushinteger(L, match.end - subject);
    results = 2;
  }
  results += push_captures(L, matcher, match, !find, meter);
  meter.save();
  return results;
}

int bounded_find(lua_State* L) {
  return find_or_match(L, true);
}

int bounded_match(lua_State* L) {
  return find_or_match(L, false);
}

// The iterator keeps its subject, pattern, next start and the end of the
// last match as plain upvalues and checks them on every call: a plugin may
// replace any of them (debug.setupvalue) and only changes what it gets.
constexpr int GMATCH_SUBJECT = 1;
constexpr int GMATCH_PATTERN = 2;
constexpr int GMATCH_NEXT = 3;
constexpr int GMATCH_LAST_END = 4;

int gmatch_step(lua_State* L) {
  std::size_t subject_length = 0;
  std::size_t pattern_length = 0;
  const char* subject = lua_tolstring(L, lua_upvalueindex(GMATCH_SUBJECT), &subject_length);
  const char* pattern = lua_tolstring(L, lua_upvalueindex(GMATCH_PATTERN), &pattern_length);
  if (subject == nullptr || pattern == nullptr) return luaL_error(L, "gmatch iterator without its strings");
  const lua_Integer next = lua_tointeger(L, lua_upvalueindex(GMATCH_NEXT));
  const lua_Integer last_end = lua_tointeger(L, lua_upvalueindex(GMATCH_LAST_END));
  const auto length = static_cast<lua_Integer>(subject_length);
  if (next < 0 || next > length) return 0;

  LuaWorkMeter meter(L);
  CompiledPattern compiled;
  const PatternProgram program = compiled.compile(L, {pattern, pattern_length}, false, meter);
  PatternMatcher matcher(L, program, {subject, subject_length}, meter);
  PatternSpan match{};
  const char* not_end = last_end >= 0 && last_end <= length ? subject + last_end : nullptr;
  if (!matcher.next(subject + next, not_end, match)) {
    meter.save();
    return 0;
  }
  lua_pushinteger(L, match.end - subject);
  lua_copy(L, -1, lua_upvalueindex(GMATCH_NEXT));
  lua_replace(L, lua_upvalueindex(GMATCH_LAST_END));
  const int results = push_captures(L, matcher, match, true, meter);
  meter.save();
  return results;
}

int bounded_gmatch(lua_State* L) {
  std::size_t subject_length = 0;
  std::size_t pattern_length = 0;
  string_argument(L, 1, subject_length);
  string_argument(L, 2, pattern_length);
  std::size_t init = start_offset(integer_argument(L, 3, 1), subject_length);
  // A start past the end finds nothing, not even an empty match.
  if (init > subject_length) init = subject_length + 1;
  lua_settop(L, 2);
  lua_pushinteger(L, static_cast<lua_Integer>(init));
  lua_pushinteger(L, -1);
  lua_pushcclosure(L, gmatch_step, 4);
  return 1;
}

// gsub's third argument, read once per call: a string (or a number, taken
// as its text) whose escapes are expanded for each match, or a table or
// function that gives each match's value.
class Replacement {
 public:
  static constexpr int ARGUMENT = 3;

  // Raises the stock argument error for any other type.
  explicit Replacement(lua_State* L) : L_(L), type_(lua_type(L, ARGUMENT)) {
    luaL_argexpected(
        L, type_ == LUA_TNUMBER || type_ == LUA_TSTRING || type_ == LUA_TFUNCTION || type_ == LUA_TTABLE,
        ARGUMENT, "string/function/table");
    if (is_text()) {
      std::size_t length = 0;
      const char* text = lua_tolstring(L, ARGUMENT, &length);
      text_ = {text, length};
    }
  }

  // Adds what replaces `match` to the buffer.
  void add(luaL_Buffer& buffer, const PatternMatcher& matcher, PatternSpan match, LuaWorkMeter& meter) const {
    if (is_text()) {
      add_expanded(buffer, matcher, match, meter);
    } else {
      add_given(buffer, matcher, match, meter);
    }
  }

 private:
  bool is_text() const { return type_ == LUA_TSTRING || type_ == LUA_TNUMBER; }

  // The text with its escapes read as it is copied.
  void add_expanded(luaL_Buffer& buffer, const PatternMatcher& matcher, PatternSpan match,
                    LuaWorkMeter& meter) const {
    const char* text = text_.data();
    const char* const end = text + text_.size();
    while (text < end) {
      const char* escape = first_byte(text, end, meter, '%');
      luaL_addlstring(&buffer, text, static_cast<std::size_t>(escape - text));
      if (escape == end) break;
      const char code = escape + 1 < end ? escape[1] : '\0';
      text = escape + 1 < end ? escape + 2 : end;
      if (code == '%') {
        luaL_addchar(&buffer, '%');
      } else if (code == '0') {
        meter.spend(static_cast<std::size_t>(match.end - match.start));
        luaL_addlstring(&buffer, match.start, static_cast<std::size_t>(match.end - match.start));
      } else if (code >= '1' && code <= '9') {
        push_capture(L_, matcher, code - '1', match, meter);
        luaL_addvalue(&buffer);
      } else {
        luaL_error(L_, "invalid use of '%c' in replacement string", '%');
      }
    }
  }

  // The value the table or function gives; false or nil keeps the match as
  // it is. Lua code may run here, with the meter's units handed back.
  void add_given(luaL_Buffer& buffer, const PatternMatcher& matcher, PatternSpan match,
                 LuaWorkMeter& meter) const {
    meter.save();
    if (type_ == LUA_TFUNCTION) {
      lua_pushvalue(L_, ARGUMENT);
      const int arguments = push_captures(L_, matcher, match, true, meter);
      lua_call(L_, arguments, 1);
    } else {
      push_capture(L_, matcher, 0, match, meter);
      lua_gettable(L_, ARGUMENT);
    }
    meter.load();
    if (!lua_toboolean(L_, -1)) {
      lua_pop(L_, 1);
      luaL_addlstring(&buffer, match.start, static_cast<std::size_t>(match.end - match.start));
    } else if (!lua_isstring(L_, -1)) {
      luaL_error(L_, "invalid replacement value (a %s)", luaL_typename(L_, -1));
    } else {
      luaL_addvalue(&buffer);
    }
  }

  lua_State* L_;
  int type_;
  std::string_view text_;
};

int bounded_gsub(lua_State* L) {
  std::size_t subject_length = 0;
  std::size_t pattern_length = 0;
  const char* subject = string_argument(L, 1, subject_length);
  const char* pattern = string_argument(L, 2, pattern_length);
  const lua_Integer most = integer_argument(L, 4, static_cast<lua_Integer>(subject_length) + 1);
  const Replacement replacement(L);

  LuaWorkMeter meter(L);
  CompiledPattern compiled;
  const PatternProgram program = compiled.compile(L, {pattern, pattern_length}, true, meter);
  PatternMatcher matcher(L, program, {subject, subject_length}, meter);
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  const char* copied_to = subject;
  const char* last_end = nullptr;
  lua_Integer replaced = 0;
  PatternSpan match{};
  while (replaced < most && matcher.next(copied_to, last_end, match)) {
    luaL_addlstring(&buffer, copied_to, static_cast<std::size_t>(match.start - copied_to));
    replacement.add(buffer, matcher, match, meter);
    ++replaced;
    copied_to = last_end = match.end;
    if (matcher.anchored()) break;
  }
  luaL_addlstring(&buffer, copied_to, static_cast<std::size_t>(subject + subject_length - copied_to));
  luaL_pushresult(&buffer);
  lua_pushinteger(L, replaced);
  meter.save();
  return 2;
}

constexpr luaL_Reg BOUNDED_STRING_FUNCTIONS[] = {
    {"find", bounded_find}, {"match", bounded_match}, {"gmatch", bounded_gmatch},
    {"gsub", bounded_gsub}, {"rep", lua_bounded_rep}, {"format", lua_bounded_format},
    {nullptr, nullptr},
};

constexpr luaL_Reg BOUNDED_TABLE_FUNCTIONS[] = {
    {"move", lua_bounded_move},
    {"sort", lua_bounded_sort},
    {"concat", lua_bounded_concat},
    {"insert", lua_bounded_insert},
    {"remove", lua_bounded_remove},
    {"unpack", lua_bounded_unpack},
    {nullptr, nullptr},
};

void replace_functions(lua_State* L, const char* library, const luaL_Reg* functions) {
  if (lua_getglobal(L, library) == LUA_TTABLE) luaL_setfuncs(L, functions, 0);
  lua_pop(L, 1);
}

constexpr luaL_Reg BOUNDED_BASE_FUNCTIONS[] = {
    {"print", lua_bounded_print},
    {nullptr, nullptr},
};

}  // namespace

void install_bounded_lua_patterns(lua_State* L, LuaWorkCheck check) {
  set_lua_work_check(check);
  replace_functions(L, LUA_STRLIBNAME, BOUNDED_STRING_FUNCTIONS);
  replace_functions(L, LUA_TABLIBNAME, BOUNDED_TABLE_FUNCTIONS);
  lua_pushglobaltable(L);
  luaL_setfuncs(L, BOUNDED_BASE_FUNCTIONS, 0);
  lua_pop(L, 1);
}

}  // namespace tf
