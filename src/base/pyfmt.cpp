#include "base/pyfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/client_text.h"

namespace tf {

std::string py_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-1.2345e+02" or "5e-01"
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  int exponent = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      size_t int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char ebuf[16];
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += ebuf;
  return out;
}

double py_round(double value) {
  if (!std::isfinite(value)) return value;
  double floor_value = std::floor(value);
  double diff = value - floor_value;
  if (diff > 0.5) return floor_value + 1.0;
  if (diff < 0.5) return floor_value;
  return std::fmod(floor_value, 2.0) == 0.0 ? floor_value : floor_value + 1.0;
}

double py_round(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  if (ndigits < 0) {
    double scale = std::pow(10.0, -ndigits);
    return py_round(value / scale) * scale;
  }
  // glibc prints the exact binary value rounded half to even, which is what
  // the scripts' round(x, n) does (2.675 -> 2.67, 0.125 -> 0.12).
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", ndigits, value);
  return std::strtod(buf, nullptr);
}

namespace {

void append_hex(std::string& out, char kind, unsigned value, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

// The escape of a code point, Python's way: \xNN, \uNNNN or \UNNNNNNNN.
void append_code_point_escape(std::string& out, char32_t cp) {
  const auto value = static_cast<unsigned>(cp);
  if (value < 0x100)
    append_hex(out, 'x', value, 2);
  else if (value < 0x10000)
    append_hex(out, 'u', value, 4);
  else
    append_hex(out, 'U', value, 8);
}

// Characters a terminal or a reader could take for layout rather than text:
// the C1 controls (CSI among them), the line and paragraph separators and
// the marks and overrides that reorder text on screen.
bool escaped_beyond_ascii(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

struct Escaping {
  char quote = 0;  // 0 for a bare text: no backslash or quote is escaped then
  bool keep_line_breaks = false;
  EscapeAlso also = nullptr;
};

// Invalid UTF-8 bytes show as \xNN, so no raw byte a terminal would read
// reaches it.
void append_escaped(std::string& out, std::string_view text, const Escaping& how) {
  const auto quote = static_cast<unsigned char>(how.quote);
  std::size_t at = 0;
  while (at < text.size()) {
    // Plain ASCII is copied a run at a time.
    std::size_t run = at;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x7f || (quote != 0 && (c == '\\' || c == quote))) break;
      ++run;
    }
    out.append(text.substr(at, run - at));
    at = run;
    if (at == text.size()) break;
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      ++at;
      if (c == '\n')
        out += how.keep_line_breaks ? "\n" : "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += how.keep_line_breaks ? "\t" : "\\t";
      else if (c < 0x20 || c == 0x7f)
        append_hex(out, 'x', c, 2);
      else {
        out += '\\';
        out += static_cast<char>(c);
      }
      continue;
    }
    const std::size_t start = at;
    const char32_t cp = next_code_point(text, at);
    if (cp == 0xFFFD && at - start == 1)
      append_hex(out, 'x', c, 2);
    else if (escaped_beyond_ascii(cp) || (how.also != nullptr && how.also(cp)))
      append_code_point_escape(out, cp);
    else
      out.append(text.substr(start, at - start));
  }
}

}  // namespace

std::string py_repr(std::string_view text, EscapeAlso also) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  append_escaped(out, text, Escaping{.quote = quote, .also = also});
  out += quote;
  return out;
}

std::string escape_control(std::string_view text, LineBreaks breaks) {
  std::string out;
  out.reserve(text.size());
  append_escaped_control(out, text, breaks);
  return out;
}

void append_escaped_control(std::string& out, std::string_view text, LineBreaks breaks) {
  append_escaped(out, text, Escaping{.keep_line_breaks = breaks == LineBreaks::kept});
}

}  // namespace tf
