/*
 * Turns field values into the text that FieldPrinter collects, and folds angles into a single
 * turn. The formatters each return a finished string; joined() then sorts the collected pairs by
 * name and strings them together. Long texts and byte strings are shortened before they become
 * part of the line.
 */
#include "protocol/field_codec.h"

#include <cmath>

#include "base/client_text.h"
#include "base/pyfmt.h"

namespace tf::protocol {

namespace {

constexpr std::size_t LONG_TEXT_CHARS = 50;
constexpr std::size_t LONG_BYTES = 32;

}  // namespace

// 190 gives fmod(370, 360) = 10, then -170. fmod keeps the sign of its input, so -190 gives -10,
// is lifted to 350 and ends at 170. 180 itself comes out as -180, and NaN or infinity gives 0.
double normalized_yaw(double degrees) {
  if (!std::isfinite(degrees)) return 0.0;
  double yaw = std::fmod(degrees + 180.0, 360.0);
  if (yaw < 0.0) yaw += 360.0;
  return yaw - 180.0;
}

std::string FieldPrinter::joined() const {
  if (pairs_.empty()) return "(no fields)";
  auto sorted = pairs_;
  // Stable, so pairs with the same name keep the order they were added in.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : sorted) {
    if (!out.empty()) out += ", ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string FieldPrinter::format_value(float v) {
  return py_float_repr(static_cast<double>(v));
}

std::string FieldPrinter::format_value(const std::string& v) {
  if (v.size() > LONG_TEXT_CHARS) return py_repr(std::string(cut_code_points(v, LONG_TEXT_CHARS)) + "...");
  return py_repr(v);
}

std::string FieldPrinter::format_value(const Color& v) {
  return "(" + std::to_string(v.r) + ", " + std::to_string(v.g) + ", " + std::to_string(v.b) + ")";
}

std::string FieldPrinter::format_value(const Vec3& v) {
  return "(" + format_value(v.x) + ", " + format_value(v.y) + ", " + format_value(v.z) + ")";
}

std::string FieldPrinter::format_bytes(const Bytes& v) {
  if (v.size() > LONG_BYTES) return "bytes[" + std::to_string(v.size()) + "]";
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "b'";
  for (const std::uint8_t b : v) {
    // Backslash and quote are escaped so that neither can be taken for the end of the literal or
    // the start of an escape.
    if (b == '\\' || b == '\'') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      out += "\\x";
      out += HEX[b >> 4];
      out += HEX[b & 15];
    }
  }
  return out + "'";
}

std::string FieldPrinter::format_rows(const std::vector<Bytes>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ", ";
    out += format_bytes(rows[i]);
  }
  return out + "]";
}

std::string FieldPrinter::hidden(std::size_t length) {
  return "<hidden, " + std::to_string(length) + " bytes>";
}

}  // namespace tf::protocol
