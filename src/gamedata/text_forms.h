#pragma once

// Small text helpers shared by the catalogues: trimming, ASCII case changes
// and strict decimal parsing of configured and override values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tf::text_forms {

inline constexpr std::string_view WHITESPACE = " \t\n\r\v\f";

// The text without the given characters at either end.
std::string_view strip(std::string_view text, std::string_view chars = WHITESPACE);
std::string upper(std::string_view text);
std::string lower(std::string_view text);

// The whole text as a decimal integer or number, one leading sign allowed;
// nullopt when anything is left over.
std::optional<std::int64_t> parse_int(std::string_view text);
std::optional<double> parse_float(std::string_view text);

}  // namespace tf::text_forms
