#include "admin/lua_pattern_program.h"

#include <algorithm>
#include <limits>

#include "admin/lua_work_meter.h"

namespace tf {
namespace {

constexpr char PATTERN_ESCAPE = '%';

// The C locale's classes, which is what the stock functions see unless a
// plugin changes the locale with os.setlocale.
constexpr bool in_class(char letter, unsigned c) {
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool graph = c > ' ' && c < 127;
  switch (letter) {
    case 'a':
      return upper || lower;
    case 'c':
      return c < ' ' || c == 127;
    case 'd':
      return digit;
    case 'g':
      return graph;
    case 'l':
      return lower;
    case 'p':
      return graph && !upper && !lower && !digit;
    case 's':
      return c == ' ' || (c >= '\t' && c <= '\r');
    case 'u':
      return upper;
    case 'w':
      return upper || lower || digit;
    case 'x':
      return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    case 'z':
      return c == 0;
    default:
      return false;
  }
}

constexpr std::string_view CLASS_LETTERS = "acdglpsuwxz";

// Each class, then each one's complement (%A, %C, ...).
constexpr std::array<CharSet, 2 * CLASS_LETTERS.size()> CLASS_SETS = [] {
  std::array<CharSet, 2 * CLASS_LETTERS.size()> sets{};
  for (std::size_t i = 0; i < CLASS_LETTERS.size(); ++i) {
    for (unsigned c = 0; c < 256; ++c) {
      if (in_class(CLASS_LETTERS[i], c)) sets[i].add(static_cast<unsigned char>(c));
    }
    sets[i + CLASS_LETTERS.size()] = sets[i];
    sets[i + CLASS_LETTERS.size()].invert();
  }
  return sets;
}();

// The index into CLASS_SETS of the class an escaped byte names, or -1.
constexpr std::array<std::int8_t, 256> CLASS_OF_BYTE = [] {
  std::array<std::int8_t, 256> index{};
  index.fill(-1);
  for (std::size_t i = 0; i < CLASS_LETTERS.size(); ++i) {
    const auto letter = static_cast<unsigned char>(CLASS_LETTERS[i]);
    index[letter] = static_cast<std::int8_t>(i);
    index[letter - 'a' + 'A'] = static_cast<std::int8_t>(i + CLASS_LETTERS.size());
  }
  return index;
}();

const CharSet* class_set(char escaped) {
  const std::int8_t index = CLASS_OF_BYTE[static_cast<unsigned char>(escaped)];
  return index < 0 ? nullptr : &CLASS_SETS[static_cast<std::size_t>(index)];
}

// The repeat each mark byte stands for after a single-byte item; `once` for
// every other byte.
constexpr std::array<PatternRepeat, 256> REPEAT_OF_BYTE = [] {
  std::array<PatternRepeat, 256> repeat{};
  repeat.fill(PatternRepeat::once);
  repeat['*'] = PatternRepeat::star;
  repeat['+'] = PatternRepeat::plus;
  repeat['-'] = PatternRepeat::lazy;
  repeat['?'] = PatternRepeat::optional;
  return repeat;
}();

// Where a pass puts the items, sets and literal text it compiles.
class ProgramWriter {
 public:
  ProgramWriter(void* storage, const PatternSizes& room)
      : items_(static_cast<PatternItem*>(storage)),
        sets_(reinterpret_cast<CharSet*>(items_ + room.items)),
        text_(reinterpret_cast<char*>(sets_ + room.sets)) {}

  PatternItem& item() { return items_[used_.items++]; }
  CharSet& set() { return sets_[used_.sets++]; }
  const char* text() const { return text_ + used_.text; }
  void text_byte(char c) { text_[used_.text++] = c; }
  PatternItem* items() const { return items_; }
  PatternSizes used() const { return used_; }

 private:
  PatternItem* items_;
  CharSet* sets_;
  char* text_;
  PatternSizes used_;
};

// A pass that only counts what it would write, into scratch space, so that
// measuring runs the same code as compiling.
class SizeCounter {
 public:
  PatternItem& item() {
    ++used_.items;
    return item_;
  }
  CharSet& set() {
    ++used_.sets;
    return set_;
  }
  const char* text() const { return nullptr; }
  void text_byte(char) { ++used_.text; }
  PatternItem* items() const { return nullptr; }
  PatternSizes used() const { return used_; }

 private:
  PatternSizes used_;
  PatternItem item_{};
  CharSet set_;
};

// One pass over a pattern. Spends a unit per pattern byte, and one more per
// byte of a bracket set's body, which is read twice.
template <class Out>
class PatternCompiler {
 public:
  PatternCompiler(std::string_view pattern, LuaWorkMeter& meter, Out& out)
      : p_(pattern), meter_(meter), out_(out) {}

  PatternProgram run(bool anchor) {
    std::size_t i = 0;
    bool anchored = false;
    if (anchor && !p_.empty() && p_[0] == '^') {
      anchored = true;
      i = 1;
    }
    while (i < p_.size() && piece(i)) {
      if (i - spent_to_ >= LUA_WORK_CHECK_UNITS) spend_to(i);
    }
    next_item(PatternOp::accept);
    spend_to(std::max(i, spent_to_));
    return {out_.items(), anchored};
  }

 private:
  // Compiles the piece at i and moves past it; false after a fault, which
  // ends the program (nothing after it can be reached).
  bool piece(std::size_t& i) {
    switch (p_[i]) {
      case '(':
        if (i + 1 < p_.size() && p_[i + 1] == ')') {
          next_item(PatternOp::open_position);
          i += 2;
        } else {
          next_item(PatternOp::open);
          i += 1;
        }
        return true;
      case ')':
        next_item(PatternOp::close);
        i += 1;
        return true;
      case '$':
        if (i + 1 != p_.size()) break;
        next_item(PatternOp::end_anchor);
        i += 1;
        return true;
      case PATTERN_ESCAPE:
        return escape(i);
      default:
        break;
    }
    return single(i);
  }

  bool escape(std::size_t& i) {
    if (i + 1 == p_.size()) return fault(PatternFault::ends_with_escape);
    const char letter = p_[i + 1];
    if (letter == 'b') {
      if (p_.size() - i < 4) return fault(PatternFault::missing_balance);
      PatternItem& item = next_item(PatternOp::balance);
      item.a = static_cast<unsigned char>(p_[i + 2]);
      item.b = static_cast<unsigned char>(p_[i + 3]);
      i += 4;
      return true;
    }
    if (letter == 'f') {
      if (i + 2 >= p_.size() || p_[i + 2] != '[') return fault(PatternFault::missing_frontier);
      i += 2;
      const CharSet* set = bracket(i);
      if (set == nullptr) return false;
      next_item(PatternOp::frontier).set = set;
      return true;
    }
    if (letter >= '0' && letter <= '9') {
      next_item(PatternOp::back_reference).a = static_cast<unsigned char>(letter);
      i += 2;
      return true;
    }
    return single(i);
  }

  // One byte's test, then its repeat mark if one follows.
  bool single(std::size_t& i) {
    PatternOp op = PatternOp::byte;
    const CharSet* set = nullptr;
    char byte = p_[i];
    if (byte == '.') {
      op = PatternOp::any;
      i += 1;
    } else if (byte == '[') {
      set = bracket(i);
      if (set == nullptr) return false;
      op = PatternOp::set;
    } else if (byte == PATTERN_ESCAPE) {
      byte = p_[i + 1];
      set = class_set(byte);
      if (set != nullptr) op = PatternOp::set;
      i += 2;
    } else {
      i += 1;
    }
    const PatternRepeat repeat = repeat_at(i);
    if (op == PatternOp::byte && repeat == PatternRepeat::once) {
      literal_byte(byte);
      return true;
    }
    PatternItem& item = next_item(op);
    item.repeat = repeat;
    item.a = static_cast<unsigned char>(byte);
    if (set != nullptr) item.set = set;
    return true;
  }

  // The repeat mark at i, if there is one, and i moved past it.
  PatternRepeat repeat_at(std::size_t& i) const {
    if (i >= p_.size()) return PatternRepeat::once;
    const PatternRepeat repeat = REPEAT_OF_BYTE[static_cast<unsigned char>(p_[i])];
    if (repeat != PatternRepeat::once) i += 1;
    return repeat;
  }

  // The set of "[...]" at i, or null after emitting its fault. The first
  // byte of the body is always a member, even ']'. Ranges are read in the
  // body as the stock functions read them: a range may take the escape byte
  // as its upper end, and the byte that escape would have escaped (maybe
  // the closing ']') then stands on its own.
  const CharSet* bracket(std::size_t& i) {
    std::size_t body = i + 1;
    const bool complement = body < p_.size() && p_[body] == '^';
    if (complement) body += 1;
    std::size_t close = body;
    std::size_t mark = body;
    do {
      if (close >= p_.size()) {
        fault(PatternFault::missing_bracket);
        return nullptr;
      }
      if (p_[close++] == PATTERN_ESCAPE) close += 1;
      if (close - mark >= LUA_WORK_CHECK_UNITS) mark = spend_span(mark, close);
    } while (close >= p_.size() || p_[close] != ']');
    spend_span(mark, close);

    CharSet& set = out_.set();
    set = CharSet{};
    mark = body;
    for (std::size_t k = body; k < close;) {
      const auto c = static_cast<unsigned char>(p_[k]);
      if (c == PATTERN_ESCAPE) {
        const char escaped = p_[k + 1];
        if (const CharSet* named = class_set(escaped)) {
          set.add(*named);
        } else {
          set.add(static_cast<unsigned char>(escaped));
        }
        k += 2;
      } else if (k + 2 < close && p_[k + 1] == '-') {
        set.add_range(c, static_cast<unsigned char>(p_[k + 2]));
        k += 3;
      } else {
        set.add(c);
        k += 1;
      }
      if (k - mark >= LUA_WORK_CHECK_UNITS) mark = spend_span(mark, k);
    }
    if (complement) set.invert();
    i = close + 1;
    spent_to_ = i;
    return &set;
  }

  bool fault(PatternFault fault) {
    next_item(PatternOp::fault).a = static_cast<unsigned char>(fault);
    return false;
  }

  // Bytes to match as they are join the literal item before them.
  void literal_byte(char c) {
    if (run_ == nullptr || run_->length == std::numeric_limits<std::uint32_t>::max()) {
      PatternItem& item = next_item(PatternOp::literal);
      item.text = out_.text();
      run_ = &item;
    }
    run_->length += 1;
    out_.text_byte(c);
  }

  PatternItem& next_item(PatternOp op) {
    PatternItem& item = out_.item();
    item = PatternItem{op, PatternRepeat::once, 0, 0, 0, {nullptr}};
    run_ = nullptr;
    return item;
  }

  std::size_t spend_span(std::size_t from, std::size_t to) {
    if (to > from) meter_.spend(to - from);
    return to;
  }

  void spend_to(std::size_t i) { spent_to_ = spend_span(spent_to_, i); }

  std::string_view p_;
  LuaWorkMeter& meter_;
  Out& out_;
  PatternItem* run_ = nullptr;
  std::size_t spent_to_ = 0;
};

}  // namespace

void CharSet::add_range(unsigned char low, unsigned char high) {
  for (unsigned word = low >> 6; low <= high && word <= static_cast<unsigned>(high >> 6); ++word) {
    const unsigned from = word == static_cast<unsigned>(low >> 6) ? low & 63 : 0;
    const unsigned to = word == static_cast<unsigned>(high >> 6) ? high & 63 : 63;
    words_[word] |= (~std::uint64_t{0} >> (63 - (to - from))) << from;
  }
}

const char* pattern_fault_message(PatternFault fault) {
  switch (fault) {
    case PatternFault::ends_with_escape:
      return "malformed pattern (ends with '%')";
    case PatternFault::missing_bracket:
      return "malformed pattern (missing ']')";
    case PatternFault::missing_balance:
      return "malformed pattern (missing arguments to '%b')";
    case PatternFault::missing_frontier:
      return "missing '[' after '%f' in pattern";
  }
  return "malformed pattern";
}

PatternSizes measure_pattern(std::string_view pattern, bool anchor, LuaWorkMeter& meter) {
  SizeCounter counter;
  PatternCompiler<SizeCounter>(pattern, meter, counter).run(anchor);
  return counter.used();
}

PatternProgram compile_pattern(std::string_view pattern, bool anchor, void* storage,
                               const PatternSizes& sizes, LuaWorkMeter& meter) {
  ProgramWriter writer(storage, sizes);
  return PatternCompiler<ProgramWriter>(pattern, meter, writer).run(anchor);
}

}  // namespace tf
