#pragma once

// A Lua pattern compiled into a list of items, once per call of a pattern
// function. Every character class and bracket set becomes a 256-bit table,
// so a character costs one bit test whatever the set's length. A malformed
// piece compiles to a fault item: the stock functions raise its error only
// when a search reaches it, and so does the matcher.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tf {

class LuaWorkMeter;

class CharSet {
 public:
  bool has(unsigned char c) const { return (words_[c >> 6] >> (c & 63)) & 1; }
  constexpr void add(unsigned char c) { words_[c >> 6] |= std::uint64_t{1} << (c & 63); }
  void add_range(unsigned char low, unsigned char high);
  constexpr void add(const CharSet& other) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] |= other.words_[i];
  }
  constexpr void invert() {
    for (std::uint64_t& word : words_) word = ~word;
  }

 private:
  std::array<std::uint64_t, 4> words_{};
};

enum class PatternOp : std::uint8_t {
  literal,         // `length` bytes of `text`, never repeated
  byte,            // one byte `a`
  any,             // '.'
  set,             // one byte of `set`
  open,            // '('
  open_position,   // '()'
  close,           // ')'
  balance,         // %b with `a` opening and `b` closing
  frontier,        // %f, the edge into `set`
  back_reference,  // %0 to %9, the digit in `a`
  end_anchor,      // '$' as the pattern's last byte
  fault,           // a malformed piece; `a` is its PatternFault
  accept,          // the pattern's end
};

enum class PatternRepeat : std::uint8_t { once, star, plus, lazy, optional };

enum class PatternFault : std::uint8_t {
  ends_with_escape,
  missing_bracket,
  missing_balance,
  missing_frontier
};

// The stock functions' text for each fault.
const char* pattern_fault_message(PatternFault fault);

struct PatternItem {
  PatternOp op;
  PatternRepeat repeat;
  unsigned char a;
  unsigned char b;
  std::uint32_t length;
  union {
    const CharSet* set;
    const char* text;
  };
};

struct PatternProgram {
  const PatternItem* items = nullptr;
  bool anchored = false;
};

// Room for one compiled pattern, counted per kind.
struct PatternSizes {
  std::size_t items = 0;
  std::size_t sets = 0;
  std::size_t text = 0;

  constexpr std::size_t bytes() const { return items * sizeof(PatternItem) + sets * sizeof(CharSet) + text; }
  // Enough for any pattern of `length` bytes: a piece takes at least one
  // byte, a bracket set at least three.
  static constexpr PatternSizes at_most(std::size_t length) { return {length + 1, length / 3 + 1, length}; }
};

// The exact room `pattern` needs; `anchor` says whether a leading '^' anchors
// (everywhere but gmatch). Spends a unit per pattern byte.
PatternSizes measure_pattern(std::string_view pattern, bool anchor, LuaWorkMeter& meter);

// Compiles into `storage`, which is aligned for PatternItem and holds at
// least `sizes` (from measure_pattern or PatternSizes::at_most). Spends a
// unit per pattern byte.
PatternProgram compile_pattern(std::string_view pattern, bool anchor, void* storage,
                               const PatternSizes& sizes, LuaWorkMeter& meter);

}  // namespace tf
