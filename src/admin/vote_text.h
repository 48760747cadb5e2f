#pragma once

// The texts of the retail vote overlay. The client reads every title,
// description and candidate name as a literal of its scripting runtime and
// evaluates it as a pair (string-table id or (id, localised argument
// indexes), format arguments). These encoders only write such literals; what
// a client sends back is compared with them, never evaluated.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

// One literal: an integer, a text or a tuple of literals.
struct RetailLiteral {
  enum class Kind { integer, text, tuple };
  Kind kind = Kind::tuple;
  std::int64_t number = 0;
  std::string text;  // UTF-8
  std::vector<RetailLiteral> items;

  static RetailLiteral of(std::int64_t value);
  static RetailLiteral of(std::string_view value);
  static RetailLiteral tuple(std::vector<RetailLiteral> elements = {});
};

// A text the overlay cannot be given safely.
class RetailTextError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t MAX_VOTE_ARGUMENT_CHARACTERS = 128;
inline constexpr std::size_t MAX_DYNAMIC_VOTE_TEXT_CHARACTERS = 128;

// The literal as the overlay's runtime reads it.
std::string retail_literal(const RetailLiteral& value);

// (id, arguments); the id must look like a string-table key.
RetailLiteral retail_localised_text(std::string_view id, std::vector<RetailLiteral> arguments = {});

// (id or (id, localised indexes), arguments); text arguments are at most 128
// characters without NUL.
RetailLiteral retail_vote_text(std::string_view id, std::vector<RetailLiteral> arguments,
                               const std::vector<int>& localised = {});

// (text, ()) for operator text such as a map name: the text is its own
// string-table id, with its braces doubled for the overlay's formatting.
RetailLiteral retail_dynamic_text(std::string_view text);

}  // namespace tf
