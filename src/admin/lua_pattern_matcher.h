#pragma once

// Runs a compiled pattern (lua_pattern_program.h) over a subject with an
// explicit backtracking stack. A frame is pushed exactly where the stock
// functions recurse (a capture opened or closed, a repeated item with a
// choice left), so "pattern too complex" comes at the same depth. Every test
// and every frame is spent on the work meter. Errors are raised with
// luaL_error; the matcher holds no resources, so it may be left that way.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "admin/lua_pattern_program.h"
#include "admin/lua_work_meter.h"

struct lua_State;

namespace tf {

struct PatternCapture {
  // Capture lengths that are not lengths.
  static constexpr std::ptrdiff_t UNCLOSED = -1;
  static constexpr std::ptrdiff_t POSITION = -2;

  const char* start;
  std::ptrdiff_t length;
};

struct PatternSpan {
  const char* start;
  const char* end;
};

// Scans over a subject or pattern stop this often to spend what they read.
inline constexpr std::ptrdiff_t PATTERN_SCAN_CHUNK = LUA_WORK_CHECK_UNITS;

// The first byte from s on that `accepted` takes, or `end`.
template <class Accepts>
const char* first_accepted(const char* s, const char* end, LuaWorkMeter& meter, Accepts accepted) {
  while (s < end) {
    const char* stop = s + std::min(PATTERN_SCAN_CHUNK, end - s);
    const char* found = s;
    while (found < stop && !accepted(static_cast<unsigned char>(*found))) ++found;
    meter.spend(static_cast<std::size_t>(found - s) + 1);
    if (found < stop) return found;
    s = stop;
  }
  return end;
}

// The first `byte` from s on, or `end`: a few bytes are tested here, then
// memchr looks a chunk at a time.
const char* first_byte(const char* s, const char* end, LuaWorkMeter& meter, unsigned char byte);

// Whether a single-byte item (byte, any or set) takes `c`.
inline bool accepts(const PatternItem& item, unsigned char c) {
  switch (item.op) {
    case PatternOp::byte:
      return c == item.a;
    case PatternOp::set:
      return item.set->has(c);
    default:
      return true;
  }
}

class PatternMatcher {
 public:
  static constexpr int MAX_CAPTURES = 32;
  // The stock functions allow 200 nested matcher calls, the first of which
  // needs no frame.
  static constexpr int MAX_FRAMES = 199;

  PatternMatcher(lua_State* L, const PatternProgram& program, std::string_view subject, LuaWorkMeter& meter)
      : L_(L),
        items_(program.items),
        anchored_(program.anchored),
        begin_(subject.data()),
        end_(subject.data() + subject.size()),
        meter_(meter) {}
  PatternMatcher(const PatternMatcher&) = delete;
  PatternMatcher& operator=(const PatternMatcher&) = delete;

  // The first match that starts at `from` or after it (only at `from` for an
  // anchored pattern) and does not end at `not_end`, the end of the match
  // before it in gmatch and gsub. Its captures stay readable until the next
  // search.
  bool next(const char* from, const char* not_end, PatternSpan& found);

  bool anchored() const { return anchored_; }
  int capture_count() const { return level_; }
  const PatternCapture& capture(int index) const { return captures_[static_cast<std::size_t>(index)]; }
  const char* subject_begin() const { return begin_; }

 private:
  enum class FrameKind : std::uint8_t { greedy, lazy, optional, opened, closed };

  // A choice still open, or a capture change to undo when backtracking
  // passes it. `item` is the repeated item: the search goes on after it.
  struct Frame {
    const PatternItem* item;
    const char* at;
    const char* low;
    FrameKind kind;
    std::uint8_t capture;
  };

  const char* skip_to_candidate(const char* s);
  const char* match_at(const char* s);
  bool backtrack(const PatternItem*& item, const char*& s);
  void push(const Frame& frame);

  bool test(const PatternItem& item, const char* s) {
    meter_.spend(1);
    return s < end_ && accepts(item, static_cast<unsigned char>(*s));
  }
  bool repeat(const PatternItem& item, const char*& s);
  const char* expand(const PatternItem& item, const char* s);
  bool literal(const PatternItem& item, const char*& s);
  void open(const PatternItem& item, const char* s);
  void close(const char* s);
  bool balance(const PatternItem& item, const char*& s);
  bool frontier(const PatternItem& item, const char* s);
  bool back_reference(const PatternItem& item, const char*& s);

  lua_State* L_;
  const PatternItem* items_;
  bool anchored_;
  const char* begin_;
  const char* end_;
  LuaWorkMeter& meter_;
  int level_ = 0;
  int depth_ = 0;
  // Left uninitialised: only the entries below level_ and depth_ are read.
  std::array<PatternCapture, MAX_CAPTURES> captures_;
  std::array<Frame, MAX_FRAMES> frames_;
};

}  // namespace tf
