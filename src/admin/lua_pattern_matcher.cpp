/*
 * Runs a compiled pattern's items against a subject to find the next match. The search walks the
 * start positions, jumping ahead where the first item allows it, and each attempt steps through
 * the items in order until one accepts. An item moves the position only when it succeeds; when it
 * fails, the newest frame on the stack gives the position and item to go on from, or the attempt
 * ends. Each attempt resets the capture and frame counts, so the captures readable afterwards are
 * those of the last attempt.
 */
#include "admin/lua_pattern_matcher.h"

#include <algorithm>
#include <cstring>

#include <lua.hpp>

#include "admin/lua_byte_words.h"
#include "admin/lua_work_meter.h"

namespace tf {
namespace {

// Bytes tested here, a word or a byte at a time, before a search for one
// byte calls memchr, which costs more than that to set up.
constexpr std::ptrdiff_t SHORT_SCAN = 16;

}  // namespace

const char* first_byte(const char* s, const char* end, LuaWorkMeter& meter, unsigned char byte) {
  // The minimum keeps near_end inside the subject: with 40 bytes left, 16 are tested here and 24
  // go to memchr; with 5 left, memchr is never called.
  const char* near_end = s + std::min(SHORT_SCAN, end - s);
  if constexpr (BYTE_WORDS) {
    const char* const from = s;
    for (; near_end - s >= static_cast<std::ptrdiff_t>(BYTE_WORD_SIZE); s += BYTE_WORD_SIZE) {
      if (const ByteWord marks = bytes_equal(load_byte_word(s), byte); marks != 0) {
        s += first_marked_byte(marks);
        // s already stands on the hit, so this counts the bytes passed over plus the hit itself: a
        // hit at offset 5 costs 6.
        meter.spend(static_cast<std::size_t>(s - from) + 1);
        return s;
      }
    }
    meter.spend(static_cast<std::size_t>(s - from));
  }
  const char* found = first_accepted(s, near_end, meter, [byte](unsigned char c) { return c == byte; });
  // A hit lies below near_end, so equality means none was found. If the words used up the whole
  // near part, first_accepted returns at once and spends nothing.
  if (found < near_end) return found;
  for (s = near_end; s < end;) {
    const char* stop = s + std::min(PATTERN_SCAN_CHUNK, end - s);
    const void* hit = std::memchr(s, byte, static_cast<std::size_t>(stop - s));
    found = hit != nullptr ? static_cast<const char*>(hit) : stop;
    meter.spend(static_cast<std::size_t>(found - s) + 1);
    if (found < stop) return found;
    s = stop;
  }
  return end;
}

// Where a match can start at the earliest, when the first item must take a
// byte that is easy to look for: a start before it fails at that item, with
// no other effect.
const char* PatternMatcher::skip_to_candidate(const char* s) {
  // There is an item even for an empty pattern, because the compiler ends each program with
  // accept, which falls to the default case and skips nothing.
  const PatternItem& first = items_[0];
  switch (first.op) {
    case PatternOp::literal:
      return first_byte(s, end_, meter_, static_cast<unsigned char>(first.text[0]));
    case PatternOp::balance:
      return first_byte(s, end_, meter_, first.a);
    // An item that may be empty matches at s itself: "a*" on "ba" matches the empty string at 0,
    // which a jump to the first 'a' would lose.
    case PatternOp::byte:
    case PatternOp::set:
      // Unless it may take no byte at all.
      if (first.repeat != PatternRepeat::once && first.repeat != PatternRepeat::plus) return s;
      if (first.op == PatternOp::byte) return first_byte(s, end_, meter_, first.a);
      return first_accepted(s, end_, meter_, [set = first.set](unsigned char c) { return set->has(c); });
    default:
      return s;
  }
}

// A match ending at not_end is dropped and the search moves to the next start, without trying
// other choices at this one. With "a*" on "ab" after the match 0 to 1, the empty match at 1 is
// dropped and the one at 2 is returned.
bool PatternMatcher::next(const char* from, const char* not_end, PatternSpan& found) {
  for (const char* s = from;; ++s) {
    if (!anchored_) s = skip_to_candidate(s);
    meter_.spend(1);
    const char* e = match_at(s);
    if (e != nullptr && e != not_end) {
      found = {s, e};
      return true;
    }
    // The end is tested after the attempt, so that an empty match at the very end of the subject
    // is still found.
    if (anchored_ || s >= end_) return false;
  }
}

const char* PatternMatcher::match_at(const char* s) {
  level_ = 0;
  depth_ = 0;
  const PatternItem* item = items_;
  for (;;) {
    bool matched = true;
    switch (item->op) {
      case PatternOp::accept:
        return s;
      case PatternOp::literal:
        matched = literal(*item, s);
        break;
      case PatternOp::byte:
      case PatternOp::any:
      case PatternOp::set:
        matched = repeat(*item, s);
        break;
      case PatternOp::open:
      case PatternOp::open_position:
        open(*item, s);
        break;
      case PatternOp::close:
        close(s);
        break;
      case PatternOp::balance:
        matched = balance(*item, s);
        break;
      case PatternOp::frontier:
        matched = frontier(*item, s);
        break;
      case PatternOp::back_reference:
        matched = back_reference(*item, s);
        break;
      case PatternOp::end_anchor:
        matched = s == end_;
        break;
      // A malformed pattern raises its error only when matching gets this far: "a%" on "b" fails
      // at the 'a' and just finds nothing.
      case PatternOp::fault:
        luaL_error(L_, "%s", pattern_fault_message(static_cast<PatternFault>(item->a)));
        return nullptr;
    }
    if (matched) {
      ++item;
    } else if (!backtrack(item, s)) {
      return nullptr;
    }
  }
}

// Takes the newest choice left: undoes capture changes on the way and drops
// choices that are used up. False when none is left.
bool PatternMatcher::backtrack(const PatternItem*& item, const char*& s) {
  while (depth_ > 0) {
    Frame& frame = frames_[static_cast<std::size_t>(depth_ - 1)];
    meter_.spend(1);
    switch (frame.kind) {
      case FrameKind::greedy:
        // Gives back one byte and keeps the frame for the next failure. With "a*a" on "aaa" the
        // run first stops at 3, the literal fails there, and the retry from 2 matches.
        if (frame.at > frame.low) {
          s = --frame.at;
          item = frame.item + 1;
          return true;
        }
        break;
      case FrameKind::lazy:
        // The reverse of greedy: takes one more byte if the item accepts it, and keeps the frame
        // so that it can grow again.
        if (test(*frame.item, frame.at)) {
          s = ++frame.at;
          item = frame.item + 1;
          return true;
        }
        break;
      case FrameKind::optional:
        // The byte was taken first, so going on without it is the last choice and the frame goes
        // before the return.
        s = frame.at;
        item = frame.item + 1;
        --depth_;
        return true;
      // Frames are undone newest first, so the capture on top is the one this frame opened.
      case FrameKind::opened:
        --level_;
        break;
      case FrameKind::closed:
        captures_[frame.capture].length = PatternCapture::UNCLOSED;
        break;
    }
    --depth_;
  }
  return false;
}

void PatternMatcher::push(const Frame& frame) {
  if (depth_ == MAX_FRAMES) luaL_error(L_, "pattern too complex");
  meter_.spend(1);
  frames_[static_cast<std::size_t>(depth_++)] = frame;
}

// A single-byte item under its repeat mark. An item that takes no byte here
// leaves no choice behind, as in the stock functions.
bool PatternMatcher::repeat(const PatternItem& item, const char*& s) {
  switch (item.repeat) {
    case PatternRepeat::once:
      if (!test(item, s)) return false;
      ++s;
      return true;
    case PatternRepeat::optional:
      if (test(item, s)) {
        // Pushed before s moves, so that the frame holds the position without the byte.
        push({&item, s, s, FrameKind::optional, 0});
        ++s;
      }
      return true;
    case PatternRepeat::lazy:
      if (test(item, s)) push({&item, s, s, FrameKind::lazy, 0});
      return true;
    case PatternRepeat::star:
    case PatternRepeat::plus: {
      const char* stop = expand(item, s);
      if (stop == s) return item.repeat == PatternRepeat::star;
      // The lowest point a greedy run may shrink to; plus must keep its first byte.
      const char* low = item.repeat == PatternRepeat::plus ? s + 1 : s;
      push({&item, stop, low, FrameKind::greedy, 0});
      s = stop;
      return true;
    }
  }
  return false;
}

// The end of the longest run from s that `item` accepts.
const char* PatternMatcher::expand(const PatternItem& item, const char* s) {
  if (item.op == PatternOp::any) {
    meter_.spend(1);
    return end_;
  }
  if (item.op == PatternOp::byte) {
    // The test is inverted because the run ends at the first byte the item refuses.
    return first_accepted(s, end_, meter_, [byte = item.a](unsigned char c) { return c != byte; });
  }
  return first_accepted(s, end_, meter_, [set = item.set](unsigned char c) { return !set->has(c); });
}

bool PatternMatcher::literal(const PatternItem& item, const char*& s) {
  const std::size_t length = item.length;
  if (static_cast<std::size_t>(end_ - s) < length) return false;
  meter_.spend(length);
  if (length == 1 ? *s != item.text[0] : std::memcmp(s, item.text, length) != 0) return false;
  s += length;
  return true;
}

void PatternMatcher::open(const PatternItem& item, const char* s) {
  if (level_ >= MAX_CAPTURES) luaL_error(L_, "too many captures");
  const bool position = item.op == PatternOp::open_position;
  captures_[static_cast<std::size_t>(level_)] = {
      s, position ? PatternCapture::POSITION : PatternCapture::UNCLOSED};
  ++level_;
  push({nullptr, s, s, FrameKind::opened, 0});
}

// Closes the innermost open capture. In "((a)b)" the first ')' closes capture 1; the second passes
// over it, as its length is set, and closes capture 0.
void PatternMatcher::close(const char* s) {
  int open = level_ - 1;
  while (open >= 0 && captures_[static_cast<std::size_t>(open)].length != PatternCapture::UNCLOSED) --open;
  if (open < 0) luaL_error(L_, "invalid pattern capture");
  PatternCapture& capture = captures_[static_cast<std::size_t>(open)];
  capture.length = s - capture.start;
  push({nullptr, s, s, FrameKind::closed, static_cast<std::uint8_t>(open)});
}

// Nesting is followed a word at a time, through only the bytes in it that
// open or close; the closing byte is tested first, which matters when both
// are the same byte.
bool PatternMatcher::balance(const PatternItem& item, const char*& s) {
  meter_.spend(1);
  if (s >= end_ || static_cast<unsigned char>(*s) != item.a) return false;
  const char opening = static_cast<char>(item.a);
  const char closing = static_cast<char>(item.b);
  // Counts the opening byte at s. For "(a(b)c)" it goes 1, 2, 1, 0, and s ends at 7, just past the
  // last ')'.
  std::size_t open = 1;
  for (const char* at = s + 1; at < end_;) {
    const char* stop = at + std::min(PATTERN_SCAN_CHUNK, end_ - at);
    const char* chunk = at;
    if constexpr (BYTE_WORDS) {
      for (; stop - at >= static_cast<std::ptrdiff_t>(BYTE_WORD_SIZE); at += BYTE_WORD_SIZE) {
        const ByteWord word = load_byte_word(at);
        for (ByteWord marks = bytes_equal(word, item.a) | bytes_equal(word, item.b); marks != 0;
             marks &= marks - 1) {
          const char* mark = at + first_marked_byte(marks);
          if (*mark != closing) {
            ++open;
          } else if (--open == 0) {
            meter_.spend(static_cast<std::size_t>(mark + 1 - chunk));
            s = mark + 1;
            return true;
          }
        }
      }
    }
    // Handles what is left of the chunk after the whole words, or all of it without them; the
    // nesting count carries over into the next chunk.
    for (;;) {
      while (at < stop && *at != closing && *at != opening) ++at;
      if (at == stop) break;
      if (*at++ == closing) {
        if (--open == 0) {
          meter_.spend(static_cast<std::size_t>(at - chunk));
          s = at;
          return true;
        }
      } else {
        ++open;
      }
    }
    meter_.spend(static_cast<std::size_t>(at - chunk));
  }
  return false;
}

// Both ends of the subject count as a zero byte, so "%f[%w]" matches at the start of "hi". No byte
// is taken: s is passed by value.
bool PatternMatcher::frontier(const PatternItem& item, const char* s) {
  meter_.spend(2);
  const auto before = static_cast<unsigned char>(s == begin_ ? '\0' : s[-1]);
  const auto here = static_cast<unsigned char>(s < end_ ? *s : '\0');
  return !item.set->has(before) && item.set->has(here);
}

bool PatternMatcher::back_reference(const PatternItem& item, const char*& s) {
  // "%1" is index 0; "%0" gives -1 and raises the error below.
  const int index = item.a - '1';
  if (index < 0 || index >= level_ ||
      captures_[static_cast<std::size_t>(index)].length == PatternCapture::UNCLOSED) {
    luaL_error(L_, "invalid capture index %%%d", index + 1);
  }
  const PatternCapture& capture = captures_[static_cast<std::size_t>(index)];
  // A position capture has no text and matches nothing.
  if (capture.length == PatternCapture::POSITION) return false;
  const auto length = static_cast<std::size_t>(capture.length);
  if (static_cast<std::size_t>(end_ - s) < length) return false;
  meter_.spend(length + 1);
  if (std::memcmp(capture.start, s, length) != 0) return false;
  s += length;
  return true;
}

}  // namespace tf
