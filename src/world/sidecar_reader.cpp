/*
 * Gathers the metadata stored in sidecar files beside a map and merges it into one key-to-value
 * table, with the file each value came from. read_map_sidecars goes through the candidate paths in
 * order of precedence, and _read_sidecar turns one file into a table: bounded read, UTF-8 check,
 * then JSON, then assignment text when the JSON reader refuses it. Assignment text passes through
 * Tokenizer, ExpressionParser and _safe_metadata_literal, which share one deque of tokens and one
 * store of decoded texts that must outlive the parsed nodes. The parsers report a refusal as an
 * empty optional without a reason, and the file-level functions log it. Nothing is executed:
 * names, calls and operators other than plus and minus parse, but make that one value be dropped.
 */
#include "world/sidecar_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <system_error>

#include "base/file_streams.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "world/sidecar_key_index.h"

namespace tf {

namespace {

Logger& logger() {
  return get_logger("server.map_metadata");
}

using Kind = SidecarValue::Kind;
using KeyMap = std::map<std::string, SidecarValue>;

// ---- UTF-8 ------------------------------------------------------------------

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
  // The lead byte carries the top bits and each following byte six more. 0xE9 takes the two-byte
  // form: 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // The callers keep cp at or below 0x10FFFF, so four bytes are enough: a surrogate pair ends at
    // 0x10000 + (0x3FF << 10) + 0x3FF = 0x10FFFF, and the text escapes check the bound themselves.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Why the bytes are not UTF-8, worded as operators know it from other tools,
// or nothing when they are.
std::optional<std::string> utf8_problem(std::string_view text) {
  // Unsigned bytes, because where plain char is signed a byte such as 0xC3 is negative and the
  // range tests below would fail.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Reports the byte at `at`. The calls pass the start of the sequence, so a bad second or third
  // byte is reported at the position of its lead byte.
  const auto fail = [&](std::size_t at, const char* why) {
    return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}", s[at], at, why);
  };
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int length = 0;
    // The bounds for the second byte of a sequence. A few lead bytes narrow them below; later
    // bytes have the full range 0x80 to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only spell values below 0x80, which have a
    // one-byte form. Together with stray continuation bytes and 0xF5 upwards they end as an
    // invalid start byte.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // After 0xE0 a second byte below 0xA0 would spell a value under 0x800, which has a shorter
      // form. After 0xED one above 0x9F would give a surrogate, 0xD800 to 0xDFFF.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      // The same idea for four bytes: after 0xF0 a second byte below 0x90 would stay under
      // 0x10000, and after 0xF4 one above 0x8F would pass 0x10FFFF.
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return fail(i, "invalid start byte");
    }
    for (int k = 1; k < length; ++k) {
      // Tested byte by byte, so a sequence with a wrong byte before the end of the text is
      // reported for that byte and not as cut short.
      if (i + static_cast<std::size_t>(k) >= n) return fail(i, "unexpected end of data");
      const unsigned char next = s[i + static_cast<std::size_t>(k)];
      const bool ok = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!ok) return fail(i, "invalid continuation byte");
    }
    i += static_cast<std::size_t>(length);
  }
  return std::nullopt;
}

// Whether a value may be a mapping key or a set member. A tuple qualifies through its items, so
// (1, 2) does and (1, [2]) does not.
bool hashable(const SidecarValue& v) {
  if (v.kind == Kind::list || v.kind == Kind::set || v.kind == Kind::object) return false;
  if (v.kind == Kind::tuple) return std::all_of(v.items.begin(), v.items.end(), hashable);
  return true;
}

// ---- JSON -------------------------------------------------------------------

// Nesting bound of the JSON reader: far beyond any authored file, and well
// inside the stack.
constexpr int JSON_MAX_DEPTH = 512;

// A recursive descent over one text with a single cursor. Each parse function starts at pos_ and
// leaves it just behind what it read; a failure returns nothing and is passed straight up, so the
// cursor's place no longer matters then. One reader serves one call of document().
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Exactly one value with nothing but whitespace around it. Assignment text such as "gravity = 1"
  // fails at its first letter, which is what sends a file on to the other format.
  std::optional<SidecarValue> document() {
    std::optional<SidecarValue> value = parse_value(0);
    if (!value) return std::nullopt;
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  // Moves the cursor only on a match, and does not look at what follows the word: in "trueX" the
  // word is taken and the caller then fails on the X. pos_ must not exceed the text's size, since
  // substr throws beyond it.
  bool take(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<SidecarValue> parse_value(int depth) {
    // The outermost value has depth 0, so a value at depth 512 is still read and one at 513 fails
    // the whole document. This bounds the recursion through parse_array and parse_object.
    if (depth > JSON_MAX_DEPTH) return std::nullopt;
    skip_space();
    if (pos_ >= text_.size()) return std::nullopt;
    const char c = text_[pos_];
    if (c == '{') return parse_object(depth);
    if (c == '[') return parse_array(depth);
    if (c == '"') {
      auto s = parse_string();
      if (!s) return std::nullopt;
      return SidecarValue::of_text(std::move(*s));
    }
    if (take("true")) return SidecarValue::of_bool(true);
    if (take("false")) return SidecarValue::of_bool(false);
    if (take("null")) return SidecarValue{};
    // NaN and the infinities are not standard JSON but are accepted. "-Infinity" has to be tried
    // before parse_number, which would take the minus sign and then fail on the I.
    if (take("NaN")) return SidecarValue::of_real(std::numeric_limits<double>::quiet_NaN());
    if (take("Infinity")) return SidecarValue::of_real(std::numeric_limits<double>::infinity());
    if (take("-Infinity")) return SidecarValue::of_real(-std::numeric_limits<double>::infinity());
    return parse_number();
  }

  std::optional<SidecarValue> parse_number() {
    const std::size_t start = pos_;
    // Checks the end of the text as well, so it can be asked at any cursor position.
    const auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (!digit()) return std::nullopt;
    // A leading zero stands alone: "01" is read as 0, and the 1 left over makes the caller fail.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    bool is_real = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      // A point needs a digit after it, so "1." is refused here, although the assignment text
      // format accepts it.
      if (!digit()) return std::nullopt;
      while (digit()) ++pos_;
      is_real = true;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digit()) return std::nullopt;
      while (digit()) ++pos_;
      is_real = true;
    }
    // A copy, because strtod needs a terminating null and the view into the file's text has none
    // at the end of the number.
    const std::string literal(text_.substr(start, pos_ - start));
    if (!is_real) {
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
      if (ec == std::errc() && end == literal.data() + literal.size()) return SidecarValue::of_int(value);
    }
    // Reals, and integers too long for 64 bits, as the nearest double (an
    // overflowing exponent gives an infinity, refused later where it matters).
    return SidecarValue::of_real(std::strtod(literal.c_str(), nullptr));
  }

  std::optional<std::uint32_t> hex4() {
    // Exactly four hex digits: in "12G4" from_chars stops after two, and the end check refuses it.
    // The cursor moves only on success.
    if (pos_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, value, 16);
    if (ec != std::errc() || end != text_.data() + pos_ + 4) return std::nullopt;
    pos_ += 4;
    return value;
  }

  std::optional<std::string> parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      // Raw control characters, line breaks among them, must be written as escapes. Without the
      // cast, bytes from 0x80 upwards would be negative where char is signed and be refused too.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xD800 && *cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const std::size_t mark = pos_;
            pos_ += 2;
            const auto low = hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              // Not a pair: the cursor goes back to the second escape, which the loop then reads
              // on its own, and the lone high surrogate is written as U+FFFD by append_utf8.
              pos_ = mark;
            }
          }
          append_utf8(out, *cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  std::optional<SidecarValue> parse_array(int depth) {
    ++pos_;
    SidecarValue out;
    out.kind = Kind::list;
    // The empty array is handled before the loop, which insists on an item in each round. That is
    // also why "[1,]" fails: after the comma parse_value meets the bracket and finds no value.
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return out;
    }
    for (;;) {
      auto item = parse_value(depth + 1);
      if (!item) return std::nullopt;
      out.items.push_back(std::move(*item));
      skip_space();
      if (pos_ >= text_.size()) return std::nullopt;
      const char c = text_[pos_++];
      if (c == ']') return out;
      if (c != ',') return std::nullopt;
    }
  }

  std::optional<SidecarValue> parse_object(int depth) {
    ++pos_;
    SidecarValue out;
    out.kind = Kind::object;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return out;
    }
    // The index refers to `out`, so it is declared after it and entries are added only through
    // put(). Adding one directly to `out` would leave the index unaware of that key.
    SidecarKeyIndex index(out);
    for (;;) {
      skip_space();
      // A key must be a quoted text. The test runs again after each comma, so a trailing comma as
      // in {"a": 1,} is refused.
      if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
      auto key = parse_string();
      if (!key) return std::nullopt;
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') return std::nullopt;
      ++pos_;
      auto value = parse_value(depth + 1);
      if (!value) return std::nullopt;
      // A repeated key: the last value wins, in the place of the first.
      index.put(SidecarValue::of_text(std::move(*key)), std::move(*value));
      skip_space();
      if (pos_ >= text_.size()) return std::nullopt;
      const char c = text_[pos_++];
      if (c == '}') return out;
      if (c != ',') return std::nullopt;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- assignment text: tokens ------------------------------------------------

// Bracket nesting beyond this makes a text malformed, as it does for the
// language the format borrows its syntax from.
constexpr int TEXT_MAX_BRACKET_DEPTH = 200;
// Expression nesting the parser follows at all; anything deeper is rejected
// by the evaluator's much smaller bound anyway.
constexpr int PARSE_MAX_DEPTH = 64;

// Keywords arrive as names too; is_keyword tells them apart where it matters.
enum class TokenKind : std::uint8_t { name, number, text, op };

// A scalar of the text as small as it goes: a read keeps one per token and
// per constant of its largest value at once, so their size is what a large
// file costs (a text's characters live in the reader's store of texts).
struct Scalar {
  // `kind` says which member was written last, and only that one may be read. For Kind::none no
  // member counts.
  union {
    bool boolean;
    std::int64_t integer;
    double real;
    std::uint32_t text;  // its place in the store of texts
  };
  Kind kind = Kind::none;  // none, boolean, integer, real or text
  Scalar() : integer(0) {}
  // Copies the payload of integers and reals only. The callers pass results of integer_value,
  // which are an integer, a real or none; booleans and texts are filled in by hand elsewhere.
  static Scalar of_value(const SidecarValue& value) {
    Scalar out;
    out.kind = value.kind;
    if (value.kind == Kind::integer) out.integer = value.integer;
    if (value.kind == Kind::real) out.real = value.real;
    return out;
  }
};

// The decoded texts of one read. A deque: its texts never move, so the views
// tokens keep into them stay valid.
using TextStore = std::deque<std::string>;

// The small fields follow the scalar, in the room it leaves after its kind
// (a potentially-overlapping member lends its tail padding).
struct Token {
  [[no_unique_address]] Scalar value;  // numbers and texts
  TokenKind kind = TokenKind::op;
  bool plain = true;  // false for bytes, imaginary numbers and formatted texts
  bool formatted = false;
  std::string_view text;  // the name, operator or number as written; a text's decoded characters
};
// On 64-bit platforms: 8 bytes of union, 1 of kind and 3 of small fields make 12, padded to 16,
// and the view adds 16 for 32. Without the reuse of the scalar's padding the small fields would
// start at 16 and the token would take 40.
static_assert(sizeof(void*) != 8 || sizeof(Token) == 32);

// The tokens of a whole text in order, and its logical lines as counts of
// them. Deques: a text of many tokens or lines grows them without copies or
// spare room, and a line's tokens go from the front once it has been read.
using Tokens = std::deque<Token>;

// The line holds no start position. Its tokens are the first `tokens` ones of the deque once those
// of the lines before it have been removed, so lines must be consumed in order.
struct LogicalLine {
  bool indented = false;
  std::size_t tokens = 0;
};

// Bytes from 0x80 upwards count as letters, which keeps a name with non-ASCII characters in one
// token without decoding it. The argument is unsigned because isalpha is undefined for negative
// values.
bool is_name_start(unsigned char c) {
  return std::isalpha(c) || c == '_' || c >= 0x80;
}
bool is_name_char(unsigned char c) {
  return std::isalnum(c) || c == '_' || c >= 0x80;
}

// Case matters, and True, False and None are in the list, so atom() has to test for those three
// before it asks here.
bool is_keyword(std::string_view word) {
  static constexpr std::string_view KEYWORDS[] = {
      "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
      "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
      "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
      "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};
  return std::find(std::begin(KEYWORDS), std::end(KEYWORDS), word) != std::end(KEYWORDS);
}

// Splits the text in one pass and keeps the stack of open brackets, which decides whether a line
// break ends a logical line. A malformed token anywhere refuses the whole text, even in a line
// whose content would have been ignored. One tokenizer serves one run().
class Tokenizer {
 public:
  // Names, operators and numbers are views into `text`, texts into `texts`.
  Tokenizer(std::string_view text, Tokens& tokens, TextStore& texts)
      : text_(text), tokens_(tokens), texts_(texts) {}

  // The logical lines of the text, their tokens appended to the tokens, or
  // nothing when it is not well-formed.
  std::optional<std::deque<LogicalLine>> run() {
    std::deque<LogicalLine> lines;
    LogicalLine current;
    bool at_line_start = true;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // Leading blanks are skipped without clearing at_line_start; the first token of the line
      // finds out about them by looking back.
      if (c == ' ' || c == '\t' || c == '\f') {
        ++pos_;
        continue;
      }
      // Stops in front of the line break, so the next round still sees it and ends the logical
      // line.
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
        continue;
      }
      if (c == '\n' || c == '\r') {
        // A carriage return and the line feed after it count as one break. Inside brackets a break
        // is dropped, so a list may span many lines; a blank or comment-only line has no tokens
        // and adds no logical line.
        ++pos_;
        if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
        if (brackets_.empty()) {
          if (current.tokens != 0) lines.push_back(current);
          current = LogicalLine{};
          at_line_start = true;
        }
        continue;
      }
      // A backslash joins two lines when LF or CRLF follows it directly. As the last character of
      // the text it is dropped; before anything else, such as a space, it makes the text
      // malformed.
      if (c == '\\') {
        ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '\n') {
          ++pos_;
          continue;
        }
        if (pos_ >= text_.size()) continue;
        return std::nullopt;
      }
      if (at_line_start) {
        // The first token is indented unless it stands at position 0 or directly behind a line
        // break. In "  x = 1" the character before x is a blank, so the line counts as indented.
        current.indented = pos_ > 0 && text_[pos_ - 1] != '\n' && text_[pos_ - 1] != '\r';
        at_line_start = false;
      }
      std::optional<Token> token = next_token();
      if (!token) return std::nullopt;
      tokens_.push_back(*token);
      ++current.tokens;
    }
    // A bracket left open at the end refuses the text. Later stages rely on this: within a logical
    // line the brackets are balanced.
    if (!brackets_.empty()) return std::nullopt;
    // The last line needs no line break to count.
    if (current.tokens != 0) lines.push_back(current);
    return lines;
  }

 private:
  std::optional<Token> next_token() {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"' || c == '\'') return string_token("");
    if (is_name_start(c)) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_name_char(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      const std::string_view word = text_.substr(start, pos_ - start);
      // Two characters are the longest prefix, so a longer word before a quote stays a name. The
      // prefix is matched in lower case, which makes Rb the same as rb.
      if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'') && word.size() <= 2) {
        std::string prefix(word);
        std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                       [](char ch) { return std::tolower(ch); });
        static constexpr std::string_view PREFIXES[] = {"r", "u", "b", "f", "br", "rb", "fr", "rf"};
        if (std::find(std::begin(PREFIXES), std::end(PREFIXES), prefix) != std::end(PREFIXES))
          return string_token(prefix);
      }
      Token t;
      t.kind = TokenKind::name;
      t.text = word;
      return t;
    }
    // A point begins a number only with a digit behind it, as in .5; otherwise it is an operator.
    if (std::isdigit(c) ||
        (c == '.' && pos_ + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_ + 1]))))
      return number_token();
    return operator_token();
  }

  std::optional<Token> operator_token() {
    // Longer operators come first because the first match wins. Otherwise "==" would become two
    // "=" tokens and "+=" a plus and an assignment. A token's text refers to this static table, so
    // it stays valid for the whole run of the program.
    static constexpr std::string_view OPERATORS[] = {
        "**=", "//=", ">>=", "<<=", "...", "->", ":=", "**", "//", ">>", "<<", "<=", ">=", "==", "!=", "+=",
        "-=",  "*=",  "/=",  "%=",  "&=",  "|=", "^=", "@=", "+",  "-",  "*",  "/",  "%",  "@",  "&",  "|",
        "^",   "~",   "<",   ">",   "(",   ")",  "[",  "]",  "{",  "}",  ",",  ":",  ".",  ";",  "="};
    for (std::string_view op : OPERATORS) {
      if (op.front() != text_[pos_] || text_.substr(pos_, op.size()) != op) continue;
      pos_ += op.size();
      if (op == "(" || op == "[" || op == "{") {
        brackets_.push_back(op[0]);
        // Tested after the push, so 200 open brackets pass and the 201st refuses the text.
        if (static_cast<int>(brackets_.size()) > TEXT_MAX_BRACKET_DEPTH) return std::nullopt;
      } else if (op == ")" || op == "]" || op == "}") {
        // A closer must match the innermost open bracket, so "(]" is refused. The parsers can
        // therefore count brackets later without comparing their kinds.
        const char open = op == ")" ? '(' : op == "]" ? '[' : '{';
        if (brackets_.empty() || brackets_.back() != open) return std::nullopt;
        brackets_.pop_back();
      }
      Token t;
      t.text = op;
      return t;
    }
    return std::nullopt;
  }

  std::optional<Token> number_token() {
    const std::size_t start = pos_;
    // strchr also finds the terminating null of its list, so a null byte after the zero has to be
    // excluded by hand.
    const bool special_base = text_[pos_] == '0' && pos_ + 1 < text_.size() &&
                              std::strchr("xXoObB", text_[pos_ + 1]) != nullptr && text_[pos_ + 1] != '\0';
    // Takes letters greedily, so "12abc" is one literal that is refused instead of a number beside
    // a name. A sign belongs to the number after e or E, as in 1e-5, but not in a based literal:
    // 0x1e-5 is 0x1e minus 5, that is 25.
    while (pos_ < text_.size()) {
      const char ch = text_[pos_];
      if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.') {
        ++pos_;
      } else if ((ch == '+' || ch == '-') && !special_base &&
                 (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E')) {
        ++pos_;
      } else {
        break;
      }
    }
    std::string literal(text_.substr(start, pos_ - start));
    Token t;
    t.kind = TokenKind::number;
    t.text = text_.substr(start, pos_ - start);
    if (!literal.empty() && (literal.back() == 'j' || literal.back() == 'J')) {
      literal.pop_back();
      // The imaginary literal has to be well-formed, or the text is refused. A valid one keeps no
      // value; the evaluator turns it down later, which costs only the assignment it is in.
      if (!valid_decimal(literal, true)) return std::nullopt;
      t.plain = false;  // an imaginary number
      return t;
    }
    if (special_base) {
      const int base = std::tolower(literal[1]) == 'x' ? 16 : std::tolower(literal[1]) == 'o' ? 8 : 2;
      std::string digits;
      for (std::size_t i = 2; i < literal.size(); ++i) {
        // An underscore may follow the base letter or stand between digits, so 0x_1f passes while
        // 0x1__f and 0x1_ do not.
        if (literal[i] == '_') {
          if (i + 1 >= literal.size() || literal[i + 1] == '_') return std::nullopt;
          continue;
        }
        digits += literal[i];
      }
      if (digits.empty()) return std::nullopt;
      t.value = Scalar::of_value(integer_value(digits, base));
      // None is integer_value's sign for a digit the base does not have, as in 0b12.
      if (t.value.kind == Kind::none) return std::nullopt;
      return t;
    }
    if (!valid_decimal(literal, true)) return std::nullopt;
    std::string clean;
    // The underscores have been checked by valid_decimal and go now, since neither strtod nor
    // from_chars accepts them.
    std::copy_if(literal.begin(), literal.end(), std::back_inserter(clean),
                 [](char ch) { return ch != '_'; });
    if (clean.find_first_of(".eE") != std::string::npos) {
      t.value.kind = Kind::real;
      t.value.real = std::strtod(clean.c_str(), nullptr);  // an overflow gives an infinity
      return t;
    }
    // 007 is refused while 0 and 000 pass. A real such as 007.5 has already returned above.
    if (clean.size() > 1 && clean[0] == '0' && clean.find_first_not_of('0') != std::string::npos)
      return std::nullopt;  // leading zeros in a decimal integer
    t.value = Scalar::of_value(integer_value(clean, 10));
    if (t.value.kind == Kind::none) return std::nullopt;
    return t;
  }

  // Digits with single underscores between them, an optional fraction and an
  // optional signed exponent.
  static bool valid_decimal(std::string_view s, bool allow_real) {
    // The cursor shared by the whole function and the digits helper; the literal is valid if it
    // ends exactly at the last character.
    std::size_t i = 0;
    const auto digits = [&](bool required) {
      const std::size_t begin = i;
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) {
        // An underscore needs a digit on both sides, so "_1", "1_" and "1__0" fail.
        if (s[i] == '_' &&
            (i == begin || i + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i + 1]))))
          return false;
        ++i;
      }
      return !required || i > begin;
    };
    const bool leading = i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
    if (!digits(false)) return false;
    if (i < s.size() && s[i] == '.') {
      if (!allow_real) return false;
      ++i;
      // The digits behind the point are required only when there were none before it: "1." and
      // ".5" pass, a lone "." does not.
      if (!digits(!leading)) return false;
    } else if (!leading) {
      return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      if (!allow_real) return false;
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits(true)) return false;
    }
    return i == s.size();
  }

  // Gives an integer, a real for a value beyond 64 bits, or none for a bad digit. Precondition:
  // the underscores and any base prefix have been taken off.
  static SidecarValue integer_value(const std::string& digits, int base) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // from_chars reads on through the digits even when the value overflows. Stopping early without
    // an overflow means a character that is no digit of this base.
    if (end != digits.data() + digits.size()) {
      if (ec != std::errc::result_out_of_range) return SidecarValue{};
    }
    if (ec == std::errc()) return SidecarValue::of_int(value);
    if (ec != std::errc::result_out_of_range) return SidecarValue{};
    // Too long for 64 bits: kept as the nearest double.
    double big = 0.0;
    for (char ch : digits) {
      // Letters continue after 9: 'f' - 'a' + 10 is 15. The sum is built in a double, so
      // 0x8000000000000000, one more than the largest 64-bit integer, becomes
      // 9223372036854775808.0.
      const int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10;
      if (d >= base) return SidecarValue{};
      big = big * base + d;
    }
    return SidecarValue::of_real(big);
  }

  // The cursor is at the opening quote; a prefix has already been consumed and comes in lower
  // case. Bytes and formatted texts are read to their end like any other, so the tokens behind
  // them stay right, but `plain` keeps their value from being used.
  std::optional<Token> string_token(const std::string& prefix) {
    const bool raw = prefix.find('r') != std::string::npos;
    Token t;
    t.kind = TokenKind::text;
    t.plain = prefix.find('b') == std::string::npos && prefix.find('f') == std::string::npos;
    t.formatted = prefix.find('f') != std::string::npos;
    const char quote = text_[pos_];
    // An empty text "" is not taken for a triple quote, because three equal quotes in a row are
    // needed. It opens with one quote and closes at the next.
    const bool triple = text_.substr(pos_, 3) == std::string(3, quote);
    pos_ += triple ? 3 : 1;
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) return std::nullopt;
      const char c = text_[pos_];
      // Inside a triple-quoted text, one or two quotes that are not followed by a third are
      // ordinary content.
      if (c == quote && (!triple || text_.substr(pos_, 3) == std::string(3, quote))) {
        pos_ += triple ? 3 : 1;
        break;
      }
      if ((c == '\n' || c == '\r') && !triple) return std::nullopt;
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= text_.size()) return std::nullopt;
      const char e = text_[pos_ + 1];
      // A raw text keeps the backslash and the character after it, yet that character cannot close
      // the text: r"\"" holds a backslash and a quote.
      if (raw) {
        out += c;
        out += e;
        pos_ += 2;
        continue;
      }
      pos_ += 2;
      if (!escape(e, out, t)) return std::nullopt;
    }
    t.value.kind = Kind::text;
    // The index is taken before the text is appended, so it names the new entry. The view set on
    // the next line refers to the stored string and not to `out`, which is gone when the function
    // returns.
    t.value.text = static_cast<std::uint32_t>(texts_.size());
    t.text = texts_.emplace_back(std::move(out));
    return t;
  }

  // One escape after a backslash (already consumed with its letter).
  bool escape(char e, std::string& out, Token& t) {
    // Exactly `count` hex digits at the cursor. Eight digits still fit the 32-bit value, so the
    // range check is left to the caller.
    const auto hex = [&](int count) -> std::optional<std::uint32_t> {
      if (pos_ + static_cast<std::size_t>(count) > text_.size()) return std::nullopt;
      std::uint32_t value = 0;
      const char* first = text_.data() + pos_;
      const auto [end, ec] = std::from_chars(first, first + count, value, 16);
      if (ec != std::errc() || end != first + count) return std::nullopt;
      pos_ += static_cast<std::size_t>(count);
      return value;
    };
    switch (e) {
      // An escaped line break adds nothing to the text, which lets a single-quoted text continue
      // on the next line.
      case '\n':
        return true;
      case '\r':
        if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
        return true;
      case '\\':
        out += '\\';
        return true;
      case '\'':
        out += '\'';
        return true;
      case '"':
        out += '"';
        return true;
      case 'a':
        out += '\a';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'v':
        out += '\v';
        return true;
      case 'x': {
        const auto v = hex(2);
        if (!v) return false;
        // \x names a character and not a byte: \xe9 is stored as the two bytes 0xC3 0xA9.
        append_utf8(out, *v);
        return true;
      }
      case 'u':
      case 'U': {
        const auto v = hex(e == 'u' ? 4 : 8);
        if (!v || *v > 0x10FFFF) return false;
        append_utf8(out, *v);
        return true;
      }
      case 'N':
        // Named characters need the whole Unicode name table; a value that
        // uses one is refused instead.
        t.plain = false;
        out += "\\N";
        return true;
      default:
        // One to three octal digits: \101 goes 1, then 1 * 8 + 0 = 8, then 8 * 8 + 1 = 65, the
        // letter A. The largest, \777, is 511.
        if (e >= '0' && e <= '7') {
          std::uint32_t v = static_cast<std::uint32_t>(e - '0');
          for (int k = 0; k < 2 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '7'; ++k)
            v = v * 8 + static_cast<std::uint32_t>(text_[pos_++] - '0');
          append_utf8(out, v);
          return true;
        }
        // An unknown escape is no error; the backslash stays, so \d remains two characters.
        out += '\\';
        out += e;
        return true;
    }
  }

  std::string_view text_;
  Tokens& tokens_;
  TextStore& texts_;
  std::size_t pos_ = 0;
  std::vector<char> brackets_;
};

// ---- assignment text: expressions -------------------------------------------

struct Node {
  // `other` stands for syntax that parses but can never be a literal, such as a name or a call,
  // and is the default. A unary node has one child and a binary node two.
  enum class Type : std::uint8_t { constant, list, tuple, set, dict, unary, binary, other };
  [[no_unique_address]] Scalar value;  // a constant
  Type type = Type::other;
  bool plain = true;  // a constant of a kind the evaluator accepts
  char op = 0;        // unary and binary: '+', '-', '~', or '?' for any other
  std::vector<Node> children;  // dict: key, value, key, value, ...
};
// On 64-bit platforms the scalar with the three small fields fills 16 bytes and the vector takes
// 24, which makes 40.
static_assert(sizeof(void*) != 8 || sizeof(Node) == 40);

// Operators that are parsed but not computed share the mark '?'. The tree keeps its shape, and the
// evaluator refuses the node.
char operator_mark(std::string_view op) {
  return op == "+" || op == "-" || op == "~" ? op[0] : '?';
}

Node other_node() {
  return Node{};
}

// Recursive descent over tokens [begin, end): expression, logical, negation, binary, unary, power,
// primary, atom, from the loosest binding to the tightest. A function that returns nothing has
// found malformed syntax and leaves the cursor where it was, as there is no going back. Syntax
// beyond literals still has to be walked to find where it ends, and then collapses into an `other`
// node.
class ExpressionParser {
 public:
  // Adjacent texts are joined into a new text of `texts`.
  ExpressionParser(const Tokens& tokens, std::size_t begin, std::size_t end, TextStore& texts)
      : tokens_(tokens), texts_(texts), pos_(begin), end_(end) {}

  // The whole slice as one value (a bare comma list is a tuple), or nothing.
  std::optional<Node> parse() {
    std::optional<Node> node = expression_list({});
    // Tokens left over, as in "1 2", make the slice no single value.
    if (!node || pos_ != end_) return std::nullopt;
    return node;
  }

 private:
  // Null at the end of the slice and not of the deque, which still holds the tokens of later
  // statements and lines.
  const Token* peek() const { return pos_ < end_ ? &tokens_[pos_] : nullptr; }
  bool at_op(std::string_view op) const {
    const Token* t = peek();
    return t && t->kind == TokenKind::op && t->text == op;
  }
  bool at_name(std::string_view word) const {
    const Token* t = peek();
    return t && t->kind == TokenKind::name && t->text == word;
  }
  bool at_any(std::initializer_list<std::string_view> closers) const {
    const Token* t = peek();
    // The end of the slice counts as a closer. parse() passes no closers at all, so "1," reaches
    // this after its comma and becomes a tuple of one.
    if (!t) return true;
    if (t->kind != TokenKind::op) return false;
    return std::find(closers.begin(), closers.end(), t->text) != closers.end();
  }

  // Skips to the bracket that closes the one just opened (tokens are balanced).
  bool skip_to_close() {
    // Starts at one because the caller has already consumed the opening bracket. What lies between
    // is not parsed, so the arguments of a call are not checked for syntax.
    int depth = 1;
    while (pos_ < end_) {
      const Token& t = tokens_[pos_++];
      if (t.kind != TokenKind::op) continue;
      if (t.text == "(" || t.text == "[" || t.text == "{") ++depth;
      if (t.text == ")" || t.text == "]" || t.text == "}") {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  // expr (',' expr)* [','] up to one of `closers` or the end.
  std::optional<Node> expression_list(std::initializer_list<std::string_view> closers) {
    std::optional<Node> first = expression();
    if (!first) return std::nullopt;
    // Without a comma the value stands by itself; the first comma turns it into a tuple, even if
    // nothing follows.
    if (!at_op(",")) return first;
    Node tuple;
    tuple.type = Node::Type::tuple;
    tuple.children.push_back(std::move(*first));
    while (at_op(",")) {
      ++pos_;
      if (at_any(closers)) break;
      std::optional<Node> item = expression();
      if (!item) return std::nullopt;
      tuple.children.push_back(std::move(*item));
    }
    return tuple;
  }

  // The destructor takes the level back on each way out, including the many early returns, so
  // depth_ is the number of guarded calls now active.
  struct DepthGuard {
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
    int& depth;
  };

  std::optional<Node> expression() {
    // The bound counts calls, not brackets. A list costs three levels (expression, binary,
    // container), so a number inside 20 lists is reached at 3 * 20 + 2 = 62 and is read, while
    // inside 21 it would need 65 and is refused.
    DepthGuard guard(depth_);
    if (depth_ > PARSE_MAX_DEPTH) return std::nullopt;
    if (at_name("lambda") || at_name("yield") || at_name("await")) return std::nullopt;
    // The operand is parsed to move the cursor past it; its value is dropped.
    if (at_op("*")) {  // a starred item
      ++pos_;
      if (!binary(0)) return std::nullopt;
      return other_node();
    }
    std::optional<Node> node = logical();
    if (!node) return std::nullopt;
    // The condition and the other branch are parsed for their extent only. Neither branch is
    // chosen, even if both are literals.
    if (at_name("if")) {  // a conditional expression
      ++pos_;
      if (!logical() || !at_name("else")) return std::nullopt;
      ++pos_;
      if (!expression()) return std::nullopt;
      return other_node();
    }
    return node;
  }

  std::optional<Node> logical() {
    std::optional<Node> node = negation();
    if (!node) return std::nullopt;
    // Replaces the operand read so far: "1 or 2" is not computed but becomes a single `other`
    // node.
    while (at_name("and") || at_name("or")) {
      ++pos_;
      if (!negation()) return std::nullopt;
      node = other_node();
    }
    return node;
  }

  std::optional<Node> negation() {
    if (at_name("not")) {
      DepthGuard guard(depth_);
      if (depth_ > PARSE_MAX_DEPTH) return std::nullopt;
      ++pos_;
      if (!negation()) return std::nullopt;
      return other_node();
    }
    std::optional<Node> node = binary(0);
    if (!node) return std::nullopt;
    // A loop, because comparisons chain as in 1 < 2 < 3.
    while (comparison_ahead()) {
      if (!binary(0)) return std::nullopt;
      node = other_node();
    }
    return node;
  }

  // Consumes the operator when it finds one, so a true result means the cursor already stands at
  // the right operand.
  bool comparison_ahead() {
    static constexpr std::string_view OPS[] = {"<", ">", "==", ">=", "<=", "!="};
    const Token* t = peek();
    if (!t) return false;
    if (t->kind == TokenKind::op && std::find(std::begin(OPS), std::end(OPS), t->text) != std::end(OPS)) {
      ++pos_;
      return true;
    }
    if (at_name("in")) {
      ++pos_;
      return true;
    }
    if (at_name("is")) {
      ++pos_;
      if (at_name("not")) ++pos_;
      return true;
    }
    // Needs two tokens: `not` behind an operand is a comparison only together with `in`.
    if (at_name("not") && pos_ + 1 < end_ && tokens_[pos_ + 1].kind == TokenKind::name &&
        tokens_[pos_ + 1].text == "in") {
      pos_ += 2;
      return true;
    }
    return false;
  }

  // Binary operators by precedence level, loosest first.
  static int level_of(std::string_view op) {
    static constexpr std::pair<std::string_view, int> LEVELS[] = {{"|", 0},  {"^", 1},  {"&", 2}, {"<<", 3},
                                                                  {">>", 3}, {"+", 4},  {"-", 4}, {"*", 5},
                                                                  {"/", 5},  {"//", 5}, {"%", 5}, {"@", 5}};
    for (const auto& [name, level] : LEVELS)
      if (name == op) return level;
    // Below any minimum level, so the loop in binary() stops at a token that is no binary
    // operator, such as a comma or a closing bracket.
    return -1;
  }

  // Precedence climbing: reads a chain of operators whose level is at least min_level.
  std::optional<Node> binary(int min_level) {
    DepthGuard guard(depth_);
    if (depth_ > PARSE_MAX_DEPTH) return std::nullopt;
    std::optional<Node> left = unary();
    if (!left) return std::nullopt;
    int node_depth = 1;
    for (;;) {
      const Token* t = peek();
      if (!t || t->kind != TokenKind::op) break;
      const int level = level_of(t->text);
      if (level < min_level) break;
      const char op = operator_mark(t->text);
      ++pos_;
      // One level higher keeps equal operators grouping to the left. In 1 - 2 - 3 the right
      // operand is read at level 5, which leaves the second minus to this loop: (1 - 2) - 3. In 1
      // + 2 * 3 the product is taken into the right operand.
      std::optional<Node> right = binary(level + 1);
      if (!right) return std::nullopt;
      // A long chain (1 + 1 + ... ) builds a deep tree; past the bound it is
      // refused here rather than walked.
      if (++node_depth > PARSE_MAX_DEPTH) return std::nullopt;
      Node node;
      node.type = Node::Type::binary;
      node.op = op;
      node.children.push_back(std::move(*left));
      node.children.push_back(std::move(*right));
      left = std::move(node);
    }
    return left;
  }

  std::optional<Node> unary() {
    const Token* t = peek();
    // Signs nest, as in - -1, and each adds a level to the depth. A power binds tighter than the
    // sign before it, so -2 ** 2 is the negation of a power.
    if (t && t->kind == TokenKind::op && (t->text == "+" || t->text == "-" || t->text == "~")) {
      DepthGuard guard(depth_);
      if (depth_ > PARSE_MAX_DEPTH) return std::nullopt;
      const char op = operator_mark(t->text);
      ++pos_;
      std::optional<Node> operand = unary();
      if (!operand) return std::nullopt;
      Node node;
      node.type = Node::Type::unary;
      node.op = op;
      node.children.push_back(std::move(*operand));
      return node;
    }
    return power();
  }

  std::optional<Node> power() {
    std::optional<Node> base = primary();
    if (!base) return std::nullopt;
    if (at_op("**")) {
      ++pos_;
      // The exponent goes through unary(), so it may carry a sign, as in 2 ** -1. Powers are never
      // computed.
      if (!unary()) return std::nullopt;
      return other_node();
    }
    return base;
  }

  std::optional<Node> primary() {
    std::optional<Node> node = atom();
    if (!node) return std::nullopt;
    // Calls, subscripts and attributes may follow one another, as in a.b(1)[2]. After the first of
    // them the node is `other` and stays so, whatever the atom was.
    for (;;) {
      if (at_op("(") || at_op("[")) {  // a call or a subscript
        ++pos_;
        if (!skip_to_close()) return std::nullopt;
        node = other_node();
      } else if (at_op(".")) {  // an attribute
        ++pos_;
        const Token* t = peek();
        if (!t || t->kind != TokenKind::name) return std::nullopt;
        ++pos_;
        node = other_node();
      } else {
        return node;
      }
    }
  }

  std::optional<Node> atom() {
    const Token* t = peek();
    if (!t) return std::nullopt;
    if (t->kind == TokenKind::number) {
      ++pos_;
      Node node;
      node.type = Node::Type::constant;
      node.plain = t->plain;
      // An imaginary number has no value here; its `plain` flag, copied above, is what makes the
      // evaluator refuse it.
      node.value = t->value;
      return node;
    }
    if (t->kind == TokenKind::text) return texts();
    if (t->kind == TokenKind::name) {
      ++pos_;
      Node node;
      node.type = Node::Type::constant;
      if (t->text == "True" || t->text == "False") {
        node.value.kind = Kind::boolean;
        node.value.boolean = t->text == "True";
      } else if (t->text == "None") {
        // Kind::none stands for None.
        node.value = Scalar{};
      } else if (is_keyword(t->text)) {
        return std::nullopt;
      } else {
        return other_node();  // a name
      }
      return node;
    }
    // Names, numbers and texts have returned by now, so the token is an operator.
    if (t->text == "...") {
      ++pos_;
      Node node;
      node.type = Node::Type::constant;
      node.plain = false;
      return node;
    }
    if (t->text == "(") return container("(", ")", Node::Type::tuple);
    if (t->text == "[") return container("[", "]", Node::Type::list);
    if (t->text == "{") return braces();
    return std::nullopt;
  }

  // Adjacent texts join into one.
  std::optional<Node> texts() {
    // node.plain starts true, and one part that is not plain makes the joined text unusable as a
    // value.
    Node node;
    node.type = Node::Type::constant;
    const std::size_t first = pos_;
    bool any_bytes = false;
    bool any_text = false;
    while (peek() && peek()->kind == TokenKind::text) {
      const Token& t = tokens_[pos_++];
      const bool bytes = !t.plain && !t.formatted;
      (bytes ? any_bytes : any_text) = true;
      if (!t.plain) node.plain = false;
    }
    if (any_bytes && any_text) return std::nullopt;  // bytes and text cannot join
    node.value = tokens_[first].value;
    // A single text keeps its place in the store without a copy. Several are joined under a new
    // index, and the parts stay where they were, since other tokens may still refer to them.
    if (pos_ - first > 1) {
      std::string joined;
      for (std::size_t i = first; i < pos_; ++i) joined += tokens_[i].text;
      node.value.text = static_cast<std::uint32_t>(texts_.size());
      texts_.push_back(std::move(joined));
    }
    return node;
  }

  bool comprehension_ahead() const { return at_name("for") || at_name("async"); }

  // ( ... ) or [ ... ]: a parenthesised value, a tuple, a list or a comprehension.
  std::optional<Node> container(std::string_view open, std::string_view close, Node::Type type) {
    DepthGuard guard(depth_);
    if (depth_ > PARSE_MAX_DEPTH) return std::nullopt;
    // The caller has checked the opening bracket; this steps over it.
    ++pos_;
    (void)open;
    Node node;
    node.type = type;
    if (at_op(close)) {
      ++pos_;
      return node;
    }
    bool trailing_comma = false;
    for (;;) {
      std::optional<Node> item = expression();
      if (!item) return std::nullopt;
      // The first expression of a comprehension has just been read; the rest is skipped to the
      // closing bracket without a look at its syntax.
      if (comprehension_ahead()) {
        if (!skip_to_close()) return std::nullopt;
        return other_node();
      }
      node.children.push_back(std::move(*item));
      trailing_comma = false;
      if (at_op(",")) {
        ++pos_;
        // Remembered because the comma alone tells (1,), a tuple of one, from (1), the number
        // itself.
        trailing_comma = true;
        if (at_op(close)) break;
        continue;
      }
      if (!at_op(close)) return std::nullopt;
      break;
    }
    ++pos_;
    if (type == Node::Type::tuple && node.children.size() == 1 && !trailing_comma) {
      Node inner = std::move(node.children.front());
      return inner;  // parentheses around one value
    }
    return node;
  }

  // { ... }: a mapping, a set or a comprehension of either.
  std::optional<Node> braces() {
    DepthGuard guard(depth_);
    if (depth_ > PARSE_MAX_DEPTH) return std::nullopt;
    ++pos_;
    Node node;
    // Starts as a mapping, so {} is an empty mapping and not an empty set.
    node.type = Node::Type::dict;
    if (at_op("}")) {
      ++pos_;
      return node;
    }
    bool is_dict = false;
    bool first = true;
    for (;;) {
      if (at_op("**")) {  // unpacking into a mapping
        ++pos_;
        if (!binary(0)) return std::nullopt;
        is_dict = true;
        // Used here as a mark that an unpacking was seen. The remaining entries are still parsed,
        // and the whole then becomes an `other` node.
        node.plain = false;
      } else {
        std::optional<Node> key = expression();
        if (!key) return std::nullopt;
        // The first entry decides between mapping and set. {1: 2, 3} then fails for want of a
        // colon, and {1, 2: 3} fails on finding one.
        if (first) is_dict = at_op(":");
        if (is_dict) {
          if (!at_op(":")) return std::nullopt;
          ++pos_;
          std::optional<Node> value = expression();
          if (!value) return std::nullopt;
          node.children.push_back(std::move(*key));
          node.children.push_back(std::move(*value));
        } else {
          node.children.push_back(std::move(*key));
        }
        if (comprehension_ahead()) {
          if (!skip_to_close()) return std::nullopt;
          return other_node();
        }
      }
      first = false;
      if (at_op(",")) {
        ++pos_;
        if (at_op("}")) break;
        continue;
      }
      if (!at_op("}")) return std::nullopt;
      break;
    }
    ++pos_;
    if (!node.plain) return other_node();
    if (!is_dict) node.type = Node::Type::set;
    return node;
  }

  // Positions count from the front of this deque, so no token may be removed from the front while
  // a parser is working on it.
  const Tokens& tokens_;
  TextStore& texts_;
  std::size_t pos_;
  std::size_t end_;
  int depth_ = 0;
};

// ---- assignment text: the literal-only evaluator -----------------------------

SidecarValue value_of(const Scalar& scalar, const TextStore& texts) {
  switch (scalar.kind) {
    case Kind::boolean:
      return SidecarValue::of_bool(scalar.boolean);
    case Kind::integer:
      return SidecarValue::of_int(scalar.integer);
    case Kind::real:
      return SidecarValue::of_real(scalar.real);
    case Kind::text:
      return SidecarValue::of_text(texts[scalar.text]);
    default:
      return SidecarValue{};
  }
}

// The value of a parsed expression, or nothing when it is more than a literal.
// The tree is taken apart as it is read, so that it and the value it becomes
// are not both held whole.
std::optional<SidecarValue> _safe_metadata_literal(Node& node, const TextStore& texts, int depth = 0) {
  // The outermost value has depth 0. Going deeper refuses the whole value, not just the nested
  // part.
  if (depth > SIDECAR_MAX_VALUE_DEPTH) return std::nullopt;
  const auto literal = [&](Node& child) {
    std::optional<SidecarValue> value = _safe_metadata_literal(child, texts, depth + 1);
    // Frees the child's subtree as soon as its value has been made. The tree cannot be evaluated a
    // second time.
    child = Node{};
    return value;
  };
  switch (node.type) {
    case Node::Type::constant:
      if (!node.plain) return std::nullopt;
      return value_of(node.value, texts);
    case Node::Type::list:
    case Node::Type::tuple:
    case Node::Type::set: {
      // Checked before memory is reserved for the values.
      if (node.children.size() > SIDECAR_MAX_CONTAINER_ITEMS) return std::nullopt;
      std::vector<SidecarValue> items;
      items.reserve(node.children.size());
      for (Node& child : node.children) {
        std::optional<SidecarValue> item = literal(child);
        if (!item) return std::nullopt;
        // A set such as {[1]} is refused. Equal members are not merged: {1, 1} keeps two items.
        if (node.type == Node::Type::set && !hashable(*item)) return std::nullopt;
        items.push_back(std::move(*item));
      }
      const Kind kind = node.type == Node::Type::list    ? Kind::list
                        : node.type == Node::Type::tuple ? Kind::tuple
                                                         : Kind::set;
      return SidecarValue::sequence(kind, std::move(items));
    }
    case Node::Type::dict: {
      if (node.children.size() / 2 > SIDECAR_MAX_CONTAINER_ITEMS) return std::nullopt;
      SidecarValue out;
      out.kind = Kind::object;
      out.entries.reserve(node.children.size() / 2);
      // Bound to `out`, which is declared before it and grows only through put() from here on, so
      // a repeated key takes the later value.
      SidecarKeyIndex index(out);
      for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
        std::optional<SidecarValue> key = literal(node.children[i]);
        // The key is tested first, so the value behind an unusable key is not evaluated.
        if (!key || !hashable(*key)) return std::nullopt;
        std::optional<SidecarValue> value = literal(node.children[i + 1]);
        if (!value) return std::nullopt;
        index.put(std::move(*key), std::move(*value));
      }
      return out;
    }
    case Node::Type::unary: {
      if (node.op != '+' && node.op != '-') return std::nullopt;
      std::optional<SidecarValue> v = literal(node.children[0]);
      if (!v || !v->is_number()) return std::nullopt;
      if (node.op == '+') return v;
      if (v->kind == Kind::real) return SidecarValue::of_real(-v->real);
      // The smallest 64-bit integer has no positive counterpart, and negating it would overflow.
      // It can arise as -9223372036854775807 - 1; its negation is given as the real
      // 9223372036854775808.0.
      if (v->integer == std::numeric_limits<std::int64_t>::min())
        return SidecarValue::of_real(-static_cast<double>(v->integer));
      return SidecarValue::of_int(-v->integer);
    }
    case Node::Type::binary: {
      // Only sums and differences are computed, so "1 + 2" gives 3 while "2 * 3" is no literal.
      if (node.op != '+' && node.op != '-') return std::nullopt;
      std::optional<SidecarValue> a = literal(node.children[0]);
      if (!a || !a->is_number()) return std::nullopt;
      std::optional<SidecarValue> b = literal(node.children[1]);
      if (!b || !b->is_number()) return std::nullopt;
      const bool plus = node.op == '+';
      if (a->kind == Kind::integer && b->kind == Kind::integer) {
        std::int64_t out = 0;
        // On overflow the result falls through to the real sum: 9223372036854775807 + 1 gives
        // 9223372036854775808.0.
        const bool overflow = plus ? __builtin_add_overflow(a->integer, b->integer, &out)
                                   : __builtin_sub_overflow(a->integer, b->integer, &out);
        if (!overflow) return SidecarValue::of_int(out);
      }
      // Reached by mixed operands too: 1 + 0.5 becomes 1.0 + 0.5 = 1.5.
      const double x = a->kind == Kind::integer ? static_cast<double>(a->integer) : a->real;
      const double y = b->kind == Kind::integer ? static_cast<double>(b->integer) : b->real;
      return SidecarValue::of_real(plus ? x + y : x - y);
    }
    case Node::Type::other:
      return std::nullopt;
  }
  return std::nullopt;
}

bool is_recognised(std::string_view name) {
  const auto& keys = legacy_environment_keys();
  return std::find(keys.begin(), keys.end(), name) != keys.end();
}

// `first` is the first token of a logical line. The keywords have to stop the whole line: in "if
// x: a = 1; gravity = 2" the part after the semicolon would otherwise look like a plain top-level
// assignment. "@" opens a decorator.
bool starts_compound_statement(const Token& first) {
  static constexpr std::string_view COMPOUND[] = {"if",    "elif", "else", "for",    "while",   "def",
                                                  "class", "with", "try",  "except", "finally", "async"};
  if (first.kind == TokenKind::op) return first.text == "@";
  return first.kind == TokenKind::name &&
         std::find(std::begin(COMPOUND), std::end(COMPOUND), first.text) != std::end(COMPOUND);
}

// A recognised name and the parsed value given to it.
struct Assignment {
  std::string_view name;
  Node value;
};

// The statement tokens[begin, end) when it is a single assignment to a
// recognised plain name of a value that parses.
std::optional<Assignment> parse_statement(const Tokens& tokens, std::size_t begin, std::size_t end,
                                          TextStore& texts) {
  // A name, "=" and at least one token of value. This also disposes of the empty statement after a
  // trailing semicolon.
  if (end - begin < 3) return std::nullopt;
  const Token& target = tokens[begin];
  const Token& equals = tokens[begin + 1];
  if (target.kind != TokenKind::name || is_keyword(target.text)) return std::nullopt;
  // With "=" required as the second token, targets such as a.b or a, b and statements such as x +=
  // 1 drop out.
  if (equals.kind != TokenKind::op || equals.text != "=") return std::nullopt;
  int depth = 0;
  for (std::size_t i = begin + 2; i < end; ++i) {  // a second "=" makes a chained assignment
    const Token& t = tokens[i];
    if (t.kind != TokenKind::op) continue;
    if (t.text == "(" || t.text == "[" || t.text == "{") ++depth;
    if (t.text == ")" || t.text == "]" || t.text == "}") --depth;
    // Only at depth 0: "a = b = 1" is refused here, whereas the "=" of a keyword argument in
    // f(a=1) is inside brackets and left to the expression parser.
    if (depth == 0 && t.text == "=") return std::nullopt;
  }
  // Asked before parsing, so assignments to other names cost no expression parse.
  if (!is_recognised(target.text)) return std::nullopt;
  std::optional<Node> value = ExpressionParser(tokens, begin + 2, end, texts).parse();
  if (!value) return std::nullopt;
  return Assignment{target.text, std::move(*value)};
}

// The statements of the line at the front of `tokens`, parsed.
std::vector<Assignment> parse_line(const Tokens& tokens, std::size_t count, TextStore& texts) {
  std::vector<Assignment> out;
  std::size_t begin = 0;
  int depth = 0;
  // Runs one step past the last token, so the end of the line closes the last statement just as a
  // semicolon does. For "gravity = 1; fog_color = (1, 2, 3)" the count is 13 and the statements
  // are [0, 3) and [4, 13).
  for (std::size_t i = 0; i <= count; ++i) {
    if (i < count) {
      const Token& t = tokens[i];
      if (t.kind == TokenKind::op) {
        if (t.text == "(" || t.text == "[" || t.text == "{") ++depth;
        if (t.text == ")" || t.text == "]" || t.text == "}") --depth;
      }
      if (!(depth == 0 && t.kind == TokenKind::op && t.text == ";")) continue;
    }
    // A statement that is refused is left out alone; the others on the line still count.
    if (std::optional<Assignment> assignment = parse_statement(tokens, begin, i, texts))
      out.push_back(std::move(*assignment));
    begin = i + 1;
  }
  return out;
}

std::string errno_text(const std::filesystem::path& path, int err) {
  return fmt::format("[Errno {}] {}: {}", err, std::strerror(err), py_repr(path.string()));
}

}  // namespace

// ---- SidecarValue -----------------------------------------------------------

SidecarValue SidecarValue::of_bool(bool value) {
  SidecarValue v;
  v.kind = Kind::boolean;
  v.boolean = value;
  return v;
}

SidecarValue SidecarValue::of_int(std::int64_t value) {
  SidecarValue v;
  v.kind = Kind::integer;
  v.integer = value;
  return v;
}

SidecarValue SidecarValue::of_real(double value) {
  SidecarValue v;
  v.kind = Kind::real;
  v.real = value;
  return v;
}

SidecarValue SidecarValue::of_text(std::string value) {
  SidecarValue v;
  v.kind = Kind::text;
  v.text = std::move(value);
  return v;
}

// The kind is not checked. The callers pass list, tuple or set, which keep their members in
// `items`; an object uses `entries` instead.
SidecarValue SidecarValue::sequence(Kind kind, std::vector<SidecarValue> items) {
  SidecarValue v;
  v.kind = kind;
  v.items = std::move(items);
  return v;
}

// A walk over the entries that considers text keys only. The result points into this value, so it
// must not be used after the entries change. Null means either no such key or not an object.
const SidecarValue* SidecarValue::find(std::string_view key) const {
  if (kind != Kind::object) return nullptr;
  for (const auto& [k, v] : entries)
    if (k.kind == Kind::text && k.text == key) return &v;
  return nullptr;
}

bool operator==(const SidecarValue& a, const SidecarValue& b) {
  // Different kinds are never equal, so the boolean true is not 1. This must stay in step with the
  // order SidecarKeyIndex uses to find repeated keys.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::none:
      return true;
    case Kind::boolean:
      return a.boolean == b.boolean;
    case Kind::integer:
      return a.integer == b.integer;
    case Kind::real:
      return a.real == b.real;
    case Kind::text:
      return a.text == b.text;
    case Kind::list:
    case Kind::tuple:
    case Kind::set:
      // Compared in stored order, for sets as well: {1, 2} and {2, 1} are different values here.
      // The same holds for the entries of objects below.
      return a.items == b.items;
    case Kind::object:
      return a.entries == b.entries;
  }
  return false;
}

// ---- reading ----------------------------------------------------------------

const std::vector<std::string_view>& legacy_environment_keys() {
  // Limits the assignment text only; keys from JSON are passed on whatever their name. Names match
  // exactly, with case.
  static const std::vector<std::string_view> KEYS = {
      "skybox_texture", "skybox_name", "skybox", "fog_color", "gravity", "light_color", "light_direction",
      "back_light_color", "back_light_direction", "ambient_light_color", "ambient_light_intensity",
      "ambient_sounds", "static_light_color0", "static_light_color1", "ground_colors",
      "ammo_crate_drop_points", "health_crate_drop_points", "block_crate_drop_points", "team_one_spawn_area",
      "team_two_spawn_area", "team_one_base_point", "team_one_base_w_h_d", "team_two_base_point",
      "team_two_base_w_h_d", "team_one_min_destruction", "team_two_min_destruction", "mh_base_points",
      "mh_base_w_h_d", "occupation_base_point", "occupation_base_w_h_d", "occupation_bomb_points",
      "diamond_base_points", "diamond_base_w_h_d", "diamond_base_teams", "diamond_base_capacity",
      "ctf_base_points", "ctf_base_w_h_d", "tc_base_points", "tc_base_w_h_d", "oc_team_one_spawn_area",
      "oc_team_two_spawn_area", "zombie_spawn_area", "survivor_spawn_area",
      // Recognised, but with no effect on the metadata.
      "team_one_spawn", "team_two_spawn", "name", "cap_limit", "time_limit"};
  return KEYS;
}

std::array<std::filesystem::path, 4> _candidate_sidecars(const std::filesystem::path& map_path) {
  // Four copies, since replace_extension changes the path it is called on. For foo.map the result
  // is foo.json, foo.ugc, foo.txt and foo.map.json, and this order is the precedence
  // read_map_sidecars gives them.
  std::filesystem::path json = map_path;
  std::filesystem::path ugc = map_path;
  std::filesystem::path txt = map_path;
  std::filesystem::path appended = map_path;
  appended += ".json";
  return {json.replace_extension(".json"), ugc.replace_extension(".ugc"), txt.replace_extension(".txt"),
          appended};
}

std::optional<SidecarValue> parse_sidecar_json(std::string_view text) {
  return JsonReader(text).document();
}

std::optional<KeyMap> _parse_legacy_environment(std::string_view text) {
  // These must live until the last value is made: nodes hold indexes into `texts`. Names in the
  // assignments are views into the caller's text, so they survive the removal of tokens.
  Tokens tokens;
  TextStore texts;
  // The whole text is split before any line is read, so one malformed token near the end also
  // discards good assignments before it.
  const std::optional<std::deque<LogicalLine>> lines = Tokenizer(text, tokens, texts).run();
  if (!lines) return std::nullopt;
  KeyMap out;
  bool any = false;
  for (const LogicalLine& line : *lines) {
    // Indented lines belong to a block, and a compound statement's body is
    // not a top-level assignment either.
    std::vector<Assignment> assignments;
    // tokens.front() is this line's first token, because the tokens of earlier lines are gone and
    // a logical line has at least one.
    if (!line.indented && !starts_compound_statement(tokens.front()))
      assignments = parse_line(tokens, line.tokens, texts);
    // Parsed: the line's tokens go before its values are made.
    tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(line.tokens));
    for (Assignment& assignment : assignments) {
      std::optional<SidecarValue> literal = _safe_metadata_literal(assignment.value, texts);
      assignment.value = Node{};
      // A value that is no literal leaves an earlier one in place: "gravity = 1" followed by
      // "gravity = f()" keeps 1.
      if (!literal) continue;
      out[std::string(assignment.name)] = std::move(*literal);  // a later assignment replaces an earlier one
      any = true;
    }
  }
  // Without a single usable assignment the text is not taken for this format, and the caller
  // reports the file as invalid.
  if (!any) return std::nullopt;
  return out;
}

namespace {

void warn_invalid(const std::filesystem::path& path) {
  logger().warning("Ignoring invalid map metadata {}", escape_control(path.string()));
}

// The bytes of one candidate, or nothing with its warning logged. A regular
// file only, whose open never waits: a pipe put at the name after the look
// for it would hold the map's load. An oversized file costs no read, and the
// read stops past the bound, in case the file grew in between.
std::optional<std::string> read_sidecar_bytes(const std::filesystem::path& path) {
  std::error_code error;
  std::optional<std::string> bytes =
      read_file_at_most(path, SIDECAR_MAX_BYTES, error, FileKinds::regular_only);
  if (bytes) return bytes;
  // A file over the size bound is reported as invalid; other failures are reported with the
  // system's reason, with EIO standing in when no error number was given.
  if (error == std::errc::file_too_large) {
    warn_invalid(path);
  } else {
    logger().warning("Ignoring unreadable map metadata {}: {}", escape_control(path.string()),
                     errno_text(path, error.value() != 0 ? error.value() : EIO));
  }
  return std::nullopt;
}

}  // namespace

std::optional<KeyMap> _read_sidecar(const std::filesystem::path& path) {
  const std::optional<std::string> read = read_sidecar_bytes(path);
  if (!read) return std::nullopt;
  const std::string& bytes = *read;
  // Checked once for both formats, since their readers copy bytes from 0x80 upwards through
  // without looking at them. It runs before the byte order mark is cut off, so the reported
  // position counts from the start of the file.
  if (const auto problem = utf8_problem(bytes)) {
    logger().warning("Ignoring unreadable map metadata {}: {}", escape_control(path.string()), *problem);
    return std::nullopt;
  }
  std::string_view text(bytes);
  // The mark would make the JSON reader fail at once, and the tokenizer would take its three bytes
  // for letters and glue them to the first name.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  if (std::optional<SidecarValue> json = parse_sidecar_json(text)) {
    // Valid JSON that is not an object, such as [1, 2], ends here and is not tried as assignment
    // text. Only a JSON syntax failure leads on to the other format.
    if (!json->is_object()) {
      warn_invalid(path);
      return std::nullopt;
    }
    KeyMap out;
    // The object reader produces text keys without repeats, so key.text is the whole key and no
    // entry overwrites another. The table is sorted by key, and the order in the file is lost.
    for (auto& [key, value] : json->entries) out[key.text] = std::move(value);
    return out;
  }
  std::optional<KeyMap> legacy = _parse_legacy_environment(text);
  if (!legacy) {
    warn_invalid(path);
    return std::nullopt;
  }
  return legacy;
}

SidecarData read_map_sidecars(const std::filesystem::path& map_path) {
  SidecarData data;
  for (const std::filesystem::path& candidate : _candidate_sidecars(map_path)) {
    std::error_code ec;
    // The overload with an error code does not throw; a candidate that is missing or cannot be
    // examined is passed over without a warning.
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    std::optional<KeyMap> values = _read_sidecar(candidate);
    // A refused file has been logged already and does not stop the later candidates.
    if (!values) continue;
    for (auto& [key, value] : *values) {
      // The first file to name a key wins, and values are not merged. With gravity 1 in foo.json,
      // and gravity 2 and fog_color in foo.txt, the result takes gravity from foo.json and
      // fog_color from foo.txt.
      if (data.values.count(key)) continue;
      data.values.emplace(key, std::move(value));
      data.key_sources.emplace(key, candidate);
    }
    // Lists each file that was read successfully, even when earlier files had already supplied its
    // keys.
    data.files.push_back(candidate);
  }
  return data;
}

}  // namespace tf
