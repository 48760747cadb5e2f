#include "admin/lua_patterns.h"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <lua.hpp>

// Checked against the pattern functions of Lua 5.4 (their messages and their
// empty-match rules); another minor version must be compared again.
static_assert(LUA_VERSION_NUM == 504, "the bounded pattern functions follow Lua 5.4");

namespace tf {
namespace {

// Lua raises errors with longjmp: every frame between a raise and the Lua
// function that called us holds trivially destructible values only.

// The stock library's limits: captures in one pattern, and nested matches
// before "pattern too complex".
constexpr int PATTERN_MAX_CAPTURES = 32;
constexpr int PATTERN_MAX_DEPTH = 200;
constexpr std::ptrdiff_t CAPTURE_OPEN = -1;
constexpr std::ptrdiff_t CAPTURE_POSITION = -2;
constexpr char PATTERN_ESCAPE = '%';
constexpr std::string_view PATTERN_SPECIALS = "^$*+?.([%-";

struct PatternCapture {
  const char* start;
  std::ptrdiff_t length;  // or CAPTURE_OPEN, CAPTURE_POSITION
};

// What the pattern functions keep as an upvalue.
struct PatternGuard {
  LuaPatternCheck check;
};

struct Matcher {
  lua_State* L;
  LuaPatternCheck check;
  const char* subject;
  const char* subject_end;
  const char* pattern_end;
  unsigned steps_left;
  int depth_left;
  int level;
  PatternCapture captures[PATTERN_MAX_CAPTURES];
};

Matcher make_matcher(lua_State* L, LuaPatternCheck check, const char* subject, std::size_t subject_length,
                     const char* pattern, std::size_t pattern_length) {
  Matcher m;
  m.L = L;
  m.check = check;
  m.subject = subject;
  m.subject_end = subject + subject_length;
  m.pattern_end = pattern + pattern_length;
  m.steps_left = LUA_PATTERN_CHECK_STEPS;
  m.depth_left = PATTERN_MAX_DEPTH;
  m.level = 0;
  return m;
}

// Each attempt at one position starts with no captures.
void restart(Matcher& m) {
  m.level = 0;
  m.depth_left = PATTERN_MAX_DEPTH;
}

void count_step(Matcher& m) {
  if (--m.steps_left > 0) return;
  m.steps_left = LUA_PATTERN_CHECK_STEPS;
  m.check(m.L);
}

int byte_at(const char* at) {
  return static_cast<unsigned char>(*at);
}

// Where the single-character class that begins at `p` ends.
const char* class_end(Matcher& m, const char* p) {
  const char first = *p++;
  if (first == PATTERN_ESCAPE) {
    if (p == m.pattern_end) luaL_error(m.L, "malformed pattern (ends with '%%')");
    return p + 1;
  }
  if (first != '[') return p;
  if (p < m.pattern_end && *p == '^') ++p;
  // The first character of a set is taken as it is, even a ']'.
  do {
    if (p == m.pattern_end) luaL_error(m.L, "malformed pattern (missing ']')");
    const char c = *p++;
    if (c == PATTERN_ESCAPE && p < m.pattern_end) ++p;
  } while (p == m.pattern_end || *p != ']');
  return p + 1;
}

// %a, %d, ... and their complements in upper case; any other character
// after the escape stands for itself.
bool class_matches(int c, int cls) {
  bool found = false;
  switch (std::tolower(cls)) {
    case 'a':
      found = std::isalpha(c) != 0;
      break;
    case 'c':
      found = std::iscntrl(c) != 0;
      break;
    case 'd':
      found = std::isdigit(c) != 0;
      break;
    case 'g':
      found = std::isgraph(c) != 0;
      break;
    case 'l':
      found = std::islower(c) != 0;
      break;
    case 'p':
      found = std::ispunct(c) != 0;
      break;
    case 's':
      found = std::isspace(c) != 0;
      break;
    case 'u':
      found = std::isupper(c) != 0;
      break;
    case 'w':
      found = std::isalnum(c) != 0;
      break;
    case 'x':
      found = std::isxdigit(c) != 0;
      break;
    case 'z':
      found = c == 0;
      break;  // old, but still honoured by the stock functions
    default:
      return cls == c;
  }
  return std::isupper(cls) != 0 ? !found : found;
}

// A set from its '[' to its closing ']'.
bool set_matches(int c, const char* p, const char* close) {
  bool inside = true;
  if (p[1] == '^') {
    inside = false;
    ++p;
  }
  while (++p < close) {
    if (*p == PATTERN_ESCAPE) {
      ++p;
      if (class_matches(c, byte_at(p))) return inside;
    } else if (p[1] == '-' && p + 2 < close) {
      if (byte_at(p) <= c && c <= byte_at(p + 2)) return inside;
      p += 2;
    } else if (byte_at(p) == c) {
      return inside;
    }
  }
  return !inside;
}

bool single_matches(const Matcher& m, const char* s, const char* p, const char* ep) {
  if (s >= m.subject_end) return false;
  const int c = byte_at(s);
  switch (*p) {
    case '.':
      return true;
    case PATTERN_ESCAPE:
      return class_matches(c, byte_at(p + 1));
    case '[':
      return set_matches(c, p, ep - 1);
    default:
      return byte_at(p) == c;
  }
}

const char* match(Matcher& m, const char* s, const char* p);

// `s` to the end of the subject: the longest run first, then shorter ones.
const char* match_greedy(Matcher& m, const char* s, const char* p, const char* ep) {
  std::ptrdiff_t run = 0;
  while (single_matches(m, s + run, p, ep)) {
    count_step(m);
    ++run;
  }
  for (; run >= 0; --run) {
    if (const char* end = match(m, s + run, ep + 1)) return end;
  }
  return nullptr;
}

// The shortest run that lets the rest match.
const char* match_lazy(Matcher& m, const char* s, const char* p, const char* ep) {
  while (true) {
    if (const char* end = match(m, s, ep + 1)) return end;
    if (!single_matches(m, s, p, ep)) return nullptr;
    ++s;
  }
}

const char* open_capture(Matcher& m, const char* s, const char* p, std::ptrdiff_t kind) {
  if (m.level >= PATTERN_MAX_CAPTURES) luaL_error(m.L, "too many captures");
  m.captures[m.level] = PatternCapture{s, kind};
  ++m.level;
  const char* end = match(m, s, p);
  if (end == nullptr) --m.level;
  return end;
}

const char* close_capture(Matcher& m, const char* s, const char* p) {
  int open = m.level - 1;
  while (open >= 0 && m.captures[open].length != CAPTURE_OPEN) --open;
  if (open < 0) luaL_error(m.L, "invalid pattern capture");
  m.captures[open].length = s - m.captures[open].start;
  const char* end = match(m, s, p);
  if (end == nullptr) m.captures[open].length = CAPTURE_OPEN;
  return end;
}

// %bxy: from an x to the y that balances it.
const char* match_balanced(Matcher& m, const char* s, const char* p) {
  if (p + 1 >= m.pattern_end) luaL_error(m.L, "malformed pattern (missing arguments to '%%b')");
  if (s >= m.subject_end || *s != p[0]) return nullptr;
  const char opening = p[0];
  const char closing = p[1];
  int depth = 1;
  while (++s < m.subject_end) {
    count_step(m);
    if (*s == closing) {
      if (--depth == 0) return s + 1;
    } else if (*s == opening) {
      ++depth;
    }
  }
  return nullptr;
}

// %1 .. %9 inside a pattern: the text of a closed capture again.
const char* match_back_reference(Matcher& m, const char* s, char digit) {
  const int index = digit - '1';
  if (index < 0 || index >= m.level || m.captures[index].length == CAPTURE_OPEN)
    luaL_error(m.L, "invalid capture index %%%d", index + 1);
  const PatternCapture& capture = m.captures[index];
  // A position capture has no text and never matches.
  if (capture.length < 0 || m.subject_end - s < capture.length) return nullptr;
  if (std::memcmp(capture.start, s, static_cast<std::size_t>(capture.length)) != 0) return nullptr;
  return s + capture.length;
}

// The end of the match of pattern `p` at `s`, or nullptr.
const char* match_here(Matcher& m, const char* s, const char* p) {
  while (true) {
    count_step(m);
    if (p == m.pattern_end) return s;
    switch (*p) {
      case '(':
        if (p + 1 < m.pattern_end && p[1] == ')') return open_capture(m, s, p + 2, CAPTURE_POSITION);
        return open_capture(m, s, p + 1, CAPTURE_OPEN);
      case ')':
        return close_capture(m, s, p + 1);
      case '$':
        if (p + 1 == m.pattern_end) return s == m.subject_end ? s : nullptr;
        break;
      case PATTERN_ESCAPE: {
        const char kind = p + 1 < m.pattern_end ? p[1] : '\0';
        if (kind == 'b') {
          s = match_balanced(m, s, p + 2);
          if (s == nullptr) return nullptr;
          p += 4;
          continue;
        }
        if (kind == 'f') {
          p += 2;
          if (p == m.pattern_end || *p != '[') luaL_error(m.L, "missing '[' after '%%f' in pattern");
          const char* ep = class_end(m, p);
          const int before = s == m.subject ? 0 : byte_at(s - 1);
          const int here = s < m.subject_end ? byte_at(s) : 0;
          if (set_matches(before, p, ep - 1) || !set_matches(here, p, ep - 1)) return nullptr;
          p = ep;
          continue;
        }
        if (std::isdigit(static_cast<unsigned char>(kind)) != 0) {
          s = match_back_reference(m, s, kind);
          if (s == nullptr) return nullptr;
          p += 2;
          continue;
        }
        break;
      }
      default:
        break;
    }
    // One character class, maybe with a repetition after it.
    const char* ep = class_end(m, p);
    const char repeat = ep < m.pattern_end ? *ep : '\0';
    if (!single_matches(m, s, p, ep)) {
      if (repeat != '*' && repeat != '?' && repeat != '-') return nullptr;
      p = ep + 1;  // zero repetitions
      continue;
    }
    switch (repeat) {
      case '?':
        if (const char* end = match(m, s + 1, ep + 1)) return end;
        p = ep + 1;
        continue;
      case '+':
        return match_greedy(m, s + 1, p, ep);
      case '*':
        return match_greedy(m, s, p, ep);
      case '-':
        return match_lazy(m, s, p, ep);
      default:
        ++s;
        p = ep;
        continue;
    }
  }
}

const char* match(Matcher& m, const char* s, const char* p) {
  if (m.depth_left-- == 0) luaL_error(m.L, "pattern too complex");
  const char* end = match_here(m, s, p);
  ++m.depth_left;
  return end;
}

// ------------------------------------------------------------------ captures to Lua

// Pushes capture `index`: its text, or its position for a position
// capture; with no captures, index 0 is the whole match s..e.
void push_capture(Matcher& m, int index, const char* s, const char* e) {
  if (index >= m.level) {
    if (index != 0) luaL_error(m.L, "invalid capture index %%%d", index + 1);
    lua_pushlstring(m.L, s, static_cast<std::size_t>(e - s));
    return;
  }
  const PatternCapture& capture = m.captures[index];
  if (capture.length == CAPTURE_OPEN) luaL_error(m.L, "unfinished capture");
  if (capture.length == CAPTURE_POSITION) {
    lua_pushinteger(m.L, static_cast<lua_Integer>(capture.start - m.subject) + 1);
    return;
  }
  lua_pushlstring(m.L, capture.start, static_cast<std::size_t>(capture.length));
}

// Every capture, or the whole match when the pattern has none and `s` is given.
int push_captures(Matcher& m, const char* s, const char* e) {
  const int count = m.level == 0 && s != nullptr ? 1 : m.level;
  luaL_checkstack(m.L, count, "too many captures");
  for (int i = 0; i < count; ++i) push_capture(m, i, s, e);
  return count;
}

// ------------------------------------------------------------------ the functions

LuaPatternCheck guard_check(lua_State* L) {
  return static_cast<const PatternGuard*>(lua_touserdata(L, lua_upvalueindex(1)))->check;
}

// A 1-based start (negative counts from the end) as an offset from 0.
std::size_t start_offset(lua_Integer position, std::size_t length) {
  if (position > 0) return static_cast<std::size_t>(position) - 1;
  if (position == 0 || position < -static_cast<lua_Integer>(length)) return 0;
  return length - static_cast<std::size_t>(-position);
}

bool has_specials(std::string_view pattern) {
  return pattern.find_first_of(PATTERN_SPECIALS) != std::string_view::npos;
}

int find_or_match(lua_State* L, bool find) {
  std::size_t subject_length = 0;
  std::size_t pattern_length = 0;
  const char* subject = luaL_checklstring(L, 1, &subject_length);
  const char* pattern = luaL_checklstring(L, 2, &pattern_length);
  const std::size_t init = start_offset(luaL_optinteger(L, 3, 1), subject_length);
  if (init > subject_length) {
    luaL_pushfail(L);
    return 1;
  }
  if (find && (lua_toboolean(L, 4) != 0 || !has_specials({pattern, pattern_length}))) {
    const std::string_view text(subject + init, subject_length - init);
    const std::size_t at = text.find(std::string_view(pattern, pattern_length));
    if (at == std::string_view::npos) {
      luaL_pushfail(L);
      return 1;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(init + at) + 1);
    lua_pushinteger(L, static_cast<lua_Integer>(init + at + pattern_length));
    return 2;
  }
  const bool anchored = pattern_length > 0 && *pattern == '^';
  if (anchored) {
    ++pattern;
    --pattern_length;
  }
  Matcher m = make_matcher(L, guard_check(L), subject, subject_length, pattern, pattern_length);
  const char* from = subject + init;
  do {
    restart(m);
    if (const char* end = match(m, from, pattern)) {
      if (!find) return push_captures(m, from, end);
      lua_pushinteger(L, static_cast<lua_Integer>(from - subject) + 1);
      lua_pushinteger(L, static_cast<lua_Integer>(end - subject));
      return push_captures(m, nullptr, nullptr) + 2;
    }
  } while (from++ < m.subject_end && !anchored);
  luaL_pushfail(L);
  return 1;
}

int bounded_find(lua_State* L) {
  return find_or_match(L, true);
}

int bounded_match(lua_State* L) {
  return find_or_match(L, false);
}

struct GmatchState {
  Matcher matcher;
  const char* pattern;
  const char* next;
  const char* last_match;
};

// Upvalues: the subject, the pattern and the GmatchState (which points into both).
int gmatch_next(lua_State* L) {
  auto* state = static_cast<GmatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
  Matcher& m = state->matcher;
  m.L = L;  // the iterator may be called from another coroutine
  for (const char* from = state->next; from <= m.subject_end; ++from) {
    restart(m);
    const char* end = match(m, from, state->pattern);
    if (end != nullptr && end != state->last_match) {
      state->next = state->last_match = end;
      return push_captures(m, from, end);
    }
  }
  return 0;
}

int bounded_gmatch(lua_State* L) {
  std::size_t subject_length = 0;
  std::size_t pattern_length = 0;
  const char* subject = luaL_checklstring(L, 1, &subject_length);
  const char* pattern = luaL_checklstring(L, 2, &pattern_length);
  std::size_t init = start_offset(luaL_optinteger(L, 3, 1), subject_length);
  // Past the end: the iterator finds nothing.
  if (init > subject_length) init = subject_length + 1;
  const LuaPatternCheck check = guard_check(L);
  lua_settop(L, 2);
  auto* state = static_cast<GmatchState*>(lua_newuserdatauv(L, sizeof(GmatchState), 0));
  state->matcher = make_matcher(L, check, subject, subject_length, pattern, pattern_length);
  state->pattern = pattern;
  state->next = subject + init;
  state->last_match = nullptr;
  lua_pushcclosure(L, gmatch_next, 3);
  return 1;
}

// The replacement string for one match: %0 .. %9 and %%.
void add_replacement_text(Matcher& m, luaL_Buffer& buffer, const char* s, const char* e) {
  std::size_t length = 0;
  const char* text = lua_tolstring(m.L, 3, &length);
  const char* const text_end = text + length;
  while (const char* escape = static_cast<const char*>(std::memchr(text, PATTERN_ESCAPE, text_end - text))) {
    luaL_addlstring(&buffer, text, static_cast<std::size_t>(escape - text));
    const char code = escape + 1 < text_end ? escape[1] : '\0';
    if (code == PATTERN_ESCAPE) {
      luaL_addchar(&buffer, PATTERN_ESCAPE);
    } else if (code == '0') {
      luaL_addlstring(&buffer, s, static_cast<std::size_t>(e - s));
    } else if (std::isdigit(static_cast<unsigned char>(code)) != 0) {
      push_capture(m, code - '1', s, e);
      luaL_addvalue(&buffer);  // a position turns into its digits
    } else {
      luaL_error(m.L, "invalid use of '%c' in replacement string", PATTERN_ESCAPE);
    }
    text = escape + 2;
  }
  luaL_addlstring(&buffer, text, static_cast<std::size_t>(text_end - text));
}

// Adds what replaces s..e; false when the match stays as it was.
bool add_replacement(Matcher& m, luaL_Buffer& buffer, const char* s, const char* e, int replacement_type) {
  lua_State* L = m.L;
  if (replacement_type == LUA_TFUNCTION) {
    lua_pushvalue(L, 3);
    const int count = push_captures(m, s, e);
    lua_call(L, count, 1);
  } else if (replacement_type == LUA_TTABLE) {
    push_capture(m, 0, s, e);
    lua_gettable(L, 3);
  } else {
    add_replacement_text(m, buffer, s, e);
    return true;
  }
  if (lua_toboolean(L, -1) == 0) {
    lua_pop(L, 1);
    luaL_addlstring(&buffer, s, static_cast<std::size_t>(e - s));
    return false;
  }
  if (lua_isstring(L, -1) == 0) luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  luaL_addvalue(&buffer);
  return true;
}

int bounded_gsub(lua_State* L) {
  std::size_t subject_length = 0;
  std::size_t pattern_length = 0;
  const char* subject = luaL_checklstring(L, 1, &subject_length);
  const char* pattern = luaL_checklstring(L, 2, &pattern_length);
  const int replacement_type = lua_type(L, 3);
  const lua_Integer most = luaL_optinteger(L, 4, static_cast<lua_Integer>(subject_length) + 1);
  luaL_argexpected(L,
                   replacement_type == LUA_TNUMBER || replacement_type == LUA_TSTRING ||
                       replacement_type == LUA_TFUNCTION || replacement_type == LUA_TTABLE,
                   3, "string/function/table");
  const bool anchored = pattern_length > 0 && *pattern == '^';
  if (anchored) {
    ++pattern;
    --pattern_length;
  }
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  Matcher m = make_matcher(L, guard_check(L), subject, subject_length, pattern, pattern_length);
  const char* from = subject;
  const char* last_match = nullptr;
  lua_Integer replaced = 0;
  bool changed = false;
  while (replaced < most) {
    restart(m);
    const char* end = match(m, from, pattern);
    if (end != nullptr && end != last_match) {
      ++replaced;
      changed = add_replacement(m, buffer, from, end, replacement_type) || changed;
      from = last_match = end;
    } else if (from < m.subject_end) {
      luaL_addchar(&buffer, *from++);
    } else {
      break;
    }
    if (anchored) break;
  }
  if (changed) {
    luaL_addlstring(&buffer, from, static_cast<std::size_t>(m.subject_end - from));
    luaL_pushresult(&buffer);
  } else {
    lua_pushvalue(L, 1);
  }
  lua_pushinteger(L, replaced);
  return 2;
}

}  // namespace

void install_bounded_lua_patterns(lua_State* L, LuaPatternCheck check) {
  static constexpr luaL_Reg FUNCTIONS[] = {
      {"find", bounded_find}, {"match", bounded_match}, {"gmatch", bounded_gmatch},
      {"gsub", bounded_gsub}, {nullptr, nullptr},
  };
  if (lua_getglobal(L, LUA_STRLIBNAME) != LUA_TTABLE) {
    lua_pop(L, 1);
    return;
  }
  auto* guard = static_cast<PatternGuard*>(lua_newuserdatauv(L, sizeof(PatternGuard), 0));
  guard->check = check;
  luaL_setfuncs(L, FUNCTIONS, 1);
  lua_pop(L, 1);
}

}  // namespace tf
